// Corvane.exe under Wine beside the stand-in tunnel program, its dialogs driven by window
// messages from this process: window order, owners, focus and enabled state as a person
// meets them, and dialogs of other programs that carry the same caption.
#include "config/xml_config.h"
#include "control/messages.h"
#include "credentials/cert_info.h"
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include "tests/skeleton/app_folder.h"
#include <commctrl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace t = corvane::test;

namespace {

constexpr int kMessageBoxIcon = 0x0440;  // the icon control of a message box

USER_INFO Saved(const wchar_t* alias, const wchar_t* user, const wchar_t* password, const wchar_t* mode = L"0") {
    USER_INFO u;
    CopyUserField(u.szAliasId, alias);
    CopyUserField(u.szName, user);
    CopyUserField(u.szHost, L"127.0.0.1");
    CopyUserField(u.szPort, L"443");
    CopyUserField(u.szLoginMode, mode);
    CopyUserField(u.szPassword, password);
    CopyUserField(u.szRemPassword, *password ? L"1" : L"0");
    CopyUserField(u.szRemPinWord, L"0");
    CopyUserField(u.szIsCurrent, L"0");
    CopyUserField(u.szProxDetect, L"0");
    return u;
}

// Top-level windows of the process, hidden ones too, from the top of the window order down.
std::vector<HWND> TopLevelWindows(DWORD dwPid) {
    // EnumWindows hands its callback one LPARAM, so the process id to look for and the list to
    // fill travel together in this struct. It lives on this stack frame, which is enough because
    // EnumWindows returns only after the last callback.
    struct Search {
        DWORD dwPid;
        std::vector<HWND> found;
    } search{dwPid, {}};
    EnumWindows(
        [](HWND h, LPARAM l) -> BOOL {
            auto* p = reinterpret_cast<Search*>(l);
            // This is the id of the window's own process and hides the outer parameter of the same
            // name; the wanted id is p->dwPid.
            DWORD dwPid = 0;
            GetWindowThreadProcessId(h, &dwPid);
            if (dwPid == p->dwPid) p->found.push_back(h);
            // TRUE keeps the enumeration going. FALSE would end it at this window and leave the
            // list short.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Position of the window among the process's top-level windows, 0 being the topmost, so a smaller
// number means nearer to the user. A window that is not in the list gives -1, which compares as
// above the others; callers make sure first that both windows exist.
int ZOrderIndex(DWORD dwPid, HWND hWnd) {
    std::vector<HWND> all = TopLevelWindows(dwPid);
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == hWnd) return static_cast<int>(i);
    return -1;
}

// Both rectangles are in screen coordinates, so windows without a common parent can be compared.
// Shared edges count as inside: a window of exactly the same size and place is wholly inside.
bool IsWhollyInside(HWND hInner, HWND hOuter) {
    RECT a = {}, b = {};
    GetWindowRect(hInner, &a);
    GetWindowRect(hOuter, &b);
    return a.left >= b.left && a.top >= b.top && a.right <= b.right && a.bottom <= b.bottom;
}

// A control that the dialog does not have reads as not enabled, the same as a grayed one.
bool Enabled(HWND hDlg, int nId) {
    HWND h = GetDlgItem(hDlg, nId);
    return h && IsWindowEnabled(h);
}

// The child page of the Options dialog that holds the control id.
HWND PageWith(HWND hDlg, int nId) {
    // Passing the previous child as the second argument makes FindWindowExW go on from it, so the
    // loop visits the direct children of the dialog class one after another. Hidden pages are
    // found too, which lets a test get a page before the tree has selected it.
    for (HWND h = FindWindowExW(hDlg, nullptr, L"#32770", nullptr); h; h = FindWindowExW(hDlg, h, L"#32770", nullptr))
        if (GetDlgItem(h, nId)) return h;
    return nullptr;
}

void SetText(HWND hDlg, int nId, const wchar_t* text) {
    // WM_SETTEXT is sent directly because SetWindowTextW does not change the text of a control in
    // another process, while the system does carry the string of this message across.
    SendMessageW(GetDlgItem(hDlg, nId), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

// A key as the user types it into the window that has the focus.
void PressKey(HWND hTarget, WORD wKey) {
    // The keys are posted, not sent, so that they pass through the target's message loop, where a
    // dialog's keyboard handling turns Esc and Enter into commands. A sent key would go straight
    // to the control's window procedure. The 1 is the repeat count, and 0xC0000001 adds the two
    // top bits that mark a key that was down and is now released.
    PostMessageW(hTarget, WM_KEYDOWN, wKey, 1);
    PostMessageW(hTarget, WM_KEYUP, wKey, 0xC0000001);
}

// The control with the focus is the item or lies inside it (a combo box's edit).
bool HasFocus(HWND hFocus, HWND hDlg, int nId) {
    HWND hItem = GetDlgItem(hDlg, nId);
    return hItem && hFocus && (hFocus == hItem || IsChild(hItem, hFocus));
}

bool LooksDefault(HWND hDlg, int nId) {
    HWND h = GetDlgItem(hDlg, nId);
    // The button type is a number in the low bits of the style, not a flag, so it is cut out with
    // the mask and compared as a whole. Testing single bits would also match other button types.
    return h && (GetWindowLongPtrW(h, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
}

// The static at the top of a dialog showing a bitmap.
HWND BannerOf(HWND hDlg) {
    for (HWND h = FindWindowExW(hDlg, nullptr, L"Static", nullptr); h; h = FindWindowExW(hDlg, h, L"Static", nullptr)) {
        RECT rc = {};
        GetWindowRect(h, &rc);
        POINT pt = {rc.left, rc.top};
        // GetWindowRect gives screen coordinates. After the conversion, y is 0 just when the
        // control's top edge touches the top of the client area, which tells the banner from other
        // bitmaps further down.
        ScreenToClient(hDlg, &pt);
        if ((GetWindowLongPtrW(h, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP && pt.y == 0) return h;
    }
    return nullptr;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping hits count as well: "aa"
    // is found twice in "aaa". For the XML tags searched here this makes no difference.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class WindowsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(skeleton::MakeAppFolder(m_files, &m_app));
        ASSERT_TRUE(t::EnsureServiceRunning(L"qmsvc", 5000)) << "the stand-in service qmsvc is not registered";
        m_config = m_files.Folder().File(L"CorvaneConfig.xml");
    }

    void TearDown() override {
        // An orderly exit through the menu command is tried first, with up to 20 seconds to
        // finish. m_hMain is still null when Start failed before finding the main window, and then
        // there is nothing to post to.
        if (m_hMain && m_corvane.IsRunning()) {
            t::PostCommand(m_hMain, IDM_EXIT);
            m_corvane.Wait(20000);
        }
        // Comes after the orderly exit as the fallback for a program that did not leave. The
        // tunnel programs are separate processes and are ended last, once Corvane can no longer
        // start another.
        m_corvane.Terminate();
        skeleton::EndTunnelProgramsOf(m_app);
    }

    void Start(const std::vector<USER_INFO>& saved, const wchar_t* current, const std::string& scenario = "") {
        {
            // The inner block ends the store's lifetime before the program is started on the same
            // file.
            CXMLConfig store;
            ASSERT_TRUE(store.Load(m_config.c_str()));
            for (const USER_INFO& u : saved) ASSERT_TRUE(store.AddUser(&u));
            // With a null name no connection is made current, which is how tests ask for a start
            // without one.
            if (current) ASSERT_TRUE(store.SetCurrentUser(current));
        }
        // Scenario and configuration are both in place before the process starts, so the first
        // login already runs against them. Later scenarios are written while Corvane runs and need
        // the old tunnel program ended to take effect.
        ASSERT_TRUE(m_files.WriteScenario(scenario));
        t::EnvVars env = m_files.Env();
        env.insert(env.end(), m_extraEnv.begin(), m_extraEnv.end());
        // The configuration path is quoted so that a folder name with spaces still arrives as one
        // argument.
        ASSERT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", L"x \"" + m_config + L"\"", env, m_app));
        m_hMain = t::WaitForMainWindow(m_corvane.Pid(), 20000);
        ASSERT_NE(nullptr, m_hMain);
    }

    // The login dialog (shown or hidden); NULL when none opens in time.
    HWND LoginDialog(DWORD dwTimeoutMs = 10000) {
        // The dialog is recognised by two of its controls and not by its caption, because the
        // caption changes between "Login" and "Logging in" during an attempt. Hidden windows match
        // as well. If two windows match, the one lower in the window order is returned, as the
        // loop does not stop at the first.
        HWND hFound = nullptr;
        t::WaitUntil([&] {
            for (HWND h : TopLevelWindows(m_corvane.Pid()))
                if (GetDlgItem(h, IDC_SAVED_CONNECTION) && GetDlgItem(h, IDC_LOGIN_CANCEL)) hFound = h;
            return hFound != nullptr;
        }, dwTimeoutMs);
        return hFound;
    }
    HWND VisibleLoginDialog() {
        HWND h = nullptr;
        // The handle is looked up afresh on each poll, since a change of the login mode replaces
        // the dialog by a new window and an old handle would then never become visible.
        t::WaitUntil([&] { return (h = LoginDialog(0)) != nullptr && IsWindowVisible(h); }, 10000);
        return h;
    }

    // GetFocus and GetActiveWindow answer for the calling thread, so the state of Corvane's
    // windows has to be read through the thread that owns its main window. cbSize must be set
    // beforehand or the call fails. After a failure the fields stay null, which matches no dialog.
    GUITHREADINFO UiThreadInfo() {
        GUITHREADINFO info = {};
        info.cbSize = sizeof(info);
        GetGUIThreadInfo(GetWindowThreadProcessId(m_hMain, nullptr), &info);
        return info;
    }
    // Active here means active within Corvane's UI thread. It does not prove that the window is in
    // the foreground of the desktop; the status box test checks that separately with
    // GetForegroundWindow.
    bool WaitActive(HWND hWnd) {
        return t::WaitUntil([&] { return UiThreadInfo().hwndActive == hWnd; }, 5000);
    }

    // A visible dialog of Corvane with the caption that is not among the known ones.
    HWND WaitDialog(const wchar_t* caption) {
        HWND h = nullptr;
        t::WaitUntil([&] {
            // The process id is what keeps out a window of another program with the same class and
            // caption.
            h = t::WaitForWindow(L"#32770", caption, m_corvane.Pid(), 0);
            return h && IsWindowVisible(h);
        }, 10000);
        return h;
    }
    // A message box of Corvane owned by hOwner.
    HWND WaitBoxOwnedBy(HWND hOwner) {
        HWND hBox = nullptr;
        t::WaitUntil([&] {
            // Several boxes can be open at once, so the owner picks the right one. This also
            // proves the ownership itself: a box raised without an owner, or for another dialog,
            // lets the wait run out and gives null.
            for (HWND h : t::FindMessageBoxes(m_corvane.Pid()))
                if (GetWindow(h, GW_OWNER) == hOwner) hBox = h;
            return hBox != nullptr;
        }, 10000);
        return hBox;
    }
    // A dialog counts as gone whether it was destroyed or just hidden, so tests do not depend on
    // which of the two a dialog does when it closes.
    bool WaitGone(HWND h) {
        return t::WaitUntil([&] { return !IsWindow(h) || !IsWindowVisible(h); }, 10000);
    }
    // Options from the tray menu, and its page that holds the control nPageControl.
    void OpenOptions(int nPageControl, HWND* phOptions, HWND* phPage) {
        ASSERT_TRUE(t::PostCommand(m_hMain, IDM_OPTION));
        *phOptions = WaitDialog(L"Corvane Options");
        ASSERT_NE(nullptr, *phOptions);
        *phPage = PageWith(*phOptions, nPageControl);
        // Both results are written before they are checked, so after a failure the caller's
        // variables may hold null; hence the wrapper around each call.
        ASSERT_NE(nullptr, *phPage);
    }

    skeleton::StandInFiles m_files;
    // Has to be filled before Start, which copies it into the environment of the new process;
    // later additions would not reach it.
    t::EnvVars m_extraEnv;  // for Corvane.exe besides the stand-in's
    std::wstring m_app;
    std::wstring m_config;
    t::Process m_corvane;
    // Target of the commands that a person would choose from the tray menu, and the window whose
    // thread UiThreadInfo reads. Null until Start has succeeded.
    HWND m_hMain = nullptr;
};

// ---- Dialogs of other programs ----------------------------------------------------------

TEST_F(WindowsEndToEnd, AMenuCommandOpensItsOwnDialogBesideAForeignOneOfTheSameCaption) {
    ASSERT_NO_FATAL_FAILURE(Start({}, nullptr));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    // The login dialog is closed first so that the dialogs opened below are reached without it.
    PostMessageW(hLogin, WM_COMMAND, IDC_LOGIN_CANCEL, 0);
    struct Case {
        WORD wCommand;
        const wchar_t* caption;
    };
    const Case kCases[] = {{IDM_ABOUT, L"About"},
                           {IDM_LOG, L"Log"},
                           {IDM_DEBUG, L"Debug"},
                           {IDM_NETWORK_INFO, L"Network Information"},
                           {IDM_OPTION, L"Corvane Options"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(t::Narrow(c.caption));
        // Another program (this test) shows a box with the dialog's caption.
        t::Background foreign([&] { MessageBoxW(nullptr, L"another program", c.caption, MB_OK); });
        HWND hForeign = nullptr;
        // The command must not be posted before the foreign box exists, or the case would pass
        // without a rival caption. The search runs in this test's own process, where that box
        // belongs.
        ASSERT_TRUE(t::WaitUntil([&] {
            return (hForeign = t::WaitForWindow(L"#32770", c.caption, GetCurrentProcessId(), 0)) != nullptr;
        }, 10000));
        ASSERT_TRUE(t::PostCommand(m_hMain, c.wCommand));
        HWND hOwn = WaitDialog(c.caption);
        // An EXPECT and not an ASSERT: leaving the test here would skip the steps below that close
        // the foreign box, and its thread would stay blocked in MessageBoxW.
        EXPECT_NE(nullptr, hOwn) << "the command opened no dialog of Corvane's own";
        if (hOwn) {
            PostMessageW(hOwn, WM_CLOSE, 0, 0);
            EXPECT_TRUE(WaitGone(hOwn));
        }
        // Order matters: the thread returns from MessageBoxW only when the box is answered, so
        // joining first would wait forever.
        t::PressButton(hForeign, IDOK);
        foreign.Join();
    }
}

// ---- Windows that hide or cannot be reached ---------------------------------------------

TEST_F(WindowsEndToEnd, WindowsFromTheTrayComeAboveTheLoginDialogAndGiveTheFocusBack) {
    ASSERT_NO_FATAL_FAILURE(Start({}, nullptr));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    // Without a settled start, the later check that the focus returns to the login dialog would
    // have no defined place to return to.
    ASSERT_TRUE(WaitActive(hLogin));
    struct Case {
        WORD wCommand;
        const wchar_t* caption;
    };
    const Case kCases[] = {{IDM_ABOUT, L"About"},   {IDM_LOG, L"Log"},
                           {IDM_DEBUG, L"Debug"},   {IDM_CHANGE_PASSWORD, L"Change Password"},
                           {IDM_OPTION, L"Corvane Options"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(t::Narrow(c.caption));
        ASSERT_TRUE(t::PostCommand(m_hMain, c.wCommand));
        HWND hDlg = WaitDialog(c.caption);
        ASSERT_NE(nullptr, hDlg);
        // Both positions come from the same kind of top-down list. With the dialog at 0 and the
        // login dialog at 1, 0 < 1 holds; hidden windows shift both numbers but not their order.
        EXPECT_LT(ZOrderIndex(m_corvane.Pid(), hDlg), ZOrderIndex(m_corvane.Pid(), hLogin))
            << "the window is above the login dialog";
        EXPECT_FALSE(IsWhollyInside(hDlg, hLogin)) << "the login dialog does not cover it wholly";
        EXPECT_TRUE(WaitActive(hDlg));
        PostMessageW(hDlg, WM_CLOSE, 0, 0);
        // Each round ends with the dialog gone and the login dialog active again, which is the
        // state the next round starts from.
        ASSERT_TRUE(WaitGone(hDlg));
        EXPECT_TRUE(WaitActive(hLogin)) << "the focus returns to the login dialog";
    }
}

TEST_F(WindowsEndToEnd, BoxesBelongToTheDialogTheyAreRaisedFor) {
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"first", L"alice", L"pw")}, L"first"));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);

    // Change Password with empty fields: "Required field cannot be left blank".
    ASSERT_TRUE(t::PostCommand(m_hMain, IDM_CHANGE_PASSWORD));
    HWND hChange = WaitDialog(L"Change Password");
    ASSERT_NE(nullptr, hChange);
    // Posted because the handler shows a modal box before it returns. SendMessageW would block
    // this thread until somebody answered the box, and the test is the one who has to do that.
    PostMessageW(hChange, WM_COMMAND, IDC_CHPWD_OK, 0);
    HWND hBox = WaitBoxOwnedBy(hChange);
    ASSERT_NE(nullptr, hBox) << "the box is owned by Change Password";
    // A modal box disables its owner while it is open, so this is the effect of the ownership that
    // a user notices.
    EXPECT_FALSE(IsWindowEnabled(hChange));
    t::PressButton(hBox, IDOK);
    EXPECT_TRUE(WaitActive(hChange)) << "the focus goes back to Change Password";
    PostMessageW(hChange, WM_COMMAND, IDC_CHPWD_CANCEL, 0);
    ASSERT_TRUE(WaitGone(hChange));

    // Options: the confirmation of Apply is a question owned by Options.
    HWND hOptions = nullptr, hGeneral = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenOptions(IDC_OPT_AUTO_START, &hOptions, &hGeneral));
    // The command goes to the page that holds the Apply button, while the box it raises must be
    // owned by the Options window around the page. Owned by the page, it would leave the rest of
    // Options usable.
    PostMessageW(hGeneral, WM_COMMAND, IDC_OPT_APPLY, 0);
    hBox = WaitBoxOwnedBy(hOptions);
    ASSERT_NE(nullptr, hBox) << "the confirmation is owned by Options";
    EXPECT_FALSE(IsWindowEnabled(hOptions)) << "Options cannot be used behind its question";
    HWND hIcon = GetDlgItem(hBox, kMessageBoxIcon);
    // The control alone is not enough: it must be visible and also hold an icon, which STM_GETICON
    // answers with a nonzero handle.
    EXPECT_TRUE(hIcon && IsWindowVisible(hIcon) && SendMessageW(hIcon, STM_GETICON, 0, 0)) << "with an icon";
    // Cancel answers the question without applying, and leaves Options open for the focus check
    // that follows.
    t::PressButton(hBox, IDCANCEL);
    EXPECT_TRUE(WaitActive(hOptions));
    PostMessageW(hOptions, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitGone(hOptions));
}

// ---- Dialogs left with no way on --------------------------------------------------------

TEST_F(WindowsEndToEnd, CancelWhileLoggingInDisconnectsAndReturnsTheDialogToIdle) {
    // The tunnel program stays "connecting" and reports nothing.
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"first", L"alice", L"pw")}, L"first", "connect-time 100000\n"));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    PostMessageW(hLogin, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(t::WaitUntil([&] { return t::GetWindowTextOf(hLogin) == L"Logging in"; }, 20000));
    ASSERT_TRUE(m_files.WaitFor("req", 20000));
    EXPECT_FALSE(Enabled(hLogin, IDOK));
    EXPECT_TRUE(Enabled(hLogin, IDC_LOGIN_CANCEL)) << "Cancel stays usable while logging in";
    EXPECT_EQ(GetDlgItem(hLogin, IDC_LOGIN_CANCEL), UiThreadInfo().hwndFocus) << "Esc reaches Cancel";
    // The attempt must have reached the tunnel program before Esc is pressed, otherwise there
    // might be no connection for Cancel to end.
    ASSERT_TRUE(t::WaitUntil([&] { return !m_files.Requests(QM_CONNECT).empty(); }, 20000));
    // The key goes to the control that was found above to have the focus, as a real key press
    // would.
    PressKey(GetDlgItem(hLogin, IDC_LOGIN_CANCEL), VK_ESCAPE);
    EXPECT_TRUE(t::WaitUntil([&] { return !m_files.Requests(QM_DISCONNECT).empty(); }, 10000))
        << "Cancel disconnects";
    // Idle is recognised by two signs together: the caption is "Login" again and the Login button
    // is enabled.
    EXPECT_TRUE(t::WaitUntil([&] { return t::GetWindowTextOf(hLogin) == L"Login" && Enabled(hLogin, IDOK); }, 10000));
}

TEST_F(WindowsEndToEnd, EveryEndOfALoginAttemptFreesTheLoginDialog) {
    // Connected without the status that hides the dialog, then a second attempt that falls
    // back to disconnected without any status.
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"first", L"alice", L"pw")}, L"first", "connect-time 500\n"));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    PostMessageW(hLogin, WM_COMMAND, IDOK, 0);
    // The dialog may be destroyed or hidden once connected, and both are accepted. It is therefore
    // searched again on each poll instead of asking the old handle.
    EXPECT_TRUE(t::WaitUntil([&] {
        HWND h = LoginDialog(0);
        return !h || !IsWindowVisible(h);
    }, 20000)) << "the connected state ends or hides the login dialog";
    t::PostCommand(m_hMain, IDM_DISCONNECT);
    ASSERT_TRUE(t::WaitUntil([&] { return m_files.Requests(QM_DISCONNECT).size() >= 1; }, 10000));

    // Written before the running tunnel program is ended, so that the one started by the next
    // login finds it. The delay before the state change leaves time to see "Logging in" before the
    // attempt falls back.
    ASSERT_TRUE(m_files.WriteScenario("connect-time 100000\non 1 after 3000 state 1\n"));
    skeleton::EndTunnelProgramsOf(m_app);
    Sleep(1500);  // the poll sees the disconnected state
    ASSERT_TRUE(t::PostCommand(m_hMain, IDM_CONNECT));
    // The variable is taken anew because the tray command may show a different window from the
    // first one.
    hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    PostMessageW(hLogin, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(t::WaitUntil([&] { return t::GetWindowTextOf(hLogin) == L"Logging in"; }, 20000));
    EXPECT_TRUE(t::WaitUntil([&] { return t::GetWindowTextOf(hLogin) == L"Login" && Enabled(hLogin, IDOK); }, 20000))
        << "the attempt that ended without a status returns the dialog to idle";
}

// A one-byte command on the tunnel program's command pipe, as the front end sends one: the
// stand-in's "on" lines turn it into a notification.
bool SendTunnelCommand(BYTE bCode) {
    // Waits up to 10 seconds for a free instance of the pipe, which covers the moments when
    // another client, such as Corvane itself, is using it.
    if (!WaitNamedPipeW(VANTOR_PIPE_NAME, 10000)) return false;
    HANDLE hPipe = CreateFileW(VANTOR_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hPipe == INVALID_HANDLE_VALUE) return false;
    // A client handle starts in byte mode. Message mode makes one read return one whole reply, and
    // it must be set before the read below.
    DWORD dwMode = PIPE_READMODE_MESSAGE, dwDone = 0;
    BYTE reply[128] = {};
    // The steps run in order and stop at the first failure. The read blocks until the reply comes,
    // so true means that the command was answered and not merely written. A reply longer than 128
    // bytes makes ReadFile fail with the rest still pending, and the result is then false.
    const bool bOk = SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr) &&
                     WriteFile(hPipe, &bCode, 1, &dwDone, nullptr) &&
                     ReadFile(hPipe, reply, sizeof(reply), &dwDone, nullptr);
    CloseHandle(hPipe);
    return bOk;
}

TEST_F(WindowsEndToEnd, AFailedOrCancelledPromptReturnsTheLoginDialogToIdle) {
    // Each attempt stays "connecting" until a prompt ends it.
    enum class End { Cancel, TunnelCloses, PinRefused, PinSet };
    struct Case {
        const char* pszName;
        std::string scenario;
        const wchar_t* pszCaption;
        End end;
    } cases[] = {
        {"SMS prompt cancelled", "on 1 after 300 async event 10 26\n", L"SMS Auth", End::Cancel},
        {"two-step prompt cancelled", "on 1 after 300 async event 21 123\n", L"two-step verification", End::Cancel},
        {"PIN prompt cancelled", "on 1 after 300 async event 14 29\n", L"PIN Configuration", End::Cancel},
        {"two-step prompt ended by the tunnel program",
         "on 1 after 300 async event 21 123\non 5 async event 21 1047\n", L"two-step verification", End::TunnelCloses},
        {"new PIN refused", "on 1 after 300 async event 14 29\non 13 async event 14 1035\n", L"PIN Configuration",
         End::PinRefused},
        // Last: the tunnel program hid the login dialog before its prompt.
        {"PIN prompt cancelled after the login dialog was hidden",
         "on 1 after 200 status 120\non 1 after 400 async event 14 29\n", L"PIN Configuration", End::Cancel},
        {"new PIN set after the login dialog was hidden",
         "on 1 after 200 status 120\non 1 after 400 async event 14 29\non 13 async event 14 0\n", L"PIN Configuration",
         End::PinSet},
    };
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"first", L"alice", L"pw")}, L"first"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(m_files.WriteScenario("connect-time 100000\n" + c.scenario));
        skeleton::EndTunnelProgramsOf(m_app);  // the login starts the tunnel program with this scenario
        HWND hLogin = VisibleLoginDialog();
        ASSERT_NE(nullptr, hLogin);
        // Also checks the round before: a dialog still busy from it would keep its Login button
        // disabled and stop the test here.
        ASSERT_TRUE(t::WaitUntil([&] { return Enabled(hLogin, IDOK); }, 10000));
        // Requests of earlier rounds are still in the record, so the cancel is proven by growth:
        // with two disconnects on record, the wait below ends at the third. Testing for a
        // non-empty record would succeed at once.
        const size_t nDisconnects = m_files.Requests(QM_DISCONNECT).size();
        PostMessageW(hLogin, WM_COMMAND, IDOK, 0);
        HWND hPrompt = WaitDialog(c.pszCaption);
        ASSERT_NE(nullptr, hPrompt);
        // Holds for the hidden login dialog too, since a window keeps its caption while it is not
        // shown.
        ASSERT_EQ(L"Logging in", t::GetWindowTextOf(hLogin));
        switch (c.end) {
        case End::Cancel:
            PostMessageW(hPrompt, WM_COMMAND, IDCANCEL, 0);
            EXPECT_TRUE(t::WaitUntil([&] { return m_files.Requests(QM_DISCONNECT).size() > nDisconnects; }, 10000))
                << "a cancelled prompt ends the login attempt";
            break;
        case End::TunnelCloses:
            ASSERT_TRUE(SendTunnelCommand(QM_DEBUG));
            break;
        case End::PinRefused:
        case End::PinSet: {
            // Both fields get the same PIN, so that the outcome is decided by the tunnel program's
            // answer and not by a mismatch between them.
            SetText(hPrompt, IDC_RSAPIN_PIN, L"1234");
            SetText(hPrompt, IDC_RSAPIN_CONFIRM, L"1234");
            PostMessageW(hPrompt, WM_COMMAND, IDC_RSAPIN_OK, 0);
            HWND hBox = nullptr;
            // The result box is taken whoever owns it, since the login dialog may be hidden at
            // this point; its text then tells success from refusal.
            ASSERT_TRUE(t::WaitUntil([&] {
                std::vector<HWND> boxes = t::FindMessageBoxes(m_corvane.Pid());
                hBox = boxes.empty() ? nullptr : boxes[0];
                return hBox != nullptr;
            }, 10000));
            EXPECT_EQ(c.end == End::PinSet ? road::LoadText(IDS_RSA_PIN_SET) : L"Set PIN failed",
                      t::GetMessageBoxText(hBox));
            t::PressButton(hBox, IDOK);
            break;
        }
        }
        EXPECT_TRUE(WaitGone(hPrompt));
        if (c.end == End::PinSet) {
            // The new password (PIN and token code) is typed there: it shows, only that field usable.
            EXPECT_TRUE(t::WaitUntil([&] { return IsWindowVisible(hLogin) && Enabled(hLogin, IDC_PASSWORD); }, 10000))
                << "the login dialog shows for the new password";
            EXPECT_TRUE(Enabled(hLogin, IDOK));
            EXPECT_FALSE(Enabled(hLogin, IDC_SERVER));
            EXPECT_FALSE(Enabled(hLogin, IDC_LOGIN_SERVER_LABEL)) << "the label grays with its field";
            EXPECT_TRUE(Enabled(hLogin, IDC_LOGIN_PASSWORD_LABEL));
            // Skips the idle check, the disconnect and the pause below, because the dialog now
            // waits for the new password instead of being idle. This works because the case is the
            // last one; a case placed after it would start without that clean-up.
            continue;
        }
        // The server field is part of the condition because the Login button alone does not show
        // idleness: after a new PIN it is enabled while the server field is still disabled.
        EXPECT_TRUE(t::WaitUntil([&] {
            return t::GetWindowTextOf(hLogin) == L"Login" && Enabled(hLogin, IDOK) && Enabled(hLogin, IDC_SERVER);
        }, 10000)) << "the login dialog is idle again";
        EXPECT_TRUE(IsWindowVisible(hLogin)) << "and shows";
        // The attempt's tunnel ends, and the poll sees it before the next attempt starts.
        ASSERT_TRUE(SendTunnelCommand(QM_DISCONNECT));
        Sleep(2000);
    }
}

// ---- Back to idle: focus, default button, labels ------------------------------------------

TEST_F(WindowsEndToEnd, AnEndedLoginAttemptGivesTheKeyboardAFieldAndLoginIsTheDefaultButton) {
    // The four ways an attempt ends here: refused by a status, cancelled in the dialog, connected
    // and then disconnected with the dialog reopened, and stopped by a server name that does not
    // resolve.
    enum class End { Refused, Cancelled, DisconnectedAndReopened, BadServer };
    struct Case {
        const char* pszName;
        std::string scenario;
        End end;
        int nFocus;  // the field that has the focus afterwards
    } cases[] = {
        {"refused login", "connect-time 100000\non 1 after 300 status 1006\n", End::Refused, IDC_PASSWORD},
        {"Cancel while logging in", "connect-time 100000\n", End::Cancelled, IDC_SAVED_CONNECTION},
        {"Disconnect, then the dialog again from the tray",
         "connect-time 500\non 1 after 200 status 120\non 1 after 800 status 13\n", End::DisconnectedAndReopened,
         IDC_SAVED_CONNECTION},
        {"wrong server and its box", "connect-time 100000\n", End::BadServer, IDC_SERVER},
    };
    // Checked three times per idea: enabled before the attempt, grayed with their fields while
    // logging in, and enabled again afterwards. A static text does not follow its field by itself,
    // so each needs its own check.
    const int kLabels[] = {IDC_LOGIN_CONNECTION_LABEL, IDC_LOGIN_SERVER_LABEL, IDC_LOGIN_PORT_LABEL,
                           IDC_LOGIN_USERNAME_LABEL, IDC_LOGIN_PASSWORD_LABEL};
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"first", L"alice", L"pw")}, L"first"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(m_files.WriteScenario(c.scenario));
        skeleton::EndTunnelProgramsOf(m_app);  // the login starts the tunnel program with this scenario
        HWND hLogin = VisibleLoginDialog();
        ASSERT_NE(nullptr, hLogin);
        ASSERT_TRUE(t::WaitUntil([&] { return Enabled(hLogin, IDOK); }, 10000));
        for (int nLabel : kLabels) EXPECT_TRUE(Enabled(hLogin, nLabel)) << nLabel;
        // Names under .invalid are reserved and do not resolve, so the lookup fails without
        // depending on any real host.
        if (c.end == End::BadServer) SetText(hLogin, IDC_SERVER, L"no-such-host.invalid");
        PostMessageW(hLogin, WM_COMMAND, IDOK, 0);
        switch (c.end) {
        case End::Refused:
            // The wait for idle further down also requires that no message box is left, so the box
            // has to be answered here first.
            EXPECT_EQ(road::LoadText(1006), road::AnswerMessageBox(m_corvane.Pid(), 20000));
            break;
        case End::Cancelled:
            ASSERT_TRUE(t::WaitUntil([&] { return t::GetWindowTextOf(hLogin) == L"Logging in"; }, 20000));
            // The labels gray with their fields.
            for (int nLabel : kLabels) EXPECT_FALSE(Enabled(hLogin, nLabel)) << nLabel;
            ASSERT_TRUE(t::WaitUntil([&] { return !m_files.Requests(QM_CONNECT).empty(); }, 20000));
            PostMessageW(hLogin, WM_COMMAND, IDC_LOGIN_CANCEL, 0);
            break;
        case End::DisconnectedAndReopened: {
            ASSERT_TRUE(t::WaitUntil([&] { return !IsWindowVisible(hLogin); }, 20000)) << "connected: hidden";
            // Counted just before the command, so that only a disconnect recorded after this point
            // ends the wait below.
            const size_t nDisconnects = m_files.Requests(QM_DISCONNECT).size();
            ASSERT_TRUE(t::PostCommand(m_hMain, IDM_DISCONNECT));
            ASSERT_TRUE(t::WaitUntil([&] { return m_files.Requests(QM_DISCONNECT).size() > nDisconnects; }, 10000));
            Sleep(2000);  // the poll sees the disconnected state
            ASSERT_TRUE(t::PostCommand(m_hMain, IDM_CONNECT));
            // The checks after the switch must look at the dialog that is open now, so the
            // variable is replaced by the one the tray command shows.
            hLogin = VisibleLoginDialog();
            ASSERT_NE(nullptr, hLogin);
            break;
        }
        case End::BadServer:
            EXPECT_EQ(road::LoadText(IDS_INVALID_HOST), road::AnswerMessageBox(m_corvane.Pid(), 30000));
            break;
        }
        // An open message box would hold the focus, so the absence of boxes is part of idle here;
        // the focus check that follows would be meaningless otherwise.
        EXPECT_TRUE(t::WaitUntil([&] {
            return t::GetWindowTextOf(hLogin) == L"Login" && Enabled(hLogin, IDOK) &&
                   t::FindMessageBoxes(m_corvane.Pid()).empty();
        }, 20000)) << "idle again";
        // The expected item can be the saved connection combo box, whose inner edit control takes
        // the focus. HasFocus accepts that child; a plain comparison of handles would not.
        EXPECT_TRUE(t::WaitUntil([&] { return HasFocus(UiThreadInfo().hwndFocus, hLogin, c.nFocus); }, 5000))
            << "the focus is on field " << c.nFocus;
        // The answer carries the id of the default button in the low word and DC_HASDEFID in the
        // high word, so both are compared at once. This is the button that Enter presses.
        EXPECT_EQ(MAKELONG(IDOK, DC_HASDEFID), static_cast<LONG>(SendMessageW(hLogin, DM_GETDEFID, 0, 0)));
        // The id that the dialog answers and the style that draws the thick border are stored
        // apart and can disagree, for example after the focus was on another button. That is why
        // the look of both buttons is checked besides the id.
        EXPECT_TRUE(LooksDefault(hLogin, IDOK)) << "Login looks like the default button";
        EXPECT_FALSE(LooksDefault(hLogin, IDC_LOGIN_CANCEL)) << "Cancel does not";
        for (int nLabel : kLabels) EXPECT_TRUE(Enabled(hLogin, nLabel)) << nLabel;
        // The attempt's tunnel ends, and the poll sees it before the next attempt starts.
        SendTunnelCommand(QM_DISCONNECT);
        Sleep(2000);
    }
}

// ---- Options and the open login dialog ------------------------------------------------------

TEST_F(WindowsEndToEnd, ARenameOrDeleteInOptionsReachesTheOpenLoginDialog) {
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"Stand-in tunnel", L"alice", L"pw")}, L"Stand-in tunnel",
                                  "connect-time 500\non 1 after 200 status 120\non 1 after 800 status 13\n"));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    // Kept for the whole test: the changes made in Options have to reach this open window, not one
    // opened afterwards.
    HWND hCombo = GetDlgItem(hLogin, IDC_SAVED_CONNECTION);
    ASSERT_TRUE(t::WaitUntil([&] { return t::GetWindowTextOf(hCombo) == L"Stand-in tunnel"; }, 5000));

    // Options shows the connection in its editor (tree: Options > General, Saved Connection > it).
    auto openEditor = [&](HWND* phOptions, HWND* phEditor) {
        // A failed ASSERT inside the lambda returns from the lambda only, so its callers wrap it
        // in ASSERT_NO_FATAL_FAILURE like any helper.
        ASSERT_NO_FATAL_FAILURE(OpenOptions(IDC_CONN_NAME, phOptions, phEditor));
        HWND hTree = GetDlgItem(*phOptions, IDC_OPTIONS_TREE);
        // The message passes item handles as plain values and no pointer to a structure, so it
        // works on a tree control in another process.
        auto next = [&](HTREEITEM h, UINT uFlag) {
            return reinterpret_cast<HTREEITEM>(
                SendMessageW(hTree, TVM_GETNEXTITEM, uFlag, reinterpret_cast<LPARAM>(h)));
        };
        HTREEITEM hGeneral = next(next(nullptr, TVGN_ROOT), TVGN_CHILD);
        // The tree is walked by position: the first child of the root is General, its next sibling
        // is Saved Connection, and that one's first child is the connection. A new entry placed
        // before these would change which item is found.
        HTREEITEM hConnection = next(next(hGeneral, TVGN_NEXT), TVGN_CHILD);
        ASSERT_NE(nullptr, hConnection);
        // General is selected first so that selecting the connection is a real change. A tree view
        // reports no change when the item is already selected, and the editor page might then not
        // be shown.
        SendMessageW(hTree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(hGeneral));
        SendMessageW(hTree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(hConnection));
        ASSERT_TRUE(t::WaitUntil([&] { return IsWindowVisible(*phEditor) != FALSE; }, 5000));
    };
    HWND hOptions = nullptr, hEditor = nullptr;
    ASSERT_NO_FATAL_FAILURE(openEditor(&hOptions, &hEditor));
    EXPECT_EQ(L"Stand-in tunnel", t::GetWindowTextOf(GetDlgItem(hEditor, IDC_CONN_NAME)));
    SetText(hEditor, IDC_CONN_NAME, L"Renamed");
    PostMessageW(hEditor, WM_COMMAND, IDC_OPT_APPLY, 0);
    EXPECT_EQ(road::LoadText(IDS_ASK_CHANGE_CONNECTION), road::AnswerMessageBox(m_corvane.Pid(), 10000));
    EXPECT_TRUE(t::WaitUntil([&] { return t::GetWindowTextOf(hCombo) == L"Renamed"; }, 5000))
        << "the login dialog shows the new name";
    PostMessageW(hOptions, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitGone(hOptions));

    // Logging in stores the login on the renamed connection: one saved connection.
    PostMessageW(hLogin, WM_COMMAND, IDOK, 0);
    std::string xml;
    // The file is read again on each poll, because the program writes it at some point during the
    // login. Waiting for the hidden dialog as well makes sure that the login has come through
    // before the disconnect below.
    EXPECT_TRUE(t::WaitUntil([&] {
        t::ReadFileAnsi(m_config, &xml);
        return xml.find("<CURRENTUSER>Renamed</CURRENTUSER>") != std::string::npos && !IsWindowVisible(hLogin);
    }, 20000)) << xml;
    // A login stored under the old name would add a second entry, so the count proves that the
    // dialog took over the rename and not just the shown text.
    EXPECT_EQ(1u, CountOf(xml, "<ALIASID>")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<ALIASID>Renamed</ALIASID>")) << xml;
    ASSERT_TRUE(t::PostCommand(m_hMain, IDM_DISCONNECT));
    ASSERT_TRUE(t::WaitUntil([&] { return !m_files.Requests(QM_DISCONNECT).empty(); }, 10000));

    // Enter on the connection as it is asks nothing; Delete asks, and the keyboard goes on in
    // the list; the login dialog shows what a fresh one shows: no connection.
    ASSERT_NO_FATAL_FAILURE(openEditor(&hOptions, &hEditor));
    // Posted messages to one thread keep their order, so Enter is handled before the Delete click.
    // If Enter did raise a question, its box would show up among the texts collected below.
    PressKey(GetDlgItem(hEditor, IDC_CONN_SERVER), VK_RETURN);
    PostMessageW(GetDlgItem(hEditor, IDC_CONN_DELETE), BM_CLICK, 0, 0);
    HWND hBox = WaitBoxOwnedBy(hOptions);
    ASSERT_NE(nullptr, hBox);
    std::vector<std::wstring> texts;
    for (HWND h : t::FindMessageBoxes(m_corvane.Pid())) texts.push_back(t::GetMessageBoxText(h));
    // The whole list is compared, so a second box fails the check just as a wrong text does.
    EXPECT_EQ(std::vector<std::wstring>(1, road::LoadText(IDS_ASK_DELETE_CONNECTION)), texts)
        << "Enter with nothing changed asks nothing";
    // Answers whatever boxes are open, so that an unexpected one does not block the checks that
    // follow.
    for (HWND h : t::FindMessageBoxes(m_corvane.Pid())) t::PressButton(h, IDOK);
    EXPECT_TRUE(t::WaitUntil([&] { return HasFocus(UiThreadInfo().hwndFocus, hOptions, IDC_OPTIONS_TREE); }, 5000))
        << "the focus is in the connection list";
    EXPECT_TRUE(t::WaitUntil([&] {
        return t::GetWindowTextOf(hCombo).empty() && t::GetWindowTextOf(GetDlgItem(hLogin, IDC_SERVER)).empty();
    }, 5000)) << "the login dialog shows no connection";
    t::ReadFileAnsi(m_config, &xml);
    EXPECT_EQ(0u, CountOf(xml, "<ALIASID>")) << xml;
    PostMessageW(hOptions, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitGone(hOptions));
}

TEST_F(WindowsEndToEnd, BannersSpanTheirDialogsAndOptionsSaysWhatItCouldNotApply) {
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"first", L"alice", L"pw")}, L"first"));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    PostMessageW(hLogin, WM_COMMAND, IDC_LOGIN_CANCEL, 0);
    struct Case {
        WORD wCommand;
        const wchar_t* caption;
    };
    for (const Case& c : {Case{IDM_ABOUT, L"About"}, Case{IDM_NETWORK_INFO, L"Network Information"}}) {
        SCOPED_TRACE(t::Narrow(c.caption));
        ASSERT_TRUE(t::PostCommand(m_hMain, c.wCommand));
        HWND hDlg = WaitDialog(c.caption);
        ASSERT_NE(nullptr, hDlg);
        HWND hBanner = BannerOf(hDlg);
        ASSERT_NE(nullptr, hBanner);
        RECT rcBanner = {}, rcClient = {};
        GetWindowRect(hBanner, &rcBanner);
        GetClientRect(hDlg, &rcClient);
        // A client rectangle starts at 0, so its right edge is the width, while the banner is in
        // screen coordinates and needs a subtraction: a client width of 400 matches a banner from
        // 300 to 700.
        EXPECT_EQ(rcClient.right, rcBanner.right - rcBanner.left) << "the banner spans the dialog";
        PostMessageW(hDlg, WM_CLOSE, 0, 0);
        ASSERT_TRUE(WaitGone(hDlg));
    }

    HWND hOptions = nullptr, hGeneral = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenOptions(IDC_OPT_AUTO_START, &hOptions, &hGeneral));
    // "Default Connection" grays with its list.
    for (bool bOn : {true, false, true}) {
        // CheckDlgButton changes the mark without notifying the page, so the click command is sent
        // after it by hand. It is sent and not posted, so the page has handled it before the next
        // lines look at the fields.
        CheckDlgButton(hGeneral, IDC_OPT_AUTO_LOGIN, bOn ? BST_CHECKED : BST_UNCHECKED);
        SendMessageW(hGeneral, WM_COMMAND, IDC_OPT_AUTO_LOGIN, 0);
        EXPECT_EQ(bOn, Enabled(hGeneral, IDC_OPT_DEFAULT_CONNECTION));
        EXPECT_EQ(bOn, Enabled(hGeneral, IDC_OPT_DEFAULT_CONNECTION_LABEL));
    }
    // Automatic login ends up off again, so that Auto Start is the one of the two settings that
    // the test asks Apply to turn on.
    CheckDlgButton(hGeneral, IDC_OPT_AUTO_LOGIN, BST_UNCHECKED);
    SendMessageW(hGeneral, WM_COMMAND, IDC_OPT_AUTO_LOGIN, 0);
    // This folder has no task library: Auto Start cannot be applied, and Options says so.
    CheckDlgButton(hGeneral, IDC_OPT_AUTO_START, BST_CHECKED);
    PostMessageW(hGeneral, WM_COMMAND, IDC_OPT_APPLY, 0);
    HWND hBox = WaitBoxOwnedBy(hOptions);
    ASSERT_NE(nullptr, hBox);
    EXPECT_EQ(road::LoadText(IDS_ASK_CHANGE_SETTING), t::GetMessageBoxText(hBox));
    t::PressButton(hBox, IDOK);
    HWND hFailure = nullptr;
    EXPECT_TRUE(t::WaitUntil([&] {
        // The first question is owned by Options too and may still be closing, so it is left out
        // by its handle. Otherwise it could be mistaken for the failure box.
        for (HWND h : t::FindMessageBoxes(m_corvane.Pid()))
            if (h != hBox && GetWindow(h, GW_OWNER) == hOptions) hFailure = h;
        return hFailure != nullptr;
    }, 10000)) << "a box owned by Options tells that Auto Start was not applied";
    if (hFailure) {
        EXPECT_NE(std::wstring::npos, t::GetMessageBoxText(hFailure).find(L"Auto Start"));
        t::PressButton(hFailure, IDOK);
    }
    // The page is read only after the boxes are closed, when Apply has finished putting the check
    // box back.
    EXPECT_TRUE(t::WaitUntil([&] { return t::FindMessageBoxes(m_corvane.Pid()).empty(); }, 10000));
    EXPECT_NE(BST_CHECKED, IsDlgButtonChecked(hGeneral, IDC_OPT_AUTO_START)) << "the box is left unchecked";
    PostMessageW(hOptions, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitGone(hOptions));
}

// ---- Boxes of the tunnel program's statuses -----------------------------------------------

TEST_F(WindowsEndToEnd, StatusBoxesComeToTheFrontOwnedByAShownWindowOrAlone) {
    // One status box per round. nAnswer is the button that closes it, which is No for the
    // certificate question and OK for the other two.
    struct Case {
        const char* pszName;
        std::string scenario;
        bool bConnectFirst;  // the box comes while connected, the login dialog hidden
        int nAnswer;
    } cases[] = {
        {"password expires soon (1062)", "connect-time 100000\non 1 after 300 async status 1062 5\n", false, IDOK},
        {"server certificate changed (1001)", "connect-time 100000\non 1 after 300 async status 1001\n", false, IDNO},
        {"route error while connected (45 a second time)",
         "connect-time 300\non 1 after 100 status 120\non 1 after 400 status 13\non 5 async status 45\n", true, IDOK},
    };
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"first", L"alice", L"pw")}, L"first"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(m_files.WriteScenario(c.scenario));
        // Ended after the new scenario is written, so that the login below starts a tunnel program
        // that follows it.
        skeleton::EndTunnelProgramsOf(m_app);
        HWND hLogin = VisibleLoginDialog();
        ASSERT_NE(nullptr, hLogin);
        ASSERT_TRUE(t::WaitUntil([&] { return Enabled(hLogin, IDOK); }, 10000));
        PostMessageW(hLogin, WM_COMMAND, IDOK, 0);
        if (c.bConnectFirst) {
            ASSERT_TRUE(t::WaitUntil([&] { return !IsWindowVisible(hLogin); }, 20000)) << "connected: hidden";
            ASSERT_TRUE(SendTunnelCommand(QM_DEBUG));  // the first route error connects again
            ASSERT_TRUE(t::WaitUntil([&] { return m_files.Requests(QM_CONNECT).size() >= 2; }, 10000));
            Sleep(1500);
            // The second error is the one whose box is examined; the first leads to another
            // connection attempt, which gets the pause above to complete.
            ASSERT_TRUE(SendTunnelCommand(QM_DEBUG));
        }
        HWND hBox = t::WaitForMessageBox(m_corvane.Pid(), 20000);
        ASSERT_NE(nullptr, hBox);
        // Two forms are accepted. An owner must be visible, because a box owned by a hidden window
        // could go unnoticed; a box without an owner must be topmost to stay above other windows.
        HWND hOwner = GetWindow(hBox, GW_OWNER);
        if (hOwner)
            EXPECT_TRUE(IsWindowVisible(hOwner)) << "owned by a window the user sees";
        else
            EXPECT_TRUE(GetWindowLongPtrW(hBox, GWL_EXSTYLE) & WS_EX_TOPMOST) << "alone, it is topmost";
        EXPECT_TRUE(t::WaitUntil([&] { return GetForegroundWindow() == hBox; }, 5000)) << "in front";
        GUITHREADINFO info = {};
        info.cbSize = sizeof(info);
        // The thread is taken from the box itself and not from the main window, so the check also
        // holds for a box raised on another thread.
        GetGUIThreadInfo(GetWindowThreadProcessId(hBox, nullptr), &info);
        EXPECT_TRUE(info.hwndFocus && (info.hwndFocus == hBox || IsChild(hBox, info.hwndFocus))) << "with the keyboard";
        t::PressButton(hBox, c.nAnswer);
        ASSERT_TRUE(WaitGone(hBox));
        // Gives the window system time to pass the activation on after the box closes, since the
        // foreground can be in transit right after it.
        Sleep(500);
        HWND hFront = GetForegroundWindow();
        // No foreground window at all is accepted. A hidden one is not, as keys typed then would
        // go to a window that the user cannot see.
        EXPECT_TRUE(hFront != m_hMain && (!hFront || IsWindowVisible(hFront))) << "the foreground goes to no hidden window";
        ASSERT_TRUE(t::WaitUntil([&] { return t::FindMessageBoxes(m_corvane.Pid()).empty(); }, 10000));
        SendTunnelCommand(QM_DISCONNECT);
        t::PostCommand(m_hMain, IDM_DISCONNECT);
        Sleep(2000);
    }
}

TEST_F(WindowsEndToEnd, ARefusedCurrentPasswordIsSelectedWhenTheFocusReturns) {
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"first", L"alice", L"pw")}, L"first", "on 9 after 200 password-info 1006\n"));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    ASSERT_TRUE(t::PostCommand(m_hMain, IDM_CHANGE_PASSWORD));
    HWND hChange = WaitDialog(L"Change Password");
    ASSERT_NE(nullptr, hChange);
    SetText(hChange, IDC_CHPWD_CURRENT, L"wrong-one");
    SetText(hChange, IDC_CHPWD_NEW, L"new-pw-1");
    SetText(hChange, IDC_CHPWD_CONFIRM, L"new-pw-1");
    PostMessageW(hChange, WM_COMMAND, IDC_CHPWD_OK, 0);
    EXPECT_EQ(road::LoadText(IDS_CURRENT_PASSWORD_ERROR), road::AnswerMessageBox(m_corvane.Pid(), 20000));
    HWND hCurrent = GetDlgItem(hChange, IDC_CHPWD_CURRENT);
    EXPECT_TRUE(t::WaitUntil([&] { return UiThreadInfo().hwndFocus == hCurrent; }, 5000));
    // EM_GETSEL writes through these two pointers. The system carries them across processes for
    // this standard message, so variables of the test can be used directly.
    DWORD dwStart = 0, dwEnd = 0;
    EXPECT_TRUE(t::WaitUntil([&] {
        SendMessageW(hCurrent, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
        // The text "wrong-one" has nine characters, so 0 to 9 is the whole of it: the next key
        // typed replaces the refused password.
        return dwStart == 0 && dwEnd == 9;
    }, 5000)) << "the refused text is selected: " << dwStart << ".." << dwEnd;
    PostMessageW(hChange, WM_COMMAND, IDC_CHPWD_CANCEL, 0);
    EXPECT_TRUE(WaitGone(hChange));
}

// The GM token refuses the PIN: the PIN field gets the focus with the refused PIN selected
// (the stand-in token library beside the program: token "TokenA" with PIN 123456).
TEST_F(WindowsEndToEnd, ARefusedTokenPinIsSelectedWhenTheFocusReturns) {
    // The library has to lie beside the program before Start. FALSE lets the copy replace a file
    // that is already there.
    ASSERT_TRUE(CopyFileW((t::TestExeFolder() + L"IDGM_USBToken.dll").c_str(), (m_app + L"\\IDGM_USBToken.dll").c_str(),
                          FALSE));
    const std::wstring cert = m_files.Folder().File(L"cert.der"), script = m_files.Folder().File(L"token.txt");
    ASSERT_TRUE(t::WriteFileBytes(cert, "DER", 3));
    // The names TokenA, AppA and ConA must match those in the stored choice below, which is how
    // the program finds this container. The PIN in the second line is the one that the typed PIN
    // is measured against.
    const std::string text = "dev TokenA\napp AppA 123456 3\ncon ConA 2 " + t::Narrow(cert) + " " + t::Narrow(cert) + "\n";
    ASSERT_TRUE(t::WriteFileBytes(script, text.data(), text.size()));
    m_extraEnv.push_back({L"CORVANE_GMTOKEN_SCRIPT", script});
    CGMCertSelector selector;
    CGMCertInfo choice = {};
    wcscpy(choice.m_szDevName, L"TokenA");
    wcscpy(choice.m_szAppName, L"AppA");
    wcscpy(choice.m_szConName, L"ConA");
    ASSERT_EQ(0, selector.SetGMCertInfo(&choice, g_szCertSettingsKey));
    // The choice is kept in the current user's registry, outside the test's folder, so it would
    // outlast the test. A destructor removes it on each way out, including an ASSERT that returns
    // early, and deletes just the three values written here.
    struct ForgetChoice {
        ~ForgetChoice() {
            for (const wchar_t* pszValue : {L"DevName", L"AppName", L"ConName"})
                RegDeleteKeyValueW(HKEY_CURRENT_USER, g_szCertSettingsKey, pszValue);
        }
    } forget;
    // The login mode "4" is what brings up the template with a PIN field, which the check on
    // IDC_PIN below relies on.
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"token", L"ivan", L"pw", L"4")}, L"token"));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    HWND hPin = GetDlgItem(hLogin, IDC_PIN);
    ASSERT_NE(nullptr, hPin) << "the template with the PIN";
    // Differs from the 123456 in the script, so the token refuses it.
    SetText(hLogin, IDC_PIN, L"654321");
    // Typed in the PIN field and sent with Enter.
    PostMessageW(hLogin, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hPin), TRUE);
    // The focus message is posted and takes effect later; Enter must not be pressed before the PIN
    // field really has the focus.
    ASSERT_TRUE(t::WaitUntil([&] { return UiThreadInfo().hwndFocus == hPin; }, 5000));
    PressKey(hPin, VK_RETURN);
    EXPECT_EQ(road::LoadText(IDS_GM_PIN_INCORRECT), road::AnswerMessageBox(m_corvane.Pid(), 10000));
    EXPECT_TRUE(t::WaitUntil([&] { return UiThreadInfo().hwndFocus == hPin; }, 5000));
    DWORD dwStart = 0, dwEnd = 0;
    EXPECT_TRUE(t::WaitUntil([&] {
        SendMessageW(hPin, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
        // The refused PIN has six digits, so 0 to 6 covers it completely.
        return dwStart == 0 && dwEnd == 6;
    }, 5000)) << "the refused PIN is selected: " << dwStart << ".." << dwEnd;
}

// ---- Keyboard and state ---------------------------------------------------------------------

TEST_F(WindowsEndToEnd, OptionsTakesEscAndEnterAndTheLoginDialogFollowsItsConnections) {
    ASSERT_NO_FATAL_FAILURE(Start({}, nullptr));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    HWND hCombo = GetDlgItem(hLogin, IDC_SAVED_CONNECTION);
    EXPECT_EQ(0, SendMessageW(hCombo, CB_GETCOUNT, 0, 0));

    // Esc closes Options.
    ASSERT_TRUE(t::PostCommand(m_hMain, IDM_OPTION));
    HWND hOptions = WaitDialog(L"Corvane Options");
    ASSERT_NE(nullptr, hOptions);
    PressKey(GetDlgItem(hOptions, IDC_OPTIONS_TREE), VK_ESCAPE);
    EXPECT_TRUE(WaitGone(hOptions)) << "Esc closes Options";
    // Keeps a failed Esc from spoiling the rest of the test: the expectation above has recorded
    // it, and Options is now closed by message so that it can be opened again below.
    if (IsWindow(hOptions)) PostMessageW(hOptions, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitGone(hOptions));

    // Enter in the editor applies: a new connection is added after the question.
    HWND hEditor = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenOptions(IDC_CONN_NAME, &hOptions, &hEditor));
    // "Saved Connection" in the tree shows the editor for a new connection.
    HWND hTree = GetDlgItem(hOptions, IDC_OPTIONS_TREE);
    auto next = [&](HTREEITEM h, UINT uFlag) {
        return reinterpret_cast<HTREEITEM>(SendMessageW(hTree, TVM_GETNEXTITEM, uFlag, reinterpret_cast<LPARAM>(h)));
    };
    HTREEITEM hGeneral = next(next(nullptr, TVGN_ROOT), TVGN_CHILD);
    SendMessageW(hTree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(hGeneral));
    // The selection moves from General to its next sibling, so it is a real change even if Saved
    // Connection was selected when Options opened.
    SendMessageW(hTree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(next(hGeneral, TVGN_NEXT)));
    ASSERT_TRUE(t::WaitUntil([&] { return IsWindowVisible(hEditor) != FALSE; }, 5000));
    SetText(hEditor, IDC_CONN_NAME, L"second");
    SetText(hEditor, IDC_CONN_SERVER, L"10.0.0.2");
    SetText(hEditor, IDC_CONN_PORT, L"443");
    SetText(hEditor, IDC_CONN_USERNAME, L"bob");
    // The labels of disabled secret fields are grayed with them.
    EXPECT_FALSE(Enabled(hEditor, IDC_CONN_PIN));
    EXPECT_FALSE(Enabled(hEditor, IDC_CONN_PIN_LABEL));
    EXPECT_FALSE(Enabled(hEditor, IDC_CONN_PASSWORD));
    EXPECT_FALSE(Enabled(hEditor, IDC_CONN_PASSWORD_LABEL));
    // The mark is set on and off again, each time followed by the click command that the page
    // reacts to. Afterwards the connection is saved without a remembered password, as it was at
    // the start.
    CheckDlgButton(hEditor, IDC_CONN_REM_PASSWORD, BST_CHECKED);
    SendMessageW(hEditor, WM_COMMAND, IDC_CONN_REM_PASSWORD, 0);
    EXPECT_TRUE(Enabled(hEditor, IDC_CONN_PASSWORD));
    EXPECT_TRUE(Enabled(hEditor, IDC_CONN_PASSWORD_LABEL));
    CheckDlgButton(hEditor, IDC_CONN_REM_PASSWORD, BST_UNCHECKED);
    SendMessageW(hEditor, WM_COMMAND, IDC_CONN_REM_PASSWORD, 0);

    PressKey(GetDlgItem(hEditor, IDC_CONN_SERVER), VK_RETURN);
    HWND hBox = WaitBoxOwnedBy(hOptions);
    ASSERT_NE(nullptr, hBox) << "Enter applies the editor";
    t::PressButton(hBox, IDOK);
    ASSERT_TRUE(t::WaitUntil([&] { return t::FindMessageBoxes(m_corvane.Pid()).empty(); }, 10000));
    EXPECT_TRUE(t::WaitUntil([&] {
        // The start index -1 searches the list from its beginning. The result is the item's index
        // or CB_ERR, which is -1, so >= 0 means found.
        return SendMessageW(hCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(L"second")) >= 0;
    }, 5000)) << "the open login dialog lists the connection added in Options";
    EXPECT_TRUE(t::WaitUntil([&] { return t::GetWindowTextOf(hCombo) == L"second"; }, 5000))
        << "and, showing none, shows it";
    PressKey(GetDlgItem(hOptions, IDC_OPTIONS_TREE), VK_ESCAPE);
    ASSERT_TRUE(WaitGone(hOptions));

    // Mode: "Username/Password + Digital Certificate" is stored on the connection shown.
    PostMessageW(hLogin, WM_COMMAND, IDC_MODE, 0);
    HWND hMode = WaitDialog(L"Login Mode");
    ASSERT_NE(nullptr, hMode);
    // Clears the radio buttons whose ids lie between the first two and marks the third, so the id
    // of the chosen mode has to lie inside that range.
    CheckRadioButton(hMode, IDC_LOGINMODE_PASSWORD, IDC_LOGINMODE_PIN, IDC_LOGINMODE_PASSWORD_PIN);
    PostMessageW(hMode, WM_COMMAND, IDOK, 0);
    HWND hNew = nullptr;
    // Choosing another mode replaces the login dialog by one built from another template. A
    // visible dialog with a different handle is therefore the sign that the change happened.
    ASSERT_TRUE(t::WaitUntil([&] {
        hNew = LoginDialog(0);
        return hNew && hNew != hLogin && IsWindowVisible(hNew);
    }, 10000));
    Sleep(1000);  // a second change of template would come now
    // Looked up again after the pause, so that the check sees the dialog that remained and not one
    // that was replaced meanwhile.
    hNew = LoginDialog(0);
    ASSERT_NE(nullptr, hNew);
    EXPECT_NE(nullptr, GetDlgItem(hNew, IDC_PIN)) << "the template of the chosen mode";
    std::string xml;
    t::ReadFileAnsi(m_config, &xml);
    EXPECT_NE(std::string::npos, xml.find("<LOGINMODE>1</LOGINMODE>")) << xml;
}

TEST_F(WindowsEndToEnd, FocusStartsOnTheFirstEmptyFieldAndTheLogHasNothingSelected) {
    // The empty password is the one gap in this connection: name, user, server and port are filled
    // in by Saved, so the focus should land on the password field.
    ASSERT_NO_FATAL_FAILURE(Start({Saved(L"first", L"alice", L"")}, L"first"));
    HWND hLogin = VisibleLoginDialog();
    ASSERT_NE(nullptr, hLogin);
    EXPECT_TRUE(t::WaitUntil([&] { return UiThreadInfo().hwndFocus == GetDlgItem(hLogin, IDC_PASSWORD); }, 5000))
        << "only the password is missing";

    ASSERT_TRUE(t::PostCommand(m_hMain, IDM_LOG));
    HWND hLog = WaitDialog(L"Log");
    ASSERT_NE(nullptr, hLog);
    HWND hText = GetDlgItem(hLog, IDC_LOG_TEXT);
    // The text of another program's control is asked for with the message.
    auto length = [&] { return static_cast<int>(SendMessageW(hText, WM_GETTEXTLENGTH, 0, 0)); };
    // An empty log would make the checks on the caret below hold trivially, since start, end and
    // length would all be 0.
    ASSERT_TRUE(t::WaitUntil([&] { return length() > 0; }, 5000));
    Sleep(1500);  // past a refresh of the view
    // Without pointers the answer is packed into the return value, start in the low word and end
    // in the high word. A caret at 1200 with nothing selected gives 1200 in both, which must also
    // equal the text length.
    const LRESULT nSel = SendMessageW(hText, EM_GETSEL, 0, 0);
    const int nLength = length();
    EXPECT_EQ(LOWORD(nSel), HIWORD(nSel)) << "nothing is selected";
    EXPECT_EQ(nLength & 0xFFFF, static_cast<int>(LOWORD(nSel))) << "the caret is at the end";
    EXPECT_EQ(hText, UiThreadInfo().hwndFocus);
    PostMessageW(hLog, WM_CLOSE, 0, 0);
    EXPECT_TRUE(WaitGone(hLog));
}

}  // namespace
