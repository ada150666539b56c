// What the server prompts (SMS, token PIN, two-step) share: a wait on the dialog's thread
// that keeps serving its messages, and ending the dialog from any thread.
#pragma once
#include <windows.h>
#include <functional>

// Ends a prompt dialog on its own thread; wParam is the dialog's result.
constexpr UINT WM_PROMPT_END = WM_APP + 0x124;

enum class PromptWait { Signaled, TimedOut, Ended };

// Waits up to dwTimeoutMs (or INFINITE) for hEvent while dispatching every message of this
// thread, the whole queue at each wake; input for hDlg goes through its dialog keys. Ended
// when fnOpen() turns false (the dialog was closed meanwhile) or WM_QUIT came (posted again
// for the enclosing loops).
PromptWait WaitPumping(HANDLE hEvent, DWORD dwTimeoutMs, HWND hDlg, const std::function<bool()>& fnOpen);

// A command-pipe exchange (SendAndRecv with 2000 ms) for a prompt dialog: when hDlg is a
// dialog of this thread the exchange runs on a thread of its own, with its own copy of the
// request and reply, while this thread serves its messages (WaitPumping); otherwise here.
// SendAndRecv's result, or PROMPT_SEND_ENDED when fnOpen() turned false meanwhile (the
// exchange then ends on its own, its reply unused). *pdwReply: capacity in, length out.
constexpr int PROMPT_SEND_ENDED = -1000;
int ExchangeServingDialog(HWND hDlg, const std::function<bool()>& fnOpen, const BYTE* pRequest, DWORD dwLength,
                          BYTE* pReply, DWORD* pdwReply);

// Ends the dialog with the result through its WM_PROMPT_END: at once on its own thread,
// posted from any other (the caller must never wait for a thread that may be waiting itself).
void EndPromptDialog(HWND hDlg, INT_PTR nResult);
