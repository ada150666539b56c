/*
 * Signs, verifies, encrypts, decrypts and generates keys with SM2, on top of libcrypto's big
 * numbers and the local SM3. The soft_sm2_ functions for these operations take raw octets, turn
 * keys into a range-checked scalar or a checked point on Sm2Group(), and hand over to the Sm2Do
 * functions, which also accept other groups. Point multiplication goes through MulEncode or
 * VerifyPointX, which send the SM2 group to the fixed-size arithmetic and other groups to
 * EC_POINT_mul. A ciphertext is the point, the SM3 check value and the masked message, in that
 * order.
 */
#include "crypto/sm2/soft_sm2.h"

#include "crypto/crypto-midware/ossl_ptr.h"
#include "crypto/sm2/sm2_curve.h"
#include "crypto/sm2/sm2_internal.h"
#include "crypto/sm2/sm2p256.h"
#include "crypto/sm2/sm3.h"
#include "crypto/sm2/x963_kdf.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace {

// A fixed k that yields a degenerate value cannot be retried; a random one is redrawn, and
// giving up after this many draws means the generator is broken.
constexpr int kMaxDraws = 64;

// Rounds up: 256 bits take 32 bytes, so a point takes 65, and 521 bits take 66, which the 1 + 2 *
// 66 buffers below still hold.
size_t FieldBytes(const EC_GROUP* group) {
    return (EC_GROUP_get_degree(group) + 7) / 8;
}
size_t PointBytes(const EC_GROUP* group) {
    return 1 + 2 * FieldBytes(group);
}

// Reads the whole buffer without an early exit, so the time taken does not show where the first
// nonzero byte is.
bool IsZeroBuf(const unsigned char* p, size_t len) {
    unsigned char acc = 0;
    for (size_t i = 0; i < len; ++i) acc |= p[i];
    return acc == 0;
}

// adin goes to the generator as additional input: signing passes the digest, encryption passes
// nothing.
bool DrawK(BIGNUM* k, const BIGNUM* order, const BIGNUM* fixed_k, const unsigned char* adin,
           size_t adinlen) {
    if (fixed_k != nullptr) return BN_copy(k, fixed_k) != nullptr;
    return Sm2RandomScalar(k, order, adin, adinlen);
}

bool UncompressedOctets(const EC_GROUP* group, const EC_POINT* p, unsigned char* out, BN_CTX* ctx) {
    const size_t n = PointBytes(group);
    return EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, out, n, ctx) == n;
}

// The SM2 curve has its own fixed-size arithmetic; other groups (the published examples'
// curve) take libcrypto's generic code.
bool MulEncodeSm2(const EC_POINT* p, const BIGNUM* k, unsigned char* out, BN_CTX* ctx) {
    unsigned char kb[SM2_FIELD_BYTES], pt[SM2_POINT_BYTES];
    bool ok = BN_num_bytes(k) <= int(SM2_FIELD_BYTES) &&
              BN_bn2binpad(k, kb, sizeof(kb)) == int(sizeof(kb));
    if (ok) {
        ok = p == nullptr ? Sm2p256MulG(kb, out)
                          : UncompressedOctets(Sm2Group(), p, pt, ctx) && Sm2p256Mul(kb, pt, out);
    }
    OPENSSL_cleanse(kb, sizeof(kb));
    return ok;
}

// (x, y) of k * P (or k * G when P is null), uncompressed, into out of PointBytes.
bool MulEncode(const EC_GROUP* group, const EC_POINT* p, const BIGNUM* k, unsigned char* out,
               BN_CTX* ctx) {
    // Compares pointers, not curve parameters: another EC_GROUP object for the same curve takes
    // the generic path and yields the same point.
    if (group == Sm2Group()) return MulEncodeSm2(p, k, out, ctx);
    gm::PointPtr r(EC_POINT_new(group));
    if (!r) return false;
    const int ok = p == nullptr ? EC_POINT_mul(group, r.get(), k, nullptr, nullptr, ctx)
                                : EC_POINT_mul(group, r.get(), nullptr, p, k, ctx);
    return ok && !EC_POINT_is_at_infinity(group, r.get()) &&
           UncompressedOctets(group, r.get(), out, ctx);
}

// x1 of s * G + t * P.
bool VerifyPointX(const EC_GROUP* group, const BIGNUM* s, const BIGNUM* t, const EC_POINT* pub,
                  BIGNUM* x1, BN_CTX* ctx) {
    if (group == Sm2Group()) {
        unsigned char sb[SM2_FIELD_BYTES], tb[SM2_FIELD_BYTES], pt[SM2_POINT_BYTES],
            out[SM2_POINT_BYTES];
        // Sm2DoVerify has brought both scalars below the order, so they fit the buffers. They are
        // public and need no wiping. The x coordinate starts after the 04 byte.
        return BN_bn2binpad(s, sb, sizeof(sb)) == int(sizeof(sb)) &&
               BN_bn2binpad(t, tb, sizeof(tb)) == int(sizeof(tb)) &&
               UncompressedOctets(group, pub, pt, ctx) && Sm2p256MulGAdd(sb, tb, pt, out) &&
               BN_bin2bn(out + 1, SM2_FIELD_BYTES, x1) != nullptr;
    }
    gm::PointPtr pt(EC_POINT_new(group));
    return pt && EC_POINT_mul(group, pt.get(), s, pub, t, ctx) &&
           !EC_POINT_is_at_infinity(group, pt.get()) &&
           EC_POINT_get_affine_coordinates(group, pt.get(), x1, nullptr, ctx);
}

// SM3(x2 || M || y2).
void CheckValue(const unsigned char* xy, size_t fieldBytes, const unsigned char* m, size_t mlen,
                unsigned char out[SM3_DIGEST_LENGTH]) {
    SM3_CTX c;
    SM3_Init(&c);
    SM3_Update(&c, xy, fieldBytes);
    SM3_Update(&c, m, mlen);
    SM3_Update(&c, xy + fieldBytes, fieldBytes);
    SM3_Final(&c, out);
    OPENSSL_cleanse(&c, sizeof(c));
}

// Cofactor 1 makes h * P = P, so only the point itself needs checking.
bool CofactorMultipleIsFinite(const EC_GROUP* group, const EC_POINT* p, BN_CTX* ctx) {
    // A group without a cofactor is treated as having cofactor 1.
    const BIGNUM* h = EC_GROUP_get0_cofactor(group);
    if (h == nullptr || BN_is_one(h)) return !EC_POINT_is_at_infinity(group, p);
    gm::PointPtr s(EC_POINT_new(group));
    return s && EC_POINT_mul(group, s.get(), nullptr, p, h, ctx) &&
           !EC_POINT_is_at_infinity(group, s.get());
}

// d from private octets; it must lie in [1, limit - 1].
bool PrivateScalar(BIGNUM* d, const unsigned char* priv, size_t privlen, const BIGNUM* limit) {
    if (priv == nullptr || privlen == 0 || privlen > 64) return false;
    if (BN_bin2bn(priv, static_cast<int>(privlen), d) == nullptr) return false;
    // Asks libcrypto to use its constant-time paths for this number.
    BN_set_flags(d, BN_FLG_CONSTTIME);
    return !BN_is_zero(d) && BN_cmp(d, limit) < 0;
}

// The group keeps Montgomery data for its order; read-only, so it can be shared.
BN_MONT_CTX* OrderMont(const EC_GROUP* group) {
    return const_cast<BN_MONT_CTX*>(EC_GROUP_get_mont_data(group));
}

SM2_SIG* NewSig(const BIGNUM* r, const BIGNUM* s) {
    SM2_SIG* sig = SM2_SIG_new();
    if (sig == nullptr) return nullptr;
    // The signature gets its own copies, because r and s are working numbers of the caller's
    // frame. The returned SM2_SIG is the caller's to free.
    if (BN_copy(sig->r, r) == nullptr || BN_copy(sig->s, s) == nullptr) {
        SM2_SIG_free(sig);
        return nullptr;
    }
    return sig;
}

}  // namespace

bool Sm2RandomScalar(BIGNUM* k, const BIGNUM* limit, const unsigned char* adin, size_t adinlen) {
    const int bits = BN_num_bits(limit);
    const int bytes = (bits + 7) / 8;
    unsigned char buf[66];
    if (bytes <= 0 || bytes > static_cast<int>(sizeof(buf))) return false;
    // The calling thread's private generator. libcrypto owns it, so it is not freed here.
    EVP_RAND_CTX* drbg = RAND_get0_private(nullptr);
    if (drbg == nullptr) return false;
    // Clears the bits above the limit's length, so about half of the draws or more land below it.
    // 256 bits give 32 bytes and mask 0xFF; 521 bits give 66 bytes and mask 0x01.
    const unsigned char mask = static_cast<unsigned char>(0xFF >> (8 * bytes - bits));
    bool ok = false;
    for (int i = 0; i < 4 * kMaxDraws && !ok; ++i) {
        if (!EVP_RAND_generate(drbg, buf, bytes, 0, 0, adin, adinlen)) break;
        buf[0] &= mask;
        if (BN_bin2bn(buf, bytes, k) == nullptr) break;
        // A value out of range is discarded and drawn again; reducing it modulo limit would favour
        // small results.
        ok = !BN_is_zero(k) && BN_cmp(k, limit) < 0;
    }
    OPENSSL_cleanse(buf, sizeof(buf));
    if (ok) BN_set_flags(k, BN_FLG_CONSTTIME);
    return ok;
}

// Returns a point the caller has to free, or null.
EC_POINT* Sm2DecodePoint(const EC_GROUP* group, const unsigned char* pub, size_t publen) {
    if (group == nullptr || pub == nullptr || publen == 0) return nullptr;
    gm::PointPtr p(EC_POINT_new(group));
    gm::BnCtxPtr ctx(BN_CTX_new());
    // oct2point refuses octets that are not on the curve; infinity is refused here.
    if (!p || !ctx || !EC_POINT_oct2point(group, p.get(), pub, publen, ctx.get()) ||
        EC_POINT_is_at_infinity(group, p.get())) {
        return nullptr;
    }
    return p.release();
}

// dgst is taken as the number e to be signed; no hashing and no identity prefix is added here. A
// null result covers bad input, a failed library call and a fixed k that turned out degenerate.
SM2_SIG* Sm2DoSign(const EC_GROUP* group, const unsigned char* dgst, size_t dgstlen,
                   const BIGNUM* d, const BIGNUM* fixed_k) {
    gm::BnFrame f;
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BIGNUM *e = f.get(), *k = f.get(), *x1 = f.get(), *r = f.get(), *s = f.get();
    BIGNUM *t = f.get(), *inv = f.get(), *nm2 = f.get();
    unsigned char kg[1 + 2 * 66];
    if (n == nullptr || nm2 == nullptr || PointBytes(group) > sizeof(kg) ||
        BN_bin2bn(dgst, int(dgstlen), e) == nullptr) {
        return nullptr;
    }
    // (1 + d)^-1 by Fermat, in constant time; d = n - 1 has no inverse.
    if (!BN_copy(t, d) || !BN_add_word(t, 1) || !BN_nnmod(t, t, n, f.ctx()) || BN_is_zero(t) ||
        !BN_copy(nm2, n) || !BN_sub_word(nm2, 2) ||
        !BN_mod_exp_mont_consttime(inv, t, nm2, n, f.ctx(), OrderMont(group))) {
        return nullptr;
    }
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        // x1 is a field element and can exceed n, hence its reduction before r = e + x1 mod n is
        // formed. t becomes r + k for the test that follows.
        if (!DrawK(k, n, fixed_k, dgst, dgstlen) || !MulEncode(group, nullptr, k, kg, f.ctx()) ||
            BN_bin2bn(kg + 1, int(FieldBytes(group)), x1) == nullptr ||
            !BN_nnmod(x1, x1, n, f.ctx()) || !BN_mod_add(r, e, x1, n, f.ctx()) ||
            !BN_mod_add(t, r, k, n, f.ctx())) {
            return nullptr;
        }
        // r + k = n would make s equal to k and so give the nonce away, and Sm2DoVerify would
        // reject the pair because r + s is 0 mod n.
        if (BN_is_zero(x1) || BN_is_zero(r) || BN_is_zero(t)) {
            if (fixed_k != nullptr) return nullptr;
            continue;
        }
        // s = (1 + d)^-1 * (k - r * d) mod n
        if (!BN_mod_mul(t, r, d, n, f.ctx()) || !BN_mod_sub(t, k, t, n, f.ctx()) ||
            !BN_mod_mul(s, inv, t, n, f.ctx())) {
            return nullptr;
        }
        if (!BN_is_zero(s)) return NewSig(r, s);
        if (fixed_k != nullptr) return nullptr;
    }
    return nullptr;
}

int Sm2DoVerify(const EC_GROUP* group, const SM2_SIG* sig, const EC_POINT* pub,
                const unsigned char* dgst, size_t dgstlen) {
    // A failed library call gives 0 as well, the same answer as a signature that does not match.
    if (group == nullptr || sig == nullptr || sig->r == nullptr || sig->s == nullptr ||
        pub == nullptr || EC_POINT_is_at_infinity(group, pub)) {
        return 0;
    }
    const BIGNUM* n = EC_GROUP_get0_order(group);
    const BIGNUM *r = sig->r, *s = sig->s;
    auto inRange = [n](const BIGNUM* v) {
        return !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, n) < 0;
    };
    if (!inRange(r) || !inRange(s)) return 0;
    gm::BnFrame f;
    BIGNUM *t = f.get(), *e = f.get(), *x1 = f.get(), *big_r = f.get();
    // s * G + t * P = (s * (1 + d) + r * d) * G = k * G, so the signer's x1 comes back and e + x1
    // must equal r. With the numbers from Sm2DoSign, t = 2 + 3 = 5 and 3 + 5 * 3 = 18, which is k
    // = 5 mod 13.
    if (big_r == nullptr || !BN_mod_add(t, r, s, n, f.ctx()) || BN_is_zero(t)) return 0;
    if (!VerifyPointX(group, s, t, pub, x1, f.ctx()) ||
        BN_bin2bn(dgst, int(dgstlen), e) == nullptr || !BN_mod_add(big_r, e, x1, n, f.ctx())) {
        return 0;
    }
    return BN_cmp(big_r, r) == 0 ? 1 : 0;
}

// *outlen is the capacity going in and the size coming out, 0 on failure. A null out asks for the
// size: 5 bytes on the SM2 curve need 65 + 32 + 5 = 102. msg must not overlap out, because the
// point and the key stream are written there before msg is read.
int Sm2DoEncrypt(const EC_GROUP* group, const EC_POINT* pub, const unsigned char* msg,
                 size_t msglen, const BIGNUM* fixed_k, unsigned char* out, size_t* outlen) {
    if (outlen == nullptr) return -1;
    const size_t fieldBytes = FieldBytes(group), ptBytes = PointBytes(group);
    const size_t total = ptBytes + SM3_DIGEST_LENGTH + msglen;
    const size_t capacity = *outlen;
    *outlen = 0;
    if (pub == nullptr || msglen == 0 || (msg == nullptr && msglen != 0)) return -1;
    if (out == nullptr) {
        *outlen = total;
        return 0;
    }
    if (capacity < total) return -1;
    gm::BnFrame f;
    BIGNUM* k = f.get();
    unsigned char xy[1 + 2 * 66];
    if (k == nullptr || ptBytes > sizeof(xy) || !CofactorMultipleIsFinite(group, pub, f.ctx())) {
        return -1;
    }
    // On the SM2 curve the check value starts at offset 65 and the masked message at 97.
    unsigned char* c3 = out + ptBytes;
    unsigned char* c2 = c3 + SM3_DIGEST_LENGTH;
    bool ok = false;
    for (int draw = 0; draw < kMaxDraws && !ok; ++draw) {
        // k * G goes straight to the front of out. k * P goes to xy and is the secret the receiver
        // can recompute.
        if (!DrawK(k, EC_GROUP_get0_order(group), fixed_k, nullptr, 0) ||
            !MulEncode(group, nullptr, k, out, f.ctx()) || !MulEncode(group, pub, k, xy, f.ctx())) {
            break;
        }
        size_t want = msglen;
        // The key stream derived from x2 || y2 is written where the masked message will stand,
        // then XORed with the message in place.
        x963_kdf_sm3(xy + 1, 2 * fieldBytes, c2, &want);
        // An all-zero stream would leave the message readable. For a one-byte message that happens
        // about once in 256 draws, so the redraw is ordinary behaviour there.
        if (IsZeroBuf(c2, msglen)) {
            if (fixed_k != nullptr) break;
            continue;
        }
        for (size_t i = 0; i < msglen; ++i) c2[i] ^= msg[i];
        CheckValue(xy + 1, fieldBytes, msg, msglen, c3);
        ok = true;
    }
    OPENSSL_cleanse(xy, sizeof(xy));
    if (!ok) {
        // After a failure out can still hold a point or a key stream, so the full output range is
        // wiped.
        OPENSSL_cleanse(out, total);
        return -1;
    }
    *outlen = total;
    return 0;
}

// A size query with null out still decodes ct, so a malformed ciphertext fails there too. out may
// overlap ct, because decoding copies the parts and the message is assembled in m.
int Sm2DoDecrypt(const EC_GROUP* group, const BIGNUM* d, const unsigned char* ct, size_t ctlen,
                 unsigned char* out, size_t* outlen) {
    if (outlen == nullptr) return -1;
    const size_t capacity = *outlen;
    *outlen = 0;
    SM2_CIPHERTEXT_VALUE* cv = soft_sm2_ciphertext_decode(group, ct, ctlen);
    if (cv == nullptr) return -1;
    const size_t mlen = size_t(cv->ciphertext_size);
    const size_t fieldBytes = FieldBytes(group);
    int rc = -1;
    if (out == nullptr) {
        *outlen = mlen;
        rc = 0;
    } else if (capacity >= mlen) {
        gm::BnCtxPtr ctx(BN_CTX_new());
        unsigned char xy[1 + 2 * 66];
        unsigned char u[SM3_DIGEST_LENGTH];
        // The message is built aside and only copied out once its check value matched.
        std::vector<unsigned char> m(mlen);
        size_t want = mlen;
        // d * (k * G) equals k * (d * G), so this yields the same xy that encryption derived its
        // key stream from.
        if (ctx && PointBytes(group) <= sizeof(xy) &&
            CofactorMultipleIsFinite(group, cv->ephem_point, ctx.get()) &&
            MulEncode(group, cv->ephem_point, d, xy, ctx.get())) {
            x963_kdf_sm3(xy + 1, 2 * fieldBytes, m.data(), &want);
            if (!IsZeroBuf(m.data(), mlen)) {
                for (size_t i = 0; i < mlen; ++i) m[i] ^= cv->ciphertext[i];
                CheckValue(xy + 1, fieldBytes, m.data(), mlen, u);
                // A constant-time comparison, so timing does not show how many leading bytes
                // agree. On a mismatch out stays unwritten and *outlen stays 0.
                if (CRYPTO_memcmp(u, cv->mactag, SM3_DIGEST_LENGTH) == 0) {
                    memcpy(out, m.data(), mlen);
                    *outlen = mlen;
                    rc = 0;
                }
            }
        }
        // Reached on a mismatch as well as on success, since m, xy and u hold secret material in
        // both cases.
        OPENSSL_cleanse(m.data(), mlen);
        OPENSSL_cleanse(xy, sizeof(xy));
        OPENSSL_cleanse(u, sizeof(u));
    }
    SM2_CIPHERTEXT_VALUE_free(cv);
    return rc;
}

// Splits ct into separately owned copies; the caller releases them with SM2_CIPHERTEXT_VALUE_free.
SM2_CIPHERTEXT_VALUE* soft_sm2_ciphertext_decode(const EC_GROUP* group, const unsigned char* ct,
                                                 size_t len) {
    if (group == nullptr || ct == nullptr) return nullptr;
    const size_t ptBytes = PointBytes(group);
    const size_t prefix = ptBytes + SM3_DIGEST_LENGTH;
    // The message part must have at least one byte and fit the int ciphertext_size. On the SM2
    // curve the shortest accepted input is 65 + 32 + 1 = 98 bytes.
    if (len <= prefix || len - prefix > 0x7FFFFFFF) return nullptr;
    // Zeroed memory lets SM2_CIPHERTEXT_VALUE_free take a half-built value when a later step
    // fails.
    auto* cv = static_cast<SM2_CIPHERTEXT_VALUE*>(OPENSSL_zalloc(sizeof(SM2_CIPHERTEXT_VALUE)));
    if (cv == nullptr) return nullptr;
    cv->ciphertext_size = int(len - prefix);
    cv->ciphertext = static_cast<unsigned char*>(OPENSSL_malloc(len - prefix));
    cv->ephem_point = Sm2DecodePoint(group, ct, ptBytes);
    if (cv->ciphertext == nullptr || cv->ephem_point == nullptr) {
        SM2_CIPHERTEXT_VALUE_free(cv);
        return nullptr;
    }
    memcpy(cv->mactag, ct + ptBytes, SM3_DIGEST_LENGTH);
    cv->mactag_size = SM3_DIGEST_LENGTH;
    memcpy(cv->ciphertext, ct + prefix, len - prefix);
    return cv;
}

void SM2_CIPHERTEXT_VALUE_free(SM2_CIPHERTEXT_VALUE* cv) {
    if (cv == nullptr) return;
    EC_POINT_clear_free(cv->ephem_point);
    // ciphertext_size is the number of bytes wiped, so it has to stay equal to the allocated
    // length.
    if (cv->ciphertext != nullptr) OPENSSL_clear_free(cv->ciphertext, size_t(cv->ciphertext_size));
    OPENSSL_clear_free(cv, sizeof(*cv));
}

// The same sum Sm2DoEncrypt uses for its total; 0 stands for a missing group.
size_t soft_sm2_ciphertext_size(const EC_GROUP* group, size_t mlen) {
    if (group == nullptr) return 0;
    return PointBytes(group) + SM3_DIGEST_LENGTH + mlen;
}

int soft_sm2_ciphertext_print(BIO* out, const EC_GROUP* group, const SM2_CIPHERTEXT_VALUE* cv) {
    if (out == nullptr || group == nullptr || cv == nullptr) return -1;
    unsigned char pt[1 + 2 * 66];
    // n is the length really written, 65 on the SM2 curve, while the buffer has room for 66-byte
    // coordinates.
    const size_t n = EC_POINT_point2oct(group, cv->ephem_point, POINT_CONVERSION_UNCOMPRESSED, pt,
                                        sizeof(pt), nullptr);
    BIO_printf(out, "SM2_CIPHERTEXT_VALUE.ephem_point: ");
    for (size_t i = 0; i < n; ++i) BIO_printf(out, "%02X", pt[i]);
    BIO_printf(out, "\n");
    BIO_printf(out, "SM2_CIPHERTEXT_VALUE.ciphertext : ");
    for (int i = 0; i < cv->ciphertext_size; ++i) BIO_printf(out, "%02X", cv->ciphertext[i]);
    BIO_printf(out, "\n");
    BIO_printf(out, "SM2_CIPHERTEXT_VALUE.mactag :");
    for (unsigned i = 0; i < cv->mactag_size; ++i) BIO_printf(out, "%02X", cv->mactag[i]);
    BIO_printf(out, "\n");
    return 0;
}

// The unnamed arguments are ignored. Passing no fixed k makes Sm2DoSign draw a fresh one; using
// one k for two different digests would reveal d.
SM2_SIG* soft_sm2_sign(int, const unsigned char* dgst, size_t dgstlen, const unsigned char* priv,
                       size_t privlen, const BIGNUM*, const BIGNUM*) {
    const EC_GROUP* group = Sm2Group();
    if (group == nullptr || dgst == nullptr) return nullptr;
    // Lives in libcrypto's secure heap if the application set one up, otherwise in ordinary
    // memory.
    gm::BnPtr d(BN_secure_new());
    if (!d || !PrivateScalar(d.get(), priv, privlen, EC_GROUP_get0_order(group))) return nullptr;
    return Sm2DoSign(group, dgst, dgstlen, d.get(), nullptr);
}

// Returns 1 or 0; a key that does not decode gives 0. A null group is caught in Sm2DecodePoint.
int soft_sm2_verify(int, const SM2_SIG* sig, const unsigned char* pub, size_t publen,
                    const unsigned char* dgst, size_t dgstlen) {
    const EC_GROUP* group = Sm2Group();
    if (sig == nullptr || dgst == nullptr) return 0;
    gm::PointPtr p(Sm2DecodePoint(group, pub, publen));
    return p ? Sm2DoVerify(group, sig, p.get(), dgst, dgstlen) : 0;
}

// pub becomes 04 || X || Y and priv 32 big-endian bytes with leading zeros kept. Use them only
// when 0 is returned.
int soft_sm2_keygen(int, unsigned char pub[65], unsigned char priv[32]) {
    const EC_GROUP* group = Sm2Group();
    if (group == nullptr || pub == nullptr || priv == nullptr) return -1;
    gm::BnFrame f;
    BIGNUM *d = f.get(), *limit = f.get();
    // d = n - 1 cannot sign ((1 + d) has no inverse), so d is drawn from [1, n - 2].
    if (limit == nullptr || !BN_copy(limit, EC_GROUP_get0_order(group)) || !BN_sub_word(limit, 1) ||
        !Sm2RandomScalar(d, limit, nullptr, 0) || !MulEncode(group, nullptr, d, pub, f.ctx()) ||
        BN_bn2binpad(d, priv, SM2_FIELD_BYTES) != int(SM2_FIELD_BYTES)) {
        return -1;
    }
    return 0;
}

int soft_sm2_encrypt(int, const unsigned char* msg, size_t msglen, const unsigned char* pub,
                     size_t publen, unsigned char* out, size_t* outlen) {
    const EC_GROUP* group = Sm2Group();
    gm::PointPtr p(Sm2DecodePoint(group, pub, publen));
    if (!p) {
        // Keeps the rule of Sm2DoEncrypt, which this path does not reach, that a failure reports
        // length 0.
        if (outlen != nullptr) *outlen = 0;
        return -1;
    }
    return Sm2DoEncrypt(group, p.get(), msg, msglen, nullptr, out, outlen);
}

// The private key is checked ahead of the ciphertext, so a size query needs a valid key too.
int soft_sm2_decrypt(int, const unsigned char* ct, size_t ctlen, const unsigned char* priv,
                     size_t privlen, unsigned char* out, size_t* outlen) {
    const EC_GROUP* group = Sm2Group();
    gm::BnPtr d(BN_secure_new());
    if (group == nullptr || !d ||
        !PrivateScalar(d.get(), priv, privlen, EC_GROUP_get0_order(group))) {
        if (outlen != nullptr) *outlen = 0;
        return -1;
    }
    return Sm2DoDecrypt(group, d.get(), ct, ctlen, out, outlen);
}
