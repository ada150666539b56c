/*
 * Checks SM2 signing and encryption at two levels. The Sm2Do functions get the example curve with
 * a fixed key and a fixed nonce, so their output can be compared byte for byte with known values.
 * The soft_sm2 functions run with fresh random keys and are judged by round trips, refusals and
 * reported lengths. SignDigest and Encrypt wrap the calls that most of those tests start from. Raw
 * results such as SM2_SIG are freed by the test that receives them, while groups, points and
 * numbers sit in owning pointers.
 */
#include "crypto/crypto-midware/ossl_ptr.h"
#include "crypto/sm2/sm2_curve.h"
#include "crypto/sm2/sm2_internal.h"
#include "crypto/sm2/sm3.h"
#include "crypto/sm2/soft_sm2.h"
#include "tests/crypto/gm_test_util.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

using namespace gmtest;

namespace {

// The 256-bit example curve of GM/T 0003 and its worked examples.
const char* kP = "8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3";
const char* kA = "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498";
const char* kB = "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A";
const char* kGx = "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D";
const char* kGy = "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2";
const char* kN = "8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7";

// The six values are 32 bytes each, which is the one length passed at the end. The caller owns the
// group and has to test it for null before use, as both example tests do.
gm::GroupPtr ExampleCurve() {
    const Bytes p = FromHex(kP), a = FromHex(kA), b = FromHex(kB), x = FromHex(kGx),
                y = FromHex(kGy), n = FromHex(kN);
    return gm::GroupPtr(
        Sm2BuildGroup(p.data(), a.data(), b.data(), x.data(), y.data(), n.data(), 32));
}

gm::BnPtr Bn(const char* hex) {
    // The pointer must start as null: BN_hex2bn then allocates a new number, which the returned
    // BnPtr frees. With any other start value it would write into an existing number.
    BIGNUM* v = nullptr;
    BN_hex2bn(&v, hex);
    return gm::BnPtr(v);
}

// Pads to 32 bytes, so leading zeros survive and equal numbers give equal text: the value 1
// becomes 63 zeros and a 1.
std::string BnHex(const BIGNUM* v) {
    Bytes b(32);
    BN_bn2binpad(v, b.data(), 32);
    return ToHex(b);
}

// d * G on the group, as 04 || X || Y.
Bytes PublicOf(const EC_GROUP* g, const BIGNUM* d) {
    gm::PointPtr p(EC_POINT_new(g));
    // The scalar in third place multiplies the group's own generator; the two nulls leave out the
    // second term, a further point with its scalar.
    EC_POINT_mul(g, p.get(), d, nullptr, nullptr, nullptr);
    Bytes out(65);
    EC_POINT_point2oct(g, p.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    return out;
}

struct Sm2Keys {
    Bytes pub = Bytes(65), priv = Bytes(32);
    // The member initialisers have already sized both buffers when this body runs, so keygen
    // writes into 65 and 32 bytes of existing storage.
    Sm2Keys() { EXPECT_EQ(soft_sm2_keygen(0, pub.data(), priv.data()), 0); }
};

// Passes the result on unchecked: it can be null, and the caller releases it with SM2_SIG_free.
SM2_SIG* SignDigest(const Sm2Keys& k, const Bytes& dgst) {
    return soft_sm2_sign(0, dgst.data(), dgst.size(), k.priv.data(), k.priv.size(), nullptr,
                         nullptr);
}

// Works in two calls: a null output asks for the size, then the same arguments with a buffer of
// that size produce the ciphertext. A one-byte message gives 98 bytes.
Bytes Encrypt(const Sm2Keys& k, const Bytes& msg) {
    size_t len = 0;
    EXPECT_EQ(
        soft_sm2_encrypt(0, msg.data(), msg.size(), k.pub.data(), k.pub.size(), nullptr, &len), 0);
    Bytes out(len);
    EXPECT_EQ(
        soft_sm2_encrypt(0, msg.data(), msg.size(), k.pub.data(), k.pub.size(), out.data(), &len),
        0);
    // The second call takes len as the capacity and leaves the length written in it, so the buffer
    // is cut to what was really produced.
    out.resize(len);
    return out;
}

}  // namespace

// Rebuilds the signature step by step: public key, identity hash, message digest, then r and s.
// Each stage is compared by itself, so a mismatch shows which one went wrong.
TEST(Sm2Example, SignatureOfThePublishedExample) {
    gm::GroupPtr g = ExampleCurve();
    ASSERT_TRUE(g);
    gm::BnPtr d = Bn("128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263");
    const Bytes pub = PublicOf(g.get(), d.get());
    EXPECT_EQ(ToHex(pub),
              "04"
              "0AE4C7798AA0F119471BEE11825BE46202BB79E2A5844495E97C04FF4DF2548A"
              "7C0240F88F1CD4E16352A73C17B7F16F07353E53A176D684A9FE0C6BB798E857");
    // Z for "ALICE123@YAHOO.COM" and e = SM3(Z || "message digest").
    Bytes zin = {0x00, 0x90};
    // The identity has 18 characters, that is 144 bits or 0x0090, which is the two-byte length zin
    // starts with. Another identity needs another length there.
    const Bytes id = Text("ALICE123@YAHOO.COM");
    zin.insert(zin.end(), id.begin(), id.end());
    // The order a, b, Gx, Gy is part of the hash definition. With the length, the identity and the
    // public key the input comes to 2 + 18 + 128 + 64 = 212 bytes.
    for (const char* c : {kA, kB, kGx, kGy}) {
        const Bytes v = FromHex(c);
        zin.insert(zin.end(), v.begin(), v.end());
    }
    // The hash takes the bare coordinates, so the leading 04 of the encoded point is skipped.
    zin.insert(zin.end(), pub.begin() + 1, pub.end());
    Bytes z(32);
    sm3(zin.data(), zin.size(), z.data());
    EXPECT_EQ(ToHex(z), "F4A38489E32B45B6F876E3AC2168CA392362DC8F23459C1D1146FC3DBFB7BC9A");
    Bytes ein = z;
    const Bytes m = Text("message digest");
    ein.insert(ein.end(), m.begin(), m.end());
    Bytes e(32);
    sm3(ein.data(), ein.size(), e.data());
    EXPECT_EQ(ToHex(e), "B524F552CD82B8B028476E005C377FB19A87E6FC682D48BB5D42E3D9B9EFFE76");

    gm::BnPtr k = Bn("6CB28D99385C175C94F94E934817663FC176D925DD72B727260DBAAE1FB2F96F");
    // The nonce is handed in, which makes r and s repeatable; with a random one they could not be
    // compared with fixed text.
    SM2_SIG* sig = Sm2DoSign(g.get(), e.data(), e.size(), d.get(), k.get());
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(BnHex(sig->r), "40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1");
    EXPECT_EQ(BnHex(sig->s), "6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7");
    gm::PointPtr p(Sm2DecodePoint(g.get(), pub.data(), pub.size()));
    EXPECT_EQ(Sm2DoVerify(g.get(), sig, p.get(), e.data(), e.size()), 1);
    SM2_SIG_free(sig);
}

// Encrypts with a given nonce, compares the whole ciphertext, then decrypts it again. The expected
// 116 bytes are 1 + 64 for the point, 32 for the tag and 19 for the message, in that order.
TEST(Sm2Example, EncryptionOfThePublishedExample) {
    gm::GroupPtr g = ExampleCurve();
    ASSERT_TRUE(g);
    gm::BnPtr d = Bn("1649AB77A00637BD5E2EFE283FBF353534AA7F7CB89463F208DDBC2920BB0DA0");
    const Bytes pub = PublicOf(g.get(), d.get());
    EXPECT_EQ(ToHex(pub),
              "04"
              "435B39CCA8F3B508C1488AFC67BE491A0F7BA07E581A0E4849A5CF70628A7E0A"
              "75DDBA78F15FEECB4C7895E2C1CDF5FE01DEBB2CDBADF45399CCF77BBA076A42");
    gm::PointPtr p(Sm2DecodePoint(g.get(), pub.data(), pub.size()));
    gm::BnPtr k = Bn("4C62EEFD6ECFC2B95B92FD6C3D9575148AFA17425546D49018E5388D49DD7B4F");
    const Bytes m = Text("encryption standard");
    Bytes ct(200);
    // Goes in as the capacity of 200 and comes back as the ciphertext length, by which the buffer
    // is then cut.
    size_t len = ct.size();
    ASSERT_EQ(Sm2DoEncrypt(g.get(), p.get(), m.data(), m.size(), k.get(), ct.data(), &len), 0);
    ct.resize(len);
    EXPECT_EQ(ToHex(ct),
              "04"
              "245C26FB68B1DDDDB12C4B6BF9F2B6D5FE60A383B0D18D1C4144ABF17F6252E7"
              "76CB9264C2A7E88E52B19903FDC47378F605E36811F5C07423A24B84400F01B8"
              "9C3D7360C30156FAB7C80A0276712DA9D8094A634B766D3A285E07480653426D"
              "650053A89B41C418B0C3AAD00D886C00286467");
    Bytes back(m.size());
    size_t blen = back.size();
    ASSERT_EQ(Sm2DoDecrypt(g.get(), d.get(), ct.data(), ct.size(), back.data(), &blen), 0);
    EXPECT_EQ(back, m);
}

TEST(Sm2Sign, VerifiesAndRejectsAnyChange) {
    Sm2Keys k;
    const Bytes dgst = RandomBytes(32);
    SM2_SIG* sig = SignDigest(k, dgst);
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(soft_sm2_verify(0, sig, k.pub.data(), k.pub.size(), dgst.data(), dgst.size()), 1);
    Bytes flipped = dgst;
    flipped[31] ^= 1;
    EXPECT_EQ(soft_sm2_verify(0, sig, k.pub.data(), k.pub.size(), flipped.data(), flipped.size()),
              0);
    // Leading zero bytes do not change the number.
    Bytes padded = {0, 0};
    // The digest grows to 34 bytes but keeps its numeric value, so verification must reduce it as
    // a number and not refuse it by length.
    padded.insert(padded.end(), dgst.begin(), dgst.end());
    EXPECT_EQ(soft_sm2_verify(0, sig, k.pub.data(), k.pub.size(), padded.data(), padded.size()), 1);
    Sm2Keys other;
    EXPECT_EQ(soft_sm2_verify(0, sig, other.pub.data(), other.pub.size(), dgst.data(), dgst.size()),
              0);
    EXPECT_EQ(soft_sm2_verify(0, nullptr, k.pub.data(), k.pub.size(), dgst.data(), dgst.size()), 0);
    SM2_SIG_free(sig);
}

TEST(Sm2Sign, ValuesOutsideTheOrderAreRefused) {
    Sm2Keys k;
    const Bytes dgst = RandomBytes(32);
    // This pointer belongs to the group and is not freed here.
    const BIGNUM* n = EC_GROUP_get0_order(Sm2Group());
    for (int which = 0; which < 2; ++which) {
        for (int value = 0; value < 2; ++value) {
            // A new signature for each of the four passes, because the next lines overwrite one of
            // its numbers in place. Only r or s is then out of the range 1 to n - 1; key and
            // digest still match.
            SM2_SIG* sig = SignDigest(k, dgst);
            BIGNUM* v = which == 0 ? sig->r : sig->s;
            if (value == 0)
                BN_zero(v);
            else
                BN_copy(v, n);
            EXPECT_EQ(soft_sm2_verify(0, sig, k.pub.data(), k.pub.size(), dgst.data(), dgst.size()),
                      0)
                << (which == 0 ? "r" : "s") << (value == 0 ? " = 0" : " = n");
            SM2_SIG_free(sig);
        }
    }
}

// Signatures built backwards from chosen r and s near the edges of [1, n - 1]: the digest
// that makes (r, s) valid is e = r - x1 for (x1, y1) = s * G + (r + s) * P, with x1 from
// libcrypto's generic arithmetic. t = r + s = 0 and a sum at infinity are refused.
TEST(Sm2Sign, ChosenScalarsVerifyAsTheGenericArithmeticSays) {
    Sm2Keys k;
    gm::GroupPtr g(EC_GROUP_new_by_curve_name(NID_sm2));
    gm::BnCtxPtr ctx(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(g.get());
    gm::PointPtr pub(Sm2DecodePoint(g.get(), k.pub.data(), k.pub.size()));
    ASSERT_TRUE(pub);
    // Gives n - v as 64 hex digits, so below(1) is the largest value r or s may have.
    auto below = [&](unsigned v) {
        gm::BnPtr b(BN_dup(n));
        BN_sub_word(b.get(), v);
        return BnHex(b.get());
    };
    // s = -r * d / (1 + d) makes s * G + (r + s) * P = (s + (r + s) * d) * G infinity.
    const std::string r0 = "7D3A" + std::string(60, '5');
    gm::BnPtr d(BN_bin2bn(k.priv.data(), 32, nullptr)), inf(BN_new()), t(BN_new());
    // Solves s * (1 + d) = -r * d: t becomes the inverse of 1 + d, and inf becomes r * d * t,
    // negated. With n = 11, d = 2 and r = 4 the inverse of 3 is 4, the product 8 * 4 is 10 mod 11,
    // and its negative is s = 1; then s + (r + s) * d = 1 + 10 = 11, which is 0.
    BN_copy(t.get(), d.get());
    BN_add_word(t.get(), 1);
    BN_mod_inverse(t.get(), t.get(), n, ctx.get());
    BN_mod_mul(inf.get(), Bn(r0.c_str()).get(), d.get(), n, ctx.get());
    BN_mod_mul(inf.get(), inf.get(), t.get(), n, ctx.get());
    BN_mod_sub(inf.get(), n, inf.get(), n, ctx.get());
    const std::string high = "8" + std::string(63, '0'), one = std::string(63, '0') + "1";
    // The fixed first byte keeps both numbers below n, whose first byte is FF, and gives scalars
    // with leading zero bits.
    const std::string rnd1 = "01" + ToHex(RandomBytes(31)), rnd2 = "00" + ToHex(RandomBytes(31));
    gm::BnPtr negRnd1(Bn(rnd1.c_str()));
    // A plain subtraction is enough, since rnd1 is between 1 and n - 1. The two then add up to
    // exactly n, so t is 0.
    BN_sub(negRnd1.get(), n, negRnd1.get());
    // The rows reach the edges of t as well: 1 + (n - 2) gives the largest, n - 1, while (n - 1) +
    // (n - 1) wraps round to n - 2.
    const struct {
        std::string r, s;
        bool valid;
    } cases[] = {
        {one, one, true},
        {below(1), below(1), true},
        {below(2), below(1), true},
        {one, below(2), true},
        {rnd1, below(1), true},
        {below(1), rnd2, true},
        {high, high, true},
        {rnd1, rnd2, true},
        {below(1), one, false},              // t = 0
        {rnd1, BnHex(negRnd1.get()), false},  // t = 0
        {r0, BnHex(inf.get()), false},        // the sum is infinity
    };
    for (const auto& c : cases) {
        gm::BnPtr r(Bn(c.r.c_str())), s(Bn(c.s.c_str())), sum(BN_new()), x1(BN_new()),
            e(BN_new());
        BN_mod_add(sum.get(), r.get(), s.get(), n, ctx.get());
        gm::PointPtr q(EC_POINT_new(g.get()));
        // In the t = 0 rows this is simply s * G, so the digest built from it still satisfies the
        // equation and the refusal has to come from the check on t itself.
        ASSERT_EQ(EC_POINT_mul(g.get(), q.get(), s.get(), pub.get(), sum.get(), ctx.get()), 1);
        // Infinity has no x coordinate. Leaving x1 at 0 makes e equal to r, the digest that would
        // pass if a verifier took that missing coordinate for zero.
        BN_zero(x1.get());
        if (!EC_POINT_is_at_infinity(g.get(), q.get()))
            EC_POINT_get_affine_coordinates(g.get(), q.get(), x1.get(), nullptr, ctx.get());
        // The modular subtraction also reduces an x1 above n and never yields a negative number,
        // so e fits the 32 digest bytes.
        BN_mod_sub(e.get(), r.get(), x1.get(), n, ctx.get());
        Bytes dgst(32);
        BN_bn2binpad(e.get(), dgst.data(), 32);
        SM2_SIG* sig = SM2_SIG_new();
        BN_copy(sig->r, r.get());
        BN_copy(sig->s, s.get());
        EXPECT_EQ(soft_sm2_verify(0, sig, k.pub.data(), k.pub.size(), dgst.data(), dgst.size()),
                  c.valid ? 1 : 0)
            << "r " << c.r << " s " << c.s;
        dgst[31] ^= 1;
        EXPECT_EQ(soft_sm2_verify(0, sig, k.pub.data(), k.pub.size(), dgst.data(), dgst.size()), 0)
            << "r " << c.r << " s " << c.s;
        SM2_SIG_free(sig);
    }
}

TEST(Sm2Sign, PublicKeysThatAreNoCurvePointAreRefused) {
    Sm2Keys k;
    const Bytes dgst = RandomBytes(32);
    SM2_SIG* sig = SignDigest(k, dgst);
    Bytes offCurve = k.pub;
    // Changes y and keeps x, the 04 byte and the length, so the encoding still looks right and the
    // curve equation has to catch it.
    offCurve[64] ^= 1;
    const Bytes infinity = {0x00};
    const Bytes truncated(k.pub.begin(), k.pub.begin() + 64);
    for (const Bytes& pub : {offCurve, infinity, truncated}) {
        EXPECT_EQ(soft_sm2_verify(0, sig, pub.data(), pub.size(), dgst.data(), dgst.size()), 0);
        // Reset for each key because a failed call sets it to 0. A capacity of 200 exceeds the 129
        // bytes needed for this 32-byte message, so the refusal cannot be due to space.
        size_t len = 200;
        Bytes out(len);
        EXPECT_EQ(
            soft_sm2_encrypt(0, dgst.data(), dgst.size(), pub.data(), pub.size(), out.data(), &len),
            -1);
        EXPECT_EQ(len, 0u);
    }
    SM2_SIG_free(sig);
}

TEST(Sm2Encrypt, CiphertextLayoutAndFreshness) {
    Sm2Keys k;
    const Bytes m = {0x5A};
    const Bytes c1 = Encrypt(k, m), c2 = Encrypt(k, m);
    // 65 bytes of point, 32 of tag and 1 of message.
    ASSERT_EQ(c1.size(), 98u);
    EXPECT_EQ(c1[0], 0x04);
    EXPECT_NE(c1, c2);
    for (const Bytes& ct : {c1, c2}) {
        Bytes back(1);
        size_t len = 1;
        ASSERT_EQ(soft_sm2_decrypt(0, ct.data(), ct.size(), k.priv.data(), k.priv.size(),
                                   back.data(), &len),
                  0);
        EXPECT_EQ(back, m);
    }
}

TEST(Sm2Encrypt, SizeQueriesAndCapacity) {
    Sm2Keys k;
    const Bytes m = RandomBytes(10);
    size_t len = 0;
    EXPECT_EQ(soft_sm2_encrypt(0, m.data(), m.size(), k.pub.data(), k.pub.size(), nullptr, &len),
              0);
    EXPECT_EQ(len, 107u);
    // One byte less than the 97 + 10 needed, which tests the exact limit.
    Bytes small(106);
    len = small.size();
    EXPECT_EQ(
        soft_sm2_encrypt(0, m.data(), m.size(), k.pub.data(), k.pub.size(), small.data(), &len),
        -1);
    EXPECT_EQ(len, 0u);
    len = 10;
    EXPECT_EQ(soft_sm2_encrypt(0, m.data(), 0, k.pub.data(), k.pub.size(), small.data(), &len), -1);
    const Bytes ct = Encrypt(k, m);
    len = 0;
    EXPECT_EQ(
        soft_sm2_decrypt(0, ct.data(), ct.size(), k.priv.data(), k.priv.size(), nullptr, &len), 0);
    EXPECT_EQ(len, 10u);
    // One byte short of the message, and filled with a marker so that even a partial write before
    // the refusal would show.
    Bytes out(9, 0xEE);
    len = out.size();
    EXPECT_EQ(
        soft_sm2_decrypt(0, ct.data(), ct.size(), k.priv.data(), k.priv.size(), out.data(), &len),
        -1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out, Bytes(9, 0xEE));
}

TEST(Sm2Decrypt, TamperedCiphertextLeavesNoPlaintext) {
    Sm2Keys k;
    const Bytes m = RandomBytes(40);
    const Bytes ct = Encrypt(k, m);
    // In this 137-byte ciphertext the tag is at 65 to 96 and the masked message at 97 to 136, so
    // both ends of the message are touched.
    for (size_t at : {size_t(70), size_t(96), size_t(97), ct.size() - 1}) {  // C3 and C2
        Bytes bad = ct;
        bad[at] ^= 0x01;
        Bytes out(m.size(), 0xEE);
        size_t len = out.size();
        EXPECT_EQ(soft_sm2_decrypt(0, bad.data(), bad.size(), k.priv.data(), k.priv.size(),
                                   out.data(), &len),
                  -1)
            << "byte " << at;
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(out, Bytes(m.size(), 0xEE));
    }
    Sm2Keys other;
    Bytes out(m.size());
    size_t len = out.size();
    EXPECT_EQ(soft_sm2_decrypt(0, ct.data(), ct.size(), other.priv.data(), other.priv.size(),
                               out.data(), &len),
              -1);
}

TEST(Sm2Decrypt, ShortCiphertextsDoNotDecode) {
    Sm2Keys k;
    const Bytes ct = Encrypt(k, RandomBytes(1));
    // 97 bytes hold a point and a tag but no message byte; the shortest input that decodes has 98.
    for (size_t len : {size_t(0), size_t(65), size_t(97)}) {
        EXPECT_EQ(soft_sm2_ciphertext_decode(Sm2Group(), ct.data(), len), nullptr);
    }
    SM2_CIPHERTEXT_VALUE* cv = soft_sm2_ciphertext_decode(Sm2Group(), ct.data(), ct.size());
    ASSERT_NE(cv, nullptr);
    EXPECT_EQ(cv->ciphertext_size, 1);
    EXPECT_EQ(cv->mactag_size, 32u);
    EXPECT_EQ(Bytes(cv->mactag, cv->mactag + 32), Bytes(ct.begin() + 65, ct.begin() + 97));
    SM2_CIPHERTEXT_VALUE_free(cv);
    EXPECT_EQ(soft_sm2_ciphertext_size(Sm2Group(), 10), 107u);
}

TEST(Sm2Decrypt, CiphertextPrintsAsHex) {
    Sm2Keys k;
    const Bytes ct = Encrypt(k, {0xAB, 0xCD});
    SM2_CIPHERTEXT_VALUE* cv = soft_sm2_ciphertext_decode(Sm2Group(), ct.data(), ct.size());
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(soft_sm2_ciphertext_print(bio, Sm2Group(), cv), 0);
    char* text = nullptr;
    // The text stays inside the BIO and has no terminating zero, so it is read by its length n and
    // before BIO_free.
    const long n = BIO_get_mem_data(bio, &text);
    const std::string want = "SM2_CIPHERTEXT_VALUE.ephem_point: " + ToHex(ct.data(), 65) +
                             "\nSM2_CIPHERTEXT_VALUE.ciphertext : " + ToHex(ct.data() + 97, 2) +
                             "\nSM2_CIPHERTEXT_VALUE.mactag :" + ToHex(ct.data() + 65, 32) + "\n";
    EXPECT_EQ(std::string(text, size_t(n)), want);
    BIO_free(bio);
    SM2_CIPHERTEXT_VALUE_free(cv);
}
