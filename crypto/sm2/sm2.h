// The SM2 key object: one key pair as raw octets (public 04 || X || Y, private 32 bytes
// big-endian) and the method table through which its operations run.
#pragma once
#include "crypto/sm2/sm2_asn1.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/types.h>

#include <atomic>
#include <cstddef>

struct SM2;

struct SM2_METHOD {
    const char* name;
    // Encrypts flen bytes into to, which holds tlen bytes; with to null, returns the largest
    // output for flen bytes. Returns the output length, 0 on failure.
    int (*sm2_pub_enc)(int flen, const unsigned char* from, unsigned char* to, int tlen, SM2* sm2,
                       int padding);
    int (*sm2_verify)(const SM2_SIG* sig, const unsigned char* dgst, int dlen, SM2* sm2, int flags);
    SM2_SIG* (*sm2_sign)(int dlen, const unsigned char* dgst, SM2* sm2, int flags);
    // Decrypts into to, which holds tlen bytes; with to null, returns the message length the
    // ciphertext carries without decrypting. Returns the message length, 0 on failure.
    int (*sm2_priv_dec)(int flen, const unsigned char* from, unsigned char* to, int tlen, SM2* sm2,
                        int padding);
    void* unused1;
    void* unused2;
    int (*init)(SM2* sm2);
    int (*finish)(SM2* sm2);
    int flags;
    char* app_data;
    void* unused3;
    void* unused4;
    int (*sm2_keygen)(SM2* sm2);
};

struct SM2 {
    int pad;
    int version;
    const SM2_METHOD* meth;
    ENGINE* engine;             // never set: key methods do not come from engines
    ASN1_BIT_STRING* pub_key;   // 04 || X || Y, empty when unknown
    ASN1_BIT_STRING* priv_key;  // 32 bytes big-endian, empty when none; wiped when freed
    int enc_flag;               // SM2_ENC_FLAG_*
    CRYPTO_EX_DATA ex_data;
    std::atomic<int> references;
    int flags;
    int handle;  // handed to every primitive, which does not use it
};

constexpr int SM2_ENC_FLAG_NO_PARAMS = 1;  // private-key DER without the curve OID
constexpr int SM2_ENC_FLAG_NO_PUBKEY = 2;  // private-key DER without the public key

constexpr int SM2_PADDING_DER = 1;      // ciphertexts as DER SM2_ENC instead of raw
constexpr int SM2_MAX_PLAINTEXT = 136;  // the largest message this method decrypts
constexpr int SM2_RAW_OVERHEAD = 97;    // C1 (65) + C3 (32)

// Object management.
SM2* SM2_new();
SM2* SM2_new_method(ENGINE* engine);
void SM2_free(SM2* sm2);
int SM2_up_ref(SM2* sm2);
const SM2_METHOD* SM2_get_method(const SM2* sm2);
int SM2_set_method(SM2* sm2, const SM2_METHOD* meth);
const SM2_METHOD* SM2_get_default_method();
void SM2_set_default_method(const SM2_METHOD* meth);
const SM2_METHOD* SM2_PKCS1_method();
int SM2_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
                         CRYPTO_EX_free* free_func);
int SM2_set_ex_data(SM2* sm2, int idx, void* arg);
void* SM2_get_ex_data(const SM2* sm2, int idx);

// Replace the key's octets with copies of the given bytes; 1 or 0.
int SM2_set_public_octets(SM2* sm2, const unsigned char* data, size_t len);
int SM2_set_private_octets(SM2* sm2, const unsigned char* data, size_t len);

// Operations, each through the key's method.
int SM2_public_encrypt(int flen, const unsigned char* from, unsigned char* to, int tlen, SM2* sm2,
                       int padding);
int SM2_private_decrypt(int flen, const unsigned char* from, unsigned char* to, int tlen, SM2* sm2,
                        int padding);
// Writes the DER signature (at most SM2_size bytes) and returns its length, 0 on failure.
// With sig null, returns SM2_size without signing.
int SM2_sign_digest(int dlen, const unsigned char* dgst, unsigned char* sig, SM2* sm2, int flags);
int SM2_verify_digest(int siglen, const unsigned char* sig, const unsigned char* dgst, int dlen,
                      SM2* sm2, int flags);
int SM2_size(const SM2* sm2);
int SM2_sign(int type, const unsigned char* dgst, int dlen, unsigned char* sig,
             unsigned int* siglen, SM2* sm2);
int SM2_verify(int type, const unsigned char* dgst, int dlen, const unsigned char* sig, int siglen,
               SM2* sm2);
