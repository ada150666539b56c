// Differential checks against libcrypto's own SM2: each side verifies and decrypts what the
// other made, with the default identity set on libcrypto's side.
#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/crypto-midware/sm2_bridge.h"
#include "crypto/sm2/sm2_pkey.h"
#include "tests/crypto/gm_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <algorithm>

using namespace gmtest;

namespace {

const char kId[] = "1234567812345678";
// sizeof counts the terminating zero, so 17 becomes the 16 bytes that enter the identity hash.
constexpr size_t kIdLen = sizeof(kId) - 1;

// One key in both forms, so that either side can check the other's work. ours is declared first
// because theirs is built from it in the initializer list. The unique_ptr member makes the struct
// non-copyable, which keeps theirs from being freed twice.
struct Pair {
    KeyPtr ours;
    EVP_PKEY* theirs = nullptr;
    Pair() : ours(NewKeyPair()), theirs(SM2_to_EVP_PKEY(ours.get())) {}
    ~Pair() { EVP_PKEY_free(theirs); }
};

EVP_MD_CTX* DigestCtx(EVP_PKEY* pkey, bool sign) {
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // The identity is set before the init call, so that it is in place when libcrypto works out Z,
    // the prefix hashed ahead of the message. A different identity would make the digest differ
    // from the one on our side.
    EVP_PKEY_CTX_set1_id(pctx, kId, kIdLen);
    // A key context attached this way stays owned by the caller. Users of this helper therefore
    // free it as well as the digest context.
    EVP_MD_CTX_set_pkey_ctx(m, pctx);
    const int ok = sign ? EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, pkey)
                        : EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, pkey);
    EXPECT_EQ(ok, 1);
    return m;
}

int TheirVerify(EVP_PKEY* pkey, const Bytes& sig, const Bytes& msg) {
    EVP_MD_CTX* m = DigestCtx(pkey, false);
    const int ok = EVP_DigestVerify(m, sig.data(), sig.size(), msg.data(), msg.size());
    // The key context has to be fetched and freed while m still exists, since m holds the pointer
    // to it.
    EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(m));
    EVP_MD_CTX_free(m);
    return ok;
}

Bytes TheirSign(EVP_PKEY* pkey, const Bytes& msg) {
    EVP_MD_CTX* m = DigestCtx(pkey, true);
    // 80 leaves room above the 72-byte maximum; the call sets the real length and the vector is
    // cut to it.
    Bytes sig(80);
    size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSign(m, sig.data(), &len, msg.data(), msg.size()), 1);
    sig.resize(len);
    EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(m));
    EVP_MD_CTX_free(m);
    return sig;
}

Bytes TheirCrypt(EVP_PKEY* pkey, const Bytes& in, bool encrypt) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    size_t len = 0;
    Bytes out;
    // The first call with a null output asks for a size, which can be more than the result needs.
    // The second call sets the exact length, to which the vector is cut. A failure at either step
    // returns an empty vector.
    const bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                    (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &len, in.data(), in.size())
                             : EVP_PKEY_decrypt(ctx, nullptr, &len, in.data(), in.size())) == 1;
    if (ok) {
        out.resize(len);
        if ((encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                     : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) != 1) {
            len = 0;
        }
        out.resize(len);
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

Bytes OurSign(SM2* k, const Bytes& msg) {
    // SM2_sign_digest takes a finished digest, so Z and the message are hashed here first;
    // libcrypto does that step inside its own signing call.
    const Bytes d = SignedDigest(k, msg);
    Bytes sig(72);
    const int n = SM2_sign_digest(int(d.size()), d.data(), sig.data(), k, 0);
    // A failed signature becomes an empty vector, which the caller asserts against.
    sig.resize(size_t(n > 0 ? n : 0));
    return sig;
}

int OurVerify(SM2* k, const Bytes& sig, const Bytes& msg) {
    const Bytes d = SignedDigest(k, msg);
    return SM2_verify_digest(int(sig.size()), sig.data(), d.data(), int(d.size()), k, 0);
}

// The lengths sit around the 32-byte SM3 output. Encryption derives as many key bytes as the
// message has, so 33 takes a second block and 136 a fifth; 0 is used for signatures but skipped
// for encryption.
const size_t kLengths[] = {0, 1, 31, 32, 33, 64, 100, 136};

// A certificate of the pair's key with subject and issuer "CN=gm" and serial number 7, signed
// by libcrypto; NULL (with the failure reported) when it could not be made.
X509* SelfSignedByLibcrypto(const Pair& p) {
    X509* cert = X509_new();
    // Versions are numbered from zero, so 2 means an X.509 v3 certificate. The version field is
    // then written out, which the byte offsets in the last test rely on.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("gm"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    const bool bKey = X509_set_pubkey(cert, p.theirs) == 1;
    // The ASSERT macros need a function returning void, so failures are reported with EXPECT and
    // the two flags decide how far to go on.
    EXPECT_TRUE(bKey) << "X509_set_pubkey";
    bool bSigned = false;
    if (bKey) {
        EVP_MD_CTX* m = DigestCtx(p.theirs, true);
        // Signing through the context, not with the bare key, carries the identity set in
        // DigestCtx into the certificate's signature.
        bSigned = X509_sign_ctx(cert, m) > 0;
        EXPECT_TRUE(bSigned) << "X509_sign_ctx";
        EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(m));
        EVP_MD_CTX_free(m);
    }
    if (bSigned) return cert;
    X509_free(cert);
    return nullptr;
}

// The certificate's DER encoding; empty when it has none.
Bytes DerOf(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    const Bytes out = n > 0 ? Bytes(der, der + n) : Bytes();
    OPENSSL_free(der);
    return out;
}

}  // namespace

TEST(Sm2Interop, OurSignaturesVerifyWithLibcrypto) {
    for (size_t len : kLengths) {
        Pair p;
        const Bytes msg = RandomBytes(len);
        const Bytes sig = OurSign(p.ours.get(), msg);
        ASSERT_FALSE(sig.empty());
        EXPECT_EQ(TheirVerify(p.theirs, sig, msg), 1) << "message of " << len;
        Bytes other = msg;
        other.push_back(0);
        // libcrypto may answer a bad signature with 0 or a negative value, so the test rules out
        // just 1. Our own verify must return exactly 0 in the mirrored test.
        EXPECT_NE(TheirVerify(p.theirs, sig, other), 1);
    }
}

TEST(Sm2Interop, LibcryptoSignaturesVerifyWithOurs) {
    for (size_t len : kLengths) {
        Pair p;
        const Bytes msg = RandomBytes(len);
        const Bytes sig = TheirSign(p.theirs, msg);
        EXPECT_EQ(OurVerify(p.ours.get(), sig, msg), 1) << "message of " << len;
        Bytes other = msg;
        other.push_back(1);
        EXPECT_EQ(OurVerify(p.ours.get(), sig, other), 0);
    }
}

TEST(Sm2Interop, CiphertextsDecryptOnTheOtherSide) {
    for (size_t len : kLengths) {
        // TheirCrypt reports failure as an empty vector, so an empty message could not be told
        // from an error.
        if (len == 0) continue;
        Pair p;
        const Bytes msg = RandomBytes(len);
        // The longest message, 136 bytes, fits: two coordinates of up to 35 bytes each, 34 for the
        // hash, 139 for the ciphertext and 3 for the outer header make 246.
        Bytes ours(300);
        const int n = SM2_public_encrypt(int(msg.size()), msg.data(), ours.data(), int(ours.size()),
                                         p.ours.get(), SM2_PADDING_DER);
        ASSERT_GT(n, 0);
        ours.resize(size_t(n));
        EXPECT_EQ(TheirCrypt(p.theirs, ours, false), msg) << "message of " << len;

        const Bytes theirs = TheirCrypt(p.theirs, msg, true);
        ASSERT_FALSE(theirs.empty());
        Bytes back(SM2_MAX_PLAINTEXT);
        const int m = SM2_private_decrypt(int(theirs.size()), theirs.data(), back.data(),
                                          int(back.size()), p.ours.get(), SM2_PADDING_DER);
        // A failed decryption leaves back empty and so unequal to msg, which has at least one byte
        // here.
        back.resize(size_t(m > 0 ? m : 0));
        EXPECT_EQ(back, msg) << "message of " << len;
    }
}

TEST(Sm2Interop, KeysCrossTheBridgeBothWays) {
    EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(generated, nullptr);
    KeyPtr k(SM2_from_EVP_PKEY(generated));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->pub_key->length, 65);
    EXPECT_EQ(k->priv_key->length, 32);
    const Bytes msg = RandomBytes(20);
    // The bridged key signs and the original key verifies, which shows that the private part
    // crossed over and matches the public one.
    EXPECT_EQ(TheirVerify(generated, OurSign(k.get(), msg), msg), 1);
    EVP_PKEY* back = SM2_to_EVP_PKEY(k.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(back, generated), 1);
    EVP_PKEY_free(back);
    EVP_PKEY_free(generated);

    // The bit count is read from the variable arguments as a size_t, so the cast is required; a
    // plain int would have the wrong type there. The RSA key is then refused by the bridge.
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    EXPECT_EQ(SM2_from_EVP_PKEY(rsa), nullptr);
    EVP_PKEY_free(rsa);
}

TEST(Sm2Interop, ItemSignaturesCrossBothWays) {
    Pair p;
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("corvane"), -1, -1, 0);
    // libcrypto's item functions take the identity as an argument, while ours have no such
    // parameter and use the default.
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kId), int(kIdLen));

    X509_ALGOR* alg = X509_ALGOR_new();
    ASN1_BIT_STRING* sig = ASN1_BIT_STRING_new();
    ASSERT_GT(sm2_item_sign(ASN1_ITEM_rptr(X509_NAME), alg, nullptr, sig, name, p.ours.get()), 0);
    const ASN1_OBJECT* oid = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
    EXPECT_EQ(OBJ_obj2nid(oid), GmNid("SM2-SM3"));
    EXPECT_EQ(ptype, V_ASN1_NULL);
    // Verification takes the algorithm from alg, so this also shows that libcrypto accepts the
    // identifier our signer wrote there.
    EXPECT_EQ(ASN1_item_verify_ex(ASN1_ITEM_rptr(X509_NAME), alg, sig, name, id, p.theirs, nullptr,
                                  nullptr),
              1);

    X509_ALGOR* alg2 = X509_ALGOR_new();
    ASN1_BIT_STRING* sig2 = ASN1_BIT_STRING_new();
    ASSERT_GT(ASN1_item_sign_ex(ASN1_ITEM_rptr(X509_NAME), alg2, nullptr, sig2, name, id, p.theirs,
                                EVP_sm3(), nullptr, nullptr),
              0);
    // The opposite direction gets its own algorithm and signature objects, so nothing left by our
    // signer can help this check to pass.
    EXPECT_EQ(sm2_item_verify(ASN1_ITEM_rptr(X509_NAME), alg2, sig2, name, p.ours.get(), nullptr),
              1);
    KeyPtr other(NewKeyPair());
    EXPECT_EQ(sm2_item_verify(ASN1_ITEM_rptr(X509_NAME), alg2, sig2, name, other.get(), nullptr),
              0);

    ASN1_BIT_STRING_free(sig2);
    X509_ALGOR_free(alg2);
    ASN1_BIT_STRING_free(sig);
    X509_ALGOR_free(alg);
    ASN1_OCTET_STRING_free(id);
    X509_NAME_free(name);
}

TEST(Sm2Interop, CertificatesWithSm2Keys) {
    Pair p;
    X509* cert = SelfSignedByLibcrypto(p);
    ASSERT_NE(cert, nullptr);

    // Round trip through DER, as a certificate arrives.
    const Bytes der = DerOf(cert);
    const unsigned char* q = der.data();
    X509* parsed = d2i_X509(nullptr, &q, long(der.size()));
    ASSERT_NE(parsed, nullptr);

    // The type is read from the raw key field of the certificate, before libcrypto turns it into a
    // key object. The next lines check the decoded key and both ways of bringing it to our side.
    EXPECT_EQ(GmX509PubkeyType(X509_get_X509_PUBKEY(parsed)), GmNid("SM2"));
    EVP_PKEY* pub = X509_get_pubkey(parsed);
    ASSERT_NE(pub, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(pub, "SM2"));
    EXPECT_NE(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    KeyPtr fromCert(SM2_from_X509(parsed));
    ASSERT_TRUE(fromCert);
    EXPECT_EQ(PublicOctets(fromCert.get()), PublicOctets(p.ours.get()));
    KeyPtr fromPkey(SM2_from_EVP_PKEY(pub));
    ASSERT_TRUE(fromPkey);
    EXPECT_EQ(PublicOctets(fromPkey.get()), PublicOctets(p.ours.get()));
    EVP_PKEY_free(pub);

    EXPECT_EQ(SM2_X509_verify(parsed, fromCert.get()), 1);
    KeyPtr other(NewKeyPair());
    // Self-signed, so the certificate's own key verifies it, and an unrelated key must give 0.
    EXPECT_EQ(SM2_X509_verify(parsed, other.get()), 0);
    X509_free(parsed);
    X509_free(cert);
}

namespace {

// Bytes of the DER element at off (header and contents).
Bytes ElementAt(const Bytes& der, size_t off) {
    const unsigned char* p = der.data() + off;
    long len = 0;
    int tag = 0, cls = 0;
    // Bit 0x80 of the result marks a bad header. On success p has moved past the header, so the
    // element ends len bytes after p.
    if (ASN1_get_object(&p, &len, &tag, &cls, long(der.size() - off)) & 0x80) return {};
    const size_t end = size_t(p - der.data()) + size_t(len);
    return end <= der.size() ? Bytes(der.begin() + long(off), der.begin() + long(end)) : Bytes();
}

// A second byte below 0x80 is the length itself; otherwise its low seven bits count the length
// bytes that follow, so 30 82 01 2C has a header of 2 + 2 = 4. The element must hold at least two
// bytes.
size_t HeaderLen(const Bytes& element) { return element[1] < 0x80 ? 2 : 2 + (element[1] & 0x7F); }

Bytes Sequence(const Bytes& content) {
    const size_t n = content.size();
    Bytes out = {0x30};
    // Picks the shortest length form: 100 is written as 64, 200 as 81 C8 and 300 as 82 01 2C. Two
    // length bytes are the most it writes, so the content must stay below 65536 bytes.
    if (n >= 256) out.push_back(0x82), out.push_back(static_cast<unsigned char>(n >> 8));
    else if (n >= 128) out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(n));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

}  // namespace

// A certificate is verified over the bytes its issuer signed, also where they are not in
// canonical form (here a serial number with a long-form length), and its encoding is left as
// it was received.
TEST(Sm2Interop, CertificateIsVerifiedOverTheReceivedBytes) {
    Pair p;
    X509* cert = SelfSignedByLibcrypto(p);
    ASSERT_NE(cert, nullptr);
    const Bytes whole = DerOf(cert);
    X509_free(cert);

    const size_t nOuter = HeaderLen(whole);
    const Bytes tbs = ElementAt(whole, nOuter);
    // A header of up to 4 bytes, the 5-byte version and the 3-byte serial number take 12, so the
    // comparison below stays inside the vector.
    ASSERT_GT(tbs.size(), 12u);
    const size_t nHeader = HeaderLen(tbs);
    const Bytes serial = {0x02, 0x01, 0x07};
    // The version element takes the first 5 bytes of the body, its explicit tag and header
    // included, so the serial number starts at offset 5.
    ASSERT_TRUE(std::equal(serial.begin(), serial.end(), tbs.begin() + long(nHeader) + 5)) << ToHex(tbs);
    Bytes body(tbs.begin() + long(nHeader), tbs.end());
    body.erase(body.begin() + 5, body.begin() + 8);
    // The same value 7, but with its length 1 written in the long form, which DER does not allow
    // for so short an element. The body grows by one byte, so Sequence writes a new outer header.
    const Bytes longForm = {0x02, 0x81, 0x01, 0x07};
    body.insert(body.begin() + 5, longForm.begin(), longForm.end());
    const Bytes received = Sequence(body);
    const Bytes alg = ElementAt(whole, nOuter + tbs.size());
    ASSERT_FALSE(alg.empty());
    // Signed over the altered bytes: a verifier that encoded the parsed fields again would hash
    // the short form and reject the signature.
    const Bytes sig = TheirSign(p.theirs, received);
    Bytes content = received;
    content.insert(content.end(), alg.begin(), alg.end());
    // The signature goes in as a BIT STRING whose first content byte, 0, says that no bits are
    // unused; hence the size plus one. With at most 72 signature bytes the length fits a single
    // byte.
    content.push_back(0x03);
    content.push_back(static_cast<unsigned char>(sig.size() + 1));
    content.push_back(0x00);
    content.insert(content.end(), sig.begin(), sig.end());
    const Bytes crafted = Sequence(content);

    const unsigned char* q = crafted.data();
    X509* parsed = d2i_X509(nullptr, &q, long(crafted.size()));
    ASSERT_NE(parsed, nullptr);
    KeyPtr key(SM2_from_X509(parsed));
    ASSERT_TRUE(key);
    EXPECT_EQ(SM2_X509_verify(parsed, key.get()), 1);
    EXPECT_EQ(crafted, DerOf(parsed)) << "the received encoding is kept";
    X509_free(parsed);
}
