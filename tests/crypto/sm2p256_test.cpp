// The SM2 curve's own arithmetic against libcrypto's generic prime-field code.
#include "crypto/sm2/sm2p256.h"
#include "crypto/crypto-midware/ossl_ptr.h"
#include "tests/crypto/gm_test_util.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

using namespace gmtest;

namespace {

// The reference side of each comparison: results come from libcrypto's EC_GROUP routines, in the
// same 65-byte form the tested functions write.
struct Generic {
    gm::GroupPtr group{EC_GROUP_new_by_curve_name(NID_sm2)};
    gm::BnCtxPtr ctx{BN_CTX_new()};

    // s * G + t * P with either part left out when its scalar is empty; empty for infinity.
    Bytes Mul(const Bytes& s, const Bytes& t, const Bytes& pt) {
        // An empty vector becomes a null scalar, which EC_POINT_mul takes as a term to leave out.
        gm::BnPtr bs(s.empty() ? nullptr : BN_bin2bn(s.data(), int(s.size()), nullptr));
        gm::BnPtr bt(t.empty() ? nullptr : BN_bin2bn(t.data(), int(t.size()), nullptr));
        gm::PointPtr p(EC_POINT_new(group.get())), r(EC_POINT_new(group.get()));
        if (!pt.empty()) EC_POINT_oct2point(group.get(), p.get(), pt.data(), pt.size(), ctx.get());
        EXPECT_EQ(EC_POINT_mul(group.get(), r.get(), bs.get(), pt.empty() ? nullptr : p.get(),
                               bt.get(), ctx.get()),
                  1);
        // Infinity has no 65-byte encoding, so it is reported as an empty vector.
        if (EC_POINT_is_at_infinity(group.get(), r.get())) return {};
        Bytes out(65);
        EC_POINT_point2oct(group.get(), r.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                           out.size(), ctx.get());
        return out;
    }
};

Bytes OrderMinus(unsigned v) {
    Bytes n = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
    // Subtracts from the last byte alone, without a borrow. That byte is 0x23, so v may be at most
    // 35.
    n[31] = uint8_t(n[31] - v);
    return n;
}

std::vector<Bytes> Scalars() {
    // The edge cases are 1 (its last byte is added below), n - 1, n - 2, 2^256 - 1 as a value
    // above the order, 2 and 2^255. None is a multiple of n, so callers can insist on a finite
    // result.
    std::vector<Bytes> v = {Bytes(31, 0), OrderMinus(1), OrderMinus(2),
                            FromHex(std::string(64, 'F'))};
    v[0].push_back(1);
    Bytes two(32, 0);
    two[31] = 2;
    v.push_back(two);
    Bytes high(32, 0);
    high[0] = 0x80;
    v.push_back(high);
    for (int i = 0; i < 24; ++i) v.push_back(RandomBytes(32));
    return v;
}

}  // namespace

TEST(Sm2p256, BaseMultiplesMatchGenericCode) {
    Generic g;
    for (const Bytes& k : Scalars()) {
        Bytes out(65);
        ASSERT_TRUE(Sm2p256MulG(k.data(), out.data())) << ToHex(k);
        EXPECT_EQ(out, g.Mul(k, {}, {})) << ToHex(k);
    }
    Bytes out(65);
    EXPECT_FALSE(Sm2p256MulG(Bytes(32, 0).data(), out.data()));  // infinity
    // The order itself acts like zero, so a scalar that is not zero can still give infinity and
    // false.
    EXPECT_FALSE(Sm2p256MulG(OrderMinus(0).data(), out.data()));
}

TEST(Sm2p256, PointMultiplesAndSumsMatchGenericCode) {
    Generic g;
    // A random multiple of G, so the point is on the curve but is not one with a known table.
    const Bytes p = g.Mul(RandomBytes(32), {}, {});
    for (const Bytes& k : Scalars()) {
        Bytes out(65);
        ASSERT_TRUE(Sm2p256Mul(k.data(), p.data(), out.data())) << ToHex(k);
        EXPECT_EQ(out, g.Mul({}, k, p)) << ToHex(k);
        const Bytes s = RandomBytes(32);
        // Both terms at once, s * G + k * P, with a new s for each k.
        ASSERT_TRUE(Sm2p256MulGAdd(s.data(), k.data(), p.data(), out.data()));
        EXPECT_EQ(out, g.Mul(s, k, p)) << ToHex(k);
    }
    // G + (n - 1) * G is the point at infinity.
    Bytes one(31, 0);
    one.push_back(1);
    const Bytes gen = g.Mul(one, {}, {});
    Bytes out(65);
    EXPECT_FALSE(Sm2p256MulGAdd(one.data(), OrderMinus(1).data(), gen.data(), out.data()));
    // G + G takes the doubling path of the addition.
    ASSERT_TRUE(Sm2p256MulGAdd(one.data(), one.data(), gen.data(), out.data()));
    Bytes two(31, 0);
    two.push_back(2);
    EXPECT_EQ(out, g.Mul(two, {}, {}));
}

// The sum of verification takes its own road (NAFs over tables, in variable time): every
// pairing of the edge scalars, zero among them, against the generic code.
TEST(Sm2p256, VerificationSumsOfEdgeScalars) {
    Generic g;
    const Bytes p = g.Mul(RandomBytes(32), {}, {});
    std::vector<Bytes> edges = Scalars();
    edges.resize(6);
    edges.push_back(Bytes(32, 0));
    edges.push_back(RandomBytes(32));
    for (const Bytes& s : edges) {
        for (const Bytes& t : edges) {
            const Bytes want = g.Mul(s, t, p);
            Bytes out(65);
            EXPECT_EQ(Sm2p256MulGAdd(s.data(), t.data(), p.data(), out.data()), !want.empty())
                << ToHex(s) << " " << ToHex(t);
            if (!want.empty()) {
                EXPECT_EQ(out, want) << ToHex(s) << " " << ToHex(t);
            }
        }
    }
}

// s * G = -t * P for P = d * G when s = -t * d mod n: the sum is the point at infinity.
TEST(Sm2p256, VerificationSumAtInfinity) {
    Generic g;
    gm::BnPtr n(BN_bin2bn(OrderMinus(0).data(), 32, nullptr)), d(BN_new()), t(BN_new()),
        s(BN_new());
    BN_rand_range(d.get(), n.get());
    BN_rand_range(t.get(), n.get());
    BN_mod_mul(s.get(), t.get(), d.get(), n.get(), g.ctx.get());
    BN_mod_sub(s.get(), n.get(), s.get(), n.get(), g.ctx.get());
    Bytes db(32), tb(32), sb(32), out(65);
    BN_bn2binpad(d.get(), db.data(), 32);
    BN_bn2binpad(t.get(), tb.data(), 32);
    BN_bn2binpad(s.get(), sb.data(), 32);
    const Bytes p = g.Mul(db, {}, {});
    EXPECT_FALSE(Sm2p256MulGAdd(sb.data(), tb.data(), p.data(), out.data()));
    // One more G and the sum is G itself.
    BN_add_word(s.get(), 1);
    BN_bn2binpad(s.get(), sb.data(), 32);
    Bytes one(31, 0);
    one.push_back(1);
    ASSERT_TRUE(Sm2p256MulGAdd(sb.data(), tb.data(), p.data(), out.data()));
    EXPECT_EQ(out, g.Mul(one, {}, {}));
}

TEST(Sm2p256, PointsAreChecked) {
    Generic g;
    Bytes p = g.Mul(RandomBytes(32), {}, {});
    EXPECT_TRUE(Sm2p256IsPoint(p.data()));
    Bytes bad = p;
    bad[64] ^= 1;
    EXPECT_FALSE(Sm2p256IsPoint(bad.data()));
    bad = p;
    // The length stays 65, but 02 marks a compressed point; the prefix has to be 04.
    bad[0] = 0x02;
    EXPECT_FALSE(Sm2p256IsPoint(bad.data()));
    Bytes big = p;  // x = p itself is no field element
    const Bytes prime = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
    // Overwrites x with the field prime, the smallest value that is not reduced.
    std::copy(prime.begin(), prime.end(), big.begin() + 1);
    EXPECT_FALSE(Sm2p256IsPoint(big.data()));
    Bytes out(65);
    // bad still has the 02 prefix here, so multiplication has to check its input point by itself.
    EXPECT_FALSE(Sm2p256Mul(RandomBytes(32).data(), bad.data(), out.data()));
}
