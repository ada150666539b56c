// The side-log writer on files of a temporary folder.
#include "credentials/cert_info.h"
#include "credentials/side_log.h"
#include "tests/support/driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using corvane::test::FileExists;
using corvane::test::ReadFileBytes;
using corvane::test::ReadFileUtf16;
using corvane::test::TempFolder;

namespace {

// Collects only lines that end in CR LF. Text after the last line end is dropped, so "a\r\nb"
// gives just "a", and an unfinished log line lowers the count the tests expect.
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t start = 0, pos;
    while ((pos = text.find(L"\r\n", start)) != std::wstring::npos) {
        lines.push_back(text.substr(start, pos - start));
        start = pos + 2;
    }
    return lines;
}

// "yyyy-mm-dd hh:mm:ss.mmm    "
bool HasStamp(const std::wstring& line) {
    // The stamp has 23 characters and is followed by 4 blanks, 27 in all. The tests use the same
    // 27 with substr to reach the message.
    if (line.size() < 27) return false;
    // A 'd' stands for any digit; every other character must match exactly. The values are not
    // checked, so month 99 would pass.
    const wchar_t* kShape = L"dddd-dd-dd dd:dd:dd.ddd    ";
    for (size_t i = 0; i < 27; ++i) {
        if (kShape[i] == L'd' ? !iswdigit(line[i]) : line[i] != kShape[i]) return false;
    }
    return true;
}

// Writes a byte order mark and filler up to exactly nSize bytes. The mark counts towards the size,
// so nSize must be at least 2.
void MakeFileOfSize(const std::wstring& path, long long nSize) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(nullptr, f);
    const unsigned char kBom[2] = {0xFF, 0xFE};
    fwrite(kBom, 1, 2, f);
    std::vector<char> block(1 << 20, 'a');
    long long left = nSize - 2;
    while (left > 0) {
        // Full blocks of 1048576 bytes are followed by one shorter rest: for a size of 1500000 the
        // loop writes 1048576 and then 451422 bytes.
        size_t n = left > static_cast<long long>(block.size()) ? block.size() : static_cast<size_t>(left);
        fwrite(block.data(), 1, n, f);
        left -= static_cast<long long>(n);
    }
    fclose(f);
}

long long SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return -1;
    // The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
    return (static_cast<long long>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

}  // namespace

TEST(SideLog, FirstLineMakesFileWithOneMark) {
    TempFolder dir;
    std::wstring path = dir.File(L"USBKeyLog.txt");
    LogToFile(path.c_str(), L"SetUsbKeyPin using CSP: %s", L"Provider A");
    // The second call finds the file already there, which is the case where a further mark could
    // slip in.
    LogToFile(path.c_str(), L"CryptSetProvParam for %d Error = %x", 32, 0x8009000a);
    std::vector<BYTE> bytes;
    ASSERT_TRUE(ReadFileBytes(path, &bytes));
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(0xFF, bytes[0]);
    EXPECT_EQ(0xFE, bytes[1]);
    // UTF-16 units take two bytes, so an odd size would mean a torn character.
    EXPECT_EQ(0u, bytes.size() % 2);
    std::wstring text;
    ASSERT_TRUE(ReadFileUtf16(path, &text));
    EXPECT_EQ(std::wstring::npos, text.find(L'\xFEFF'));  // no second mark
    EXPECT_EQ(std::wstring::npos, text.find(L'\0'));
    auto lines = Lines(text);
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(HasStamp(lines[0]));
    EXPECT_EQ(L"SetUsbKeyPin using CSP: Provider A", lines[0].substr(27));
    EXPECT_EQ(L"CryptSetProvParam for 32 Error = 8009000a", lines[1].substr(27));
}

TEST(SideLog, LongMessageIsCutToWholeLineLimit) {
    TempFolder dir;
    std::wstring path = dir.File(L"long.txt");
    std::wstring message(2000, L'x');
    LogToFile(path.c_str(), L"%s", message.c_str());
    std::wstring text;
    ASSERT_TRUE(ReadFileUtf16(path, &text));
    // The limit covers stamp, message and line end together. The message gives way and the CR LF
    // stays, so the next entry still starts on its own line.
    EXPECT_EQ(static_cast<size_t>(SIDE_LOG_LINE_MAX), text.size());
    EXPECT_EQ(L"\r\n", text.substr(text.size() - 2));
}

TEST(SideLog, MissingFoldersAreMade) {
    TempFolder dir;
    // Neither of the two folder levels exists yet, so the writer has to make both before it can
    // open the file.
    std::wstring path = dir.File(L"Brackmoor\\Corvane\\Corvane.txt");
    LogToFile(path.c_str(), L"HasPrivateKeyInCert err");
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(dir.File(L"Brackmoor\\Corvane").c_str()));
    std::wstring text;
    ASSERT_TRUE(ReadFileUtf16(path, &text));
    EXPECT_NE(std::wstring::npos, text.find(L"HasPrivateKeyInCert err\r\n"));
    // A folder that already exists counts as success.
    EXPECT_EQ(1, CreateLogDirectory(dir.File(L"Brackmoor").c_str()));
}

TEST(SideLog, FileAtLimitStaysAndAboveLimitRotates) {
    TempFolder dir;
    std::wstring path = dir.File(L"USBKeyLog.txt");
    MakeFileOfSize(path, SIDE_LOG_LIMIT);
    LogToFile(path.c_str(), L"one");  // exactly at the limit: appended
    EXPECT_FALSE(FileExists(dir.File(L"USBKeyLog_0.txt")));
    // The size is tested before writing, so a file may end up above the limit by the line just
    // added.
    EXPECT_GT(SizeOf(path), SIDE_LOG_LIMIT);
    LogToFile(path.c_str(), L"two");  // above: moved aside first
    EXPECT_TRUE(FileExists(dir.File(L"USBKeyLog_0.txt")));
    // The moved file still holds "one", while "two" opens a new file with its own mark.
    EXPECT_GT(SizeOf(dir.File(L"USBKeyLog_0.txt")), SIDE_LOG_LIMIT);
    std::wstring text;
    ASSERT_TRUE(ReadFileUtf16(path, &text));
    auto lines = Lines(text);
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(L"two", lines[0].substr(27));
    std::vector<BYTE> bytes;
    ASSERT_TRUE(ReadFileBytes(path, &bytes));
    EXPECT_EQ(0xFF, bytes[0]);
}

TEST(SideLog, RotationKeepsTenOlderFiles) {
    TempFolder dir;
    std::wstring path = dir.File(L"GM.txt");
    auto old = [&](int n) { return dir.File(L"GM_" + std::to_wstring(n) + L".txt"); };
    // Fills all ten slots, so the rotation has to drop one.
    for (int n = 0; n <= 9; ++n) LogToFile(old(n).c_str(), L"old %d", n);
    LogToFile(path.c_str(), L"current");
    RotateLogFile(path.c_str());
    EXPECT_FALSE(FileExists(path));
    for (int n = 0; n <= 9; ++n) {
        std::wstring text;
        ASSERT_TRUE(ReadFileUtf16(old(n), &text)) << n;
        // Each file moves up one number: the current one becomes GM_0, "old 2" is found in GM_3,
        // and "old 9" disappears.
        std::wstring expected = n == 0 ? L"current" : L"old " + std::to_wstring(n - 1);
        EXPECT_EQ(expected, Lines(text)[0].substr(27)) << n;
    }
    EXPECT_FALSE(FileExists(dir.File(L"GM_10.txt")));
}

TEST(SideLog, GMSettingsKeyFailureGoesToGMLog) {
    TempFolder dir;
    std::wstring path = dir.File(L"GMUSBKeyLog.txt");
    SetSideLogPaths(path.c_str(), nullptr, nullptr);
    CGMCertSelector selector;
    CGMCertInfo info = {};
    EXPECT_EQ(-2, selector.GetGMCertInfo(&info, L"Software\\Ferrowyn\\No Such Key Here"));
    // Null paths bring the defaults back, as the last check confirms. This is done before the
    // assertions so that an early exit does not leave the temporary path set for later tests.
    SetSideLogPaths(nullptr, nullptr, nullptr);
    std::wstring text;
    ASSERT_TRUE(ReadFileUtf16(path, &text));
    // Code 2 is ERROR_FILE_NOT_FOUND, the answer for a key that does not exist.
    EXPECT_EQ(L"Error: GetGMCertInfo ... RegOpenKeyEx failed, Code = 2", Lines(text).at(0).substr(27));
    EXPECT_STREQ(L"C:\\GMUSBKeyLog.txt", GetGMUSBKeyLogPath());
}
