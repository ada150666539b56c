// Corvane.exe opens the Options dialog from its main window's command 40022, only once at a
// time, over the configuration file named on its command line; Close ends it.
#include "config/xml_config.h"
#include "platform/log.h"
#include "res/resource.h"
#include "tests/options/options_support.h"
#include "tests/skeleton/app_folder.h"
#include <commctrl.h>
#include <gtest/gtest.h>

namespace t = corvane::test;

namespace {

const int s_nLogReady = (InitLog(L"options_e2e_tests.txt"), 0);

// Top-level dialogs of the process with this caption.
std::vector<HWND> DialogsTitled(DWORD dwPid, const std::wstring& caption) {
    std::vector<HWND> found;
    for (HWND h : t::FindDialogs(dwPid))
        if (t::GetWindowTextOf(h) == caption) found.push_back(h);
    return found;
}

// The child page that holds the control id.
HWND PageWith(HWND hDlg, int nId) {
    for (HWND h = FindWindowExW(hDlg, nullptr, L"#32770", nullptr); h; h = FindWindowExW(hDlg, h, L"#32770", nullptr))
        if (GetDlgItem(h, nId)) return h;
    return nullptr;
}

}  // namespace

TEST(OptionsEndToEnd, MainWindowCommandOpensOneOptionsDialog) {
    skeleton::StandInFiles files;
    std::wstring app;
    ASSERT_NO_FATAL_FAILURE(skeleton::MakeAppFolder(files, &app));
    const std::wstring config = files.Folder().File(L"CorvaneConfig.xml");
    {
        CXMLConfig store;
        ASSERT_TRUE(store.Load(config.c_str()));
        for (const wchar_t* alias : {L"first", L"second"}) {
            USER_INFO u = opttest::MakeUser(alias);
            ASSERT_TRUE(store.AddUser(&u));
        }
    }
    t::Process corvane;
    ASSERT_TRUE(corvane.Start(app + L"\\Corvane.exe", L"x \"" + config + L"\"", files.Env(), app));
    HWND hMain = t::WaitForMainWindow(corvane.Pid(), 20000);
    ASSERT_NE(hMain, nullptr);

    // The Connect command of the start shows the login dialog; it is cancelled first (with it
    // up, the Options dialog opened from the main window never showed under Wine).
    HWND hLogin = t::WaitForWindow(L"#32770", L"Login", corvane.Pid(), 10000);
    if (hLogin) {
        // Shown only once it is set up; a Cancel before that would be lost.
        for (int i = 0; i < 200 && !IsWindowVisible(hLogin); ++i) Sleep(50);
        t::PressButton(hLogin, IDCANCEL);
        for (int i = 0; i < 100 && IsWindowVisible(hLogin); ++i) Sleep(50);
    }
    const std::wstring caption = L"Corvane Options";
    ASSERT_TRUE(t::PostCommand(hMain, IDM_OPTION));
    HWND hOptions = t::WaitForWindow(L"#32770", caption.c_str(), corvane.Pid(), 10000);
    ASSERT_NE(hOptions, nullptr);
    HWND hTree = GetDlgItem(hOptions, IDC_OPTIONS_TREE);
    ASSERT_NE(hTree, nullptr);
    EXPECT_EQ(SendMessageW(hTree, TVM_GETCOUNT, 0, 0), 5);  // Options, General, Saved Connection, two saved
    for (int i = 0; i < 100 && !IsWindowVisible(hOptions); ++i) Sleep(50);
    HWND hGeneral = PageWith(hOptions, IDC_OPT_AUTO_START);
    ASSERT_NE(hGeneral, nullptr);
    EXPECT_TRUE(IsWindowVisible(hGeneral)) << "the General page shows";
    EXPECT_FALSE(IsWindowVisible(PageWith(hOptions, IDC_CONN_NAME)));

    // A second Options command brings the open dialog forward instead of opening another.
    ASSERT_TRUE(t::PostCommand(hMain, IDM_OPTION));
    Sleep(1000);
    EXPECT_EQ(DialogsTitled(corvane.Pid(), caption).size(), 1u);

    ASSERT_TRUE(t::PressButton(hGeneral, IDC_OPT_CLOSE));
    for (int i = 0; i < 100 && IsWindow(hOptions); ++i) Sleep(50);
    EXPECT_FALSE(IsWindow(hOptions));

    ASSERT_TRUE(t::PostCommand(hMain, IDM_EXIT));
    EXPECT_TRUE(corvane.Wait(20000));
    skeleton::EndTunnelProgramsOf(app);
}
