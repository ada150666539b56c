/*
 * Computes SM3 by collecting input in an SM3_CTX and running 64-byte blocks through one
 * compression routine. SM3_Update tops up a partly filled block, compresses whole blocks straight
 * from the caller's memory and buffers the rest. SM3_Final pads and compresses on copies, so a
 * context can go on absorbing afterwards. The rounds are reached through Compress, which picks a
 * build of the same code for the CPU once per process. SM3_Init has to come first.
 */
#include "crypto/sm2/sm3.h"

#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t x, unsigned n) {
    // The mask keeps n = 0 defined: the right shift becomes 0 instead of 32, which C++ leaves
    // undefined for a 32-bit value.
    return (x << n) | (x >> ((32 - n) & 31));
}
inline uint32_t Load32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t P0(uint32_t x) {
    return x ^ Rotl(x, 9) ^ Rotl(x, 17);
}
inline uint32_t P1(uint32_t x) {
    return x ^ Rotl(x, 15) ^ Rotl(x, 23);
}

// T_j <<< (j mod 32), folded at compile time.
struct RoundConstants {
    uint32_t t[64];
    constexpr RoundConstants() : t() {
        for (unsigned j = 0; j < 64; ++j) {
            const uint32_t base = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
            const unsigned n = j % 32;
            // Rotation by zero is split off because base >> 32 would be undefined. For j = 16,
            // 0x7A879D8A rotated by 16 is 0x9D8A7A87.
            t[j] = n == 0 ? base : (base << n) | (base >> (32 - n));
        }
    }
};
constexpr RoundConstants kT;

constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// The message words live in a ring of 16: W[j] sits in slot j % 16 until round j has used it,
// then W[j + 16] takes its place. Round j also needs W[j + 4], already there by then.
#define SM3_EXPAND(j)                                                   \
    (P1(w[(j)&15] ^ w[((j) + 7) & 15] ^ Rotl(w[((j) + 13) & 15], 15)) ^ \
     Rotl(w[((j) + 3) & 15], 7) ^ w[((j) + 10) & 15])

// One round with the registers renamed instead of moved: after it, D holds the new A and H
// the new E, so the next round is called with (D, A, B, C, H, E, F, G).
#define SM3_ROUND(A, B, C, D, E, F, G, H, FF, GG, j)       \
    do {                                                   \
        const uint32_t a12 = Rotl(A, 12);                  \
        const uint32_t ss1 = Rotl(a12 + E + kT.t[j], 7);   \
        const uint32_t ss2 = ss1 ^ a12;                    \
        const uint32_t wj = w[(j)&15];                     \
        D += FF(A, B, C) + ss2 + (wj ^ w[((j) + 4) & 15]); \
        H += GG(E, F, G) + ss1 + wj;                       \
        B = Rotl(B, 9);                                    \
        F = Rotl(F, 19);                                   \
        H = P0(H);                                         \
        if ((j) < 52) w[(j)&15] = SM3_EXPAND(j);           \
    } while (0)

#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority of the three words, used from round 16 on.
#define FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Takes the bit of y where x is 1 and the bit of z where x is 0.
#define GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// Four rounds bring the names back to their starting roles, so the groups can be called alike and
// a..h line up with state[0..7] after round 63.
#define SM3_ROUND4(FF, GG, j)                           \
    SM3_ROUND(a, b, c, d, e, f, g, h, FF, GG, (j) + 0); \
    SM3_ROUND(d, a, b, c, h, e, f, g, FF, GG, (j) + 1); \
    SM3_ROUND(c, d, a, b, g, h, e, f, FF, GG, (j) + 2); \
    SM3_ROUND(b, c, d, a, f, g, h, e, FF, GG, (j) + 3)

// Forced inline so that the body is compiled again inside CompressBmi2 with that function's
// instruction set. Expansion ends with round 51, which stores W[67], the last word needed: round
// 63 mixes W[63] with W[67].
__attribute__((always_inline)) inline void CompressBlocks(uint32_t state[8], const uint8_t* p,
                                                          size_t blocks) {
    uint32_t w[16];
    while (blocks-- > 0) {
        for (int j = 0; j < 16; ++j) w[j] = Load32(p + 4 * j);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        SM3_ROUND4(FF0, GG0, 0);
        SM3_ROUND4(FF0, GG0, 4);
        SM3_ROUND4(FF0, GG0, 8);
        SM3_ROUND4(FF0, GG0, 12);
        SM3_ROUND4(FF1, GG1, 16);
        SM3_ROUND4(FF1, GG1, 20);
        SM3_ROUND4(FF1, GG1, 24);
        SM3_ROUND4(FF1, GG1, 28);
        SM3_ROUND4(FF1, GG1, 32);
        SM3_ROUND4(FF1, GG1, 36);
        SM3_ROUND4(FF1, GG1, 40);
        SM3_ROUND4(FF1, GG1, 44);
        SM3_ROUND4(FF1, GG1, 48);
        SM3_ROUND4(FF1, GG1, 52);
        SM3_ROUND4(FF1, GG1, 56);
        SM3_ROUND4(FF1, GG1, 60);
        // SM3 chains blocks by XOR with the incoming state, not by addition as SHA-256 does.
        state[0] ^= a;
        state[1] ^= b;
        state[2] ^= c;
        state[3] ^= d;
        state[4] ^= e;
        state[5] ^= f;
        state[6] ^= g;
        state[7] ^= h;
        p += SM3_CBLOCK;
    }
}

// Non-destructive rotates (BMI2) save a copy per rotation, about a fifth of the rounds' work.
__attribute__((target("bmi2"))) void CompressBmi2(uint32_t state[8], const uint8_t* p,
                                                  size_t blocks) {
    CompressBlocks(state, p, blocks);
}

void CompressBase(uint32_t state[8], const uint8_t* p, size_t blocks) {
    CompressBlocks(state, p, blocks);
}

void Compress(uint32_t state[8], const uint8_t* p, size_t blocks) {
    // Chosen on the first call, with concurrent first callers waiting for the result.
    // __builtin_cpu_init makes the query valid even if this runs before the runtime's own
    // constructors.
    static void (*const s_compress)(uint32_t*, const uint8_t*, size_t) = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi2") ? CompressBmi2 : CompressBase;
    }();
    s_compress(state, p, blocks);
}

}  // namespace

int SM3_Init(SM3_CTX* c) {
    c->Nl = c->Nh = 0;
    memcpy(c->state, kIv, sizeof(kIv));
    memset(c->block, 0, sizeof(c->block));
    return 1;
}

// Bypasses the byte count and the buffer, so blocks fed this way are missing from the length
// SM3_Final appends.
void SM3_Transform(SM3_CTX* c, const uint8_t block[SM3_CBLOCK]) {
    Compress(c->state, block, 1);
}

int SM3_Update(SM3_CTX* c, const void* data, size_t len) {
    if (len == 0) return 1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Taken before Nl moves on; the low word suffices because 2^32 is a multiple of 64. With 60
    // bytes pending and 70 arriving, 4 complete the buffered block, 64 are compressed in place and
    // 2 stay buffered.
    const size_t pending = c->Nl % SM3_CBLOCK;
    const uint64_t count = ((uint64_t(c->Nh) << 32) | c->Nl) + len;
    c->Nl = uint32_t(count);
    c->Nh = uint32_t(count >> 32);
    if (pending != 0) {
        const size_t room = SM3_CBLOCK - pending;
        if (len < room) {
            memcpy(c->block + pending, p, len);
            return 1;
        }
        memcpy(c->block + pending, p, room);
        Compress(c->state, c->block, 1);
        p += room;
        len -= room;
    }
    const size_t whole = len / SM3_CBLOCK;
    if (whole != 0) Compress(c->state, p, whole);
    p += whole * SM3_CBLOCK;
    len -= whole * SM3_CBLOCK;
    // A block that became exactly full was compressed above, so fewer than 64 bytes are left to
    // buffer.
    if (len != 0) memcpy(c->block, p, len);
    return 1;
}

int SM3_Final(SM3_CTX* c, uint8_t md[SM3_DIGEST_LENGTH]) {
    uint8_t tail[2 * SM3_CBLOCK] = {};
    const size_t r = c->Nl % SM3_CBLOCK;
    memcpy(tail, c->block, r);
    tail[r] = 0x80;
    // Padding needs 9 bytes, the 0x80 and the 8-byte length: r = 55 just fits one block (55 + 1 +
    // 8 = 64), r = 56 takes two.
    const size_t total = r < 56 ? SM3_CBLOCK : 2 * SM3_CBLOCK;
    // The length is in bits, so the top three bits of Nl move into the high word: 2^29 bytes give
    // high 1 and low 0.
    const uint32_t bitsHigh = (c->Nh << 3) | (c->Nl >> 29);
    Store32(tail + total - 8, bitsHigh);
    Store32(tail + total - 4, c->Nl << 3);
    uint32_t state[8];
    memcpy(state, c->state, sizeof(state));
    Compress(state, tail, total / SM3_CBLOCK);
    for (int i = 0; i < 8; ++i) Store32(md + 4 * i, state[i]);
    return 1;
}

void sm3(const void* data, size_t len, uint8_t md[SM3_DIGEST_LENGTH]) {
    SM3_CTX c;
    SM3_Init(&c);
    SM3_Update(&c, data, len);
    SM3_Final(&c, md);
}
