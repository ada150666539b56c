// The SM2 operations on any prime-field group with numbers and points already decoded. The
// public primitives call them with the SM2 curve; a fixed k reproduces published examples.
#pragma once
#include "crypto/sm2/sm2_asn1.h"

#include <openssl/ec.h>

#include <cstddef>

// Uniform in [1, limit - 1], with adin mixed into the private generator's output.
bool Sm2RandomScalar(BIGNUM* k, const BIGNUM* limit, const unsigned char* adin, size_t adinlen);

SM2_SIG* Sm2DoSign(const EC_GROUP* group, const unsigned char* dgst, size_t dgstlen,
                   const BIGNUM* d, const BIGNUM* fixed_k);
int Sm2DoVerify(const EC_GROUP* group, const SM2_SIG* sig, const EC_POINT* pub,
                const unsigned char* dgst, size_t dgstlen);
int Sm2DoEncrypt(const EC_GROUP* group, const EC_POINT* pub, const unsigned char* msg,
                 size_t msglen, const BIGNUM* fixed_k, unsigned char* out, size_t* outlen);
int Sm2DoDecrypt(const EC_GROUP* group, const BIGNUM* d, const unsigned char* ct, size_t ctlen,
                 unsigned char* out, size_t* outlen);

// The point from its octets; null when they are not a finite point of the group.
EC_POINT* Sm2DecodePoint(const EC_GROUP* group, const unsigned char* pub, size_t publen);
