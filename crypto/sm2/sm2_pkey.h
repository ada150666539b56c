// SM2 keys in their DER forms (SubjectPublicKeyInfo, PKCS#8, the traditional private key) and
// the key methods that read, write and use them: SM2 signature items in certificates and
// signing or verifying through a public-key context.
#pragma once
#include "crypto/sm2/sm2.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

// Raw public octets. o2i sets the key's octets to the bytes as they stand (not checked, the
// input pointer not advanced) and returns the key; null without a key or its bit string.
SM2* o2i_SM2PublicKey(SM2** key, const unsigned char** in, long len);
// The octet count; copies and advances *out, or allocates it when *out is null.
int i2o_SM2PublicKey(const SM2* key, unsigned char** out);

// The traditional private key, DER SM2_PRIVATEKEY.
SM2* d2i_SM2PrivateKey(SM2** key, const unsigned char** in, long len);
int i2d_SM2PrivateKey(const SM2* key, unsigned char** out);

// Key codecs. A decoded key is handed out through *out (any key there is freed first).
int sm2_pub_encode(X509_PUBKEY* pub, const SM2* key);
int sm2_pub_decode(SM2** out, X509_PUBKEY* pub);
int sm2_pub_cmp(const SM2* a, const SM2* b);
int sm2_priv_decode(SM2** out, const PKCS8_PRIV_KEY_INFO* p8);
int sm2_priv_encode(PKCS8_PRIV_KEY_INFO* p8, const SM2* key);
int old_sm2_priv_decode(SM2** out, const unsigned char** der, int derlen);
int old_sm2_priv_encode(const SM2* key, unsigned char** der);
int int_sm2_size(const SM2* key);
void int_sm2_free(SM2** key);
constexpr int SM2_PKEY_CTRL_DEFAULT_MD_NID = 3;
int sm2_pkey_ctrl(SM2* key, int op, long arg1, void* arg2);

// Verifies the signature of a signed item under SM2-SM3: SM3(Z || DER of the item). md is
// the digest to use, null for SM2-SM3. 1 valid, 0 not.
int sm2_item_verify(const ASN1_ITEM* it, const X509_ALGOR* alg, const ASN1_BIT_STRING* sig,
                    const void* asn, SM2* key, const EVP_MD* md);
// Sets algor1 and algor2 (either may be null) to SM2-SM3 with a NULL parameter, then signs the
// item's DER into signature. The signature length, 0 on failure.
int sm2_item_sign(const ASN1_ITEM* it, X509_ALGOR* algor1, X509_ALGOR* algor2,
                  ASN1_BIT_STRING* signature, const void* asn, SM2* key);
// A certificate's signature under the signer's key.
int SM2_X509_verify(X509* cert, SM2* signer);

struct SM2_ASN1_METHOD {
    int pkey_id;
    int pkey_base_id;
    unsigned long pkey_flags;
    const char* pem_str;
    const char* info;
    int (*pub_decode)(SM2** out, X509_PUBKEY* pub);
    int (*pub_encode)(X509_PUBKEY* pub, const SM2* key);
    int (*pub_cmp)(const SM2* a, const SM2* b);
    int (*priv_decode)(SM2** out, const PKCS8_PRIV_KEY_INFO* p8);
    int (*priv_encode)(PKCS8_PRIV_KEY_INFO* p8, const SM2* key);
    int (*pkey_size)(const SM2* key);
    void (*pkey_free)(SM2** key);
    int (*pkey_ctrl)(SM2* key, int op, long arg1, void* arg2);
    int (*old_priv_decode)(SM2** out, const unsigned char** der, int derlen);
    int (*old_priv_encode)(const SM2* key, unsigned char** der);
    int (*item_verify)(const ASN1_ITEM* it, const X509_ALGOR* alg, const ASN1_BIT_STRING* sig,
                       const void* asn, SM2* key, const EVP_MD* md);
    int (*item_sign)(const ASN1_ITEM* it, X509_ALGOR* algor1, X509_ALGOR* algor2,
                     ASN1_BIT_STRING* signature, const void* asn, SM2* key);
};
constexpr unsigned long SM2_ASN1_PKEY_SIGPARAM_NULL = 4;
const SM2_ASN1_METHOD* sm2_asn1_meth();

// A public-key context over one SM2 key; its data holds the signature digest.
struct SM2_PKEY_DATA {
    const EVP_MD* md;
};
struct SM2_PKEY_CTX {
    SM2* pkey;  // one reference, released by the context's owner
    SM2_PKEY_DATA* data;
};
constexpr int SM2_PKEY_CTRL_MD = 1;
constexpr int SM2_PKEY_CTRL_GET_MD = 13;

int pkey_sm2_init(SM2_PKEY_CTX* ctx);
int pkey_sm2_copy(SM2_PKEY_CTX* dst, const SM2_PKEY_CTX* src);
void pkey_sm2_cleanup(SM2_PKEY_CTX* ctx);
int pkey_sm2_keygen(SM2_PKEY_CTX* ctx, SM2** out);
// With sig null, reports the signature size in *siglen and signs nothing.
int pkey_sm2_sign(SM2_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                  size_t tbslen);
int pkey_sm2_verify(SM2_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen,
                    const unsigned char* tbs, size_t tbslen);
int pkey_sm2_ctrl(SM2_PKEY_CTX* ctx, int type, int p1, void* p2);

struct SM2_PKEY_METHOD {
    int pkey_id;
    int flags;
    int (*init)(SM2_PKEY_CTX* ctx);
    int (*copy)(SM2_PKEY_CTX* dst, const SM2_PKEY_CTX* src);
    void (*cleanup)(SM2_PKEY_CTX* ctx);
    int (*keygen)(SM2_PKEY_CTX* ctx, SM2** out);
    int (*sign)(SM2_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                size_t tbslen);
    int (*verify)(SM2_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen,
                  const unsigned char* tbs, size_t tbslen);
    int (*ctrl)(SM2_PKEY_CTX* ctx, int type, int p1, void* p2);
};
const SM2_PKEY_METHOD* sm2_pkey_meth();

// The pre-hash Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the default
// identity "1234567812345678". 1 with 32 bytes in out, 0 for a key without a public point.
int SM2_compute_Z(const SM2* key, unsigned char out[32], unsigned int* outlen);

// A private key wrapped under a fresh SM4 key that is SM2-encrypted for the recipient.
SM2_ENVELOPEDKEY* SM2_ENVELOPEDKEY_seal(const SM2* key, SM2* recipient);
SM2* SM2_ENVELOPEDKEY_open(const SM2_ENVELOPEDKEY* env, SM2* recipient);
