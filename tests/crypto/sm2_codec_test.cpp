/*
 * Tests the encodings of SM2 keys and the method records built around them: subject public keys,
 * raw public octets, traditional and PKCS#8 private keys, and the enveloped key. Most tests make a
 * fresh key, encode it, decode the result into a second object and compare the octets of both.
 * Small helpers turn the C encoders' allocated buffers into byte vectors. Further tests cover the
 * signing context, the identity hash Z that goes into a signed digest, and the errors left behind
 * by a failed decode.
 */
#include "crypto/crypto-midware/gm_err.h"
#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/crypto-midware/sm2_bridge.h"
#include "crypto/sm2/sm2_pkey.h"
#include "crypto/sm2/sm3_md.h"
#include "tests/crypto/gm_test_util.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>

using namespace gmtest;

namespace {

bool Contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Both constants are whole DER elements, tag and length byte included, so they can be searched for
// directly in an encoding.
const Bytes kOidEcPublicKey = FromHex("06072A8648CE3D0201");
const Bytes kOidSm2 = FromHex("06082A811CCF5501822D");

Bytes SpkiDer(const SM2* k) {
    X509_PUBKEY* pub = X509_PUBKEY_new();
    EXPECT_EQ(sm2_pub_encode(pub, k), 1);
    unsigned char* der = nullptr;
    const int n = i2d_X509_PUBKEY(pub, &der);
    // A failed encoding leaves n at zero or below and gives an empty vector instead of a bad
    // range.
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_PUBKEY_free(pub);
    return out;
}

X509_PUBKEY* ParseSpki(const Bytes& der) {
    // The decoder moves the pointer it is given, so it gets a local one and the caller's vector
    // stays usable from its start.
    const unsigned char* p = der.data();
    return d2i_X509_PUBKEY(nullptr, &p, long(der.size()));
}

Bytes TraditionalDer(const SM2* k) {
    unsigned char* der = nullptr;
    // With der null the encoder allocates the buffer, which then has to be released with
    // OPENSSL_free. Failure gives an empty vector, as in SpkiDer.
    const int n = i2d_SM2PrivateKey(k, &der);
    Bytes out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

}  // namespace

TEST(Sm2Codec, SubjectPublicKeyInfoRoundTrip) {
    KeyPtr k(NewKeyPair());
    const Bytes der = SpkiDer(k.get());
    EXPECT_TRUE(Contains(der, kOidEcPublicKey));
    EXPECT_TRUE(Contains(der, kOidSm2));
    X509_PUBKEY* pub = ParseSpki(der);
    ASSERT_NE(pub, nullptr);
    // The algorithm identifier in the encoding is the general EC one, with the SM2 curve as its
    // parameter. The type therefore depends on the curve: a P-256 key under the same algorithm is
    // reported as an EC key in the next test.
    EXPECT_EQ(GmX509PubkeyType(pub), GmNid("SM2"));
    KeyPtr back(SM2_from_X509_PUBKEY(pub));
    ASSERT_TRUE(back);
    EXPECT_EQ(PublicOctets(back.get()), PublicOctets(k.get()));
    EXPECT_EQ(sm2_pub_cmp(back.get(), k.get()), 1);
    X509_PUBKEY_free(pub);
}

TEST(Sm2Codec, NamedCurveKeysStayEcKeys) {
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(ec, nullptr);
    X509_PUBKEY* pub = nullptr;
    ASSERT_EQ(X509_PUBKEY_set(&pub, ec), 1);
    EXPECT_EQ(GmX509PubkeyType(pub), NID_X9_62_id_ecPublicKey);
    EXPECT_EQ(SM2_from_X509_PUBKEY(pub), nullptr);
    X509_PUBKEY_free(pub);
    EVP_PKEY_free(ec);
}

TEST(Sm2Codec, PublicOctetsOfAnyLengthAndComparison) {
    KeyPtr a(SM2_new()), b(SM2_new());
    const Bytes odd = RandomBytes(10);
    const unsigned char* p = odd.data();
    SM2* ak = a.get();
    // Ten random bytes are no curve point, yet they are accepted: this decoder stores the octets
    // without checking them.
    EXPECT_EQ(o2i_SM2PublicKey(&ak, &p, long(odd.size())), a.get());
    EXPECT_EQ(p, odd.data());  // not advanced
    EXPECT_EQ(PublicOctets(a.get()), odd);
    // b has no public key yet, so the comparison reports a mismatch; it turns to 1 once both hold
    // the same octets.
    EXPECT_EQ(sm2_pub_cmp(a.get(), b.get()), 0);
    SM2* bk = b.get();
    o2i_SM2PublicKey(&bk, &p, long(odd.size()));
    EXPECT_EQ(sm2_pub_cmp(a.get(), b.get()), 1);
    SM2* none = nullptr;
    // Unlike d2i_SM2PrivateKey below, this decoder does not create a key when the slot is null.
    EXPECT_EQ(o2i_SM2PublicKey(&none, &p, 1), nullptr);

    unsigned char* alloc = nullptr;
    // The encoder has three output modes. A null buffer pointer makes it allocate, a given buffer
    // is filled and the pointer moved past the 10 bytes, and a null argument just asks for the
    // length.
    EXPECT_EQ(i2o_SM2PublicKey(a.get(), &alloc), 10);
    EXPECT_EQ(Bytes(alloc, alloc + 10), odd);
    OPENSSL_free(alloc);
    unsigned char buf[16];
    unsigned char* out = buf;
    EXPECT_EQ(i2o_SM2PublicKey(a.get(), &out), 10);
    EXPECT_EQ(out, buf + 10);
    EXPECT_EQ(i2o_SM2PublicKey(a.get(), nullptr), 10);
    EXPECT_EQ(i2o_SM2PublicKey(nullptr, nullptr), 0);
}

TEST(Sm2Codec, TraditionalPrivateKeyFlags) {
    KeyPtr k(NewKeyPair());
    const struct {
        int flags;
        // Bit 0 of the flags leaves out the curve parameters and bit 1 the public key, so 3 leaves
        // out both.
        bool params, pub;
    } rows[] = {{0, true, true}, {1, false, true}, {2, true, false}, {3, false, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flags);
        k->enc_flag = row.flags;
        const Bytes der = TraditionalDer(k.get());
        ASSERT_FALSE(der.empty());
        const unsigned char* p = der.data();
        SM2_PRIVATEKEY* rec = d2i_SM2_PRIVATEKEY(nullptr, &p, long(der.size()));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->version, 1);
        EXPECT_EQ(rec->pub_para != nullptr, row.params);
        if (rec->pub_para != nullptr) {
            EXPECT_EQ(OBJ_obj2nid(rec->pub_para), GmNid("SM2"));
        }
        EXPECT_EQ(rec->publicKey != nullptr, row.pub);
        SM2_PRIVATEKEY_free(rec);

        p = der.data();
        KeyPtr back(d2i_SM2PrivateKey(nullptr, &p, long(der.size())));
        ASSERT_TRUE(back);
        EXPECT_EQ(PrivateOctets(back.get()), PrivateOctets(k.get()));
        // When the public key was left out, the decoded key has empty public octets: decoding does
        // not derive them from the private key.
        EXPECT_EQ(PublicOctets(back.get()), row.pub ? PublicOctets(k.get()) : Bytes());
    }
    KeyPtr empty(SM2_new());
    EXPECT_EQ(i2d_SM2PrivateKey(empty.get(), nullptr), 0);
    EXPECT_EQ(i2d_SM2PrivateKey(nullptr, nullptr), 0);
}

TEST(Sm2Codec, PrivateKeyDecodesIntoAGivenKey) {
    KeyPtr k(NewKeyPair());
    const Bytes der = TraditionalDer(k.get());
    KeyPtr target(SM2_new());
    SM2* t = target.get();
    const unsigned char* p = der.data();
    // A slot that holds a key is decoded into and the same object is returned, so ownership stays
    // with target. A null slot, as with made below, receives a new key that the caller must free.
    EXPECT_EQ(d2i_SM2PrivateKey(&t, &p, long(der.size())), target.get());
    EXPECT_EQ(PrivateOctets(target.get()), PrivateOctets(k.get()));
    SM2* made = nullptr;
    p = der.data();
    EXPECT_NE(d2i_SM2PrivateKey(&made, &p, long(der.size())), nullptr);
    ASSERT_NE(made, nullptr);
    SM2_free(made);
}

TEST(Sm2Codec, Pkcs8RoundTrip) {
    KeyPtr k(NewKeyPair());
    PKCS8_PRIV_KEY_INFO* p8 = PKCS8_PRIV_KEY_INFO_new();
    ASSERT_EQ(sm2_priv_encode(p8, k.get()), 1);
    const ASN1_OBJECT* alg = nullptr;
    const X509_ALGOR* algor = nullptr;
    ASSERT_EQ(PKCS8_pkey_get0(&alg, nullptr, nullptr, &algor, p8), 1);
    EXPECT_EQ(OBJ_obj2nid(alg), GmNid("SM2"));
    int ptype = 0;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, algor);
    // Here the algorithm is SM2 itself with NULL parameters, unlike the public key encoding, which
    // names EC and puts the curve in the parameters.
    EXPECT_EQ(ptype, V_ASN1_NULL);
    SM2* back = nullptr;
    ASSERT_EQ(sm2_priv_decode(&back, p8), 1);
    EXPECT_EQ(PrivateOctets(back), PrivateOctets(k.get()));
    EXPECT_EQ(PublicOctets(back), PublicOctets(k.get()));
    // Takes the address of the pointer so that it can null it after freeing the key.
    int_sm2_free(&back);
    EXPECT_EQ(back, nullptr);
    PKCS8_PRIV_KEY_INFO_free(p8);
}

TEST(Sm2Codec, FailedDecodesPushTheirError) {
    ERR_clear_error();
    // Well-formed DER, a SEQUENCE holding just the INTEGER 7, so the decode fails on the missing
    // key fields and not on broken framing.
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x07};
    const unsigned char* p = junk.data();
    SM2* out = nullptr;
    EXPECT_EQ(old_sm2_priv_decode(&out, &p, int(junk.size())), 0);
    // Peeking at the last entry finds the decoder's own error even if the ASN.1 layer queued
    // others before it.
    const unsigned long e = ERR_peek_last_error();
    EXPECT_EQ(ERR_GET_LIB(e), GmErrLib());
    EXPECT_EQ(ERR_GET_REASON(e), GM_R_PRIVATE_KEY_DECODE);
    EXPECT_STREQ(ERR_reason_error_string(e), "SM2 private key decode error");
    ERR_clear_error();
}

TEST(Sm2Codec, MethodRecords) {
    const SM2_ASN1_METHOD* a = sm2_asn1_meth();
    EXPECT_EQ(a->pkey_id, GmNid("SM2"));
    EXPECT_EQ(a->pkey_base_id, GmNid("SM2"));
    EXPECT_EQ(a->pkey_flags, 4u);
    EXPECT_STREQ(a->pem_str, "SM2");
    EXPECT_STREQ(a->info, "OpenSSL SM2 method");
    KeyPtr k(SM2_new());
    // 72 is the largest DER signature: two integers of up to 33 bytes with 2-byte headers make 70,
    // and the sequence header adds 2. An empty key gives it too, so it does not depend on key
    // material.
    EXPECT_EQ(a->pkey_size(k.get()), 72);
    int nid = 0;
    EXPECT_EQ(a->pkey_ctrl(k.get(), SM2_PKEY_CTRL_DEFAULT_MD_NID, 0, &nid), 1);
    EXPECT_EQ(nid, GmNid("SM2-SM3"));
    // -2 is the EVP convention for an unsupported control, distinct from 0 for a refused value.
    EXPECT_EQ(a->pkey_ctrl(k.get(), 1, 0, nullptr), -2);
    EXPECT_EQ(sm2_pkey_meth()->pkey_id, GmNid("SM2"));
}

TEST(Sm2PkeyContext, DigestControl) {
    SM2_PKEY_CTX ctx = {};
    ASSERT_EQ(pkey_sm2_init(&ctx), 1);
    const EVP_MD* md = nullptr;
    // With no digest set, the query answers with EVP_sm2_sm3 as the default.
    EXPECT_EQ(pkey_sm2_ctrl(&ctx, SM2_PKEY_CTRL_GET_MD, 0, &md), 1);
    EXPECT_EQ(md, EVP_sm2_sm3());
    EXPECT_EQ(pkey_sm2_ctrl(&ctx, SM2_PKEY_CTRL_MD, 0, const_cast<EVP_MD*>(EVP_sha256())), 0);
    EXPECT_EQ(pkey_sm2_ctrl(&ctx, SM2_PKEY_CTRL_MD, 0, const_cast<EVP_MD*>(GM_EVP_sm3())), 1);
    EXPECT_EQ(pkey_sm2_ctrl(&ctx, SM2_PKEY_CTRL_GET_MD, 0, &md), 1);
    EXPECT_EQ(md, GM_EVP_sm3());
    EXPECT_EQ(pkey_sm2_ctrl(&ctx, SM2_PKEY_CTRL_MD, 0, const_cast<EVP_MD*>(EVP_sm2_sm3())), 1);
    EXPECT_EQ(pkey_sm2_ctrl(&ctx, 99, 0, nullptr), -2);
    SM2_PKEY_CTX copy = {};
    // Both contexts are cleaned up separately below, so the copy must own its data and not share
    // the source's.
    ASSERT_EQ(pkey_sm2_copy(&copy, &ctx), 1);
    EXPECT_EQ(copy.data->md, EVP_sm2_sm3());
    pkey_sm2_cleanup(&copy);
    pkey_sm2_cleanup(&ctx);
    EXPECT_EQ(ctx.data, nullptr);
}

TEST(Sm2PkeyContext, SignSizeQueryAndSignature) {
    SM2_PKEY_CTX ctx = {};
    ASSERT_EQ(pkey_sm2_init(&ctx), 1);
    // The new key goes into the context's own pkey slot, which the sign and verify calls below
    // read. The test frees that key itself before the cleanup.
    ASSERT_EQ(pkey_sm2_keygen(&ctx, &ctx.pkey), 1);
    EXPECT_EQ(ctx.pkey->priv_key->length, 32);
    EXPECT_EQ(ctx.pkey->pub_key->length, 65);
    const Bytes tbs = RandomBytes(32);
    size_t siglen = 0;
    // A null signature buffer turns the call into a size query that reports the upper bound.
    EXPECT_EQ(pkey_sm2_sign(&ctx, nullptr, &siglen, tbs.data(), tbs.size()), 1);
    EXPECT_EQ(siglen, 72u);
    unsigned char sig[72];
    // One byte below the bound is refused, even though a particular signature may come out
    // shorter.
    siglen = 71;
    EXPECT_EQ(pkey_sm2_sign(&ctx, sig, &siglen, tbs.data(), tbs.size()), 0);
    siglen = sizeof(sig);
    ASSERT_EQ(pkey_sm2_sign(&ctx, sig, &siglen, tbs.data(), tbs.size()), 1);
    EXPECT_LE(siglen, 72u);
    EXPECT_EQ(pkey_sm2_verify(&ctx, sig, siglen, tbs.data(), tbs.size()), 1);
    Bytes other = tbs;
    other[0] ^= 0x80;
    EXPECT_EQ(pkey_sm2_verify(&ctx, sig, siglen, other.data(), other.size()), 0);
    SM2_free(ctx.pkey);
    pkey_sm2_cleanup(&ctx);
}

TEST(Sm2PreHash, StableAndBoundToThePublicKey) {
    KeyPtr k(NewKeyPair());
    unsigned char z1[32], z2[32];
    unsigned int len = 0;
    ASSERT_EQ(SM2_compute_Z(k.get(), z1, &len), 1);
    EXPECT_EQ(len, 32u);
    ASSERT_EQ(SM2_compute_Z(k.get(), z2, &len), 1);
    EXPECT_EQ(Bytes(z1, z1 + 32), Bytes(z2, z2 + 32));
    Bytes pub = PublicOctets(k.get());
    // Octet 64 is the last byte of the 65-byte uncompressed point. The changed point need not lie
    // on the curve: Z is computed from the stored octets and still succeeds, with another value.
    pub[64] ^= 1;
    SM2_set_public_octets(k.get(), pub.data(), pub.size());
    ASSERT_EQ(SM2_compute_Z(k.get(), z2, &len), 1);
    EXPECT_NE(Bytes(z1, z1 + 32), Bytes(z2, z2 + 32));
    KeyPtr empty(SM2_new());
    EXPECT_EQ(SM2_compute_Z(empty.get(), z1, &len), 0);
}

TEST(Sm2PreHash, ItemVerificationNeedsThePublicKey) {
    KeyPtr k(NewKeyPair());
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("gm"), -1, -1, 0);
    X509_ALGOR* alg = X509_ALGOR_new();
    ASN1_BIT_STRING* sig = ASN1_BIT_STRING_new();
    // Signing also fills in alg, which the verification below needs; the positive return is the
    // signature length.
    ASSERT_GT(sm2_item_sign(ASN1_ITEM_rptr(X509_NAME), alg, nullptr, sig, name, k.get()), 0);
    EXPECT_EQ(sm2_item_verify(ASN1_ITEM_rptr(X509_NAME), alg, sig, name, k.get(), nullptr), 1);
    // A key read from a private key without its public part has no Z.
    k->enc_flag = SM2_ENC_FLAG_NO_PUBKEY;
    const Bytes der = TraditionalDer(k.get());
    const unsigned char* p = der.data();
    KeyPtr noPub(d2i_SM2PrivateKey(nullptr, &p, long(der.size())));
    ASSERT_TRUE(noPub);
    EXPECT_EQ(sm2_item_verify(ASN1_ITEM_rptr(X509_NAME), alg, sig, name, noPub.get(), nullptr), 0);
    ASN1_BIT_STRING_free(sig);
    X509_ALGOR_free(alg);
    X509_NAME_free(name);
}

// Seals one key's private part to a recipient, sends the envelope through DER, and opens it with
// the right key, with a stranger's key, and with a changed algorithm.
TEST(Sm2Envelope, SealAndOpenUnderSm4) {
    KeyPtr key(NewKeyPair()), recipient(NewKeyPair()), stranger(NewKeyPair());
    SM2_ENVELOPEDKEY* env = SM2_ENVELOPEDKEY_seal(key.get(), recipient.get());
    ASSERT_NE(env, nullptr);
    const ASN1_OBJECT* alg = nullptr;
    X509_ALGOR_get0(&alg, nullptr, nullptr, env->sym_alg);
    EXPECT_EQ(OBJ_obj2nid(alg), GmNid("SM4"));
    // The encrypted private key is as long as the plain one, two 16-byte SM4 blocks, so no padding
    // is added.
    EXPECT_EQ(env->enc_privkey->length, 32);
    EXPECT_NE(Bytes(env->enc_privkey->data, env->enc_privkey->data + 32), PrivateOctets(key.get()));
    unsigned char* der = nullptr;
    const int n = i2d_SM2_ENVELOPEDKEY(env, &der);
    ASSERT_GT(n, 0);
    const unsigned char* p = der;
    SM2_ENVELOPEDKEY* parsed = d2i_SM2_ENVELOPEDKEY(nullptr, &p, n);
    OPENSSL_free(der);
    ASSERT_NE(parsed, nullptr);
    KeyPtr opened(SM2_ENVELOPEDKEY_open(parsed, recipient.get()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(PrivateOctets(opened.get()), PrivateOctets(key.get()));
    EXPECT_EQ(PublicOctets(opened.get()), PublicOctets(key.get()));
    EXPECT_EQ(SM2_ENVELOPEDKEY_open(parsed, stranger.get()), nullptr);
    // SM1 has no implementation.
    X509_ALGOR_set0(parsed->sym_alg, OBJ_nid2obj(GmNid("SM1")), V_ASN1_UNDEF, nullptr);
    // The recipient and the encrypted fields are the same as in the successful open, so the
    // changed algorithm alone causes the failure.
    EXPECT_EQ(SM2_ENVELOPEDKEY_open(parsed, recipient.get()), nullptr);
    SM2_ENVELOPEDKEY_free(parsed);
    SM2_ENVELOPEDKEY_free(env);
}

TEST(Sm2Codec, KeyObjectItemUsesTheObjectsOwnFunctions) {
    KeyPtr k(NewKeyPair());
    unsigned char* der = nullptr;
    const int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(k.get()), &der, ASN1_ITEM_rptr(SM2));
    ASSERT_GT(n, 0);
    const unsigned char* p = der;
    auto* back = reinterpret_cast<SM2*>(ASN1_item_d2i(nullptr, &p, n, ASN1_ITEM_rptr(SM2)));
    OPENSSL_free(der);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->meth, SM2_PKCS1_method());  // made by SM2_new
    EXPECT_EQ(PublicOctets(back), PublicOctets(k.get()));
    // Freed through the item too, so creation, encoding, decoding and release are all exercised by
    // way of it.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(back), ASN1_ITEM_rptr(SM2));
}
