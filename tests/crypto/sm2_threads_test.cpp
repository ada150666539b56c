// The SM additions used on several threads at once from their very first use: certificates
// made by libcrypto alone, so that nothing of the additions has run before the threads start.
#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/crypto-midware/sm2_bridge.h"
#include "crypto/sm2/sm2_pkey.h"
#include "tests/crypto/gm_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace gmtest;

namespace {

// A self-signed SM2 certificate (SM2-SM3 with the default identity) as DER.
Bytes MakeCert(const char* pszCN) {
    static const char kId[] = "1234567812345678";
    Bytes der;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* cert = X509_new();
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    if (key && cert && m && pctx) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(pszCN), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        EVP_PKEY_CTX_set1_id(pctx, kId, sizeof(kId) - 1);
        EVP_MD_CTX_set_pkey_ctx(m, pctx);
        if (EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, key) == 1 &&
            X509_sign_ctx(cert, m) > 0) {
            unsigned char* p = nullptr;
            const int n = i2d_X509(cert, &p);
            if (n > 0) der.assign(p, p + n);
            OPENSSL_free(p);
        }
    }
    EVP_MD_CTX_free(m);
    EVP_PKEY_CTX_free(pctx);
    X509_free(cert);
    EVP_PKEY_free(key);
    return der;
}

// Decodes the certificate, reads its common name, takes its key into an SM2 key object and
// verifies its signature with it; true when all of it worked.
bool UseCert(const Bytes& der, const char* pszCN) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    if (cert == nullptr) return false;
    char cn[128] = {};
    bool ok = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn,
                                        sizeof(cn)) > 0 &&
              strcmp(cn, pszCN) == 0 &&
              GmX509PubkeyType(X509_get_X509_PUBKEY(cert)) == GmNid("SM2");
    KeyPtr key(SM2_from_X509(cert));
    ok = ok && key && SM2_X509_verify(cert, key.get()) == 1;
    X509_free(cert);
    return ok;
}

}  // namespace

TEST(Sm2Threads, CertificatesDecodeAndVerifyOnManyThreadsFromTheFirstUse) {
    const Bytes sign = MakeCert("ExampleUserLongName01"), enc = MakeCert("alice-enc");
    ASSERT_FALSE(sign.empty());
    ASSERT_FALSE(enc.empty());
    constexpr int kThreads = 8, kRounds = 100;
    std::atomic<int> nStarting{kThreads}, nFailed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            for (--nStarting; nStarting > 0;) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                if (!UseCert(sign, "ExampleUserLongName01")) ++nFailed;
                if (!UseCert(enc, "alice-enc")) ++nFailed;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(nFailed.load(), 0);
}
