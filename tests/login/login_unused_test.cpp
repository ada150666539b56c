// The login-dialog routines that nothing in the program calls, one main path each.
#include "config/xml_config.h"
#include "control/main_window.h"
#include "tests/login/login_fixture.h"
#include "ui/login_dialog.h"
#include <gtest/gtest.h>

namespace {

using login::LoginTest;
using login::MakeSaved;

// The alias is put after the text already there as name@host:port. With "to " and the terminator
// it takes 3 + 24 + 1 = 28 characters: 32 hold it, 12 do not.
TEST(LoginUnused, BuildAliasFromRecordAppendsOrLeavesTheBuffer) {
    USER_INFO rec = MakeSaved(L"a", L"bob", L"vpn.example.net", L"8443", L"0");
    wchar_t szBuffer[32] = L"to ";
    ASSERT_TRUE(BuildAliasFromRecord(&rec, szBuffer, ARRAYSIZE(szBuffer)));
    EXPECT_STREQ(L"to bob@vpn.example.net:8443", szBuffer);
    wchar_t szSmall[12] = L"to ";
    EXPECT_FALSE(BuildAliasFromRecord(&rec, szSmall, ARRAYSIZE(szSmall)));
    EXPECT_STREQ(L"to ", szSmall) << "a name that does not fit is not cut";
}

TEST_F(LoginTest, SaveCurrentLoginModeWritesTheModeWhenItDiffers) {
    AddSaved(MakeSaved(L"mode-user", L"kim", L"127.0.0.1", L"443", L"0"), true);
    g_wLoginMode = MODE_PIN;
    ASSERT_TRUE(SaveCurrentLoginMode());
    // The current record and the list entry are read separately, since both must carry the new
    // mode.
    USER_INFO current, listed;
    ASSERT_TRUE(g_objXMLConfig.GetCurrentUser(&current));
    EXPECT_STREQ(L"2", current.szLoginMode);
    ASSERT_TRUE(g_objXMLConfig.FindUser(L"mode-user", &listed));
    EXPECT_STREQ(L"2", listed.szLoginMode);
    // Read back from the file.
    ASSERT_TRUE(g_objXMLConfig.Load(m_folder.File(L"CorvaneConfig.xml").c_str()));
    ASSERT_TRUE(g_objXMLConfig.FindUser(L"mode-user", &listed));
    EXPECT_STREQ(L"2", listed.szLoginMode);
    // The stored mode now equals g_wLoginMode, so false means nothing to write, not a failed
    // write.
    EXPECT_FALSE(SaveCurrentLoginMode()) << "the same mode is not written again";
}

TEST(LoginUnused, SetRelivoHandleSetsTheEvent) {
    HANDLE hOld = g_hRelivoHandle;
    // Auto-reset and not signalled at first, so the wait of 0 ms below succeeds only if
    // SetRelivoHandle has set the event.
    g_hRelivoHandle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, g_hRelivoHandle);
    SetRelivoHandle();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_hRelivoHandle, 0));
    CloseHandle(g_hRelivoHandle);
    // The handle is global, so the old value is put back for later tests.
    g_hRelivoHandle = hOld;
}

}  // namespace
