// The hidden main window's procedure in this process, created on the test's thread with the
// status timer stopped (the tests set the state themselves), against the stand-in tunnel
// program beside the test executable: Disconnect, log-off and shutdown, Explorer's restart,
// and Connect in automation mode.
#include "control/command_line.h"
#include "control/change_pwd_result.h"
#include "control/command_pipe.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/export_api.h"
#include "control/main_window.h"
#include "control/messages.h"
#include "control/notify_pipe.h"
#include "control/prefer_server.h"
#include "control/startup.h"
#include "control/status_handler.h"
#include "control/status_poll.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include "tests/skeleton/standin.h"
#include "tests/tray/shell_recorder.h"
#include "ui/login_dialog.h"
#include "ui/profile.h"
#include "ui/sms_auth.h"
#include "ui/tray.h"
#include "ui/two_step_verify.h"
#include <gtest/gtest.h>
#include <atomic>
#include <functional>

using namespace traytest;
using corvane::test::GetLogText;
using corvane::test::WaitUntil;

namespace {

// Waits while handling this thread's messages: dialogs owned by the main window talk to
// its thread when they open and close.
bool PumpUntil(const std::function<bool()>& fn, DWORD dwTimeoutMs) {
    // Queued messages are handled before each check, so fn is asked at least once even with a
    // timeout of 0.
    const ULONGLONG ullEnd = GetTickCount64() + dwTimeoutMs;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (fn()) return true;
        if (GetTickCount64() >= ullEnd) return false;
        // Wakes at once for new input, and after 50 ms at the latest, so that a condition changed
        // by another thread without any message is noticed too.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
}

// A dialog of this process with that caption; NULL on timeout.
HWND WaitForDialog(const std::wstring& caption) {
    HWND hFound = nullptr;
    PumpUntil(
        [&] {
            // The loop does not stop at a match, so with two dialogs of the same caption the last
            // one listed wins.
            for (HWND h : corvane::test::FindDialogs(GetCurrentProcessId()))
                if (corvane::test::GetWindowTextOf(h) == caption) hFound = h;
            return hFound != nullptr;
        },
        10000);
    return hFound;
}

// Serves this thread's messages until fn holds (at most 15 s), counting the poll results
// posted to hWnd.
bool PumpCountingPolled(HWND hWnd, size_t* pnPosted, const std::function<bool()>& fn) {
    const ULONGLONG ullEnd = GetTickCount64() + 15000;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.hwnd == hWnd && msg.message == WM_STATUS_POLLED) ++*pnPosted;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (fn()) return true;
        if (GetTickCount64() >= ullEnd) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_hInstance = g_hResInstance = GetModuleHandleW(nullptr);
        g_wUILangId = 1033;
        KillProcessByName(VANTOR_EXE_NAME);
        m_files.SetInProcessEnv();
        ClearLogLines();
        g_bCmdConnect = 1;  // no Connect posted at creation
        g_pProfile = CProfile::GetInstance();
    }
    void TearDown() override {
        // A tunnel program that is gone counts as disconnected at once.
        m_standin.Terminate();
        m_standin.Wait(5000);
        KillProcessByName(VANTOR_EXE_NAME);
        if (m_hWnd && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        KillProcessByName(VANTOR_EXE_NAME);
        g_hMainWnd = nullptr;
        g_pProfile = nullptr;
        g_bCmdConnect = 0;
        g_objExportAPI.m_bExportMode = 0;
        SetConnState(CONN_STATE_DISCONNECTED);
    }
    void Start(const std::string& scenario) {
        ASSERT_TRUE(m_files.WriteScenario(scenario));
        ASSERT_TRUE(skeleton::StartStandIn(&m_standin, m_files, corvane::test::TestExeFolder() + L"Vantor.exe"));
        static ATOM s_atom = [] {
            WNDCLASSEXW wc = {};
            wc.cbSize = sizeof(wc);
            wc.style = CS_DBLCLKS;
            wc.lpfnWndProc = MainWndProc;
            wc.hInstance = g_hInstance;
            wc.lpszClassName = MAIN_WINDOW_CLASS;
            return RegisterClassExW(&wc);
        }();
        ASSERT_NE(0, s_atom);
        g_uTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
        m_hWnd = CreateWindowExW(0, MAIN_WINDOW_CLASS, MAIN_WINDOW_CLASS, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, g_hInstance, nullptr);
        ASSERT_NE(nullptr, m_hWnd);
        g_hMainWnd = m_hWnd;
        SetStatusPollPeriod(0);  // the tests ask for the polls themselves
    }
    // The payloads of the keep-alive switches received, in order.
    std::vector<std::vector<BYTE>> KeepAlives() const {
        std::vector<std::vector<BYTE>> out;
        for (const auto& r : m_files.Requests(QM_KEEPLIVE)) out.push_back(road::RequestPayload(r));
        return out;
    }
    bool WaitForRequests(int nCode, size_t nCount) const {
        return WaitUntil([&] { return m_files.Requests(nCode).size() >= nCount; }, 8000);
    }

    ShellRecorder m_shell;
    skeleton::StandInFiles m_files;
    corvane::test::Process m_standin;
    HWND m_hWnd = nullptr;
};

}  // namespace

TEST_F(MainWindowTest, DisconnectClosesThePromptsAndLeavesConnectOffered) {
    ASSERT_NO_FATAL_FAILURE(Start("state 4\n"));
    SetConnectMenuItems(false);
    g_bStopAutoConnect = 0;
    g_bReconnectedOnce = 1;
    g_bNotProcessProxIP = 1;
    g_bProcessProxIP = 1;
    g_tunnelStatus.wCompression = 0;
    HANDLE hPreferEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hPreferIPEvent = hPreferEvent;
    // The prompts open over the login dialog; a stand-in window of this thread takes its place.
    CommandWindow login;
    g_hLoginDlg = login.Handle();
    std::atomic<bool> bSmsDone{false}, bTwoStepDone{false};
    {
        corvane::test::Background sms([&] {
            g_objSmsAuth.ShowSmsAuthDialog();
            bSmsDone = true;
        });
        corvane::test::Background twoStep([&] {
            g_objTwoStepVrfy.ShowTwoStepVrfyDialog();
            bTwoStepDone = true;
        });
        HWND hSms = WaitForDialog(L"SMS Auth"), hTwoStep = WaitForDialog(L"two-step verification");
        EXPECT_NE(nullptr, hSms);
        EXPECT_NE(nullptr, hTwoStep);
        SendMessageW(m_hWnd, WM_COMMAND, IDM_DISCONNECT, 0);
        EXPECT_TRUE(PumpUntil([&] { return bSmsDone && bTwoStepDone; }, 10000)) << "both prompts closed";
        if (!bSmsDone || !bTwoStepDone) {
            if (hSms) PostMessageW(hSms, WM_COMMAND, IDCANCEL, 0);
            if (hTwoStep) PostMessageW(hTwoStep, WM_COMMAND, IDCANCEL, 0);
            PumpUntil([&] { return bSmsDone && bTwoStepDone; }, 10000);
        }
    }
    g_hLoginDlg = nullptr;
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"SMS Auth dialog ended with 0"));
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"Two-step verification dialog ended with 0"));
    EXPECT_TRUE(WaitForRequests(QM_KEEPLIVE, 1));
    EXPECT_EQ(1u, m_files.Requests(QM_DISCONNECT).size());
    EXPECT_EQ((std::vector<std::vector<BYTE>>{{0, 0}}), KeepAlives()) << "keep-alive off";
    EXPECT_TRUE(MenuEnabled(IDM_CONNECT));
    EXPECT_FALSE(MenuEnabled(IDM_DISCONNECT));
    EXPECT_EQ(1, g_bStopAutoConnect) << "no automatic login until the next connection";
    EXPECT_EQ(0, g_bReconnectedOnce);
    EXPECT_EQ(0, g_bNotProcessProxIP);
    EXPECT_EQ(0, g_bProcessProxIP);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hPreferEvent, 0)) << "the preferred-server thread stops waiting";
    EXPECT_EQ(0xFFFF, g_tunnelStatus.wCompression);
    g_hPreferIPEvent = nullptr;
    CloseHandle(hPreferEvent);
}

TEST_F(MainWindowTest, LogOffRunsTheDisconnectTailAndShutdownOnlyDisconnects) {
    ASSERT_NO_FATAL_FAILURE(Start("state 4\n"));
    struct Case {
        const char* name;
        LPARAM lParam;
        bool bLogOff;
    } cases[] = {
        {"shutdown", 0, false},
        {"log-off", static_cast<LPARAM>(ENDSESSION_LOGOFF), true},
        {"log-off with another flag", static_cast<LPARAM>(ENDSESSION_LOGOFF | ENDSESSION_CRITICAL), false},
    };
    size_t nDisconnects = 0, nKeepAlives = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLogLines();
        SetConnectMenuItems(false);
        g_bReconnectedOnce = 1;
        g_bNotProcessProxIP = 1;
        g_bProcessProxIP = 1;
        EXPECT_TRUE(SendMessageW(m_hWnd, WM_QUERYENDSESSION, 0, c.lParam)) << "the session may end";
        // The commands go out on the poll's thread.
        if (c.bLogOff) ++nKeepAlives;
        EXPECT_TRUE(WaitForRequests(QM_DISCONNECT, ++nDisconnects));
        EXPECT_TRUE(WaitUntil([&] { return KeepAlives().size() >= nKeepAlives; }, 8000));
        EXPECT_EQ(nDisconnects, m_files.Requests(QM_DISCONNECT).size());
        EXPECT_EQ(nKeepAlives, KeepAlives().size());
        EXPECT_EQ(c.bLogOff, MenuEnabled(IDM_CONNECT));
        EXPECT_EQ(!c.bLogOff, MenuEnabled(IDM_DISCONNECT));
        EXPECT_EQ(c.bLogOff ? 0 : 1, g_bReconnectedOnce);
        EXPECT_EQ(c.bLogOff ? 0 : 1, g_bNotProcessProxIP);
        EXPECT_EQ(c.bLogOff ? 0 : 1, g_bProcessProxIP);
        EXPECT_EQ(c.bLogOff, GetLogText().find(L" ENDSESSION_LOGOFF  ") != std::wstring::npos);
    }
    EXPECT_TRUE(IsWindow(m_hWnd)) << "neither ends the program";
}

TEST_F(MainWindowTest, ExplorerRestartAddsTheIconAgainWithTheCurrentState) {
    ASSERT_NO_FATAL_FAILURE(Start(""));
    // Drops the calls made while the window was created, so that calls[0] is the first one caused
    // by the restart message.
    m_shell.Take();
    // Set before the message is sent, so the icon has to take its picture and tip from the current
    // state.
    SetConnState(CONN_STATE_CONNECTING);
    SendMessageW(m_hWnd, g_uTaskbarCreated, 0, 0);
    std::vector<ShellCall> calls = m_shell.Take();
    // Fatal on purpose, since the lines below index the first two calls.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), calls[0].dwMessage);
    EXPECT_EQ(m_hWnd, calls[0].hWnd);
    EXPECT_EQ(WM_TRAY_NOTIFY, calls[0].uCallbackMessage);
    EXPECT_EQ(static_cast<DWORD>(NIM_MODIFY), calls[1].dwMessage);
    // Handles can be compared because shared icons of the same id and size load as the same
    // handle.
    EXPECT_EQ(TrayIcon(IDI_CONNECTING), calls[1].hIcon);
    EXPECT_EQ(L"Ferrowyn Corvane - " + road::LoadText(IDS_STATE_CONNECTING), calls[1].tip);
    EXPECT_TRUE(MenuHas(IDM_CONNECT)) << "the menu is left as it was";
}

// The flags are reset as for a normal Connect, but no login dialog may appear. The command is
// sent, not posted, so its handler has finished when the checks run.
TEST_F(MainWindowTest, ConnectInAutomationModeShowsNothingButResetsTheFlags) {
    ASSERT_NO_FATAL_FAILURE(Start(""));
    g_objExportAPI.m_bExportMode = 1;
    g_bReconnectedOnce = 1;
    g_bNotProcessProxIP = 1;
    g_tunnelStatus.wCompression = 0;
    SendMessageW(m_hWnd, WM_COMMAND, IDM_CONNECT, 0);
    EXPECT_EQ(0, g_bReconnectedOnce);
    EXPECT_EQ(0, g_bNotProcessProxIP);
    EXPECT_EQ(0xFFFF, g_tunnelStatus.wCompression);
    EXPECT_EQ(nullptr, g_hLoginDlg);
    EXPECT_TRUE(corvane::test::FindDialogs(GetCurrentProcessId()).empty()) << "no login dialog";
}

// The status poll frees a busy login dialog when the attempt it was seen making falls back
// to disconnected; a late fall-back of the attempt before leaves the new one busy.
TEST_F(MainWindowTest, OnlyAnAttemptSeenOnItsWayIsEndedByTheDisconnectedState) {
    ASSERT_NO_FATAL_FAILURE(Start("connect-time 100000\nstate 2\n"));
    CommandWindow login;
    g_hLoginDlg = login.Handle();
    // A tick asks the poll's thread; its result is applied when this thread serves the
    // window's messages.
    const auto pollUntil = [&](int nState) {
        return PumpUntil([&] {
            if (IsStatusPollPending()) return false;  // one poll at a time, applied before the next
            if (GetConnState() == nState) return true;
            SendMessageW(m_hWnd, WM_TIMER, STATUS_TIMER_ID, 0);
            return false;
        }, 8000);
    };
    SetLoginDialogState(login.Handle(), FALSE);
    ASSERT_TRUE(pollUntil(CONN_STATE_CONNECTING)) << "the first attempt on its way";
    SetLoginDialogState(login.Handle(), TRUE);   // its end reported by the tunnel program
    SetLoginDialogState(login.Handle(), FALSE);  // and Login pressed again at once
    ASSERT_EQ(0, SendDisconnectCommand());       // the first attempt's tunnel falls back late
    ASSERT_TRUE(pollUntil(CONN_STATE_DISCONNECTED));
    EXPECT_TRUE(IsLoginDialogBusy(login.Handle())) << "the new attempt keeps its dialog";

    CONN_INFO conn;
    ASSERT_EQ(0, SendConnectCommand(&conn));
    ASSERT_TRUE(pollUntil(CONN_STATE_CONNECTING));
    ASSERT_EQ(0, SendDisconnectCommand());
    ASSERT_TRUE(pollUntil(CONN_STATE_DISCONNECTED));
    EXPECT_FALSE(IsLoginDialogBusy(login.Handle())) << "the attempt seen on its way ended";
    g_hLoginDlg = nullptr;
}

// The poll thread keeps the rhythm by itself, without a timer of the window: the tray follows
// the tunnel program, and the ticks that come while a poll waits for its late reply start no
// second poll.
TEST_F(MainWindowTest, ThePollThreadsOwnRhythmDrivesTheTrayOnePollAtATime) {
    ASSERT_NO_FATAL_FAILURE(Start("state 2\ndelay 3 1000\nat 2500 state 4\n"));
    m_shell.Take();
    const ULONGLONG ullStart = GetTickCount64();
    SetStatusPollPeriod(50);  // ticks far more often than a poll lasts
    const HICON hConnected = TrayIcon(IDI_CONNECTED);
    bool bShown = false;
    EXPECT_TRUE(PumpUntil(
        [&] {
            for (const ShellCall& c : m_shell.Take())
                if (c.dwMessage == static_cast<DWORD>(NIM_MODIFY) && c.hIcon == hConnected) bShown = true;
            return bShown;
        },
        15000))
        << "the tray shows the connected state with no tick of the window";
    SetStatusPollPeriod(0);
    const ULONGLONG ullSpent = GetTickCount64() - ullStart;
    const size_t nPolls = m_files.Requests(QM_INQUERY).size();
    EXPECT_GE(nPolls, 2u);
    // Every poll lasts at least the reply's delay; one more may have just begun.
    EXPECT_LE(nPolls, ullSpent / 1000 + 2) << nPolls << " polls in " << ullSpent << " ms";
    EXPECT_TRUE(MenuEnabled(IDM_DISCONNECT));
    EXPECT_FALSE(MenuEnabled(IDM_CONNECT));
}

// A poll whose report is the one the tray shows already does not wake the main window; what
// another thread changes for the menu, and a change of state, still reach the tray at the
// next poll.
TEST_F(MainWindowTest, AnUnchangedReportDoesNotWakeTheWindowButChangesReachTheTrayAtTheNextPoll) {
    ASSERT_NO_FATAL_FAILURE(Start("state 4\nat 4000 password-info 18\n"));
    g_bChangePwdEnabled = 0;
    m_shell.Take();
    size_t nApplied = 0;
    const auto pumpUntil = [&](const std::function<bool()>& fn) { return PumpCountingPolled(m_hWnd, &nApplied, fn); };
    const auto polls = [&] { return m_files.Requests(QM_INQUERY).size(); };
    const auto shows = [&](UINT uIcon) {
        const HICON hIcon = TrayIcon(uIcon);
        bool bShown = false;
        for (const ShellCall& c : m_shell.Take())
            if (c.dwMessage == static_cast<DWORD>(NIM_MODIFY) && c.hIcon == hIcon) bShown = true;
        return bShown;
    };
    SetStatusPollPeriod(50);
    ASSERT_TRUE(pumpUntil([&] { return shows(IDI_CONNECTED); }));
    const size_t nPollsBefore = polls(), nAppliedBefore = nApplied;
    ASSERT_TRUE(pumpUntil([&] { return g_bChangePwdEnabled == 1; })) << "the tunnel program enables the change";
    const size_t nIdlePolls = polls() - nPollsBefore, nIdleApplies = nApplied - nAppliedBefore;
    EXPECT_GE(nIdlePolls, 10u);
    EXPECT_LE(nIdleApplies, 2u) << nIdleApplies << " results posted for " << nIdlePolls << " unchanged polls";

    // Set on the notification thread: the menu shows it at the next poll or the one after.
    size_t nPollsAt = polls();
    ASSERT_TRUE(pumpUntil([&] { return TrayMenuHasItem(IDM_CHANGE_PASSWORD); }));
    EXPECT_LE(polls() - nPollsAt, 3u) << "polls before the menu showed Change Password";

    nPollsAt = polls();
    ASSERT_EQ(0, SendDisconnectCommand());
    ASSERT_TRUE(pumpUntil([&] { return shows(IDI_DISCONNECTING); }));
    EXPECT_LE(polls() - nPollsAt, 2u) << "polls before the tray showed the new state";
    SetStatusPollPeriod(0);
}

// A password change given up after it went out blocks new ones until the tunnel has been
// seen down for the grace time: the polls that see it down count also when their report
// never changes.
TEST_F(MainWindowTest, TheGraceOfAGivenUpChangeEndsWhileTheReportStaysTheSame) {
    ASSERT_NO_FATAL_FAILURE(Start("state 1\n"));
    struct Grace {
        Grace() { g_dwChangePwdSessionEndGraceMs = 300; }
        ~Grace() { g_dwChangePwdSessionEndGraceMs = 5000; }
    } grace;
    size_t nApplied = 0;
    SetStatusPollPeriod(50);
    ASSERT_TRUE(PumpCountingPolled(m_hWnd, &nApplied, [&] { return m_files.Requests(QM_INQUERY).size() >= 5; }));
    const uint64_t ullTicket = BeginChangePasswordTicket(nullptr, 0);
    ASSERT_NE(0u, ullTicket);
    ASSERT_TRUE(NoteChangePasswordSending(ullTicket, "new1"));
    AbandonChangePassword(ullTicket, nullptr);
    ASSERT_TRUE(IsChangePasswordBlocked()) << "went out and was not answered";
    const size_t nPollsAt = m_files.Requests(QM_INQUERY).size();
    EXPECT_TRUE(PumpCountingPolled(m_hWnd, &nApplied, [] { return !IsChangePasswordBlocked(); }));
    const size_t nPolls = m_files.Requests(QM_INQUERY).size() - nPollsAt;
    EXPECT_LE(nPolls, 20u) << "polls before the grace ended";
    SetStatusPollPeriod(0);
}
