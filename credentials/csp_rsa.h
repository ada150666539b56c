// An RSA method whose private-key operations go to the CryptoAPI provider that holds a
// store certificate's key, and the conversions from CryptoAPI certificates to libcrypto's.
#pragma once
#include <windows.h>
#include <wincrypt.h>

typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;
typedef struct x509_store_st X509_STORE;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct rsa_st RSA;
typedef struct rsa_meth_st RSA_METHOD;

// Set on an RSA object whose sign and verify slots are used.
constexpr int CSP_RSA_FLAG_SIGN_VER = 0x40;

// The method (built once; lives for the whole run).
const RSA_METHOD* CSP_rsa_method();

// 1 both outputs filled and the method installed; 0 no context; -1 the certificate cannot be
// decoded or has no RSA public key. The context must outlive the key; free the outputs with
// CSP_free_cert_key.
int CSP_load_cert_key(PCCERT_CONTEXT pCertContext, X509** ppCert, EVP_PKEY** ppKey);
int CSP_free_cert_key(X509** ppCert, EVP_PKEY** ppKey);

X509* CSP_cert_to_x509(PCCERT_CONTEXT pCertContext);
X509_CRL* CSP_crl_to_x509_crl(PCCRL_CONTEXT pCrlContext);
// A new libcrypto store with the certificates and CRLs of "ROOT" and "CA"; the caller frees
// it with X509_STORE_free. Null when a system store cannot be opened.
X509_STORE* CSP_load_system_store();
int CSP_import_cert_store(X509_STORE* pStore, HCERTSTORE hCertStore);

// CryptoAPI hash algorithm of a libcrypto digest NID, or -1.
int nid2algid(int nNid);
void CSP_reverse_copy(const unsigned char* pSource, size_t nLength, unsigned char* pDest);

// The provider state kept with a provider-backed key.
struct CSP_KEY_SLOTS {
    PCCERT_CONTEXT pCertContext;
    HCRYPTPROV hCryptProv;
    HCRYPTKEY hCryptKey;
    DWORD dwKeySpec;
    DWORD fCallerFreeProv;
};
// False when the key is not an RSA key.
bool CSP_get_key_slots(EVP_PKEY* pKey, CSP_KEY_SLOTS* pSlots);
