// Program folder, language library lookup, version test and folder creation.
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using corvane::test::GetLogText;

namespace t = corvane::test;

namespace {
}  // namespace

// Checks folder, version, language and directory helpers. Answers that depend on the machine are
// compared with what Windows itself reports, while the rules in OldNtUILanguage and
// OSProductNameFor receive invented input, so systems other than the running one can be covered.
// The current directory belongs to the whole process and is therefore saved and restored around
// the test that changes it. Log checks clear the collected lines first, so the text they find
// comes from the call under test.
TEST(SysInfo, ExeFolderAndCurrentDirectory) {
    std::wstring folder = GetExeFolder();
    ASSERT_FALSE(folder.empty());
    // Callers append file names directly, so the folder must end in a backslash.
    EXPECT_EQ(folder.back(), L'\\');
    EXPECT_EQ(folder, t::TestExeFolder());
    wchar_t szOld[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, szOld);
    InitLog(nullptr);
    EXPECT_EQ(SetCurrentDirToExeDir(), 0);
    wchar_t szNow[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, szNow);
    // GetCurrentDirectoryW gives no trailing backslash except for a root folder, hence the one
    // added here.
    EXPECT_EQ(std::wstring(szNow) + L"\\", folder);
    SetCurrentDirectoryW(szOld);

    wchar_t szPath[MAX_PATH];
    // Success returns the caller's own buffer, so the result can be used directly as a path.
    EXPECT_EQ(GetExeFolderFilePath(L"Vantor.exe", szPath), szPath);
    EXPECT_EQ(std::wstring(szPath), folder + L"Vantor.exe");
    // 260 characters fill a MAX_PATH buffer before the folder and the terminator are counted, so
    // nullptr is expected.
    std::wstring tooLong(MAX_PATH, L'a');
    EXPECT_EQ(GetExeFolderFilePath(tooLong.c_str(), szPath), nullptr);
}

// Takes the place of ImmReleaseContext in the language rule. The arguments are ignored, so no
// window or input context is needed; the calling convention must match ImmReleaseContextFn.
BOOL WINAPI ImmAnswers(HWND, HIMC) { return TRUE; }
BOOL WINAPI ImmRefuses(HWND, HIMC) { return FALSE; }

// Fields not given stay zero, including the build number, which the name table passes separately.
OSVERSIONINFOEXW Version(DWORD dwPlatform, DWORD dwMajor, DWORD dwMinor, BYTE bProductType) {
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof(v);
    v.dwPlatformId = dwPlatform;
    v.dwMajorVersion = dwMajor;
    v.dwMinorVersion = dwMinor;
    v.wProductType = bProductType;
    return v;
}

TEST(SysInfo, VersionAndLanguage) {
    // The prefix is an NT system of version 6 or later: the user's UI language, 64 bits.
    EXPECT_TRUE(IsVistaOrLater());
    EXPECT_EQ(GetUILanguage(), GetUserDefaultUILanguage());
    // Holds on a 64-bit system only, so the test does not pass on a 32-bit one.
    EXPECT_EQ(GetOSBits(), 64);
    wchar_t szName[128] = L"";
    GetOSProductName(szName, 128);
    // The prefix is a workstation; its build number tells Windows 7 (7601) from Windows 10.
    wchar_t szBuild[32] = L"";
    // The size is in bytes on the way in and is overwritten with the size of the data read.
    DWORD cb = sizeof(szBuild);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuildNumber",
                           RRF_RT_REG_SZ, nullptr, szBuild, &cb),
              ERROR_SUCCESS);
    const unsigned long ulBuild = wcstoul(szBuild, nullptr, 10);
    // Stops on any other build, because the choice below knows just two names: 7601 gives Windows
    // 7 and everything from 10240 on Windows 10.
    ASSERT_TRUE(ulBuild == 7601 || ulBuild >= 10240) << ulBuild;
    EXPECT_STREQ(szName, ulBuild == 7601 ? L"Microsoft Windows 7" : L"Microsoft Windows 10");
}

// One or two languages are accepted and the last one counts; none or three give 0. A last language
// of 1033 becomes 3076 if the supplied function returns TRUE, so {2052, 1033} gives 3076 but
// {1033, 2052} stays 2052.
TEST(SysInfo, OldNtLanguageRule) {
    struct Row {
        std::vector<WORD> langs;
        ImmReleaseContextFn pfn;
        LANGID wExpected;
    } rows[] = {
        {{1033}, ImmAnswers, 3076},       // English system library, input methods answer
        {{1033}, ImmRefuses, 1033},
        {{1033}, nullptr, 1033},          // no ImmReleaseContext
        {{2052}, ImmAnswers, 2052},       // only 1033 is taken for 3076
        {{2052, 1033}, ImmAnswers, 3076}, // the last of two
        {{1033, 2052}, ImmAnswers, 2052},
        {{}, ImmAnswers, 0},
        {{1033, 1033, 1033}, ImmAnswers, 0},
    };
    // The message tests for an empty list first, since langs[0] does not exist for the row without
    // languages.
    for (const Row& r : rows)
        EXPECT_EQ(OldNtUILanguage(r.langs, r.pfn), r.wExpected) << r.langs.size() << " languages, first "
                                                                << (r.langs.empty() ? 0 : r.langs[0]);
}

// The same version number can stand for several systems. 4.0 is NT 4.0 on platform 2 and Windows
// 95 on platform 1; 5.2 on a workstation is XP x64 for AMD64 but Server 2003 for Intel.
TEST(SysInfo, ProductNameTable) {
    const BYTE kWork = VER_NT_WORKSTATION, kServer = VER_NT_SERVER;
    const WORD kX64 = PROCESSOR_ARCHITECTURE_AMD64, kX86 = PROCESSOR_ARCHITECTURE_INTEL;
    // Windows 10 and its servers are expected as version 6.2 with bWin10 set; a plain 10.0 gets
    // the general name even with the flag. For servers the build then decides: up to 17622 is
    // 2016, 17623 to 17763 is 2019, and 17764 gets a name without a year.
    struct Row {
        OSVERSIONINFOEXW v;
        WORD wArch;
        bool bWin10;
        DWORD dwBuild;
        bool bR2;
        const wchar_t* pszExpected;  // NULL: no name
    } rows[] = {
        {Version(2, 4, 0, kWork), kX86, false, 0, false, L"Microsoft Windows NT 4.0"},
        {Version(1, 4, 0, kWork), kX86, false, 0, false, L"Microsoft Windows 95"},
        {Version(3, 4, 0, kWork), kX86, false, 0, false, nullptr},
        {Version(1, 4, 10, kWork), kX86, false, 0, false, L"Microsoft Windows 98"},
        {Version(1, 4, 90, kWork), kX86, false, 0, false, L"Microsoft Windows Me"},
        {Version(2, 5, 0, kWork), kX86, false, 0, false, L"Microsoft Windows 2000"},
        {Version(2, 5, 1, kWork), kX86, false, 0, false, L"Microsoft Windows XP"},
        {Version(2, 5, 2, kWork), kX64, false, 0, false, L"Microsoft Windows XP Professional x64 Edition"},
        {Version(2, 5, 2, kWork), kX86, false, 0, false, L"Microsoft Windows Server 2003"},
        {Version(2, 5, 2, kServer), kX64, false, 0, false, L"Microsoft Windows Server 2003"},
        {Version(2, 5, 2, kServer), kX64, false, 0, true, L"Microsoft Windows Server 2003 R2"},
        {Version(2, 6, 0, kWork), kX64, false, 0, false, L"Microsoft Windows Vista"},
        {Version(2, 6, 0, kServer), kX64, false, 0, false, L"Microsoft Windows Server 2008"},
        {Version(2, 6, 1, kWork), kX64, false, 0, false, L"Microsoft Windows 7"},
        {Version(2, 6, 1, kServer), kX64, false, 0, false, L"Microsoft Windows Server 2008 R2"},
        {Version(2, 6, 2, kWork), kX64, false, 0, false, L"Microsoft Windows 8"},
        {Version(2, 6, 2, kServer), kX64, false, 0, false, L"Microsoft Windows Server 2012"},
        {Version(2, 6, 2, kWork), kX64, true, 19045, false, L"Microsoft Windows 10"},
        {Version(2, 6, 2, kServer), kX64, true, 14393, false, L"Microsoft Windows Server 2016"},
        {Version(2, 6, 2, kServer), kX64, true, 17622, false, L"Microsoft Windows Server 2016"},
        {Version(2, 6, 2, kServer), kX64, true, 17623, false, L"Microsoft Windows Server 2019"},
        {Version(2, 6, 2, kServer), kX64, true, 17763, false, L"Microsoft Windows Server 2019"},
        {Version(2, 6, 2, kServer), kX64, true, 17764, false, L"Microsoft Windows Server"},
        {Version(2, 6, 4, kWork), kX64, false, 0, false, L"Microsoft Windows"},
        {Version(2, 10, 0, kWork), kX64, true, 19045, false, L"Microsoft Windows"},
    };
    for (const Row& r : rows) {
        const wchar_t* psz = OSProductNameFor(r.v, r.wArch, r.bWin10, r.dwBuild, r.bR2);
        // Spells out the input of the row, because a failed comparison would otherwise show the
        // two names but not which entry was wrong.
        const std::wstring row = std::to_wstring(r.v.dwPlatformId) + L" " + std::to_wstring(r.v.dwMajorVersion) + L"." +
                                 std::to_wstring(r.v.dwMinorVersion) + L" type " + std::to_wstring(r.v.wProductType) +
                                 L" build " + std::to_wstring(r.dwBuild);
        if (!r.pszExpected)
            EXPECT_EQ(psz, nullptr) << t::Narrow(row);
        else
            EXPECT_STREQ(psz, r.pszExpected) << t::Narrow(row);
    }
}

// 2052 is 0x0804, and its low ten bits, the primary language, are 4; this is where the two folder
// names come from. With neither library present the result is null and the failure is logged.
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
    // None of the three levels exists yet, so the function has to make the parents first; a single
    // CreateDirectoryW would fail here.
    const std::wstring deep = folder.File(L"one\\two\\three");
    EXPECT_EQ(RecursiveCreateDiretory(deep.c_str()), 1);
    // Confirms on disk what the return value of 1 claims.
    EXPECT_NE(GetFileAttributesW(deep.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(RecursiveCreateDiretory(deep.c_str()), 1);  // exists already
    // A drive letter that the prefix does not map.
    EXPECT_EQ(RecursiveCreateDiretory(L"Q:\\corvane\\a\\b"), 0);
    // A name without a backslash is refused, and no folder is made in the current directory's name
    // for it; null is likewise answered with 0.
    EXPECT_EQ(RecursiveCreateDiretory(L"nobackslash"), 0);
    EXPECT_EQ(RecursiveCreateDiretory(nullptr), 0);
}
