/*
 * Checks the X9.63 key derivation functions against libcrypto's X963KDF over a grid of digests,
 * secret lengths and output lengths, and rebuilds the SM3 output block by block from plain hashes.
 * Both implementations sit behind wrappers that return the derived bytes, so a comparison is one
 * of two byte vectors. The other tests cover the mapping from a digest record to its function and
 * what a failing digest leaves in the output buffer.
 */
#include "crypto/sm2/sm3.h"
#include "crypto/sm2/sm3_md.h"
#include "crypto/sm2/x963_kdf.h"
#include "tests/crypto/gm_test_util.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

using namespace gmtest;

namespace {

Bytes OsslX963(const char* digest, const Bytes& secret, size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // No shared info is passed, so both sides hash just the secret and the block counter.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<unsigned char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(len);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (ok != 1) throw std::runtime_error("X963KDF");
    return out;
}

Bytes Ours(X963_KDF_FN fn, const Bytes& secret, size_t len) {
    Bytes out(len);
    // The length is in-out: it goes in as the room in the buffer and must come back as the count
    // written. Success is signalled by returning the output pointer itself.
    size_t want = len;
    if (fn(secret.data(), secret.size(), out.data(), &want) != out.data())
        throw std::runtime_error("kdf");
    EXPECT_EQ(want, len);
    return out;
}

}  // namespace

TEST(X963Kdf, MatchesLibcryptoX963Kdf) {
    const struct {
        const char* name;
        X963_KDF_FN fn;
    } rows[] = {{"SM3", x963_kdf_sm3},       {"SHA1", x963_kdf_sha1},
                {"SHA224", x963_kdf_sha224}, {"SHA256", x963_kdf_sha256},
                {"SHA384", x963_kdf_sha384}, {"SHA512", x963_kdf_sha512},
                {"MD5", x963_kdf_md5}};
    for (const auto& row : rows) {
        for (size_t inlen : {1, 32, 64, 65}) {
            const Bytes secret = RandomBytes(inlen);
            // The lengths straddle digest sizes: 19 is one short of a SHA-1 block, 32 and 33 end
            // on and just past an SM3 block, and 136 takes four SM3 blocks and 8 bytes of a fifth.
            for (size_t len : {1, 19, 32, 33, 100, 136}) {
                EXPECT_EQ(Ours(row.fn, secret, len), OsslX963(row.name, secret, len))
                    << row.name << " in " << inlen << " out " << len;
            }
        }
    }
}

TEST(X963Kdf, Sm3BlocksAreCountedFromOne) {
    const Bytes z = RandomBytes(64);
    const Bytes out = Ours(x963_kdf_sm3, z, 100);
    Bytes want;
    for (unsigned char c = 1; c <= 4; ++c) {
        Bytes in = z;
        in.insert(in.end(), {0, 0, 0, c});
        // Block c is SM3(z || c) with c as a 4-byte big-endian number, so four rounds give 128
        // bytes.
        const Bytes block = OsslSm3(in);
        want.insert(want.end(), block.begin(), block.end());
    }
    want.resize(100);  // the first 4 bytes of the fourth block
    EXPECT_EQ(out, want);
}

TEST(X963Kdf, SelectorMatchesRecordsByIdentity) {
    EXPECT_EQ(x963_kdf_by_md(EVP_sha1()), x963_kdf_sha1);
    EXPECT_EQ(x963_kdf_by_md(EVP_sha256()), x963_kdf_sha256);
    EXPECT_EQ(x963_kdf_by_md(EVP_whirlpool()), x963_kdf_whirlpool);
    EXPECT_EQ(x963_kdf_by_md(GM_EVP_sm3()), x963_kdf_sm3);
    EXPECT_EQ(x963_kdf_by_md(EVP_md4()), nullptr);
    EXPECT_EQ(x963_kdf_by_md(EVP_sm3()), nullptr);  // libcrypto's own SM3 record is another
    EXPECT_EQ(x963_kdf_by_md(nullptr), nullptr);
}

TEST(X963Kdf, DigestFailureIsReportedAndWipesOutput) {
    // Whirlpool lives in libcrypto's legacy provider, which is not loaded.
    Bytes out(40, 0xAA);
    size_t want = out.size();
    const Bytes z = RandomBytes(16);
    EXPECT_EQ(x963_kdf_whirlpool(z.data(), z.size(), out.data(), &want), nullptr);
    // The 0xAA fill makes an untouched byte visible: the whole buffer has to be cleared, not just
    // the first block.
    EXPECT_EQ(out, Bytes(40, 0));
}
