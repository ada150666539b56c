// Program folder, language library lookup, version test and folder creation.
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <string>

using corvane::test::GetLogText;

namespace t = corvane::test;

namespace {
}  // namespace

TEST(SysInfo, ExeFolderAndCurrentDirectory) {
    std::wstring folder = GetExeFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), L'\\');
    EXPECT_EQ(folder, t::TestExeFolder());
    wchar_t szOld[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, szOld);
    InitLog(nullptr);
    EXPECT_EQ(SetCurrentDirToExeDir(), 0);
    wchar_t szNow[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, szNow);
    EXPECT_EQ(std::wstring(szNow) + L"\\", folder);
    SetCurrentDirectoryW(szOld);

    wchar_t szPath[MAX_PATH];
    EXPECT_EQ(GetExeFolderFilePath(L"Vantor.exe", szPath), szPath);
    EXPECT_EQ(std::wstring(szPath), folder + L"Vantor.exe");
    std::wstring tooLong(MAX_PATH, L'a');
    EXPECT_EQ(GetExeFolderFilePath(tooLong.c_str(), szPath), nullptr);
}

TEST(SysInfo, VersionAndLanguage) {
    EXPECT_TRUE(IsVistaOrLater());  // the prefix is Windows 7 or later
    EXPECT_NE(GetUILanguage(), 0);
    EXPECT_EQ(GetOSBits(), 64);
    wchar_t szName[128] = L"";
    GetOSProductName(szName, 128);
    EXPECT_EQ(std::wstring(szName).rfind(L"Microsoft Windows", 0), 0u) << szName;
}

TEST(SysInfo, LanguageLibraryIsOnlyLookedForBesideTheProgram) {
    InitLog(nullptr);
    ClearLogLines();
    // Neither "2052\mui.dll" nor "4\mui.dll" is beside the test program.
    EXPECT_EQ(LoadLanguageDll(2052), nullptr);
    EXPECT_NE(GetLogText().find(L"Load specific language DLL failed\n"), std::wstring::npos);
}

TEST(SysInfo, RecursiveCreateDirectory) {
    t::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::wstring deep = folder.File(L"one\\two\\three");
    EXPECT_EQ(RecursiveCreateDiretory(deep.c_str()), 1);
    EXPECT_NE(GetFileAttributesW(deep.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(RecursiveCreateDiretory(deep.c_str()), 1);  // exists already
    // A drive letter that the prefix does not map.
    EXPECT_EQ(RecursiveCreateDiretory(L"Q:\\corvane\\a\\b"), 0);
    EXPECT_EQ(RecursiveCreateDiretory(L"nobackslash"), 0);
    EXPECT_EQ(RecursiveCreateDiretory(nullptr), 0);
}
