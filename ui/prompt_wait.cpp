/*
 * Keeps a dialog alive while its own thread waits for an event. WaitPumping alternates between
 * draining the message queue and sleeping until the event, a message or the deadline, and asks
 * fnOpen after each dispatched message because that message may have closed the dialog.
 * EndPromptDialog delivers a result as WM_PROMPT_END, sent or posted depending on the calling
 * thread.
 */
#include "ui/prompt_wait.h"

namespace {

// Dispatches what is queued now; false on WM_QUIT (posted again) or once the dialog is gone.
bool DrainQueue(HWND hDlg, const std::function<bool()>& fnOpen) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        if (!IsWindow(hDlg) || !IsDialogMessageW(hDlg, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!fnOpen()) return false;
    }
    return fnOpen();
}

}  // namespace

PromptWait WaitPumping(HANDLE hEvent, DWORD dwTimeoutMs, HWND hDlg, const std::function<bool()>& fnOpen) {
    const ULONGLONG ullStart = GetTickCount64();
    for (;;) {
        if (!DrainQueue(hDlg, fnOpen)) return PromptWait::Ended;
        DWORD dwLeft = INFINITE;
        if (dwTimeoutMs != INFINITE) {
            ULONGLONG ullSpent = GetTickCount64() - ullStart;
            // Leaving here first keeps the unsigned subtraction below from wrapping: with 30000
            // allowed and 12000 spent, 18000 remain.
            if (ullSpent >= dwTimeoutMs) return PromptWait::TimedOut;
            dwLeft = static_cast<DWORD>(dwTimeoutMs - ullSpent);
        }
        // MWMO_INPUTAVAILABLE: messages already seen but still queued also wake the wait.
        DWORD dwWait = MsgWaitForMultipleObjectsEx(1, &hEvent, dwLeft, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        // Another thread can close the dialog during the sleep, so even a signaled event is
        // checked against fnOpen.
        if (dwWait == WAIT_OBJECT_0) return fnOpen() ? PromptWait::Signaled : PromptWait::Ended;
        if (dwWait == WAIT_TIMEOUT) return PromptWait::TimedOut;
        if (dwWait != WAIT_OBJECT_0 + 1) return PromptWait::Ended;
    }
}

void EndPromptDialog(HWND hDlg, INT_PTR nResult) {
    if (!hDlg) return;
    if (GetWindowThreadProcessId(hDlg, nullptr) == GetCurrentThreadId())
        SendMessageW(hDlg, WM_PROMPT_END, static_cast<WPARAM>(nResult), 0);
    else
        PostMessageW(hDlg, WM_PROMPT_END, static_cast<WPARAM>(nResult), 0);
}
