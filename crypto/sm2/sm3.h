// SM3, the 256-bit hash of GM/T 0004-2012.
#pragma once
#include <cstddef>
#include <cstdint>

#define SM3_DIGEST_LENGTH 32
#define SM3_CBLOCK 64

struct SM3_CTX {
    uint32_t Nl, Nh;  // bytes absorbed, as one 64-bit count
    uint32_t state[8];
    uint8_t block[SM3_CBLOCK];
};
static_assert(sizeof(SM3_CTX) == 104, "SM3_CTX layout");

int SM3_Init(SM3_CTX* c);
int SM3_Update(SM3_CTX* c, const void* data, size_t len);
void SM3_Transform(SM3_CTX* c, const uint8_t block[SM3_CBLOCK]);
// Pads and writes the hash; the state is left as it is.
int SM3_Final(SM3_CTX* c, uint8_t md[SM3_DIGEST_LENGTH]);

// One-shot hash.
void sm3(const void* data, size_t len, uint8_t md[SM3_DIGEST_LENGTH]);
