#include "crypto/sm2/sm2p256.h"

#include "crypto/sm2/sm2_curve.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <x86intrin.h>
#endif

namespace {

typedef unsigned __int128 u128;

// Field elements: four 64-bit limbs, least significant first, in Montgomery form (a * 2^256
// mod p), always fully reduced.
struct Fe {
    uint64_t v[4];
};

// The modulus as plain limbs, not in Montgomery form, because it is subtracted and multiplied
// directly. FeMul and FeInv rely on the lowest limb being all ones.
constexpr Fe kP = {
    {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull}};

struct Constants {
    Fe one;  // 2^256 mod p
    Fe rr;   // 2^512 mod p, to enter Montgomery form
    Fe b;
};
// Filled by SetConstants under g_once. Until then it is zero, and FeFromBytes, FeInv and Infinity
// give meaningless results.
Constants g_k;

// mask is all ones or all zeros.
inline void FeSelect(Fe& r, const Fe& a, uint64_t mask) {
    for (int i = 0; i < 4; ++i) r.v[i] = (a.v[i] & mask) | (r.v[i] & ~mask);
}

// Carry and borrow chains through the compiler's intrinsics, which become adc and sbb.
inline uint64_t AddC(uint64_t a, uint64_t b, unsigned char& c) {
    unsigned long long r;
    c = _addcarry_u64(c, a, b, &r);
    return r;
}
inline uint64_t SubB(uint64_t a, uint64_t b, unsigned char& c) {
    unsigned long long r;
    c = _subborrow_u64(c, a, b, &r);
    return r;
}

// t0..t3 + top * 2^256, below 2p, minus p when that is not negative.
inline void Reduce(Fe& r, uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3, uint64_t top) {
    unsigned char b = 0;
    const uint64_t s0 = SubB(t0, kP.v[0], b), s1 = SubB(t1, kP.v[1], b);
    const uint64_t s2 = SubB(t2, kP.v[2], b), s3 = SubB(t3, kP.v[3], b);
    SubB(top, 0, b);
    const uint64_t keep = 0 - uint64_t(b);  // t was below p
    r.v[0] = (t0 & keep) | (s0 & ~keep);
    r.v[1] = (t1 & keep) | (s1 & ~keep);
    r.v[2] = (t2 & keep) | (s2 & ~keep);
    r.v[3] = (t3 & keep) | (s3 & ~keep);
}

inline void FeAdd(Fe& r, const Fe& a, const Fe& b) {
    unsigned char c = 0;
    const uint64_t t0 = AddC(a.v[0], b.v[0], c), t1 = AddC(a.v[1], b.v[1], c);
    const uint64_t t2 = AddC(a.v[2], b.v[2], c), t3 = AddC(a.v[3], b.v[3], c);
    Reduce(r, t0, t1, t2, t3, c);
}

inline void FeSub(Fe& r, const Fe& a, const Fe& b) {
    unsigned char c = 0;
    const uint64_t t0 = SubB(a.v[0], b.v[0], c), t1 = SubB(a.v[1], b.v[1], c);
    const uint64_t t2 = SubB(a.v[2], b.v[2], c), t3 = SubB(a.v[3], b.v[3], c);
    // Add p back when the difference went negative.
    const uint64_t mask = 0 - uint64_t(c);
    unsigned char d = 0;
    r.v[0] = AddC(t0, kP.v[0] & mask, d);
    r.v[1] = AddC(t1, kP.v[1] & mask, d);
    r.v[2] = AddC(t2, kP.v[2] & mask, d);
    r.v[3] = AddC(t3, kP.v[3] & mask, d);
}

// One Montgomery step on t0..t4 (t5 above them): add m * p for m = t0 and drop the low limb.
// p = -1 mod 2^64 makes m the low limb itself, and with it cancelled m * p leaves
// m * (2^192 - 2^160 - 2^32 + 1) = [m, 0, 0, m] - [lo, hi, lo, hi] for m * 2^32 = hi:lo, so
// the step needs shifts, not products.
inline void MontStep(uint64_t& t0, uint64_t& t1, uint64_t& t2, uint64_t& t3, uint64_t& t4,
                     uint64_t t5) {
    const uint64_t m = t0, lo = m << 32, hi = m >> 32;
    unsigned char b = 0;
    const uint64_t a0 = SubB(m, lo, b), a1 = SubB(0, hi, b);
    const uint64_t a2 = SubB(0, lo, b), a3 = SubB(m, hi, b);
    unsigned char c = 0;
    t0 = AddC(t1, a0, c);
    t1 = AddC(t2, a1, c);
    t2 = AddC(t3, a2, c);
    t3 = AddC(t4, a3, c);
    t4 = t5 + c;
}

// Montgomery product a * b / 2^256 mod p, one reduction step after each row.
inline void FeMul(Fe& r, const Fe& a, const Fe& b) {
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t bi = b.v[i];
        u128 c = u128(a.v[0]) * bi + t0;
        t0 = uint64_t(c);
        c = (c >> 64) + u128(a.v[1]) * bi + t1;
        t1 = uint64_t(c);
        c = (c >> 64) + u128(a.v[2]) * bi + t2;
        t2 = uint64_t(c);
        c = (c >> 64) + u128(a.v[3]) * bi + t3;
        t3 = uint64_t(c);
        c = (c >> 64) + t4;
        t4 = uint64_t(c);
        MontStep(t0, t1, t2, t3, t4, uint64_t(c >> 64));
    }
    Reduce(r, t0, t1, t2, t3, t4);
}

// a^2 / 2^256 mod p: the cross products once and doubled, then the squares; the low half is
// reduced to at most p and the high half (below p) added.
inline void FeSqr(Fe& r, const Fe& a) {
    u128 c = u128(a.v[0]) * a.v[1];
    uint64_t w1 = uint64_t(c);
    c = (c >> 64) + u128(a.v[0]) * a.v[2];
    uint64_t w2 = uint64_t(c);
    c = (c >> 64) + u128(a.v[0]) * a.v[3];
    uint64_t w3 = uint64_t(c), w4 = uint64_t(c >> 64);
    c = u128(a.v[1]) * a.v[2] + w3;
    w3 = uint64_t(c);
    c = (c >> 64) + u128(a.v[1]) * a.v[3] + w4;
    w4 = uint64_t(c);
    uint64_t w5 = uint64_t(c >> 64);
    c = u128(a.v[2]) * a.v[3] + w5;
    w5 = uint64_t(c);
    uint64_t w6 = uint64_t(c >> 64);
    const uint64_t w7 = w6 >> 63;
    w6 = (w6 << 1) | (w5 >> 63);
    w5 = (w5 << 1) | (w4 >> 63);
    w4 = (w4 << 1) | (w3 >> 63);
    w3 = (w3 << 1) | (w2 >> 63);
    w2 = (w2 << 1) | (w1 >> 63);
    w1 <<= 1;
    const u128 d0 = u128(a.v[0]) * a.v[0], d1 = u128(a.v[1]) * a.v[1];
    const u128 d2 = u128(a.v[2]) * a.v[2], d3 = u128(a.v[3]) * a.v[3];
    unsigned char k = 0;
    uint64_t t0 = uint64_t(d0);
    uint64_t t1 = AddC(w1, uint64_t(d0 >> 64), k);
    uint64_t t2 = AddC(w2, uint64_t(d1), k);
    uint64_t t3 = AddC(w3, uint64_t(d1 >> 64), k);
    const uint64_t h0 = AddC(w4, uint64_t(d2), k);
    const uint64_t h1 = AddC(w5, uint64_t(d2 >> 64), k);
    const uint64_t h2 = AddC(w6, uint64_t(d3), k);
    const uint64_t h3 = AddC(w7, uint64_t(d3 >> 64), k);
    uint64_t top = 0;
    for (int i = 0; i < 4; ++i) MontStep(t0, t1, t2, t3, top, 0);
    unsigned char s = 0;
    t0 = AddC(t0, h0, s);
    t1 = AddC(t1, h1, s);
    t2 = AddC(t2, h2, s);
    t3 = AddC(t3, h3, s);
    Reduce(r, t0, t1, t2, t3, top + s);
}

// Zero has a single representation because elements are fully reduced, so OR-ing the limbs
// suffices. any = 1 gives 0 - 1 = all ones, top bit 1, mask 0; any = 0 leaves the top bit clear
// and the mask is all ones.
inline uint64_t FeIsZeroMask(const Fe& a) {
    const uint64_t any = a.v[0] | a.v[1] | a.v[2] | a.v[3];
    return 0 - (((any | (0 - any)) >> 63) ^ 1);
}

inline uint64_t FeEqualMask(const Fe& a, const Fe& b) {
    Fe d;
    for (int i = 0; i < 4; ++i) d.v[i] = a.v[i] ^ b.v[i];
    return FeIsZeroMask(d);
}

// a^(2^n) by n squarings.
inline void FeSqrN(Fe& r, const Fe& a, int n) {
    r = a;
    for (int i = 0; i < n; ++i) FeSqr(r, r);
}

// a^(p-2) = a^-1 by a fixed chain of 256 squarings and 15 products. From the top the bits of
// p - 2 are 31 ones, a zero, 128 ones, 32 zeros, 62 ones, a zero and a one; xk below is
// a^(2^k - 1).
void FeInv(Fe& r, const Fe& a) {
    Fe x2, x3, x6, x12, x24, x30, x31, x32, t;
    FeSqr(t, a);
    FeMul(x2, t, a);
    FeSqr(t, x2);
    FeMul(x3, t, a);
    FeSqrN(t, x3, 3);
    FeMul(x6, t, x3);
    FeSqrN(t, x6, 6);
    FeMul(x12, t, x6);
    FeSqrN(t, x12, 12);
    FeMul(x24, t, x12);
    FeSqrN(t, x24, 6);
    FeMul(x30, t, x6);
    FeSqr(t, x30);
    FeMul(x31, t, a);
    FeSqr(t, x31);
    FeMul(x32, t, a);
    Fe acc;
    FeSqr(acc, x31);  // 31 ones, 0
    for (int i = 0; i < 4; ++i) {
        FeSqrN(acc, acc, 32);
        FeMul(acc, acc, x32);
    }
    FeSqrN(acc, acc, 32);  // 32 zeros
    FeSqrN(acc, acc, 32);
    FeMul(acc, acc, x32);
    FeSqrN(acc, acc, 30);
    FeMul(acc, acc, x30);
    FeSqrN(acc, acc, 2);
    FeMul(r, acc, a);  // 0, 1
}

// Big-endian bytes into a field element; false when the value is not below p.
bool FeFromBytes(Fe& r, const unsigned char* in) {
    Fe t;
    for (int i = 0; i < 4; ++i) {
        uint64_t w = 0;
        for (int j = 0; j < 8; ++j) w = (w << 8) | in[(3 - i) * 8 + j];
        t.v[i] = w;
    }
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = u128(t.v[i]) - kP.v[i] - borrow;
        borrow = uint64_t(d >> 64) & 1;
    }
    // No borrow means t >= p. Refusing it keeps one byte encoding per element.
    if (!borrow) return false;
    // Multiplying by 2^512 mod p leaves the value times 2^256 after the Montgomery division, so
    // g_k.rr has to be set by then.
    FeMul(r, t, g_k.rr);
    return true;
}

void FeToBytes(unsigned char* out, const Fe& a) {
    const Fe one = {{1, 0, 0, 0}};
    Fe t;
    // A Montgomery product with plain 1 divides out the 2^256 factor and gives the ordinary
    // integer below p.
    FeMul(t, a, one);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = uint8_t(t.v[i] >> (56 - 8 * j));
    }
}

// Stands for the affine point (x / z^2, y / z^3), the mapping ToAffine applies.
struct Jac {
    Fe x, y, z;  // z = 0 for the point at infinity
};
// Has no form for infinity. MulBase uses (0, 0) as a throwaway value whose sum it discards.
struct Aff {
    Fe x, y;
};

inline void JacSelect(Jac& r, const Jac& a, uint64_t mask) {
    FeSelect(r.x, a.x, mask);
    FeSelect(r.y, a.y, mask);
    FeSelect(r.z, a.z, mask);
}

Jac Infinity() {
    return Jac{g_k.one, g_k.one, Fe{{0, 0, 0, 0}}};
}

// dbl-2001-b, for a = -3. Infinity stays infinity (Z3 = 2 * Y1 * Z1).
void Dbl(Jac& r, const Jac& p) {
    Fe delta, gamma, beta, alpha, t1, t2;
    FeSqr(delta, p.z);
    FeSqr(gamma, p.y);
    FeMul(beta, p.x, gamma);
    // alpha = 3 * (x - z^2) * (x + z^2), which is 3x^2 - 3z^4, so a = -3 costs no extra
    // multiplication.
    FeSub(t1, p.x, delta);
    FeAdd(t2, p.x, delta);
    FeMul(alpha, t1, t2);
    FeAdd(t1, alpha, alpha);
    FeAdd(alpha, t1, alpha);
    FeAdd(t1, p.y, p.z);
    FeSqr(t1, t1);
    FeSub(t1, t1, gamma);
    FeSub(r.z, t1, delta);
    FeAdd(beta, beta, beta);
    FeAdd(beta, beta, beta);  // 4 * beta
    FeSqr(t1, alpha);
    FeAdd(t2, beta, beta);  // 8 * beta
    FeSub(r.x, t1, t2);
    FeSub(t1, beta, r.x);
    FeMul(t1, alpha, t1);
    FeSqr(t2, gamma);
    FeAdd(t2, t2, t2);
    FeAdd(t2, t2, t2);
    FeAdd(t2, t2, t2);  // 8 * gamma^2
    FeSub(r.y, t1, t2);
}

// madd-2007-bl: p + q with q affine and finite. p at infinity is handled by selection; equal
// points (which random scalars never produce) fall back to doubling.
void AddAff(Jac& r, const Jac& p, const Aff& q) {
    Fe z1z1, u2, s2, h, hh, i, j, rr, v, t;
    FeSqr(z1z1, p.z);
    FeMul(u2, q.x, z1z1);
    FeMul(t, p.z, z1z1);
    FeMul(s2, q.y, t);
    FeSub(h, u2, p.x);
    FeSub(rr, s2, p.y);
    const uint64_t pInf = FeIsZeroMask(p.z);
    // With equal points h and rr are both zero and the formula below would give z = 0 instead of
    // 2p. For q = -p just h is zero, and z = 2 * p.z * h = 0 is then the right answer, infinity.
    if (~pInf & FeIsZeroMask(h) & FeIsZeroMask(rr)) {
        Dbl(r, p);
        return;
    }
    FeAdd(rr, rr, rr);
    FeSqr(hh, h);
    FeAdd(i, hh, hh);
    FeAdd(i, i, i);
    FeMul(j, h, i);
    FeMul(v, p.x, i);
    Jac out;
    FeSqr(t, rr);
    FeSub(t, t, j);
    FeSub(t, t, v);
    FeSub(out.x, t, v);
    FeSub(t, v, out.x);
    FeMul(t, rr, t);
    FeMul(v, p.y, j);
    FeAdd(v, v, v);
    FeSub(out.y, t, v);
    FeAdd(t, p.z, h);
    FeSqr(t, t);
    FeSub(t, t, z1z1);
    FeSub(out.z, t, hh);
    const Jac lifted = {q.x, q.y, g_k.one};
    JacSelect(out, lifted, pInf);
    r = out;
}

// add-2007-bl: p + q in Jacobian coordinates, either possibly at infinity.
void Add(Jac& r, const Jac& p, const Jac& q) {
    Fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    FeSqr(z1z1, p.z);
    FeSqr(z2z2, q.z);
    FeMul(u1, p.x, z2z2);
    FeMul(u2, q.x, z1z1);
    FeMul(t, q.z, z2z2);
    FeMul(s1, p.y, t);
    FeMul(t, p.z, z1z1);
    FeMul(s2, q.y, t);
    FeSub(h, u2, u1);
    FeSub(rr, s2, s1);
    const uint64_t pInf = FeIsZeroMask(p.z), qInf = FeIsZeroMask(q.z);
    // Needed for the sum in Sm2p256MulGAdd, where s * G and t * P can be the same point, and for 2
    // * base in BuildTable.
    if (~pInf & ~qInf & FeIsZeroMask(h) & FeIsZeroMask(rr)) {
        Dbl(r, p);
        return;
    }
    FeAdd(rr, rr, rr);
    FeAdd(i, h, h);
    FeSqr(i, i);
    FeMul(j, h, i);
    FeMul(v, u1, i);
    // A separate result lets r be p or q, as in Add(m, m, base).
    Jac out;
    FeSqr(t, rr);
    FeSub(t, t, j);
    FeSub(t, t, v);
    FeSub(out.x, t, v);
    FeSub(t, v, out.x);
    FeMul(t, rr, t);
    FeMul(s1, s1, j);
    FeAdd(s1, s1, s1);
    FeSub(out.y, t, s1);
    FeAdd(t, p.z, q.z);
    FeSqr(t, t);
    FeSub(t, t, z1z1);
    FeSub(t, t, z2z2);
    FeMul(out.z, t, h);
    JacSelect(out, q, pInf);
    // If both inputs are infinity this copies p, so z stays 0.
    JacSelect(out, p, qInf);
    r = out;
}

// One inversion serves both coordinates, as 1/z^2 and 1/z^3 follow by multiplication. Infinity
// returns false and leaves r unset.
bool ToAffine(Aff& r, const Jac& p) {
    if (FeIsZeroMask(p.z)) return false;
    Fe zi, zi2, zi3;
    FeInv(zi, p.z);
    FeSqr(zi2, zi);
    FeMul(zi3, zi2, zi);
    FeMul(r.x, p.x, zi2);
    FeMul(r.y, p.y, zi3);
    return true;
}

// r is meaningful only when this returns true: the coordinates are stored before the curve
// equation is checked.
bool DecodePoint(Aff& r, const unsigned char* pt) {
    if (pt[0] != 0x04 || !FeFromBytes(r.x, pt + 1) || !FeFromBytes(r.y, pt + 33)) return false;
    // y^2 = x^3 - 3x + b
    Fe lhs, rhs, t;
    FeSqr(lhs, r.y);
    FeSqr(rhs, r.x);
    FeMul(rhs, rhs, r.x);
    FeAdd(t, r.x, r.x);
    FeAdd(t, t, r.x);
    FeSub(rhs, rhs, t);
    FeAdd(rhs, rhs, g_k.b);
    return FeEqualMask(lhs, rhs) != 0;
}

void EncodePoint(unsigned char* out, const Aff& p) {
    out[0] = 0x04;
    FeToBytes(out + 1, p.x);
    FeToBytes(out + 33, p.y);
}

// The 4-bit digit i (from the least significant) of a big-endian scalar.
inline unsigned Digit(const unsigned char k[32], int i) {
    // i = 0 is the low half of k[31], i = 1 its high half, and i = 63 the high half of k[0].
    return (k[31 - i / 2] >> (4 * (i & 1))) & 0x0F;
}

inline uint64_t EqMask(unsigned a, unsigned b) {
    const uint64_t d = uint64_t(a ^ b);
    return 0 - (((d | (0 - d)) >> 63) ^ 1);
}

// g_table[i][j] = (j + 1) * 16^i * G, affine.
constexpr int kWindows = 64;
Aff g_table[kWindows][15];
// Verification's windows: width-8 NAF digits for G over a table of its odd multiples (one
// addition per 9 bits on average), width 5 for P, whose table is built per call.
constexpr int kWidthG = 8, kWidthP = 5;
constexpr int kOddG = 1 << (kWidthG - 2), kOddP = 1 << (kWidthP - 2);
Aff g_oddG[kOddG];  // g_oddG[j] = (2j + 1) * G
bool g_ready = false;
std::once_flag g_once;

// The residues are stored without conversion: 2^256 mod p already is 1 in Montgomery form. b comes
// last because FeFromBytes needs rr.
bool SetConstants() {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_bin2bn(g_sm2Curve.p, 32, nullptr), *v = BN_new();
    unsigned char buf[32];
    bool ok = ctx && p && v;
    auto power = [&](int bits, Fe& out) {
        ok = ok && BN_one(v) && BN_lshift(v, v, bits) && BN_mod(v, v, p, ctx) &&
             BN_bn2binpad(v, buf, 32) == 32;
        if (!ok) return;
        for (int i = 0; i < 4; ++i) {
            uint64_t w = 0;
            for (int j = 0; j < 8; ++j) w = (w << 8) | buf[(3 - i) * 8 + j];
            out.v[i] = w;
        }
    };
    power(256, g_k.one);
    power(512, g_k.rr);
    BN_free(v);
    BN_free(p);
    BN_CTX_free(ctx);
    return ok && FeFromBytes(g_k.b, g_sm2Curve.b);
}

void BuildTable() {
    if (!SetConstants()) return;
    Aff g;
    unsigned char gpt[65];
    gpt[0] = 0x04;
    memcpy(gpt + 1, g_sm2Curve.xG, 32);
    memcpy(gpt + 33, g_sm2Curve.yG, 32);
    if (!DecodePoint(g, gpt)) return;
    Jac base = {g.x, g.y, g_k.one};
    for (int i = 0; i < kWindows; ++i) {
        Jac m = base;
        for (int j = 0; j < 15; ++j) {
            if (j > 0) Add(m, m, base);
            if (!ToAffine(g_table[i][j], m)) return;
        }
        for (int d = 0; d < 4; ++d) Dbl(base, base);
    }
    Jac odd = {g.x, g.y, g_k.one}, twice;
    Dbl(twice, odd);
    for (int j = 0; j < kOddG; ++j) {
        if (j > 0) Add(odd, odd, twice);
        if (!ToAffine(g_oddG[j], odd)) return;
    }
    g_ready = true;
}

// call_once makes concurrent callers wait and see the finished table. A build that returned early
// counts as done, so it is not repeated and later calls keep returning false.
bool Ready() {
    std::call_once(g_once, BuildTable);
    return g_ready;
}

// Sum over the windows of the table entry for each digit; every entry of a window is read.
void MulBase(Jac& r, const unsigned char k[32]) {
    r = Infinity();
    for (int i = 0; i < kWindows; ++i) {
        const unsigned d = Digit(k, i);
        Aff e = {};
        for (unsigned j = 0; j < 15; ++j) {
            const uint64_t m = EqMask(d, j + 1);
            FeSelect(e.x, g_table[i][j].x, m);
            FeSelect(e.y, g_table[i][j].y, m);
        }
        Jac t;
        AddAff(t, r, e);
        // For digit 0, e is still (0, 0), which is no curve point, so the sum is dropped and r
        // kept.
        JacSelect(r, t, ~EqMask(d, 0));
    }
}

// Fixed 4-bit windows from the top over the multiples P .. 15P.
void MulPoint(Jac& r, const unsigned char k[32], const Aff& p) {
    Jac tab[15];
    tab[0] = Jac{p.x, p.y, g_k.one};
    Dbl(tab[1], tab[0]);
    for (int j = 2; j < 15; ++j) Add(tab[j], tab[j - 1], tab[0]);
    r = Infinity();
    for (int i = kWindows - 1; i >= 0; --i) {
        for (int d = 0; d < 4; ++d) Dbl(r, r);
        const unsigned d = Digit(k, i);
        Jac e = Infinity();
        for (unsigned j = 0; j < 15; ++j) JacSelect(e, tab[j], EqMask(d, j + 1));
        Jac t;
        Add(t, r, e);
        JacSelect(r, t, ~EqMask(d, 0));
    }
    OPENSSL_cleanse(tab, sizeof(tab));
}

// Width-w NAF of a big-endian scalar, least significant digit first: each digit is 0 or odd
// and of magnitude below 2^(w-1), and a digit that is not 0 is followed by at least w - 1
// zeros. out has room for 257 digits, the most a 256-bit scalar takes; returns the count.
// The scalar is public: the time it takes depends on it.
int Wnaf(signed char out[257], const unsigned char k[32], int w) {
    uint64_t d[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) d[i] = (d[i] << 8) | k[(3 - i) * 8 + j];
    }
    const int window = 1 << w;
    int len = 0;
    while ((d[0] | d[1] | d[2] | d[3] | d[4]) != 0) {
        int digit = 0;
        if (d[0] & 1) {
            digit = int(d[0] & uint64_t(window - 1));
            if (digit >= window / 2) digit -= window;
            // d - digit clears the low w bits.
            unsigned char c = 0;
            if (digit > 0) {
                d[0] = SubB(d[0], uint64_t(digit), c);
                for (int i = 1; i < 5; ++i) d[i] = SubB(d[i], 0, c);
            } else {
                d[0] = AddC(d[0], uint64_t(-digit), c);
                for (int i = 1; i < 5; ++i) d[i] = AddC(d[i], 0, c);
            }
        }
        out[len++] = static_cast<signed char>(digit);
        for (int i = 0; i < 4; ++i) d[i] = (d[i] >> 1) | (d[i + 1] << 63);
        d[4] >>= 1;
    }
    return len;
}

inline void FeNeg(Fe& r, const Fe& a) {
    FeSub(r, Fe{{0, 0, 0, 0}}, a);
}

// s * G + t * P for public scalars (verification), in variable time: the two NAFs share one
// chain of doublings (Shamir's trick), G's odd multiples come from the fixed table and P's
// are made here. Leading zero digits cost nothing; r is the point at infinity when both
// scalars are 0 or the sum is.
void MulGAddPublic(Jac& r, const unsigned char s[32], const unsigned char t[32], const Aff& p) {
    signed char ns[257], nt[257];
    const int ls = Wnaf(ns, s, kWidthG), lt = Wnaf(nt, t, kWidthP);
    Jac tab[kOddP], twice;
    tab[0] = Jac{p.x, p.y, g_k.one};
    Dbl(twice, tab[0]);
    for (int j = 1; j < kOddP; ++j) Add(tab[j], tab[j - 1], twice);
    r = Infinity();
    bool started = false;
    for (int i = (ls > lt ? ls : lt) - 1; i >= 0; --i) {
        if (started) Dbl(r, r);
        const int dt = i < lt ? nt[i] : 0, ds = i < ls ? ns[i] : 0;
        if (dt != 0) {
            Jac e = tab[(dt < 0 ? -dt : dt) / 2];
            if (dt < 0) FeNeg(e.y, e.y);
            if (started) {
                Add(r, r, e);
            } else {
                r = e;
                started = true;
            }
        }
        if (ds != 0) {
            Aff e = g_oddG[(ds < 0 ? -ds : ds) / 2];
            if (ds < 0) FeNeg(e.y, e.y);
            if (started) {
                AddAff(r, r, e);
            } else {
                r = Jac{e.x, e.y, g_k.one};
                started = true;
            }
        }
    }
}

bool Finish(const Jac& r, unsigned char out[65]) {
    Aff a;
    if (!ToAffine(a, r)) return false;
    EncodePoint(out, a);
    return true;
}

}  // namespace

// Also false when the shared constants and table could not be built.
bool Sm2p256IsPoint(const unsigned char pt[65]) {
    Aff p;
    return Ready() && DecodePoint(p, pt);
}

bool Sm2p256MulG(const unsigned char k[32], unsigned char out[65]) {
    if (!Ready()) return false;
    Jac r;
    MulBase(r, k);
    const bool ok = Finish(r, out);
    // The Jacobian coordinates depend on how the scalar was processed, beyond the point that is
    // returned, so they are wiped.
    OPENSSL_cleanse(&r, sizeof(r));
    return ok;
}

bool Sm2p256Mul(const unsigned char k[32], const unsigned char pt[65], unsigned char out[65]) {
    Aff p;
    if (!Ready() || !DecodePoint(p, pt)) return false;
    Jac r;
    MulPoint(r, k, p);
    const bool ok = Finish(r, out);
    OPENSSL_cleanse(&r, sizeof(r));
    return ok;
}

bool Sm2p256MulGAdd(const unsigned char s[32], const unsigned char t[32],
                    const unsigned char pt[65], unsigned char out[65]) {
    Aff p;
    if (!Ready() || !DecodePoint(p, pt)) return false;
    Jac r;
    MulGAddPublic(r, s, t, p);
    return Finish(r, out);
}
