#include "ui/prompt_wait.h"
#include "control/command_pipe.h"
#include "platform/log.h"
#include <memory>
#include <vector>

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

// One exchange's own record: its thread and the waiting dialog share it, and whichever
// finishes last frees it.
struct PromptExchange {
    std::vector<BYTE> request;
    std::vector<BYTE> reply;
    DWORD dwReply = 0;
    int nResult = 0;
    HANDLE hDone = nullptr;
    ~PromptExchange() {
        if (!request.empty()) SecureZeroMemory(request.data(), request.size());
        if (hDone) CloseHandle(hDone);
    }
};

DWORD WINAPI PromptExchangeThread(LPVOID pParam) {
    std::unique_ptr<std::shared_ptr<PromptExchange>> pHeld(static_cast<std::shared_ptr<PromptExchange>*>(pParam));
    PromptExchange& x = **pHeld;
    x.dwReply = static_cast<DWORD>(x.reply.size());
    x.nResult = SendAndRecv(x.request.data(), static_cast<DWORD>(x.request.size()), x.reply.data(), &x.dwReply,
                            PIPE_TIMEOUT_MS);
    SetEvent(x.hDone);
    return 0;
}

}  // namespace

int ExchangeServingDialog(HWND hDlg, const std::function<bool()>& fnOpen, const BYTE* pRequest, DWORD dwLength,
                          BYTE* pReply, DWORD* pdwReply) {
    if (!hDlg || GetWindowThreadProcessId(hDlg, nullptr) != GetCurrentThreadId())
        return SendAndRecv(pRequest, dwLength, pReply, pdwReply, PIPE_TIMEOUT_MS);
    auto pExchange = std::make_shared<PromptExchange>();
    pExchange->request.assign(pRequest, pRequest + dwLength);
    pExchange->reply.assign(*pdwReply, 0);
    pExchange->hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* pHeld = new std::shared_ptr<PromptExchange>(pExchange);
    HANDLE hThread = pExchange->hDone ? CreateThread(nullptr, 0, PromptExchangeThread, pHeld, 0, nullptr) : nullptr;
    if (!hThread) {
        delete pHeld;
        WriteLog(LOG_ERR, L"Create the prompt exchange thread failed [%d]\n", GetLastError());
        return SendAndRecv(pRequest, dwLength, pReply, pdwReply, PIPE_TIMEOUT_MS);
    }
    CloseHandle(hThread);
    if (WaitPumping(pExchange->hDone, INFINITE, hDlg, fnOpen) != PromptWait::Signaled) {
        *pdwReply = 0;
        return PROMPT_SEND_ENDED;
    }
    *pdwReply = pExchange->dwReply;
    if (pExchange->dwReply) memcpy(pReply, pExchange->reply.data(), pExchange->dwReply);
    return pExchange->nResult;
}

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
