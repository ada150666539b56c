// SM2 signing and verification (GM/T 0003.2), key generation, and public-key encryption
// (GM/T 0003.4) on the curve sm2p256v1, in software. Keys and ciphertexts are raw octets:
// public 04 || X || Y, private 32 bytes big-endian, ciphertext C1 || C3 || C2. The first
// argument, the key's handle, is not used.
#pragma once
#include "crypto/sm2/sm2_asn1.h"

#include <openssl/bio.h>
#include <openssl/ec.h>

#include <cstddef>

struct SM2_CIPHERTEXT_VALUE {
    EC_POINT* ephem_point;      // C1
    unsigned char* ciphertext;  // C2
    int ciphertext_size;
    unsigned char mactag[64];  // C3 in the first mactag_size bytes
    unsigned int mactag_size;
};

// The digest is used as given; binding the signer's identity (Z) is the caller's business.
SM2_SIG* soft_sm2_sign(int handle, const unsigned char* dgst, size_t dgstlen,
                       const unsigned char* priv, size_t privlen, const BIGNUM* unused_kinv,
                       const BIGNUM* unused_r);
// 1 valid, 0 not (also for a null signature or a public key that is not a curve point).
int soft_sm2_verify(int handle, const SM2_SIG* sig, const unsigned char* pub, size_t publen,
                    const unsigned char* dgst, size_t dgstlen);
// 0 with a fresh key pair, -1 on failure.
int soft_sm2_keygen(int handle, unsigned char pub[65], unsigned char priv[32]);
// *outlen is the capacity of out on entry; on return the ciphertext length (97 + msglen).
// With out null only the length is set. 0, or -1 with *outlen 0.
int soft_sm2_encrypt(int handle, const unsigned char* msg, size_t msglen, const unsigned char* pub,
                     size_t publen, unsigned char* out, size_t* outlen);
// *outlen is the capacity of out on entry; on return the message length. With out null only
// the length is set. 0, or -1 with *outlen 0; out is left untouched on failure.
int soft_sm2_decrypt(int handle, const unsigned char* ct, size_t ctlen, const unsigned char* priv,
                     size_t privlen, unsigned char* out, size_t* outlen);

SM2_CIPHERTEXT_VALUE* soft_sm2_ciphertext_decode(const EC_GROUP* group, const unsigned char* ct,
                                                 size_t len);
void SM2_CIPHERTEXT_VALUE_free(SM2_CIPHERTEXT_VALUE* cv);
size_t soft_sm2_ciphertext_size(const EC_GROUP* group, size_t mlen);
int soft_sm2_ciphertext_print(BIO* out, const EC_GROUP* group, const SM2_CIPHERTEXT_VALUE* cv);
