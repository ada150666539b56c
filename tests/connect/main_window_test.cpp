// The main window that cannot be made: the user is told and SVCMain returns instead of
// running a message loop with no window, no tray and no pipes.
#include "control/main_window.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cwchar>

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

}  // namespace
