// The SM2 curve sm2p256v1 of GM/T 0003.5-2012, built once from its constants.
#pragma once
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstddef>

constexpr size_t SM2_FIELD_BYTES = 32;
constexpr size_t SM2_POINT_BYTES = 1 + 2 * SM2_FIELD_BYTES;  // uncompressed: 04, X, Y

struct SM2_CURVE_CONSTANTS {
    unsigned char p[SM2_FIELD_BYTES];
    unsigned char a[SM2_FIELD_BYTES];
    unsigned char b[SM2_FIELD_BYTES];
    unsigned char xG[SM2_FIELD_BYTES];
    unsigned char yG[SM2_FIELD_BYTES];
    unsigned char n[SM2_FIELD_BYTES];
};
extern const SM2_CURVE_CONSTANTS g_sm2Curve;

// The cached group; null when it could not be built or differs from libcrypto's own SM2
// curve. Shared and read-only: never free or change it.
const EC_GROUP* Sm2Group();

// Builds a prime-field group from big-endian constants of the given size (cofactor 1).
EC_GROUP* Sm2BuildGroup(const unsigned char* p, const unsigned char* a, const unsigned char* b,
                        const unsigned char* xG, const unsigned char* yG, const unsigned char* n,
                        size_t len);
