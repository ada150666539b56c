#include "platform/secret.h"
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "platform/text.h"
#include "tests/support/driver.h"

namespace {

// A failure is recorded by EXPECT_TRUE, but the helper still returns, normally with an empty text,
// so callers that depend on the result check it themselves.
std::wstring Protect(const std::wstring& clear) {
    wchar_t szOut[PROTECTED_TEXT_LEN] = {};
    EXPECT_TRUE(EncryptPassword(clear.c_str(), szOut, PROTECTED_TEXT_LEN));
    return szOut;
}

// The blob inside a protected text, unprotected directly; the description comes back too.
bool UnprotectDirect(const std::wstring& prot, std::string* pClear, std::wstring* pDescription) {
    // Narrowing character by character loses nothing here, because base64 text and its line ends
    // are plain ASCII.
    std::string ascii(prot.begin(), prot.end());
    // Decoded base64 is never longer than its text, so this size is enough. n carries the room in
    // and the decoded length out.
    std::vector<BYTE> blob(ascii.size());
    int n = static_cast<int>(blob.size());
    if (!Base64Decode(ascii.c_str(), static_cast<int>(ascii.size()), blob.data(), &n)) return false;
    DATA_BLOB in = {static_cast<DWORD>(n), blob.data()}, out = {};
    LPWSTR pszDescription = nullptr;
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail instead of showing a prompt that would hang an
    // unattended run.
    if (!CryptUnprotectData(&in, &pszDescription, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return false;
    // The length comes from the blob and not from a terminator, so an extra zero byte stored with
    // the password would show up in the comparison.
    pClear->assign(reinterpret_cast<char*>(out.pbData), out.cbData);
    *pDescription = pszDescription ? pszDescription : L"";
    // Both buffers were allocated by CryptUnprotectData and belong to the caller, so they are
    // released only after their contents are copied. LocalFree accepts a null description.
    LocalFree(out.pbData);
    LocalFree(pszDescription);
    return true;
}

struct RoundTrip {
    // Becomes part of the test name, so it may hold only letters, digits and underscores.
    const char* name;
    std::wstring clear;
};

class SecretRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(SecretRoundTrip, ComesBackUnchanged) {
    const std::wstring& clear = GetParam().clear;
    std::wstring prot = Protect(clear);
    ASSERT_FALSE(prot.empty());
    // An empty text is found at position 0 of any string, so this check would fail for the empty
    // case.
    if (!clear.empty()) {
        EXPECT_EQ(std::wstring::npos, prot.find(clear));
    }
    // Starts with other text so that the empty case shows the buffer was really written. The
    // longest case, 259 characters plus terminator, fills its 260 places exactly.
    wchar_t szBack[260] = L"stale";
    ASSERT_TRUE(DecryptPassword(prot.c_str(), szBack, _countof(szBack)));
    EXPECT_EQ(clear, szBack);
}

INSTANTIATE_TEST_SUITE_P(Texts, SecretRoundTrip,
                         ::testing::Values(RoundTrip{"ascii", L"S3cret!pw"}, RoundTrip{"empty", L""},
                                           RoundTrip{"accented", L"p\u00e9\u00e8w"},
                                           RoundTrip{"longest_field", std::wstring(259, L'a')}),
                         [](const ::testing::TestParamInfo<RoundTrip>& i) { return std::string(i.param.name); });

TEST(Secret, ProtectedTextIsBase64LinesOfTheUsersBlob) {
    std::wstring prot = Protect(L"hunter2");
    // Lines of 76 characters joined by CR LF, the last one shorter and without CR LF.
    size_t nStart = 0, nLines = 0;
    for (;;) {
        size_t nEnd = prot.find(L"\r\n", nStart);
        std::wstring line = prot.substr(nStart, nEnd == std::wstring::npos ? std::wstring::npos : nEnd - nStart);
        ++nLines;
        if (nEnd == std::wstring::npos) {
            EXPECT_GT(line.size(), 0u);
            EXPECT_LE(line.size(), 76u);
            break;
        }
        // A line followed by CR LF must be full; the shorter length is allowed only for the last
        // one, handled above. The next search starts two characters on, behind the CR LF.
        EXPECT_EQ(76u, line.size());
        nStart = nEnd + 2;
    }
    // With a single line the check for 76 characters would never have run.
    EXPECT_GT(nLines, 1u);
    std::string clear;
    std::wstring description;
    ASSERT_TRUE(UnprotectDirect(prot, &clear, &description));
    EXPECT_EQ("hunter2", clear);
    // The description is stored inside the blob and returned on unprotecting, so it is part of the
    // stored format.
    EXPECT_EQ(L"Pell", description);
}

// Secrets are protected as OEM bytes: one that the OEM code page cannot hold exactly is
// refused, never protected as "?" (which the next run would send as the password).
TEST(Secret, OnlyWhatTheOemCodePageHoldsExactlyIsProtected) {
    if (GetOEMCP() != 437) GTEST_SKIP() << "table for OEM code page 437, this is " << GetOEMCP();
    struct Case {
        const char* name;
        std::wstring clear;
        bool bProtected;
    } cases[] = {
        {"ascii", L"Pa55word", true},
        {"accents in 437", L"pa\u00e9s\u00fc", true},
        {"empty", L"", true},
        {"cjk", L"\u4e2d\u6587", false},
        {"emoji", L"pw\U0001F600", false},
        {"euro not in 437", L"pa\u20ac\u00e9s", false},
        {"best fit only", L"\u01cepw", false},
        {"lone surrogate", L"pw\xD800", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bProtected, CanProtectSecret(c.clear.c_str()));
        wchar_t szOut[PROTECTED_TEXT_LEN] = L"untouched";
        ASSERT_EQ(c.bProtected, EncryptPassword(c.clear.c_str(), szOut, PROTECTED_TEXT_LEN));
        if (!c.bProtected) {
            EXPECT_STREQ(L"untouched", szOut);
            continue;
        }
        wchar_t szBack[260] = {};
        ASSERT_TRUE(DecryptPassword(szOut, szBack, _countof(szBack)));
        EXPECT_EQ(c.clear, szBack);
    }
}

TEST(Secret, RefusedInputsLeaveTheOutputUntouched) {
    // The first two are no usable base64; the last two decode, but to bytes that are not a
    // protected blob, so they get as far as the unprotect step before being refused.
    const wchar_t* bad[] = {L"", L"not base64 at all!", L"AAAAAAAAAAAA", L"QUJD"};
    for (const wchar_t* text : bad) {
        wchar_t szOut[260] = L"untouched";
        EXPECT_FALSE(DecryptPassword(text, szOut, _countof(szOut))) << text;
        EXPECT_STREQ(L"untouched", szOut);
    }
    wchar_t szOut[PROTECTED_TEXT_LEN] = L"untouched";
    std::wstring huge(1024, L'p');
    EXPECT_FALSE(EncryptPassword(huge.c_str(), szOut, PROTECTED_TEXT_LEN));
    EXPECT_STREQ(L"untouched", szOut);
    EXPECT_FALSE(EncryptPassword(L"pw", szOut, 8));  // room too small for the text
    EXPECT_STREQ(L"untouched", szOut);
    std::wstring prot = Protect(L"a-password");
    wchar_t szSmall[4] = L"old";
    // Ten characters and a terminator do not fit into 4 places. The call fails instead of cutting
    // the password short.
    EXPECT_FALSE(DecryptPassword(prot.c_str(), szSmall, _countof(szSmall)));
    EXPECT_STREQ(L"old", szSmall);
}

TEST(Secret, IfSetVariantsSkipEmptyInput) {
    wchar_t szOut[PROTECTED_TEXT_LEN] = L"untouched";
    // The plain EncryptPassword accepts an empty text, as the round trip above shows; this variant
    // returns false for it and writes nothing.
    EXPECT_FALSE(EncryptPasswordIfSet(L"", szOut, PROTECTED_TEXT_LEN));
    EXPECT_FALSE(DecryptPasswordIfSet(L"", szOut, PROTECTED_TEXT_LEN));
    EXPECT_STREQ(L"untouched", szOut);
    EXPECT_TRUE(EncryptPasswordIfSet(L"x", szOut, PROTECTED_TEXT_LEN));
}

TEST(Secret, FileExistsOnlyForReadableFiles) {
    corvane::test::TempFolder dir;
    std::wstring file = dir.File(L"present.txt");
    ASSERT_TRUE(corvane::test::WriteFileBytes(file, "x", 1));
    EXPECT_EQ(1, FileExists(file.c_str()));
    EXPECT_EQ(0, FileExists(dir.File(L"absent.txt").c_str()));
    EXPECT_EQ(0, FileExists(nullptr));
}

}  // namespace

namespace {

TEST(SecretDormant, Md5OfAKnownText) {
    BYTE digest[16] = {};
    ASSERT_EQ(0, ComputeMD5(reinterpret_cast<const BYTE*>("abc"), 3, digest));
    const BYTE expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                               0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    EXPECT_EQ(0, memcmp(expected, digest, 16));
    // A null input is answered with -1, while success is 0, so the result must not be read as a
    // boolean.
    EXPECT_EQ(-1, ComputeMD5(nullptr, 3, digest));
}

TEST(SecretDormant, XorScrambleIsItsOwnInverse) {
    const BYTE in[7] = {1, 2, 3, 4, 5, 6, 7};
    BYTE once[7], twice[7];
    ASSERT_TRUE(XorScramble(in, once, 7));
    // XORing output with input gives back the key byte used. Equal values at 0 and 6 fit a key
    // that repeats after six bytes.
    EXPECT_EQ(once[0] ^ in[0], once[6] ^ in[6]);  // key byte 0 again at index 6
    ASSERT_TRUE(XorScramble(once, twice, 7));
    EXPECT_EQ(0, memcmp(in, twice, 7));
    EXPECT_FALSE(XorScramble(nullptr, once, 7));
    BYTE text[600] = {};
    // The length must be refused before any data is read, because the input holds only 7 bytes.
    EXPECT_FALSE(XorScrambleText(in, 512, text));
}

struct FileCase {
    const char* name;
    // Null selects the other file layout, in which a length and a block of that size precede the
    // data.
    const wchar_t* password;
    DWORD length;
};

class EncryptedFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(EncryptedFile, RoundTripsWithTheDocumentedSize) {
    const FileCase& c = GetParam();
    corvane::test::TempFolder dir;
    std::wstring path = dir.File(L"data.bin");
    std::vector<BYTE> data(c.length);
    // Because 7 is odd, the pattern repeats only after 256 bytes, so pieces that are swapped or
    // shifted by less than that are noticed.
    for (DWORD i = 0; i < c.length; ++i) data[i] = static_cast<BYTE>(i * 7 + 3);
    ASSERT_TRUE(EncryptDataToFile(data.data(), c.length, path.c_str(), c.password));
    std::vector<BYTE> file;
    ASSERT_TRUE(corvane::test::ReadFileBytes(path, &file));
    if (c.password) {
        // With a password the file is exactly as long as the data: no header and no padding.
        EXPECT_EQ(c.length, file.size());
    } else {
        ASSERT_GE(file.size(), 4u);
        // The first four bytes are a length n, low byte first. The file then holds n more bytes
        // and the data, so 1000 bytes of data make a file of 4 + n + 1000.
        DWORD n = file[0] | (file[1] << 8) | (file[2] << 16) | (file[3] << 24);
        EXPECT_EQ(4 + n + c.length, file.size());
    }
    std::vector<BYTE> back(c.length + 16);
    // Goes in as the room in the buffer and comes back as the number of bytes decrypted. The 16
    // spare bytes show that the length is taken from the file and not from the buffer.
    DWORD cb = static_cast<DWORD>(back.size());
    ASSERT_TRUE(DecryptFileToData(back.data(), &cb, path.c_str(), c.password));
    ASSERT_EQ(c.length, cb);
    EXPECT_EQ(0, memcmp(data.data(), back.data(), c.length));
    if (c.length > 1) {
        // One byte too little room must make the call fail rather than return shortened data.
        DWORD small = c.length - 1;
        EXPECT_FALSE(DecryptFileToData(back.data(), &small, path.c_str(), c.password));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptedFile,
                         ::testing::Values(FileCase{"password_short", L"secret", 10},
                                           FileCase{"password_pieces", L"secret", 2500},
                                           FileCase{"session_key", nullptr, 1000},
                                           FileCase{"session_key_pieces", nullptr, 3001}),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

}  // namespace
