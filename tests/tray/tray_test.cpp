// The tray icon, its balloons and its menu, driven through the states in this process with
// the shell's calls recorded; the tray callback; the host-check balloon and its report.
#include "config/xml_config.h"
#include "control/conn_state.h"
#include "control/main_window.h"
#include "control/messages.h"
#include "control/notify_messages.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
#include "control/status_handler.h"
#include "platform/log.h"
#include "platform/portal_url.h"
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include "tests/support/driver.h"
#include "tests/tray/shell_recorder.h"
#include "ui/login_dialog.h"
#include "ui/tray.h"
#include <gtest/gtest.h>
#include <functional>

using namespace traytest;
using road::Dispatch;

namespace {

// The buffer starts zeroed, so an id with no string gives an empty text instead of stray
// characters; a string longer than 255 characters would be cut.
std::wstring Text(UINT uId) {
    wchar_t sz[256] = {};
    LoadStringW(g_hResInstance, uId, sz, ARRAYSIZE(sz));
    return sz;
}

// These flags are process-wide and outlive a test, so the fixture clears them both before and
// after each one. A flag left at 1 would change which menu items the next test finds.
void ResetFlags() {
    g_bChangePwdEnabled = 0;
    g_bForgotPwdUrl = 0;
    g_bForgotPwdMenu = 0;
    g_szForgotPwdUrl[0] = 0;
    // The address behind the menu item is kept apart from g_szForgotPwdUrl, so emptying that
    // buffer does not clear this one.
    SetForgotPwdMenuUrl(L"");
    g_bDisconnectLocked = 0;
    g_bUrlMenuShown = 0;
    g_bOpenUrl = 0;
    g_bHostCheckFailed = 0;
}

// The recorder is a member, so it is in place before SetUp runs and is removed only after
// TearDown. Shell calls made while the menu is created or destroyed are therefore recorded too.
class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both handles name the running test executable, so icons, strings and the menu come from
        // the resources linked into it.
        g_hInstance = g_hResInstance = GetModuleHandleW(nullptr);
        // Set before the menu is created: the tests compare menu texts with English literals such
        // as "Change Password".
        g_wUILangId = 1033;
        ASSERT_TRUE(g_objXMLConfig.Load(m_folder.File(L"CorvaneConfig.xml").c_str()));
        ResetFlags();
        SetConnState(CONN_STATE_DISCONNECTED);
        g_tunnelStatus.dwPacketsRecv = g_tunnelStatus.dwPacketsSent = 0;
        CreateTrayMenu();
        ASSERT_NE(nullptr, g_hTrayMenu);
    }
    // Runs after a failed ASSERT in the test body as well, so a test that stops halfway still
    // gives back its menu and flags.
    void TearDown() override {
        DestroyTrayMenu();
        ResetFlags();
        SetConnState(CONN_STATE_DISCONNECTED);
    }
    corvane::test::TempFolder m_folder;
    ShellRecorder m_shell;
    CommandWindow m_window;
};

// One update a row, in this order; the first is the process's first update.
struct Step {
    const char* name;
    int nState;
    // Written to g_tunnelStatus before the update. What counts for the connected icon is whether
    // either value differs from the row before, not its size.
    uint32_t dwRecv, dwSent;
    // Runs before the row's state is set, so it still sees the state of the row above.
    std::function<void()> before;
    UINT uIcon;
    // Serves twice: as the whole balloon text and as the part of the tooltip after "Ferrowyn
    // Corvane - ".
    UINT uText;
    // True where the row's state differs from that of the row above; the first row, which repeats
    // the state set in SetUp, shows none.
    bool bBalloon;
    bool bConnect, bDisconnect;
    UINT uAtSix;  // the item between Connect and Disconnect, or Disconnect itself
};

}  // namespace

// The rows share one icon, one menu and one set of counters, and each expectation builds on what
// the row above left behind. Moving, adding or removing a row can change the expected icon,
// balloon and menu of those after it.
TEST_F(TrayTest, IconBalloonsAndMenuFollowTheStates) {
    AddTrayIcon(m_window.Handle());
    // Taking the calls also empties the recorder, so the add is not counted again in the first
    // row.
    std::vector<ShellCall> added = m_shell.Take();
    ASSERT_EQ(1u, added.size());
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), added[0].dwMessage);
    EXPECT_EQ(ID_TRAY_ICON, added[0].uID);
    EXPECT_EQ(static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO), added[0].uFlags);
    EXPECT_EQ(L"", added[0].info) << "no balloon at start";
    EXPECT_EQ(WM_TRAY_NOTIFY, added[0].uCallbackMessage);
    EXPECT_EQ(TrayIcon(IDI_DISCONNECTED), added[0].hIcon);
    EXPECT_EQ(L"Ferrowyn Corvane", added[0].tip);
    // Counted before any optional item is inserted; the loop measures every later count against
    // it.
    const int nBaseItems = GetMenuItemCount(g_hTrayMenu);
    HMENU hFirstMenu = g_hTrayMenu;

    // The connected rows show how traffic is judged. Counters going from 0/0 to 10/12 give the
    // traffic icon, 10/12 again gives the idle one, 10/13 gives traffic because one counter moved,
    // and 10/13 again is idle.
    const Step steps[] = {
        {"start", CONN_STATE_DISCONNECTED, 0, 0, [] {}, IDI_DISCONNECTED, IDS_STATE_DISCONNECTED, false, true, false,
         IDM_DISCONNECT},
        {"connecting", CONN_STATE_CONNECTING, 0, 0, [] {}, IDI_CONNECTING, IDS_STATE_CONNECTING, true, false, true,
         IDM_DISCONNECT},
        {"hide-login status", CONN_STATE_CONNECTING, 0, 0,
         [] {
             // This status arrives while the state stays at connecting. Icon, tip and balloon must
             // not react, but Disconnect turns gray, and the connected row after it must find
             // Disconnect enabled again.
             STATUS_MESSAGE msg;
             msg.nCode = QM_ERR_HIDE_LOGIN;
             ProcessTunnelStatus(msg);
         },
         IDI_CONNECTING,
         IDS_STATE_CONNECTING, false, false, false, IDM_DISCONNECT},
        {"connected, traffic, password change allowed", CONN_STATE_CONNECTED, 10, 12, [] { g_bChangePwdEnabled = 1; },
         IDI_CONNECTED_TRAFFIC, IDS_STATE_CONNECTED, true, false, true, IDM_CHANGE_PASSWORD},
        {"connected, idle", CONN_STATE_CONNECTED, 10, 12, [] {}, IDI_CONNECTED, IDS_STATE_CONNECTED, false, false, true,
         IDM_CHANGE_PASSWORD},
        {"connected, one counter moved", CONN_STATE_CONNECTED, 10, 13, [] {}, IDI_CONNECTED_TRAFFIC,
         IDS_STATE_CONNECTED, false, false, true, IDM_CHANGE_PASSWORD},
        {"connected, change no longer allowed", CONN_STATE_CONNECTED, 10, 13, [] { g_bChangePwdEnabled = 0; },
         IDI_CONNECTED, IDS_STATE_CONNECTED, false, false, true, IDM_DISCONNECT},
        {"reconnecting", CONN_STATE_RECONNECTING, 10, 13, [] {}, IDI_CONNECTING, IDS_STATE_RECONNECTING, true, false,
         true, IDM_DISCONNECT},
        {"disconnecting", CONN_STATE_DISCONNECTING, 0, 0, [] {}, IDI_DISCONNECTING, IDS_STATE_DISCONNECTING, true,
         false, false, IDM_DISCONNECT},
        {"disconnected, forgot-password address known", CONN_STATE_DISCONNECTED, 0, 0,
         [] {
             g_bForgotPwdUrl = 1;
             wcscpy(g_szForgotPwdUrl, L"https://pw.example.com/forgot");
             // Set so that the disconnected state has something to clear. If it stayed at 1, the
             // later "connected removes it" row would find Change Password where it expects
             // Disconnect.
             g_bChangePwdEnabled = 1;
         },
         IDI_DISCONNECTED, IDS_STATE_DISCONNECTED, true, true, false, IDM_FORGOT_PASSWORD},
        {"connecting grays Forgot Password", CONN_STATE_CONNECTING, 0, 0, [] {}, IDI_CONNECTING, IDS_STATE_CONNECTING,
         true, false, true, IDM_FORGOT_PASSWORD},
        {"disconnected again enables it", CONN_STATE_DISCONNECTED, 0, 0, [] { g_bForgotPwdMenu = 1; },
         IDI_DISCONNECTED, IDS_STATE_DISCONNECTED, true, true, false, IDM_FORGOT_PASSWORD},
        {"connected removes it", CONN_STATE_CONNECTED, 0, 0, [] {}, IDI_CONNECTED, IDS_STATE_CONNECTED, true, false,
         true, IDM_DISCONNECT},
        {"unknown state", 9, 0, 0, [] {}, IDI_DISCONNECTED, IDS_STATE_UNKNOWN, true, false, false, IDM_DISCONNECT},
    };
    UINT uShownIcon = 0;  // AddTrayIcon: the first update sets icon and tip
    std::wstring shownTip;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The order matters: preparation first, then state and counters, then a single update that
        // has to pick up all of them together.
        s.before();
        SetConnState(s.nState);
        g_tunnelStatus.dwPacketsRecv = s.dwRecv;
        g_tunnelStatus.dwPacketsSent = s.dwSent;
        UpdateTrayIconAndMenu(m_window.Handle());
        std::vector<ShellCall> calls = m_shell.Take();
        std::vector<ShellCall> icons, balloons;
        for (const ShellCall& c : calls) {
            EXPECT_EQ(static_cast<DWORD>(NIM_MODIFY), c.dwMessage);
            EXPECT_EQ(m_window.Handle(), c.hWnd);
            EXPECT_EQ(ID_TRAY_ICON, c.uID);
            // A call carrying both flags goes into both lists, so the checks hold whether icon and
            // balloon are sent in one call or in two.
            if (c.uFlags & NIF_ICON) icons.push_back(c);
            if (c.uFlags & NIF_INFO) balloons.push_back(c);
        }
        // The icon is set again only when it or its tip changes.
        const std::wstring tip = L"Ferrowyn Corvane - " + Text(s.uText);
        // Example: "hide-login status" has the same icon and tip as "connecting" before it, so no
        // icon call is allowed, while "connected, idle" keeps the tip but swaps the icon and needs
        // exactly one.
        const bool bChanged = s.uIcon != uShownIcon || tip != shownTip;
        // An ASSERT, since icons[0] is read next and an empty list must end the test first.
        ASSERT_EQ(bChanged ? 1u : 0u, icons.size());
        if (bChanged) {
            EXPECT_EQ(TrayIcon(s.uIcon), icons[0].hIcon) << "icon " << s.uIcon;
            EXPECT_EQ(tip, icons[0].tip);
            uShownIcon = s.uIcon;
            shownTip = tip;
        }
        ASSERT_EQ(s.bBalloon ? 1u : 0u, balloons.size());
        if (s.bBalloon) {
            EXPECT_EQ(Text(s.uText), balloons[0].info);
            EXPECT_EQ(L"Ferrowyn Corvane", balloons[0].infoTitle);
            EXPECT_EQ(static_cast<DWORD>(NIIF_INFO), balloons[0].dwInfoFlags);
            EXPECT_EQ(1000u, balloons[0].uTimeout);
        }
        EXPECT_EQ(s.bConnect, MenuEnabled(IDM_CONNECT));
        EXPECT_EQ(s.bDisconnect, MenuEnabled(IDM_DISCONNECT));
        EXPECT_EQ(s.uAtSix, MenuIdAt(TRAY_INSERT_POSITION));
        // Also catches both items being present together, which would give nBaseItems + 2.
        EXPECT_EQ(MenuHas(IDM_CHANGE_PASSWORD) || MenuHas(IDM_FORGOT_PASSWORD) ? nBaseItems + 1 : nBaseItems,
                  GetMenuItemCount(g_hTrayMenu))
            << "an inserted item is there once";
        if (s.uAtSix == IDM_CHANGE_PASSWORD) EXPECT_EQ(L"Change Password", MenuTextAt(TRAY_INSERT_POSITION));
        if (s.uAtSix == IDM_FORGOT_PASSWORD) {
            EXPECT_EQ(L"Forgot Password", MenuTextAt(TRAY_INSERT_POSITION));
            EXPECT_EQ(s.nState == CONN_STATE_DISCONNECTED, MenuEnabled(IDM_FORGOT_PASSWORD));
        }
        // The two attempt states are left out because the hide-login row may leave the lock set
        // there.
        if (s.nState != CONN_STATE_CONNECTING && s.nState != CONN_STATE_RECONNECTING)
            EXPECT_EQ(0, g_bDisconnectLocked) << "cleared outside a connection attempt";
        if (s.nState == CONN_STATE_CONNECTED || s.nState == CONN_STATE_DISCONNECTED) EXPECT_TRUE(MenuEnabled(IDM_EXIT));
    }
    // The last rows no longer show the Forgot Password item, yet its address must still be
    // readable.
    wchar_t szMenuUrl[FORGOT_PWD_MENU_URL_LEN] = {};
    GetForgotPwdMenuUrl(szMenuUrl, ARRAYSIZE(szMenuUrl));
    EXPECT_STREQ(L"https://pw.example.com/forgot", szMenuUrl) << "the address the item opens";
    EXPECT_EQ(0, g_bChangePwdEnabled) << "cleared when disconnected";
    EXPECT_EQ(hFirstMenu, g_hTrayMenu) << "no portal item: the menu was never rebuilt";
}

// The portal item's title comes from the tunnel program; the disconnected state drops it by
// loading the menu anew.
TEST_F(TrayTest, PortalItemIsShownLiterallyAndTheDisconnectedStateRebuildsTheMenu) {
    HMENU hFirstMenu = g_hTrayMenu;
    const int nBaseItems = GetMenuItemCount(g_hTrayMenu);
    // The text is 4 + 117 + 6 = 127 bytes, and the 2 added in the next line make 129. The title
    // with 116 letters further down comes to 128 and is accepted, so the two together pin the
    // limit from both sides.
    const std::string tooLong = "en=$" + std::string(117, 'x') + "&zh=$y";  // one byte over
    ASSERT_EQ(129u, tooLong.size() + 2);
    // The result is the same for a refused title as for an accepted one, so only the menu and the
    // log tell them apart.
    EXPECT_EQ(std::vector<BYTE>{QM_INFO}, Dispatch(EncodeInfoText(INFO_URL_TITLE, tooLong)));
    EXPECT_FALSE(MenuHas(IDM_OPEN_URL)) << "refused, not cut";
    EXPECT_NE(std::wstring::npos, corvane::test::GetLogText().find(L"URLTitle length invalid"));
    EXPECT_EQ(std::vector<BYTE>{QM_INFO}, Dispatch(EncodeInfoText(INFO_URL_TITLE, "en=$Portal only")));
    EXPECT_FALSE(MenuHas(IDM_OPEN_URL)) << "both markers are needed";

    // The title runs from "en=$" to "&zh=$", so the ampersand inside "Portal & Mail" must not end
    // it. Menus take a single ampersand as a shortcut mark, hence the doubled one in the expected
    // text.
    EXPECT_EQ(std::vector<BYTE>{QM_INFO}, Dispatch(EncodeInfoText(INFO_URL_TITLE, "en=$Portal & Mail&zh=$x")));
    ASSERT_TRUE(MenuHas(IDM_OPEN_URL));
    EXPECT_EQ(IDM_OPEN_URL, MenuIdAt(9));
    EXPECT_EQ(L"Portal && Mail", MenuTextAt(9)) << "the ampersand shown, not taken as a shortcut mark";
    EXPECT_TRUE(MenuEnabled(IDM_OPEN_URL));
    EXPECT_EQ(1, g_bUrlMenuShown);
    Dispatch(EncodeInfoText(INFO_URL_TITLE, "en=$Portal & Mail&zh=$x"));
    EXPECT_EQ(nBaseItems + 1, GetMenuItemCount(g_hTrayMenu)) << "announced again: still one item";
    const int nFull = nBaseItems + 1;
    // The item already exists here, so this title has to replace its text without adding a second
    // item.
    EXPECT_EQ(std::vector<BYTE>{QM_INFO}, Dispatch(EncodeInfoText(INFO_URL_TITLE, std::string(
        "en=$" + std::string(116, 'p') + "&zh=$y"))));  // exactly 128 bytes
    EXPECT_EQ(nFull, GetMenuItemCount(g_hTrayMenu));
    EXPECT_EQ(std::wstring(116, L'p'), MenuTextAt(9)) << "a title of 128 bytes fits";

    SetConnState(CONN_STATE_CONNECTED);
    UpdateMenu();
    EXPECT_TRUE(MenuHas(IDM_OPEN_URL)) << "kept while connected";
    SetConnState(CONN_STATE_DISCONNECTED);
    // Raised by hand so that its clearing by the rebuild can be seen.
    g_bOpenUrl = 1;
    UpdateMenu();
    EXPECT_NE(hFirstMenu, g_hTrayMenu) << "loaded anew from the resource";
    EXPECT_FALSE(MenuHas(IDM_OPEN_URL));
    EXPECT_EQ(nBaseItems, GetMenuItemCount(g_hTrayMenu));
    EXPECT_TRUE(MenuEnabled(IDM_CONNECT));
    EXPECT_FALSE(MenuEnabled(IDM_DISCONNECT));
    EXPECT_EQ(0, g_bUrlMenuShown);
    EXPECT_EQ(0, g_bOpenUrl);
    HMENU hRebuilt = g_hTrayMenu;
    UpdateMenu();
    EXPECT_EQ(hRebuilt, g_hTrayMenu) << "rebuilt once, not at every update";
}

// Every state but connected counts as "else", connecting included. Mouse messages other than the
// two left-button ones send no command, nor does a balloon click, for which SetUp has left
// g_bHostCheckFailed at 0.
TEST_F(TrayTest, ClickOpensNetworkInformationWhenConnectedElseTheLogin) {
    struct Case {
        int nState;
        UINT uMouse;
        std::vector<UINT> commands;
    } cases[] = {
        {CONN_STATE_CONNECTED, WM_LBUTTONDOWN, {IDM_NETWORK_INFO}},
        {CONN_STATE_CONNECTED, WM_LBUTTONDBLCLK, {IDM_NETWORK_INFO}},
        {CONN_STATE_DISCONNECTED, WM_LBUTTONDOWN, {IDM_CONNECT}},
        {CONN_STATE_CONNECTING, WM_LBUTTONDBLCLK, {IDM_CONNECT}},
        {CONN_STATE_CONNECTED, WM_MOUSEMOVE, {}},
        {CONN_STATE_CONNECTED, NIN_BALLOONUSERCLICK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uMouse);
        SetConnState(c.nState);
        OnTrayNotify(m_window.Handle(), c.uMouse);
        EXPECT_EQ(c.commands, m_window.Take()) << "sent: handled before the callback returns";
        MSG msg = {};
        EXPECT_TRUE(PeekMessageW(&msg, m_window.Handle(), WM_NULL, WM_NULL, PM_REMOVE)) << "a null message follows";
    }
}

namespace {

// A top-level window of any process whose title holds the text; NULL when there is none.
HWND FindWindowTitled(const std::wstring& part) {
    // A lambda passed as a Windows callback cannot capture, so the text and the result travel
    // through the LPARAM. The struct lives on this stack frame, which is enough because
    // EnumWindows returns only when the enumeration is over.
    struct Search {
        std::wstring part;
        HWND hFound;
    } search = {part, nullptr};
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            if (corvane::test::GetWindowTextOf(h).find(s->part) == std::wstring::npos) return TRUE;
            s->hFound = h;
            // Returning FALSE stops at the first match. EnumWindows then returns FALSE itself, so
            // hFound is what tells success, not its return value.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.hFound;
}

}  // namespace

TEST_F(TrayTest, HostCheckBalloonOpensTheReportOnce) {
    // Dispatch is given only the message bytes, so the window is supplied through this global.
    // ResetFlags does not touch it, hence the reset at the end of the test.
    g_hMainWnd = m_window.Handle();
    EXPECT_EQ(std::vector<BYTE>{QM_INFO}, Dispatch({QM_INFO, INFO_HOST_CHECK_FAILED}));
    EXPECT_EQ(1, g_bHostCheckFailed);
    std::vector<ShellCall> calls = m_shell.Take();
    // The icon is deleted and added afresh before the balloon is shown, and the delete is issued
    // even though this test never added an icon.
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), calls[0].dwMessage);
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), calls[1].dwMessage);
    EXPECT_EQ(static_cast<UINT>(NIF_MESSAGE | NIF_ICON), calls[1].uFlags) << "no tooltip";
    EXPECT_EQ(WM_TRAY_NOTIFY, calls[1].uCallbackMessage);
    // LoadIconW returns a shared handle, the same one for repeated loads of a resource, so
    // comparing handles is enough.
    EXPECT_EQ(LoadIconW(g_hInstance, MAKEINTRESOURCEW(IDI_DISCONNECTED)), calls[1].hIcon);
    EXPECT_EQ(static_cast<DWORD>(NIM_MODIFY), calls[2].dwMessage);
    EXPECT_EQ(static_cast<UINT>(NIF_INFO), calls[2].uFlags);
    EXPECT_EQ(static_cast<DWORD>(NIIF_ERROR), calls[2].dwInfoFlags);
    // This balloon follows the Windows display language of the user, not the g_wUILangId set in
    // SetUp, so the expected text depends on the machine running the test.
    const bool bChinese = GetUserDefaultUILanguage() == 2052;
    EXPECT_EQ(bChinese ? L"Corvane \u4FE1\u606F" : L"Corvane Info", calls[2].infoTitle);
    EXPECT_EQ(bChinese ? L"\u8BF7\u70B9\u51FB\u8FD9\u91CC\u67E5\u770B\u5B89\u5168\u68C0\u67E5\u4FE1\u606F!"
                       : L"Click here to see secure checked error info !",
              calls[2].info);
    for (const ShellCall& c : calls) EXPECT_EQ(ID_TRAY_ICON, c.uID);

    // The report lies in the current folder, the program's own at run time.
    wchar_t szOld[MAX_PATH] = {};
    // Remembered because the current folder belongs to the whole process. It is restored only
    // after the second click, so that click could still find the report if it tried to open it.
    GetCurrentDirectoryW(MAX_PATH, szOld);
    ASSERT_TRUE(SetCurrentDirectoryW(m_folder.Path().c_str()));
    const char report[] = "host check report\r\n";
    ASSERT_TRUE(corvane::test::WriteFileBytes(m_folder.File(L"HostCheckErrorInfo.txt"), report, sizeof(report) - 1));
    OnTrayNotify(m_window.Handle(), NIN_BALLOONUSERCLICK);
    // Checked straight after the callback, without waiting for Notepad: the flag is cleared by the
    // click itself.
    EXPECT_EQ(0, g_bHostCheckFailed);
    HWND hNotepad = nullptr;
    EXPECT_TRUE(corvane::test::WaitUntil([&] { return (hNotepad = FindWindowTitled(L"HostCheckErrorInfo")) != nullptr; },
                                         15000))
        << "Notepad shows the report";
    if (hNotepad) {
        // Posted, not sent, so the test does not block on another process. The window must be gone
        // before the second click, or the search after it would find this one.
        PostMessageW(hNotepad, WM_CLOSE, 0, 0);
        EXPECT_TRUE(corvane::test::WaitUntil([&] { return !IsWindow(hNotepad); }, 10000));
    }
    // A second click finds the flag cleared and opens nothing.
    OnTrayNotify(m_window.Handle(), NIN_BALLOONUSERCLICK);
    // A window that should not appear gives nothing to wait for, so the test allows a fixed time
    // in which a wrongly started Notepad would show up.
    Sleep(1500);
    EXPECT_EQ(nullptr, FindWindowTitled(L"HostCheckErrorInfo"));
    SetCurrentDirectoryW(szOld);

    // The connected state ends the host-check balloon's offer.
    g_bHostCheckFailed = 1;
    // The connecting update comes first as a contrast: the flag survives it, which shows that the
    // connected state does the clearing and not just any update.
    SetConnState(CONN_STATE_CONNECTING);
    UpdateTrayIcon(m_window.Handle());
    EXPECT_EQ(1, g_bHostCheckFailed);
    SetConnState(CONN_STATE_CONNECTED);
    UpdateTrayIcon(m_window.Handle());
    EXPECT_EQ(0, g_bHostCheckFailed);
    g_hMainWnd = nullptr;
}
