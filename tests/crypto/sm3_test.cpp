/*
 * Tests the SM3 implementation through its one-shot call, its Init/Update/Final interface and its
 * EVP digest records. Expected values come from published examples, from libcrypto's own SM3, and
 * from padding blocks built by hand and fed straight to SM3_Transform. The hand-built cases read
 * the state words directly, so they pin down the padding and the byte counter independently of
 * SM3_Final.
 */
#include "crypto/sm2/sm3.h"
#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/sm2/sm3_md.h"
#include "tests/crypto/gm_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>

using namespace gmtest;

namespace {

Bytes OurSm3(const Bytes& data) {
    Bytes out(32);
    sm3(data.data(), data.size(), out.data());
    return out;
}

Bytes Chunked(const Bytes& data, const std::vector<size_t>& pieces) {
    SM3_CTX c;
    SM3_Init(&c);
    size_t at = 0, i = 0;
    while (at < data.size()) {
        // Cycles through the piece sizes and cuts the last one to what is left: {7, 200} splits
        // 300 bytes into 7, 200, 7 and 86. The list must hold at least one nonzero size, or the
        // loop would not end.
        const size_t n = std::min(pieces[i++ % pieces.size()], data.size() - at);
        SM3_Update(&c, data.data() + at, n);
        at += n;
    }
    Bytes out(32);
    SM3_Final(&c, out.data());
    return out;
}

}  // namespace

TEST(Sm3, PublishedExamples) {
    EXPECT_EQ(ToHex(OurSm3(Text("abc"))),
              "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
    std::string abcd;
    // 64 bytes fill one block exactly, so the padding needs a block of its own.
    for (int i = 0; i < 16; ++i) abcd += "abcd";
    EXPECT_EQ(ToHex(OurSm3(Text(abcd.c_str()))),
              "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732");
}

TEST(Sm3, MatchesLibcryptoOverLengthsAndChunkings) {
    // A fixed seed keeps the list of lengths the same in every run.
    std::mt19937 rng(7);
    // Lengths around every padding boundary, then random ones.
    std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000};
    for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 5000);
    // Single bytes, then one below, at and one above the block size, then mixes that leave the
    // buffer partly filled when a larger piece arrives.
    const std::vector<std::vector<size_t>> chunkings = {{1},     {63}, {64}, {65}, {1, 63, 64, 65},
                                                        {7, 200}};
    for (size_t len : lengths) {
        const Bytes data = RandomBytes(len);
        const Bytes want = OsslSm3(data);
        ASSERT_EQ(OurSm3(data), want) << "length " << len;
        for (const auto& pieces : chunkings)
            ASSERT_EQ(Chunked(data, pieces), want) << "length " << len;
    }
}

TEST(Sm3, FiftySixBytesTakeASecondPaddingBlock) {
    const Bytes data(56, 'x');
    SM3_CTX c;
    SM3_Init(&c);
    SM3_Update(&c, data.data(), data.size());
    // 0x80, zeros and the length cannot fit behind 56 bytes: two more blocks are compressed.
    uint8_t block1[64] = {}, block2[64] = {};
    memcpy(block1, data.data(), 56);
    block1[56] = 0x80;
    block2[62] = 0x01;  // 448 bits
    block2[63] = 0xC0;
    // Runs the compression function alone, without the buffering and padding under test.
    SM3_CTX manual;
    SM3_Init(&manual);
    SM3_Transform(&manual, block1);
    SM3_Transform(&manual, block2);
    Bytes got(32);
    SM3_Final(&c, got.data());
    Bytes want(32);
    for (int i = 0; i < 8; ++i) {
        // Writes each state word with its high byte first, as SM3 outputs its digest.
        for (int b = 0; b < 4; ++b) want[4 * i + b] = uint8_t(manual.state[i] >> (24 - 8 * b));
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(got, OsslSm3(data));
}

TEST(Sm3, ByteCountCarriesIntoTheHighWord) {
    SM3_CTX c;
    SM3_Init(&c);
    c.Nl = 0xFFFFFFC0u;  // as if 4 GiB less one block had been absorbed
    const uint8_t block[64] = {};
    SM3_Update(&c, block, sizeof(block));
    // The counter holds bytes: 0xFFFFFFC0 + 64 = 2^32, so the low word wraps to 0 and carries 1
    // into the high word.
    EXPECT_EQ(c.Nl, 0u);
    EXPECT_EQ(c.Nh, 1u);
    // The encoded length is 2^32 bytes = 2^35 bits: 00 00 00 08 00 00 00 00.
    SM3_CTX manual = c;
    uint8_t pad[64] = {0x80};
    // The length fills bytes 56 to 63 with the high byte first, so 59 is the lowest byte of its
    // upper half: 8 * 2^32 = 2^35.
    pad[59] = 0x08;
    SM3_Transform(&manual, pad);
    Bytes got(32), want(32);
    SM3_Final(&c, got.data());
    for (int i = 0; i < 8; ++i) {
        for (int b = 0; b < 4; ++b) want[4 * i + b] = uint8_t(manual.state[i] >> (24 - 8 * b));
    }
    EXPECT_EQ(got, want);
}

TEST(Sm3, UpdateWithNothingChangesNothing) {
    SM3_CTX a, b;
    SM3_Init(&a);
    SM3_Init(&b);
    EXPECT_EQ(SM3_Update(&a, nullptr, 0), 1);
    // Compares the whole context, so it also relies on SM3_Init setting every byte.
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

TEST(Sm3Digest, RecordsHashThroughEvp) {
    struct Row {
        const EVP_MD* md;
        const char* type;
        const char* sigType;
    } rows[] = {{GM_EVP_sm3(), "SM3", "RSA-SM3"}, {EVP_sm2_sm3(), "SM2-SM3", "SM2-SM3"}};
    // 300 bytes span several blocks and leave a remainder, so the record's update and final steps
    // both have work to do.
    const Bytes data = RandomBytes(300);
    for (const Row& r : rows) {
        ASSERT_NE(r.md, nullptr);
        EXPECT_EQ(EVP_MD_get_type(r.md), GmNid(r.type));
        // The two records give the same hash and differ in their identifiers, here the signature
        // type tied to the digest.
        EXPECT_EQ(EVP_MD_get_pkey_type(r.md), GmNid(r.sigType));
        EXPECT_EQ(EVP_MD_get_size(r.md), 32);
        EXPECT_EQ(EVP_MD_get_block_size(r.md), 64);
        Bytes out(32);
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, r.md, nullptr), 1);
        EXPECT_EQ(len, 32u);
        EXPECT_EQ(out, OsslSm3(data));
    }
}

TEST(Sm3Digest, RecordsAreNotFoundByName) {
    // libcrypto has an SM3 of its own under that name; ours is reached only by its getter.
    EXPECT_NE(EVP_get_digestbyname("sm3"), GM_EVP_sm3());
    // This name finds no digest at all, so callers have to use EVP_sm2_sm3().
    EXPECT_EQ(EVP_get_digestbyname("SM2-SM3"), nullptr);
}
