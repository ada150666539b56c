// Conversions, Base64, the bounded routines and the message box (driven through the test
// driver, which also exercises tests/support).
#include "control/export_api.h"
#include "platform/text.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <process.h>
#include <cstring>
#include <string>
#include <vector>

namespace t = corvane::test;

// Feeds fixed inputs to the Base64, conversion, bounded string and message box routines and
// compares return codes, output text and reported sizes. The length variables in the Base64 tests
// carry the buffer's capacity in and the length out, so they are set again before a call that
// depends on the capacity. Buffers are often reused from one step to the next, so many checks
// depend on the order of the calls. The message box tests share the global
// g_objExportAPI.m_bExportMode, which decides whether a box appears.
TEST(Base64, EdgeCases) {
    char sz[128];
    int n = sizeof(sz);
    const BYTE ff = 0xFF;
    EXPECT_EQ(Base64Encode(&ff, 0, sz, &n, 0), 1);
    EXPECT_EQ(n, 0);
    n = sizeof(sz);
    // 0xFF is 11111111 in bits: the first six give 63, '/', and the last two, filled up with four
    // zeros, give 48, 'w'. Two '=' complete the group of four unless BASE64_NO_PAD is set.
    EXPECT_EQ(Base64Encode(&ff, 1, sz, &n, 0), 1);
    EXPECT_EQ(std::string(sz, n), "/w==");
    n = sizeof(sz);
    EXPECT_EQ(Base64Encode(&ff, 1, sz, &n, BASE64_NO_PAD), 1);
    EXPECT_EQ(std::string(sz, n), "/w");

    BYTE data[58];
    for (int i = 0; i < 58; ++i) data[i] = static_cast<BYTE>(i * 7);
    n = sizeof(sz);
    // 57 bytes make 19 groups of three, so 76 characters, and a full line ends with CRLF: 78. With
    // 58 bytes the extra byte adds a padded group of four after that CRLF, and the short last line
    // gets no CRLF of its own: 76 + 2 + 4 = 82.
    ASSERT_EQ(Base64Encode(data, 57, sz, &n, 0), 1);
    EXPECT_EQ(n, 78);
    EXPECT_EQ(std::string(sz + 76, 2), "\r\n");
    n = sizeof(sz);
    ASSERT_EQ(Base64Encode(data, 57, sz, &n, BASE64_NO_CRLF), 1);
    EXPECT_EQ(n, 76);
    n = sizeof(sz);
    ASSERT_EQ(Base64Encode(data, 58, sz, &n, 0), 1);
    EXPECT_EQ(n, 82);
    EXPECT_EQ(std::string(sz + 76, 2), "\r\n");

    // A buffer that is too small is refused and n receives the size demanded. That size is an
    // upper bound: 80 here, although the same input wrote 78 above.
    n = 0;
    EXPECT_EQ(Base64Encode(data, 57, sz, &n, 0), 0);
    EXPECT_EQ(n, 80);
    EXPECT_EQ(Base64Encode(nullptr, 1, sz, &n, 0), 0);
    EXPECT_EQ(Base64Encode(data, 1, sz, nullptr, 0), 0);
}

// Every length and flag combination: the encoder stays within the size it demands and the
// decoder gives the bytes back.
TEST(Base64, RoundTripStaysWithinDemandedSize) {
    std::vector<BYTE> data(400);
    // As 31 is odd, i * 31 + 7 modulo 256 takes each of the 256 byte values once before it
    // repeats, so 400 bytes cover them all.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 31 + 7);
    for (int nFlags = 0; nFlags < 4; ++nFlags) {
        for (int nLength = 0; nLength <= 400; ++nLength) {
            int nNeed = Base64EncodeLength(nLength, nFlags);
            // The 16 extra '#' act as a guard zone. '#' is outside the Base64 alphabet, so a
            // character written past nNeed shows up. The encoder is told only about nNeed.
            std::vector<char> out(nNeed + 16, '#');
            int n = nNeed;
            ASSERT_EQ(Base64Encode(data.data(), nLength, out.data(), &n, nFlags), 1) << nLength;
            ASSERT_LE(n, nNeed) << nLength << " flags " << nFlags;
            for (int i = nNeed; i < nNeed + 16; ++i) ASSERT_EQ(out[i], '#') << "overrun at " << nLength;
            std::vector<BYTE> back(nLength + 4);
            int nBack = static_cast<int>(back.size());
            // Decoding takes the n characters actually written, not nNeed, and must work without
            // padding or line breaks too, since the flags vary. The exact nBack shows that no byte
            // is invented from leftover bits.
            ASSERT_EQ(Base64Decode(out.data(), n, back.data(), &nBack), 1);
            ASSERT_EQ(nBack, nLength);
            ASSERT_TRUE(std::equal(data.begin(), data.begin() + nLength, back.begin())) << nLength;
        }
    }
}

TEST(Base64, DecodeSkipsForeignCharactersAndCounts) {
    BYTE out[16];
    int n = sizeof(out);
    const char kPlain[] = "SGVsbG8h";
    const char kNoisy[] = "SG\r\nVs=b G8h==";
    // The '=' in the middle must be skipped like the blank and the line break, not taken as the
    // end of the data. The length leaves out the terminator of the literal.
    ASSERT_EQ(Base64Decode(kNoisy, sizeof(kNoisy) - 1, out, &n), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "Hello!");
    n = sizeof(out);
    ASSERT_EQ(Base64Decode("SGVsbG8hQ", 9, out, &n), 1);  // a lone last character gives nothing
    EXPECT_EQ(n, 6);
    n = 3;
    EXPECT_EQ(Base64Decode(kPlain, 8, out, &n), 0);  // does not fit: the full size is told
    EXPECT_EQ(n, 6);
    // A null output buffer makes the call a size query: it succeeds even with n at 0, whereas a
    // real buffer that is too small gives 0.
    n = 0;
    EXPECT_EQ(Base64Decode(kPlain, 8, nullptr, &n), 1);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(Base64Decode(nullptr, 8, out, &n), 0);
    EXPECT_EQ(Base64CharValue('+'), 62);
    EXPECT_EQ(Base64CharValue('/'), 63);
    EXPECT_EQ(Base64CharValue('='), -1);
}

TEST(Conversions, CountConvertAndRefuse) {
    const wchar_t kWide[] = L"Gr\u00fc\u00df \u4e2d";
    // The size query counts the terminator, but a finished conversion does not, hence 11 here and
    // 10 below. The bytes are 1 + 1 + 2 + 2 + 1 + 3 for the six characters.
    EXPECT_EQ(WideToUtf8(kWide, nullptr, 0), 11);  // 10 bytes and the terminator
    char sz[32];
    EXPECT_EQ(WideToUtf8(kWide, sz, sizeof(sz)), 10);
    EXPECT_STREQ(sz, "Gr\xc3\xbc\xc3\x9f \xe4\xb8\xad");
    char szSmall[10] = "x";
    EXPECT_EQ(WideToUtf8(kWide, szSmall, sizeof(szSmall)), 0);  // refused, not cut
    EXPECT_STREQ(szSmall, "");
    wchar_t wsz[32];
    EXPECT_EQ(Utf8ToWide(sz, wsz, 32), 6);
    EXPECT_STREQ(wsz, kWide);
    // An empty source also gives 0, the same value as a refusal, so the return value alone cannot
    // tell the two apart.
    EXPECT_EQ(Utf8ToWide("", wsz, 32), 0);
    EXPECT_STREQ(wsz, L"");
    EXPECT_EQ(AnsiToWide("abc", wsz, 4), 3);
    EXPECT_EQ(AnsiToWide("abcd", wsz, 4), 0);
    char szUtf8[8];
    EXPECT_EQ(AnsiToUtf8("abc", szUtf8, sizeof(szUtf8)), 3);
    EXPECT_EQ(Utf8ToAnsi("abc", szUtf8, sizeof(szUtf8)), 3);
    EXPECT_TRUE(AnsiToUtf8OrCopy("abc", szUtf8, sizeof(szUtf8)));
    EXPECT_FALSE(AnsiToUtf8OrCopy(nullptr, szUtf8, sizeof(szUtf8)));

    // The allocating versions take at most 1023 characters here: 1024 gives a null pointer instead
    // of a shortened copy. The caller owns the result and releases it with free.
    std::wstring tooLong(1024, L'a');
    EXPECT_EQ(WideToOemAlloc(tooLong.c_str()), nullptr);
    char* pszOem = WideToOemAlloc(tooLong.substr(0, 1023).c_str());
    ASSERT_NE(pszOem, nullptr);
    EXPECT_EQ(strlen(pszOem), 1023u);
    free(pszOem);
    std::string narrow(1024, 'a');
    EXPECT_EQ(AnsiToWideAlloc(narrow.c_str()), nullptr);
    wchar_t* pszWide = AnsiToWideAlloc("ok");
    ASSERT_NE(pszWide, nullptr);
    EXPECT_STREQ(pszWide, L"ok");
    free(pszWide);
}

// Credentials and user names: only what the code page carries exactly goes through.
TEST(Conversions, ExactAnsiRefusesWhatTheCodePageLacks) {
    ASSERT_EQ(GetACP(), 1252u) << "the table is written for the Western code page of the test prefix";
    // nCapacity includes the terminator: "toolong" has 7 characters and fails with 7, while "fits"
    // passes with 5. The literal before "da" is split because d and a are hex digits and would
    // otherwise be read as part of the \x0100 escape.
    const struct {
        const wchar_t* pszText;
        int nCapacity;
        int nResult;
        const char* pszOut;
    } cases[] = {
        {L"secret", 16, 6, "secret"},
        {L"caf\x00E9", 16, 4, "caf\xE9"},                              // in the code page
        {L"\x043F\x0430\x0440\x043E\x043B\x044C", 16, ANSI_NOT_EXACT, ""},  // "??????" before
        {L"\x0100" L"da", 16, ANSI_NOT_EXACT, ""},                          // best fit would make "Ada"
        {L"x\x2212y", 16, ANSI_NOT_EXACT, ""},                          // best fit would make "x-y"
        {L"a\xD800b", 16, ANSI_NOT_EXACT, ""},                          // a lone surrogate
        {L"?", 16, 1, "?"},                                             // a real question mark
        {L"toolong", 7, ANSI_TOO_LONG, ""},
        {L"fits", 5, 4, "fits"},
        {L"", 5, 0, ""},
    };
    for (const auto& c : cases) {
        char sz[16];
        // Filled without a terminator, so the empty string expected after a refusal has to be
        // written by the function itself.
        memset(sz, 'x', sizeof(sz));
        EXPECT_EQ(WideToAnsiExact(c.pszText, sz, c.nCapacity), c.nResult) << t::Narrow(c.pszText);
        EXPECT_STREQ(sz, c.pszOut) << t::Narrow(c.pszText);
    }
    EXPECT_EQ(WideToAnsiExact(L"abc", nullptr, 0), 4);
    EXPECT_EQ(WideToAnsiExact(L"\x043F", nullptr, 0), ANSI_NOT_EXACT);
    EXPECT_EQ(WideToAnsiExact(nullptr, nullptr, 0), 0);
}

TEST(BoundedStrings, RefuseInsteadOfCutting) {
    wchar_t wsz[6] = L"old";
    EXPECT_EQ(WcsCpyS(wsz, 6, L"hello"), 0);
    EXPECT_STREQ(wsz, L"hello");
    // Six characters need seven places. A refused copy empties the target, unlike a refused
    // append, which keeps the old text.
    EXPECT_EQ(WcsCpyS(wsz, 6, L"hello!"), -1);
    EXPECT_STREQ(wsz, L"");
    EXPECT_EQ(WcsCpyN(wsz, L"abc", 6), 0);
    EXPECT_EQ(WcsCatS(wsz, 6, L"de"), 0);
    EXPECT_STREQ(wsz, L"abcde");
    EXPECT_EQ(WcsCatS(wsz, 6, L"f"), -1);
    EXPECT_STREQ(wsz, L"abcde");  // left as it was
    // The count of 3 asks for a prefix, so shortening "abcdefgh" to "abc" is a success here and
    // not a refusal.
    EXPECT_EQ(WcsNCpyS(wsz, 6, L"abcdefgh", 3), 0);
    EXPECT_STREQ(wsz, L"abc");
    EXPECT_EQ(WcsCpyS(wsz, 6, nullptr), -1);
    EXPECT_EQ(WcsCpyS(nullptr, 6, L"a"), -1);
    char sz[4];
    EXPECT_EQ(StrCpyS(sz, 4, "abc"), 0);
    EXPECT_EQ(StrCpyS(sz, 4, "abcd"), -1);
    EXPECT_STREQ(sz, "");
    // Appends to the empty string that the refused copy left in sz; "ab" plus "cd" would then need
    // five places out of four.
    EXPECT_EQ(StrCatS(sz, 4, "ab"), 0);
    EXPECT_EQ(StrCatS(sz, 4, "cd"), -1);
    EXPECT_EQ(ItowS(2052, wsz, 6, 10), 0);
    EXPECT_STREQ(wsz, L"2052");
    // The sign counts: "-20520" has six characters and needs seven places with the terminator.
    EXPECT_EQ(ItowS(-20520, wsz, 6, 10), -1);
    EXPECT_EQ(ItoaS(255, sz, 4, 16), 0);
    EXPECT_STREQ(sz, "ff");

    wchar_t szFmt[8];
    EXPECT_TRUE(FormatW(szFmt, 8, L"%s-%d", L"ab", 1234));
    EXPECT_STREQ(szFmt, L"ab-1234");
    EXPECT_FALSE(FormatW(szFmt, 8, L"%s-%d", L"ab", 12345));
    EXPECT_EQ(wcslen(szFmt), 7u);  // cut but terminated
    // In a wide format %S takes a narrow string, while %s above takes a wide one.
    EXPECT_TRUE(FormatW(szFmt, 8, L"%S", "narrow"));
    EXPECT_STREQ(szFmt, L"narrow");
}

TEST(TextUtilities, ChineseAndReplace) {
    // Full-width punctuation and the ideographic space give -2, yet real ideographs give 0, so the
    // result 0 does not mean that the text is free of Chinese characters.
    EXPECT_EQ(CheckIfChineseCharacter(L"abc\u3002"), -2);
    EXPECT_EQ(CheckIfChineseCharacter(L"\uff01"), -2);
    EXPECT_EQ(CheckIfChineseCharacter(L"\u3000"), -2);
    EXPECT_EQ(CheckIfChineseCharacter(L"\u4e2d\u6587 ascii!"), 0);
    EXPECT_EQ(CheckIfChineseCharacter(nullptr), -1);

    wchar_t sz[16];
    EXPECT_EQ(ReplaceCharWithString(L"A&B", sz, 16, L'&', L"&&", 2), 0);
    EXPECT_STREQ(sz, L"A&&B");
    EXPECT_EQ(ReplaceCharWithString(L"plain", sz, 16, L'&', L"&&", 2), 0);
    EXPECT_STREQ(sz, L"plain");
    EXPECT_EQ(ReplaceCharWithString(L"&&&&&&&&", sz, 16, L'&', L"&&", 2), -1);  // 16 + NUL does not fit
    EXPECT_STREQ(sz, L"");

    EXPECT_FALSE(IsValidHandle(nullptr));
    EXPECT_FALSE(IsValidHandle(INVALID_HANDLE_VALUE));
    EXPECT_TRUE(IsValidHandle(reinterpret_cast<HANDLE>(4)));
}

namespace {
// Runs on its own thread because the box blocks its caller until a button is pressed, and the test
// thread has to do the pressing.
unsigned __stdcall ShowBox(void*) {
    TopMostMessageBoxEx(nullptr, L"Line one\nLine two", MB_OK | MB_ICONINFORMATION);
    return 0;
}
}  // namespace

TEST(MessageBox, ShownTopMostAndDrivenByTheTestDriver) {
    g_objExportAPI.m_bExportMode = 0;
    HANDLE hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ShowBox, nullptr, 0, nullptr));
    ASSERT_NE(hThread, nullptr);
    HWND hBox = t::WaitForMessageBox(GetCurrentProcessId(), 15000);
    ASSERT_NE(hBox, nullptr);
    EXPECT_EQ(t::GetWindowTextOf(hBox), L"Ferrowyn Corvane");
    EXPECT_EQ(t::GetMessageBoxText(hBox), L"Line one\nLine two");
    EXPECT_TRUE(GetWindowLongW(hBox, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_TRUE(t::PressButton(hBox, IDOK));
    // The thread can end only once the box has returned, so this wait shows that the button press
    // was taken. The last check keeps a lingering box from disturbing the next test, which expects
    // none in this process.
    EXPECT_EQ(WaitForSingleObject(hThread, 10000), WAIT_OBJECT_0);
    CloseHandle(hThread);
    EXPECT_TRUE(t::WaitForNoMessageBox(GetCurrentProcessId(), 5000));
}

TEST(MessageBox, NothingInAutomationMode) {
    g_objExportAPI.m_bExportMode = 1;
    DWORD dwStart = GetTickCount();
    TopMostMessageBox(L"never shown", MB_OK);  // would block the test if it were shown
    // Put back right after the call, before the checks, because the flag is global. The unsigned
    // tick difference stays correct even if the counter wraps.
    g_objExportAPI.m_bExportMode = 0;
    EXPECT_LT(GetTickCount() - dwStart, 5000u);
    EXPECT_TRUE(t::FindMessageBoxes(GetCurrentProcessId()).empty());
}
