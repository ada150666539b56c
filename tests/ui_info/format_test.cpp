/*
 * Checks the functions that turn tunnel numbers into the texts of the network information window,
 * without opening a window. The tests are mostly tables of input and expected text, run row by row
 * so that a failure names its input. Many buffers start with a marker such as "x" or "kept", which
 * shows whether a function wrote, emptied or left its output. The tests share no state and can run
 * in any order.
 */
#include "ui/netinfo_format.h"
#include <gtest/gtest.h>
#include <string>

namespace {

// The buffer starts with an x, so a call that reported success without writing would show. Sixteen
// characters are enough: the largest value, "4,294,967,295", takes 13 and the terminator.
std::wstring Thousands(uint32_t v) {
    wchar_t sz[16] = {L'x'};
    EXPECT_TRUE(FormatThousands(v, sz, 16));
    return sz;
}

TEST(NetInfoFormat, ThousandsGroupsEveryThreeDigits) {
    const struct {
        uint32_t v;
        const wchar_t* text;
    } cases[] = {{0, L"0"},           {7, L"7"},
                 {999, L"999"},       {1000, L"1,000"},
                 {1001, L"1,001"},    {12345, L"12,345"},
                 {100000, L"100,000"}, {1234567, L"1,234,567"},
                 {2000000, L"2,000,000"}, {1000000000u, L"1,000,000,000"},
                 {4294967295u, L"4,294,967,295"}};
    for (const auto& c : cases) EXPECT_EQ(Thousands(c.v), c.text) << c.v;
}

// "12,345" needs seven characters with its terminator, so five are refused and the buffer is
// emptied, not left with part of a number. "1,234" needs exactly the six it gets. A null buffer is
// refused too.
TEST(NetInfoFormat, ThousandsRefusesASmallBuffer) {
    wchar_t sz[5] = {L'x'};
    EXPECT_FALSE(FormatThousands(12345, sz, 5));
    EXPECT_STREQ(sz, L"");
    wchar_t szFits[6] = {};
    EXPECT_TRUE(FormatThousands(1234, szFits, 6));
    EXPECT_STREQ(szFits, L"1,234");
    EXPECT_FALSE(FormatThousands(1, nullptr, 4));
}

// Fractions are cut, not rounded: 59.99 stays at 59 seconds. 3661 is 3600 + 60 + 1, and 360000
// seconds make 100 hours, so the hours may take three digits. Negative and huge values give zero.
TEST(NetInfoFormat, DurationInHoursMinutesSeconds) {
    const struct {
        double s;
        const wchar_t* text;
    } cases[] = {{0.0, L"00:00:00"},       {59.99, L"00:00:59"},  {3661.0, L"01:01:01"},
                 {3661.9, L"01:01:01"},    {360000.0, L"100:00:00"}, {-5.0, L"00:00:00"},
                 {1e300, L"00:00:00"}};
    for (const auto& c : cases) {
        wchar_t sz[16] = {};
        FormatDurationText(c.s, sz, 16);
        EXPECT_STREQ(sz, c.text) << c.s;
    }
}

TEST(NetInfoFormat, AddressesFirstOctetFirst) {
    const uint8_t bytes[4] = {10, 1, 2, 254};
    uint32_t dwNet = 0;
    // Copying the bytes gives the value in network order whatever the byte order of the machine.
    memcpy(&dwNet, bytes, 4);
    wchar_t sz[16] = {};
    FormatIPv4(dwNet, sz, 16);
    EXPECT_STREQ(sz, L"10.1.2.254");
    FormatTunnelAddress(dwNet, sz, 16);
    EXPECT_STREQ(sz, L"10.1.2.254");
    // All ones means no address for the tunnel and is shown as zeros, while the plain formatter
    // below must print the same value as it is.
    FormatTunnelAddress(0xFFFFFFFFu, sz, 16);
    EXPECT_STREQ(sz, L"0.0.0.0");
    FormatIPv4(0xFFFFFFFFu, sz, 16);  // a host mask in the route list
    EXPECT_STREQ(sz, L"255.255.255.255");
}

// A code of 0 adds no part and no comma: 3 with 0 gives "3DES", and 0 with 2 gives "SHA-1". With
// neither part known the function returns false and empties the buffer.
TEST(NetInfoFormat, CipherSuiteText) {
    const struct {
        uint16_t cipher, hash;
        const wchar_t* text;  // nullptr: unknown
    } cases[] = {{12, 5, L"AES,SHA-256"}, {15, 7, L"AES256,SHA-512"}, {127, 20, L"SM4,SM3"},
                 {0, 8, L"Null"},         {0, 2, L"SHA-1"},          {3, 0, L"3DES"},
                 {11, 1, L"Null,MD5"},    {0, 0, nullptr},           {0xFFFF, 0xFFFF, nullptr}};
    for (const auto& c : cases) {
        wchar_t sz[32] = {L'x'};
        EXPECT_EQ(BuildCipherSuiteText(c.cipher, c.hash, sz, 32), c.text != nullptr) << c.cipher << "/" << c.hash;
        EXPECT_STREQ(sz, c.text ? c.text : L"");
    }
}

// The same number is looked up in both tables, which are independent: 2 has a name in each, 0 only
// as a compression and 1 only as a protocol.
TEST(NetInfoFormat, ProtocolAndCompressionNames) {
    const struct {
        uint16_t code;
        const wchar_t* protocol;
        const wchar_t* compression;
    } cases[] = {{0, nullptr, L"None"},   {1, L"TLSv1", nullptr},  {2, L"SSLv2", L"Deflate"},
                 {3, L"SSLv3", nullptr},  {4, L"TLSv1.2", nullptr}, {5, L"GMSSLv1", nullptr},
                 {6, nullptr, nullptr},   {0xFFFF, nullptr, nullptr}};
    for (const auto& c : cases) {
        const wchar_t* p = ProtocolName(c.code);
        const wchar_t* z = CompressionName(c.code);
        EXPECT_STREQ(p ? p : L"(none)", c.protocol ? c.protocol : L"(none)") << c.code;
        EXPECT_STREQ(z ? z : L"(none)", c.compression ? c.compression : L"(none)") << c.code;
    }
}

// A base of 0 gives 0.0% instead of a division by zero. From 100% upwards nothing is written, so
// the buffer still holds "kept"; 999 of 1000 is the last row that is.
TEST(NetInfoFormat, CompressionRatio) {
    const struct {
        uint32_t value, base;
        const wchar_t* text;  // nullptr: the control keeps its text
    } cases[] = {{453, 1000, L"45.3%"}, {0, 0, L"0.0%"},  {5, 0, L"0.0%"},     {1, 3, L"33.3%"},
                 {999, 1000, L"99.9%"}, {1000, 1000, nullptr}, {1500, 1000, nullptr}, {7, 1000, L"0.7%"}};
    for (const auto& c : cases) {
        wchar_t sz[16] = L"kept";
        bool bWritten = FormatCompressionRatio(CompressionRatio(c.value, c.base), sz, 16);
        EXPECT_EQ(bWritten, c.text != nullptr) << c.value << "/" << c.base;
        EXPECT_STREQ(sz, c.text ? c.text : L"kept");
    }
}

// The text ends before the first dash when at most 55 characters precede it, and a space before
// the dash stays. Otherwise 55 characters or more become the first 55 and "...", so a text of
// exactly 55 gets the dots although nothing is cut, and one of 54 is unchanged.
TEST(NetInfoFormat, AdapterDescriptionShortened) {
    const std::wstring s70(70, L'a');
    const std::wstring s55(55, L'b');
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"Corvane Virtual - Adapter", L"Corvane Virtual "},
        {L"abcdefghijklmno-rest", L"abcdefghijklmno"},
        {L"-starts with a dash", L""},
        {L"twenty characters..", L"twenty characters.."},
        {s70, std::wstring(70, L'a').substr(0, 55) + L"..."},
        {s55, s55.substr(0, 55) + L"..."},
        {std::wstring(54, L'c'), std::wstring(54, L'c')},
        {std::wstring(55, L'd') + L"-x", std::wstring(55, L'd')},      // 55 characters before the dash
        {std::wstring(56, L'e') + L"-x", std::wstring(55, L'e') + L"..."},  // 56: too far
        {L"", L""},
    };
    for (const auto& c : cases) {
        wchar_t sz[128] = {L'x'};
        ShortenAdapterDescription(c.in.c_str(), sz, 128);
        EXPECT_EQ(std::wstring(sz), c.out) << std::string(c.in.begin(), c.in.end());
    }
}

}  // namespace
