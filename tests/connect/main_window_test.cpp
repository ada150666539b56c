// The main window that cannot be made: the user is told and SVCMain returns instead of
// running a message loop with no window, no tray and no pipes. The main window while it is
// made, against the stand-in tunnel program: it is published before its creation work, and
// web-control commands that come during that work reach it.
#include "control/command_line.h"
#include "control/conn_state.h"
#include "control/export_api.h"
#include "control/main_window.h"
#include "control/messages.h"
#include "control/startup.h"
#include "control/webvpn_messages.h"
#include "platform/process_control.h"
#include "tests/connect/connect_support.h"
#include "tests/skeleton/standin.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cwchar>
#include <functional>
#include <vector>

namespace {

// Refuses the creation of the main window's class on the hooked thread (a message box of
// the same thread is let through).
LRESULT CALLBACK RefuseMainWindow(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HCBT_CREATEWND) {
        const CREATESTRUCTW* pCs = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
        if (!IS_INTRESOURCE(pCs->lpszClass) && wcscmp(pCs->lpszClass, MAIN_WINDOW_CLASS) == 0) return 1;
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

TEST(MainWindow, FailedCreationShowsTheErrorAndReturns) {
    std::atomic<int> nResult{-100};
    std::atomic<DWORD> dwThread{0};
    corvane::test::Background run([&] {
        dwThread = GetCurrentThreadId();
        HHOOK hHook = SetWindowsHookExW(WH_CBT, RefuseMainWindow, nullptr, GetCurrentThreadId());
        nResult = SVCMain(GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), 0);
        if (hHook) UnhookWindowsHookEx(hHook);
    });
    HWND hBox = corvane::test::WaitForMessageBox(GetCurrentProcessId(), 10000);
    ASSERT_TRUE(corvane::test::WaitUntil([&] { return dwThread != 0; }, 5000));
    std::wstring text = hBox ? corvane::test::GetMessageBoxText(hBox) : L"";
    if (hBox) corvane::test::PressButton(hBox, IDOK);
    bool bEnded = corvane::test::WaitUntil([&] { return nResult != -100; }, 10000);
    if (!bEnded) PostThreadMessageW(dwThread, WM_QUIT, 0, 0);  // a loop with no window: end it
    run.Join();
    EXPECT_EQ(text.rfind(L"CreateWindowEx failed: error ", 0), 0u) << corvane::test::Narrow(text);
    EXPECT_TRUE(bEnded) << "SVCMain must not enter its message loop";
    EXPECT_EQ(nResult, -1);
    EXPECT_EQ(g_hMainWnd, nullptr);
}

using Bytes = std::vector<BYTE>;

// What a web-control client sent while the main window was being made, and what it got.
struct CreationClient {
    std::atomic<bool> bDisconnectAnswered{false}, bStartAnswered{false};
    Bytes startReply;
    HWND hSeenAtCreate = nullptr;
    HWND hCreating = nullptr;
};
CreationClient* s_pClient = nullptr;

bool Exchange(HANDLE hPipe, const Bytes& request, Bytes* pReply) {
    return corvane::test::PipeRoundTrip(hPipe, request, pReply, WEBVPN_MESSAGE_MAX);
}

DWORD WINAPI WebClient(LPVOID) {
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    for (int nTry = 0; nTry < 200 && hPipe == INVALID_HANDLE_VALUE; ++nTry) {
        hPipe = CreateFileW(WEBVPN_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (hPipe == INVALID_HANDLE_VALUE) Sleep(20);
    }
    if (hPipe == INVALID_HANDLE_VALUE) return 1;
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr);
    Bytes reply;
    s_pClient->bDisconnectAnswered = Exchange(hPipe, {QM_DISCONNECT}, &reply);
    if (Exchange(hPipe, {QM_START, INFO_LOGIN_RESULT}, &reply)) s_pClient->startReply = reply;
    s_pClient->bStartAnswered = true;
    CloseHandle(hPipe);
    return 0;
}

// Runs when the main window's WM_CREATE has been handled, still inside its creation: a web
// client then sends a posted and a sent command, and this waits (handling nothing) until the
// first was answered and the second has reached this thread or was answered.
LRESULT CALLBACK AtTheEndOfCreate(int nCode, WPARAM wParam, LPARAM lParam) {
    const auto* pMsg = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
    wchar_t szClass[64] = {};
    if (nCode == HC_ACTION && pMsg->message == WM_CREATE && GetClassNameW(pMsg->hwnd, szClass, 64) &&
        wcscmp(szClass, MAIN_WINDOW_CLASS) == 0 && !s_pClient->hCreating) {
        s_pClient->hCreating = pMsg->hwnd;
        s_pClient->hSeenAtCreate = g_hMainWnd;
        HANDLE hThread = CreateThread(nullptr, 0, WebClient, nullptr, 0, nullptr);
        if (hThread) CloseHandle(hThread);
        corvane::test::WaitUntil([] {
            return s_pClient->bDisconnectAnswered &&
                   (s_pClient->bStartAnswered || (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE));
        }, 20000);
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

bool PumpUntil(const std::function<bool()>& fn, DWORD dwTimeoutMs) {
    const ULONGLONG ullEnd = GetTickCount64() + dwTimeoutMs;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (fn()) return true;
        if (GetTickCount64() >= ullEnd) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
}

TEST(MainWindowCreation, PublishedBeforeItsCreationWorkAndServesWebCommandsThatComeMeanwhile) {
    g_hInstance = g_hResInstance = GetModuleHandleW(nullptr);
    KillProcessByName(VANTOR_EXE_NAME);
    skeleton::StandInFiles files;
    corvane::test::Process standin;
    ASSERT_TRUE(files.WriteScenario(""));
    files.SetInProcessEnv();
    ASSERT_TRUE(skeleton::StartStandIn(&standin, files, corvane::test::TestExeFolder() + L"Vantor.exe"));
    g_bCmdConnect = 1;                    // no Connect of its own
    g_objExportAPI.m_bExportMode = 1;     // Connect shows nothing
    g_tunnelStatus.wCompression = 0;      // Connect sets it to 0xFFFF
    SetConnState(CONN_STATE_DISCONNECTED);
    CreationClient client;
    s_pClient = &client;
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = MainWndProc;
    wc.hInstance = g_hInstance;
    wc.lpszClassName = MAIN_WINDOW_CLASS;
    RegisterClassExW(&wc);
    g_hMainWnd = nullptr;
    HHOOK hHook = SetWindowsHookExW(WH_CALLWNDPROCRET, AtTheEndOfCreate, nullptr, GetCurrentThreadId());
    ASSERT_NE(nullptr, hHook);
    HWND hWnd = CreateWindowExW(0, MAIN_WINDOW_CLASS, MAIN_WINDOW_CLASS, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, g_hInstance, nullptr);
    UnhookWindowsHookEx(hHook);
    ASSERT_NE(nullptr, hWnd);
    g_hMainWnd = hWnd;  // as SVCMain does once the window is made
    EXPECT_EQ(hWnd, client.hSeenAtCreate) << "the window is published while it is being made";
    EXPECT_TRUE(client.bDisconnectAnswered);
    EXPECT_TRUE(PumpUntil([&] { return client.bStartAnswered && !files.Requests(QM_DISCONNECT).empty(); }, 15000));
    EXPECT_EQ(Bytes({QM_START, INFO_LOGIN_RESULT, 0, 0, 0, 0}), client.startReply);
    EXPECT_EQ(0xFFFF, g_tunnelStatus.wCompression) << "the QM_START's Connect reached the window";
    EXPECT_EQ(1u, files.Requests(QM_DISCONNECT).size()) << "the logout's Disconnect reached the window";
    DestroyWindow(hWnd);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    s_pClient = nullptr;
    g_hMainWnd = nullptr;
    g_bCmdConnect = 0;
    g_objExportAPI.m_bExportMode = 0;
    standin.Terminate();
    standin.Wait(5000);
    KillProcessByName(VANTOR_EXE_NAME);
}

}  // namespace
