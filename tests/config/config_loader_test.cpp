// Finding the configuration file: the default location and a file named on the command line.
#include "config/config_loader.h"
#include <shlobj.h>
#include <gtest/gtest.h>
#include <string>
#include "config/xml_config.h"
#include "control/command_line.h"
#include "tests/config/store_fixture.h"
#include "tests/support/driver.h"

using corvane::test::TempFolder;

namespace {

// Checks where the configuration file is placed and that loading creates what is missing. A path
// is built under a base folder and loaded into the shared g_objXMLConfig, which remembers it. When
// g_bXmlLocation is set, LoadXMLConfig takes the path from g_szXmlLocation instead, so a test that
// sets the flag has to clear it again.
TEST(ConfigLoader, DefaultPathIsUnderTheUsersApplicationData) {
    wchar_t szAppData[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, szAppData)));
    wchar_t szPath[MAX_PATH] = {};
    ASSERT_TRUE(GetDefaultXMLConfigPath(szPath, MAX_PATH));
    EXPECT_EQ(std::wstring(szAppData) + L"\\Ferrowyn\\Ferrowyn Corvane\\CorvaneConfig.xml", szPath);
    // Takes the text up to the last backslash, which is the folder without the file name.
    std::wstring folder(szPath, wcsrchr(szPath, L'\\'));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(folder.c_str()));
}

TEST(ConfigLoader, FirstStartCreatesTheFolderAndTheFile) {
    TempFolder base;
    wchar_t szPath[MAX_PATH] = {};
    ASSERT_TRUE(BuildXMLConfigPath(base.Path().c_str(), szPath, MAX_PATH));
    EXPECT_EQ(base.Path() + L"\\Ferrowyn\\Ferrowyn Corvane\\CorvaneConfig.xml", szPath);
    ASSERT_EQ(0, LoadXMLConfigFrom(szPath));
    // Parsed again from disk, so the defaults are seen in the file and not just in memory.
    cfgtest::ParsedFile file(szPath);
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(L"0", file.Text(L"/CORVANECONFIG/LOGININFO/AUTOLOGIN"));
    EXPECT_EQ(L"1", file.Text(L"/CORVANECONFIG/LOGININFO/RECONNECT"));
    EXPECT_EQ(szPath, g_objXMLConfig.GetFilePath());
    // Ten characters cannot hold the path; the builder must refuse rather than cut it.
    wchar_t szSmall[10];
    EXPECT_FALSE(BuildXMLConfigPath(base.Path().c_str(), szSmall, _countof(szSmall)));
}

TEST(ConfigLoader, CommandLinePathIsUsedAndReusedOnReload) {
    TempFolder dir;
    std::wstring path = dir.File(L"cli.xml");
    char szAnsi[MAX_PATH] = {};
    // The location is kept in the ANSI code page; -1 converts the closing NUL as well.
    ASSERT_GT(WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, szAnsi, MAX_PATH, nullptr, nullptr), 0);
    memset(g_szXmlLocation, 0, sizeof(g_szXmlLocation));
    strcpy(g_szXmlLocation, szAnsi);
    g_bXmlLocation = 1;
    ASSERT_EQ(0, LoadXMLConfig());
    EXPECT_TRUE(corvane::test::FileExists(path));
    // Differs from the default 0, so finding 1 after the reload shows that the setter had saved
    // it.
    ASSERT_TRUE(g_objXMLConfig.SetAutoLogin(L"1"));
    ASSERT_EQ(0, LoadXMLConfig());  // a second call re-reads the same file
    std::wstring text;
    ASSERT_TRUE(g_objXMLConfig.GetAutoLogin(&text));
    EXPECT_EQ(L"1", text);
    EXPECT_EQ(path, g_objXMLConfig.GetFilePath());
    g_bXmlLocation = 0;
}

}  // namespace
