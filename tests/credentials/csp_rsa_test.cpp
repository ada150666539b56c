// The provider-backed RSA method on certificates of the store "MY" whose keys lie in Wine's
// RSA provider: install, signing through the provider, verification, decryption.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "credentials/cert_info.h"
#include "credentials/cert_store.h"
#include "credentials/csp_rsa.h"
#include "tests/credentials/cred_fixture.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <vector>

using credtest::CStoreCert;

namespace {

// Owns what CSP_load_cert_key hands out and frees it even when an assertion leaves the test early.
// Tests declare it after the CStoreCert, so the loaded key goes before the certificate and its
// container do.
struct CLoaded {
    X509* x = nullptr;
    EVP_PKEY* pkey = nullptr;
    ~CLoaded() { CSP_free_cert_key(&x, &pkey); }
    // The pointer is borrowed from pkey and must not be freed or used after it. The cast is needed
    // because libcrypto returns it as const while the signing calls take a plain RSA*.
    RSA* rsa() const { return const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey)); }
};

// The certificate's own public key with libcrypto's default method.
RSA* PublicRsa(X509* x) {
    EVP_PKEY* pub = X509_get_pubkey(x);
    // get1 takes a reference of its own, so the RSA outlives the EVP_PKEY freed below and the
    // caller has to free it.
    RSA* rsa = pub ? EVP_PKEY_get1_RSA(pub) : nullptr;
    EVP_PKEY_free(pub);
    return rsa;
}

std::vector<unsigned char> Sha1(const char* psz) {
    std::vector<unsigned char> d(SHA_DIGEST_LENGTH);
    // The terminating zero of the string is not hashed.
    SHA1(reinterpret_cast<const unsigned char*>(psz), strlen(psz), d.data());
    return d;
}

}  // namespace

TEST(CspRsa, LoadInstallsTheMethodAndOpensTheKey) {
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Rsa User");
    ASSERT_TRUE(cert.ok());
    CLoaded k;
    ASSERT_EQ(1, CSP_load_cert_key(cert.get(), &k.x, &k.pkey));
    CSP_KEY_SLOTS slots = {};
    ASSERT_TRUE(CSP_get_key_slots(k.pkey, &slots));
    EXPECT_EQ(cert.get(), slots.pCertContext);
    EXPECT_NE(0u, slots.hCryptProv);
    EXPECT_NE(0u, slots.hCryptKey);
    EXPECT_EQ(static_cast<DWORD>(AT_KEYEXCHANGE), slots.dwKeySpec);
    // RSA_test_flags returns the bits of the mask that are set, so comparing with the mask itself
    // demands all of them.
    EXPECT_EQ(CSP_RSA_FLAG_SIGN_VER, RSA_test_flags(k.rsa(), CSP_RSA_FLAG_SIGN_VER));
    EXPECT_EQ(CSP_rsa_method(), RSA_get_method(k.rsa()));
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, k.x);
    // A 1024-bit key gives a signature of 1024 / 8 = 128 bytes.
    EXPECT_EQ(128, ASN1_STRING_length(sig));
    // Success is 0 here but 1 for CSP_load_cert_key. Both pointers come back null, and the
    // destructor of k then calls the function once more with nothing to free.
    EXPECT_EQ(0, CSP_free_cert_key(&k.x, &k.pkey));
    EXPECT_EQ(nullptr, k.x);
    EXPECT_EQ(nullptr, k.pkey);
}

TEST(CspRsa, SignsThroughTheProviderAndVerifies) {
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Signing User", AT_SIGNATURE);
    ASSERT_TRUE(cert.ok());
    CLoaded k;
    ASSERT_EQ(1, CSP_load_cert_key(cert.get(), &k.x, &k.pkey));
    auto digest = Sha1("to be signed");
    // Both ids map to CALG_SHA1, so a signature requested as NID_sha must also verify as NID_sha1
    // below.
    for (int nid : {NID_sha1, NID_sha}) {
        std::vector<unsigned char> sig(static_cast<size_t>(RSA_size(k.rsa())));
        unsigned int nLen = 0;
        ASSERT_EQ(1, RSA_sign(nid, digest.data(), 20, sig.data(), &nLen, k.rsa())) << nid;
        EXPECT_EQ(128u, nLen);
        // A default-method copy of the public key accepts it: the byte order was turned.
        RSA* pub = PublicRsa(k.x);
        ASSERT_NE(nullptr, pub);
        // CryptoAPI produces signatures with the least significant byte first and libcrypto
        // expects the most significant first. A check through the installed method alone could
        // miss an unturned signature if both directions made the same mistake.
        EXPECT_EQ(1, RSA_verify(NID_sha1, digest.data(), 20, sig.data(), nLen, pub));
        RSA_free(pub);
        EXPECT_EQ(1, RSA_verify(NID_sha1, digest.data(), 20, sig.data(), nLen, k.rsa()));
        // One flipped bit must make the check fail, which shows that the successes above are not
        // unconditional.
        sig[5] ^= 1;
        EXPECT_EQ(0, RSA_verify(NID_sha1, digest.data(), 20, sig.data(), nLen, k.rsa()));
    }
}

TEST(CspRsa, DigestChecks) {
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Digest User", AT_SIGNATURE);
    ASSERT_TRUE(cert.ok());
    CLoaded k;
    ASSERT_EQ(1, CSP_load_cert_key(cert.get(), &k.x, &k.pkey));
    // The buffer has 32 bytes so that the longest digest length tried below still reads inside it.
    std::vector<unsigned char> digest(32, 0x11), sig(static_cast<size_t>(RSA_size(k.rsa())));
    unsigned int nLen = 0;
    // 28 bytes is the right size for SHA-224, so the refusal comes from the algorithm and not from
    // the length.
    EXPECT_EQ(0, RSA_sign(NID_sha224, digest.data(), 28, sig.data(), &nLen, k.rsa()));  // no ALG_ID
    // Only a digest of the hash's own size is signed: shorter or longer is refused.
    for (unsigned int nDigest : {16u, 19u, 21u, 32u})
        EXPECT_EQ(0, RSA_sign(NID_sha1, digest.data(), nDigest, sig.data(), &nLen, k.rsa())) << nDigest;
    // The same buffer is accepted with 20 bytes, so key and provider work and the refusals above
    // were about the length.
    EXPECT_EQ(1, RSA_sign(NID_sha1, digest.data(), 20, sig.data(), &nLen, k.rsa()));
    // The raw private-key operation fails with -1 although the key can sign: signatures have to go
    // through RSA_sign.
    EXPECT_EQ(-1, RSA_private_encrypt(20, digest.data(), sig.data(), k.rsa(), RSA_PKCS1_PADDING));
}

TEST(CspRsa, DecryptsThroughTheProvider) {
    // The key must be an exchange key, since CryptoAPI does not decrypt with a signature key.
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Decrypt User", AT_KEYEXCHANGE);
    ASSERT_TRUE(cert.ok());
    CLoaded k;
    ASSERT_EQ(1, CSP_load_cert_key(cert.get(), &k.x, &k.pkey));
    const char kPlain[] = "session key bytes";
    // The plain buffer is as large as the modulus, 128 bytes, which is enough for whatever the
    // padding leaves.
    std::vector<unsigned char> cipher(static_cast<size_t>(RSA_size(k.rsa()))), plain(cipher.size());
    // sizeof counts the terminating zero, so 17 characters make 18 bytes, and decryption must
    // return exactly 18.
    int nCipher = RSA_public_encrypt(sizeof(kPlain), reinterpret_cast<const unsigned char*>(kPlain), cipher.data(),
                                     k.rsa(), RSA_PKCS1_PADDING);
    ASSERT_EQ(128, nCipher);
    int nPlain = RSA_private_decrypt(nCipher, cipher.data(), plain.data(), k.rsa(), RSA_PKCS1_PADDING);
    ASSERT_EQ(static_cast<int>(sizeof(kPlain)), nPlain);
    EXPECT_EQ(0, memcmp(kPlain, plain.data(), sizeof(kPlain)));
}

TEST(CspRsa, KeyThatCannotBeOpenedLoadsButCannotSign) {
    // The last argument removes the key link from the certificate, leaving it in the store with a
    // private key that cannot be found through it.
    CStoreCert bare(MS_ENHANCED_PROV_W, L"Keyless User", AT_KEYEXCHANGE, false);
    ASSERT_TRUE(bare.ok());
    CLoaded k;
    ASSERT_EQ(1, CSP_load_cert_key(bare.get(), &k.x, &k.pkey));
    CSP_KEY_SLOTS slots = {};
    ASSERT_TRUE(CSP_get_key_slots(k.pkey, &slots));
    // Loading still succeeds with an empty key slot, so a caller that needs the private key has to
    // look at the slot or handle a failing signature.
    EXPECT_EQ(0u, slots.hCryptKey);
    auto digest = Sha1("x");
    std::vector<unsigned char> sig(static_cast<size_t>(RSA_size(k.rsa())));
    unsigned int nLen = 0;
    EXPECT_EQ(0, RSA_sign(NID_sha1, digest.data(), 20, sig.data(), &nLen, k.rsa()));
}

TEST(CspRsa, RefusesMissingAndNonRsaCertificates) {
    X509* x = nullptr;
    EVP_PKEY* pkey = nullptr;
    // No certificate gives 0, whereas a certificate with a key that is not RSA gives -1 below.
    EXPECT_EQ(0, CSP_load_cert_key(nullptr, &x, &pkey));
    // An SM2 certificate in a CryptoAPI context.
    EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* cert = X509_new();
    ASSERT_TRUE(sm2 && cert);
    X509_set_pubkey(cert, sm2);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("sm2 user"), -1, -1, 0);
    // Issuer and subject are equal because the certificate is signed with its own key.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 60);
    // X509_sign returns the length of the signature, not 1, hence the comparison with 0.
    ASSERT_GT(X509_sign(cert, sm2, EVP_sm3()), 0);
    unsigned char* der = nullptr;
    // Because der is null, i2d_X509 allocates the buffer itself, and it has to be released with
    // OPENSSL_free.
    int nDer = i2d_X509(cert, &der);
    PCCERT_CONTEXT pContext = CertCreateCertificateContext(X509_ASN_ENCODING, der, static_cast<DWORD>(nDer));
    ASSERT_NE(nullptr, pContext);
    EXPECT_EQ(-1, CSP_load_cert_key(pContext, &x, &pkey));
    // After the refusal no certificate is handed out, so the test has nothing of it to free.
    EXPECT_EQ(nullptr, x);
    CertFreeCertificateContext(pContext);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(sm2);
}

TEST(CspRsa, AlgorithmTableAndReverseCopy) {
    // The table pairs libcrypto's digest ids with CryptoAPI's; -1 means that there is no
    // counterpart, as for SHA-224 and for the unknown id 0.
    struct Case {
        int nid, alg;
    } cases[] = {{NID_md2, CALG_MD2},       {NID_md5, CALG_MD5},       {NID_sha, CALG_SHA1},
                 {NID_sha1, CALG_SHA1},     {NID_md5_sha1, CALG_SSL3_SHAMD5}, {NID_md4, CALG_MD4},
                 {NID_sha256, CALG_SHA_256}, {NID_sha384, CALG_SHA_384}, {NID_sha512, CALG_SHA_512},
                 {NID_sha224, -1},          {0, -1}};
    for (const Case& c : cases) EXPECT_EQ(c.alg, nid2algid(c.nid)) << c.nid;
    const unsigned char src[4] = {1, 2, 3, 4};
    unsigned char dst[4] = {};
    // The copy reverses the order, so {1, 2, 3, 4} becomes {4, 3, 2, 1}; checking both ends is
    // enough to tell it from a plain copy.
    CSP_reverse_copy(src, 4, dst);
    EXPECT_EQ(4, dst[0]);
    EXPECT_EQ(1, dst[3]);
}

bool StoreHolds(X509_STORE* store, X509* x) {
    // The list and its entries stay the store's property, so nothing is freed here.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // held is null for an entry that is not a certificate, such as a revocation list. X509_cmp
        // compares contents, so a separately parsed copy of the same certificate matches.
        if (held && X509_cmp(held, x) == 0) return true;
    }
    return false;
}

// A certificate placed in the user's "CA" store is in the library store made from the system
// stores.
TEST(CspRsa, SystemStoreBuildsALibraryStore) {
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Library Store Authority");
    ASSERT_TRUE(cert.ok());
    // Added and removed through handles of their own: the store is written when closed.
    HCERTSTORE hCa = CertOpenSystemStoreW(0, L"CA");
    ASSERT_NE(nullptr, hCa);
    ASSERT_TRUE(CertAddCertificateContextToStore(hCa, cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(hCa, 0);
    // The store is built while the certificate is still in "CA". Its result is asserted only after
    // the removal below, so that a failed load does not leave the certificate behind in the user's
    // store.
    X509_STORE* store = CSP_load_system_store();
    hCa = CertOpenSystemStoreW(0, L"CA");
    ASSERT_NE(nullptr, hCa);
    PCCERT_CONTEXT pAdded = CertFindCertificateInStore(hCa, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert.get(),
                                                       nullptr);
    ASSERT_NE(nullptr, pAdded);
    CertDeleteCertificateFromStore(pAdded);  // frees pAdded
    CertCloseStore(hCa, 0);
    ASSERT_NE(nullptr, store);
    // Loading the same certificate again supplies the X509 form that StoreHolds compares with.
    CLoaded k;
    ASSERT_EQ(1, CSP_load_cert_key(cert.get(), &k.x, &k.pkey));
    EXPECT_TRUE(StoreHolds(store, k.x)) << "the certificate of the CA store is in the library store";
    X509_STORE_free(store);
    EXPECT_EQ(0, CSP_import_cert_store(nullptr, nullptr));
}

TEST(CspRsa, UsbKeyIdentityFromStoreCertificate) {
    credtest::CSettingsScope settings;
    // The name has 21 characters on purpose, more than the 16 that the user name keeps of it.
    CStoreCert cert(MS_ENHANCED_PROV_W, L"ExampleUserLongName01");
    ASSERT_TRUE(cert.ok());
    CCertSelector selector;
    CCertInfo info = {};
    std::string thumb = cert.Thumbprint();
    // The stored thumbprint is what leads the lookup to this certificate.
    memcpy(info.m_bCertFingerPrint, thumb.data(), thumb.size());
    info.m_dwCertFingerPrintLen = static_cast<DWORD>(thumb.size());
    ASSERT_EQ(0, selector.SetCertInfo(&info, g_szCertSettingsKey));
    char szUser[65] = {};
    ASSERT_EQ(0, GetUsbKeyCertUserName(szUser));
    CLoaded k;
    ASSERT_EQ(1, CSP_load_cert_key(cert.get(), &k.x, &k.pkey));
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, k.x);
    const unsigned char* p = ASN1_STRING_get0_data(sig);
    char szHex[9];
    // The first four signature bytes become two hex digits each, which with the terminating zero
    // fills the 9 characters of szHex. The bytes 0A FF 00 1B would give "0aff001b".
    snprintf(szHex, sizeof(szHex), "%.2x%.2x%.2x%.2x", p[0], p[1], p[2], p[3]);
    // 16 characters of the name and 8 hex digits make a user name of 24 characters.
    EXPECT_EQ(std::string("ExampleUserLongN") + szHex, szUser);

    // Inverting a byte changes it whatever its value, so the stored thumbprint no longer fits the
    // certificate and the lookup must report -2.
    info.m_bCertFingerPrint[0] ^= 0xFF;
    ASSERT_EQ(0, selector.SetCertInfo(&info, g_szCertSettingsKey));
    char szNone[65] = {};
    EXPECT_EQ(-2, GetUsbKeyCertUserName(szNone));
}
