// libcrypto 3.0 still offers RSA_METHOD, marked deprecated; this file alone uses it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "credentials/csp_rsa.h"

#include "platform/log.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// kSlotCount sizes the index array and must stay last.
enum Slot { kCertContext, kCryptProv, kCryptKey, kKeySpec, kCallerFreeProv, kSlotCount };

// Reserved with libcrypto, so that no other user of RSA ex_data shares them.
int g_nSlotIndex[kSlotCount];

void* GetSlot(const RSA* rsa, Slot s) { return RSA_get_ex_data(rsa, g_nSlotIndex[s]); }
// Handles and numbers are kept in the pointer-sized slot itself, not behind a pointer. A slot that
// was not set reads as 0, which the code below takes as "not open".
uintptr_t GetSlotValue(const RSA* rsa, Slot s) { return reinterpret_cast<uintptr_t>(GetSlot(rsa, s)); }
void SetSlotValue(RSA* rsa, Slot s, uintptr_t v) { RSA_set_ex_data(rsa, g_nSlotIndex[s], reinterpret_cast<void*>(v)); }

// Public-key operations need no provider, so they go to libcrypto's own software method.
int CSP_rsa_pub_enc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return RSA_meth_get_pub_enc(RSA_PKCS1_OpenSSL())(flen, from, to, rsa, padding);
}

int CSP_rsa_pub_dec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return RSA_meth_get_pub_dec(RSA_PKCS1_OpenSSL())(flen, from, to, rsa, padding);
}

// Raw private-key encryption is refused; signing goes through CSP_rsa_sign, which is told the
// digest type that CryptoAPI needs.
int CSP_rsa_priv_enc(int, const unsigned char*, unsigned char*, RSA*, int) { return -1; }

// Decrypts with the provider's key handle and returns the plaintext length, or -1. The input may
// be at most RSA_size bytes, 256 for a 2048-bit key.
int CSP_rsa_priv_dec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int) {
    WriteLog(LOG_ERR, L"Enter CSP_rsa_priv_dec.");
    HCRYPTKEY hKey = static_cast<HCRYPTKEY>(GetSlotValue(rsa, kCryptKey));
    if (flen <= 0 || flen > RSA_size(rsa)) return -1;
    std::vector<BYTE> buffer(static_cast<size_t>(flen));
    // CryptoAPI takes the ciphertext little-endian.
    CSP_reverse_copy(from, buffer.size(), buffer.data());
    DWORD cb = static_cast<DWORD>(flen);
    // Flags 0 selects PKCS #1 v1.5, whose padding the provider strips, so cb shrinks from the
    // ciphertext length to the plaintext length.
    if (!CryptDecrypt(hKey, 0, TRUE, 0, buffer.data(), &cb)) {
        WriteLog(LOG_ERR, L"CryptDecrypt failed.");
        // The buffer is wiped on both ways out, because it is the working copy in which the
        // plaintext appears.
        SecureZeroMemory(buffer.data(), buffer.size());
        return -1;
    }
    memcpy(to, buffer.data(), cb);
    SecureZeroMemory(buffer.data(), buffer.size());
    return static_cast<int>(cb);
}

// Opens the provider and key of the certificate in kCertContext, so that slot must be filled
// before RSA_set_method runs this.
int CSP_rsa_init(RSA* rsa) {
    WriteLog(LOG_ERR, L"Enter CSP_rsa_init.");
    auto pCert = static_cast<PCCERT_CONTEXT>(GetSlot(rsa, kCertContext));
    if (!pCert) {
        WriteLog(LOG_ERR, L"NULL == pCertContext");
        return 0;
    }
    // A key that is already open is kept, since opening it again would overwrite the handles and
    // lose them.
    if (GetSlotValue(rsa, kCryptKey) != 0) {
        WriteLog(LOG_ERR, L"NULL != hCryptKey");
        return 1;
    }
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
    DWORD dwKeySpec = 0;
    BOOL bCallerFree = FALSE;
    HCRYPTKEY hKey = 0;
    if (!CryptAcquireCertificatePrivateKey(pCert, 0, nullptr, &hProv, &dwKeySpec, &bCallerFree)) {
        WriteLog(LOG_ERR, L"CryptAcquireCertificatePrivateKey failed: 0x%x.", GetLastError());
    } else if (!CryptGetUserKey(hProv, dwKeySpec, &hKey)) {
        WriteLog(LOG_ERR, L"CryptGetUserKey failed: 0x%x.", GetLastError());
    } else {
        WriteLog(LOG_ERR, L"hCryptProv: 0x%x hCryptKey: 0x%x dwKeySpec: 0x%x.", static_cast<unsigned>(hProv),
                 static_cast<unsigned>(hKey), dwKeySpec);
        // The slots are written after both calls have succeeded, so a failed start leaves them at
        // 0 and CSP_rsa_sign can tell.
        SetSlotValue(rsa, kCryptProv, hProv);
        SetSlotValue(rsa, kCryptKey, hKey);
        SetSlotValue(rsa, kKeySpec, dwKeySpec);
        SetSlotValue(rsa, kCallerFreeProv, bCallerFree ? 1 : 0);
        return 1;
    }
    if (hKey) CryptDestroyKey(hKey);
    // If the key lookup failed after the provider was opened, the provider handle is released
    // here, provided that it is ours.
    if (hProv && bCallerFree) CryptReleaseContext(hProv, 0);
    return 0;
}

// libcrypto runs this when the last reference to the RSA object goes. The key handle is destroyed
// before its provider context is released, because it is not valid without that context. Cleared
// slots keep a second run from closing the same handles again. The certificate context stays with
// its owner.
int CSP_rsa_finish(RSA* rsa) {
    HCRYPTKEY hKey = static_cast<HCRYPTKEY>(GetSlotValue(rsa, kCryptKey));
    if (hKey) CryptDestroyKey(hKey);
    SetSlotValue(rsa, kCryptKey, 0);
    HCRYPTPROV hProv = static_cast<HCRYPTPROV>(GetSlotValue(rsa, kCryptProv));
    if (hProv && GetSlotValue(rsa, kCallerFreeProv) != 0) {
        CryptReleaseContext(hProv, 0);
        SetSlotValue(rsa, kCryptProv, 0);
    }
    return 1;
}

// Destroys the hash object on each of the early returns in CSP_rsa_sign.
class CHash {
public:
    ~CHash() {
        if (m_h) CryptDestroyHash(m_h);
    }
    HCRYPTHASH* put() { return &m_h; }
    HCRYPTHASH get() const { return m_h; }
private:
    HCRYPTHASH m_h = 0;
};

// Signs a digest that libcrypto has already computed: the value is placed in a CryptoAPI hash
// object, signed there, and the signature is turned round for the caller. Returns 1 on success and
// 0 on failure. *siglen may have been written even when the result is 0, so go by the result.
int CSP_rsa_sign(int type, const unsigned char* m, unsigned int m_length, unsigned char* sigret, unsigned int* siglen,
                 const RSA* rsa) {
    WriteLog(LOG_ERR, L"Enter CSP_rsa_sign.");
    HCRYPTPROV hProv = static_cast<HCRYPTPROV>(GetSlotValue(rsa, kCryptProv));
    HCRYPTKEY hKey = static_cast<HCRYPTKEY>(GetSlotValue(rsa, kCryptKey));
    DWORD dwKeySpec = static_cast<DWORD>(GetSlotValue(rsa, kKeySpec));
    // The key handle is not used for signing, which works through hProv and dwKeySpec; here it
    // shows that CSP_rsa_init succeeded.
    if (!hKey) {
        WriteLog(LOG_ERR, L"hCryptKey is NULL.");
        return 0;
    }
    WriteLog(LOG_ERR, L"nid2algid type = %d.", type);
    int nAlgId = nid2algid(type);
    if (nAlgId == -1) {
        WriteLog(LOG_ERR, L"Invalid algId.");
        return 0;
    }
    WriteLog(LOG_ERR, L"nid2algid algId = %d.", nAlgId);
    CHash hash;
    if (!CryptCreateHash(hProv, static_cast<ALG_ID>(nAlgId), 0, 0, hash.put())) {
        WriteLog(LOG_ERR, L"CryptCreateHash failed: 0x%x.", GetLastError());
        return 0;
    }
    // The provider reads exactly one hash value: a digest of another length would be cut
    // or read past, and the signature would be over something else.
    DWORD dwHashSize = 0, cb = sizeof(dwHashSize);
    if (!CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&dwHashSize), &cb, 0)) {
        WriteLog(LOG_ERR, L"CryptGetHashParam failed: 0x%x.", GetLastError());
        return 0;
    }
    // For NID_sha256 the hash object reports 32, so m_length must be 32 as well; a 20-byte digest
    // is refused.
    if (dwHashSize != m_length) {
        WriteLog(LOG_ERR, L"m_length != cbHashSize  0x%x 0x%x.", m_length, dwHashSize);
        return 0;
    }
    std::vector<BYTE> value(m, m + m_length);
    // This sets the finished digest; no data is hashed here.
    if (!CryptSetHashParam(hash.get(), HP_HASHVAL, value.data(), 0)) {
        WriteLog(LOG_ERR, L"CryptSetHashParam failed: 0x%x.", GetLastError());
        return 0;
    }
    DWORD dwSigSize = 0;
    // With a null buffer the call reports just the signature size.
    if (!CryptSignHashW(hash.get(), dwKeySpec, nullptr, 0, nullptr, &dwSigSize)) {
        WriteLog(LOG_ERR, L"CryptSignHash failed: 0x%x.", GetLastError());
        return 0;
    }
    *siglen = dwSigSize;
    WriteLog(LOG_ERR, L"First time CryptSignHash cbData = %d\n", dwSigSize);
    // The second call gets twice the reported size, 512 bytes when 256 were announced, and dwGot
    // returns the length really written.
    std::vector<BYTE> temp(static_cast<size_t>(dwSigSize) * 2, 0);
    DWORD dwGot = static_cast<DWORD>(temp.size());
    BOOL bSigned = CryptSignHashW(hash.get(), dwKeySpec, nullptr, 0, temp.data(), &dwGot);
    *siglen = dwGot;
    WriteLog(LOG_ERR, L"CSP_rsa_sign ret = %d, *siglen = %d, datalen = %d\n", bSigned, dwGot, dwGot);
    // The caller's buffer holds RSA_size bytes: a longer signature is refused, not written.
    if (bSigned && dwGot > static_cast<DWORD>(RSA_size(rsa))) bSigned = FALSE;
    // CryptoAPI returns the signature little-endian, while libcrypto expects the most significant
    // byte first.
    if (bSigned) CSP_reverse_copy(temp.data(), dwGot, sigret);
    return bSigned ? 1 : 0;
}

int CSP_rsa_verify(int dtype, const unsigned char* m, unsigned int m_length, const unsigned char* sigbuf,
                   unsigned int siglen, const RSA* rsa) {
    WriteLog(LOG_ERR, L"Enter CSP_rsa_verify.");
    // The copy holds the public key and libcrypto's default method. RSA_verify on the original
    // object would come straight back into this function.
    RSA* pPublic = RSAPublicKey_dup(rsa);
    if (!pPublic) {
        WriteLog(LOG_ERR, L"RSAPublicKey_dup failed.");
        return 0;
    }
    int nResult = RSA_verify(dtype, m, m_length, sigbuf, siglen, pPublic);
    RSA_free(pPublic);
    return nResult == 1 ? 1 : 0;
}

// Reserves the slot indices before the method can be used, because CSP_rsa_init reads and writes
// slots through them.
RSA_METHOD* BuildMethod() {
    for (int& nIndex : g_nSlotIndex) nIndex = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    RSA_METHOD* meth = RSA_meth_new("Cryptographic RSA method", CSP_RSA_FLAG_SIGN_VER);
    if (!meth) return nullptr;
    RSA_meth_set_pub_enc(meth, CSP_rsa_pub_enc);
    RSA_meth_set_pub_dec(meth, CSP_rsa_pub_dec);
    RSA_meth_set_priv_enc(meth, CSP_rsa_priv_enc);
    RSA_meth_set_priv_dec(meth, CSP_rsa_priv_dec);
    // The software public-key functions call bn_mod_exp through the RSA object's own method, which
    // is this one, so it must not stay null.
    RSA_meth_set_bn_mod_exp(meth, BN_mod_exp_mont);
    RSA_meth_set_init(meth, CSP_rsa_init);
    RSA_meth_set_finish(meth, CSP_rsa_finish);
    RSA_meth_set_sign(meth, CSP_rsa_sign);
    RSA_meth_set_verify(meth, CSP_rsa_verify);
    return meth;
}

}  // namespace

// call_once lets threads share one method and one set of slot indices. If building fails, the
// result stays null for the whole run, which CSP_load_cert_key checks.
const RSA_METHOD* CSP_rsa_method() {
    static RSA_METHOD* s_meth = nullptr;
    static std::once_flag s_once;
    std::call_once(s_once, [] { s_meth = BuildMethod(); });
    return s_meth;
}

int nid2algid(int nNid) {
    switch (nNid) {
    case NID_md2: return CALG_MD2;
    case NID_md5: return CALG_MD5;
    case NID_sha: return CALG_SHA1;
    case NID_sha1: return CALG_SHA1;
    // This digest is MD5 followed by SHA-1, 16 + 20 = 36 bytes, signed as one value.
    case NID_md5_sha1: return CALG_SSL3_SHAMD5;
    case NID_md4: return CALG_MD4;
    case NID_sha256: return CALG_SHA_256;
    case NID_sha384: return CALG_SHA_384;
    case NID_sha512: return CALG_SHA_512;
    default: return -1;
    }
}

// Converts between the two byte orders: 01 02 03 becomes 03 02 01. The buffers must not overlap,
// since early writes would destroy bytes still to be read. Length 0 copies nothing.
void CSP_reverse_copy(const unsigned char* pSource, size_t nLength, unsigned char* pDest) {
    for (size_t i = 0; i < nLength; ++i) pDest[i] = pSource[nLength - 1 - i];
}

// Decodes the DER bytes into a new object that the caller frees with X509_free. It does not refer
// to the context's memory, so the context may go first. Returns null when the bytes cannot be
// decoded.
X509* CSP_cert_to_x509(PCCERT_CONTEXT pCertContext) {
    if (!pCertContext || !pCertContext->pbCertEncoded) return nullptr;
    BIO* bio = BIO_new_mem_buf(pCertContext->pbCertEncoded, static_cast<int>(pCertContext->cbCertEncoded));
    if (!bio) return nullptr;
    X509* pCert = d2i_X509_bio(bio, nullptr);
    BIO_free(bio);
    return pCert;
}

X509_CRL* CSP_crl_to_x509_crl(PCCRL_CONTEXT pCrlContext) {
    if (!pCrlContext || !pCrlContext->pbCrlEncoded) return nullptr;
    BIO* bio = BIO_new_mem_buf(pCrlContext->pbCrlEncoded, static_cast<int>(pCrlContext->cbCrlEncoded));
    if (!bio) return nullptr;
    X509_CRL* pCrl = d2i_X509_CRL_bio(bio, nullptr);
    BIO_free(bio);
    return pCrl;
}

// The outputs are written on success alone, so after 0 or -1 there is nothing to free. Success
// does not prove that the provider opened, as RSA_set_method does not report the result of
// CSP_rsa_init.
int CSP_load_cert_key(PCCERT_CONTEXT pCertContext, X509** ppCert, EVP_PKEY** ppKey) {
    if (!pCertContext) return 0;
    if (!ppCert || !ppKey) return -1;
    // Must come before the slots are touched, because building the method reserves their indices.
    const RSA_METHOD* meth = CSP_rsa_method();
    X509* pCert = CSP_cert_to_x509(pCertContext);
    if (!pCert || !meth) return X509_free(pCert), -1;
    EVP_PKEY* pPublic = X509_get_pubkey(pCert);
    if (!pPublic) return X509_free(pCert), -1;
    // Takes a reference of its own, so the RSA object survives the release of pPublic.
    RSA* rsa = EVP_PKEY_get1_RSA(pPublic);
    EVP_PKEY_free(pPublic);
    if (!rsa) return X509_free(pCert), -1;
    // Has to precede RSA_set_method, which runs CSP_rsa_init, and that finds the certificate
    // through this slot. The pointer is stored without duplicating the context.
    RSA_set_ex_data(rsa, g_nSlotIndex[kCertContext], const_cast<CERT_CONTEXT*>(pCertContext));
    RSA_set_method(rsa, meth);  // runs CSP_rsa_init; a key that stays closed fails later
    RSA_set_flags(rsa, CSP_RSA_FLAG_SIGN_VER);
    // A key object of its own around the method-bearing RSA object, so that libcrypto's
    // EVP calls on it reach the method.
    EVP_PKEY* pKey = EVP_PKEY_new();
    // A successful assign hands the RSA object to the key. Until then it is still ours, so the
    // failure branch frees it separately, which also closes the provider handles through
    // CSP_rsa_finish.
    if (!pKey || EVP_PKEY_assign_RSA(pKey, rsa) != 1) {
        EVP_PKEY_free(pKey);
        RSA_free(rsa);
        X509_free(pCert);
        return -1;
    }
    *ppCert = pCert;
    *ppKey = pKey;
    return 1;
}

// Sets the pointers to null, so a repeated call does nothing. The result is 0 in every case and
// says nothing about failure.
int CSP_free_cert_key(X509** ppCert, EVP_PKEY** ppKey) {
    if (ppCert && *ppCert) X509_free(*ppCert), *ppCert = nullptr;
    if (ppKey && *ppKey) EVP_PKEY_free(*ppKey), *ppKey = nullptr;
    return 0;
}

// Copies the slots without passing on ownership: the handles still belong to the key and end with
// it, so the caller must not release them. After true, hCryptKey can still be 0 if the provider
// did not open.
bool CSP_get_key_slots(EVP_PKEY* pKey, CSP_KEY_SLOTS* pSlots) {
    if (!pKey || !pSlots) return false;
    const RSA* rsa = EVP_PKEY_get0_RSA(pKey);
    if (!rsa) return false;
    pSlots->pCertContext = static_cast<PCCERT_CONTEXT>(GetSlot(rsa, kCertContext));
    pSlots->hCryptProv = static_cast<HCRYPTPROV>(GetSlotValue(rsa, kCryptProv));
    pSlots->hCryptKey = static_cast<HCRYPTKEY>(GetSlotValue(rsa, kCryptKey));
    pSlots->dwKeySpec = static_cast<DWORD>(GetSlotValue(rsa, kKeySpec));
    pSlots->fCallerFreeProv = static_cast<DWORD>(GetSlotValue(rsa, kCallerFreeProv));
    return true;
}

// Entries that cannot be decoded are skipped and failed additions are ignored, so 1 means that the
// store was walked, not that everything was added.
int CSP_import_cert_store(X509_STORE* pStore, HCERTSTORE hCertStore) {
    if (!pStore || !hCertStore) return 0;
    PCCERT_CONTEXT pCert = nullptr;
    while ((pCert = CertEnumCertificatesInStore(hCertStore, pCert)) != nullptr) {
        X509* x = CSP_cert_to_x509(pCert);
        // The store takes its own reference, so ours is dropped at once.
        if (x) X509_STORE_add_cert(pStore, x), X509_free(x);
    }
    PCCRL_CONTEXT pCrl = nullptr;
    while ((pCrl = CertEnumCRLsInStore(hCertStore, pCrl)) != nullptr) {
        X509_CRL* c = CSP_crl_to_x509_crl(pCrl);
        if (c) X509_STORE_add_crl(pStore, c), X509_CRL_free(c);
    }
    return 1;
}

X509_STORE* CSP_load_system_store() {
    X509_STORE* pStore = X509_STORE_new();
    if (!pStore) return nullptr;
    // Both system stores must open; if the second fails, the partly filled result is freed and
    // null is returned.
    for (const wchar_t* pszName : {L"ROOT", L"CA"}) {
        HCERTSTORE hStore = CertOpenSystemStoreW(0, pszName);
        if (!hStore) {
            X509_STORE_free(pStore);
            return nullptr;
        }
        CSP_import_cert_store(pStore, hStore);
        CertCloseStore(hStore, 0);
    }
    return pStore;
}
