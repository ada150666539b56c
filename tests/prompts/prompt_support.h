// Helpers of the prompt tests: a stand-in login window on a user-interface thread of its
// own, the prompts' dialogs and message boxes of this process found and driven, the
// tunnel program's notifications handed to the dispatcher, and the stand-in's requests.
#pragma once
#include "tests/skeleton/standin.h"
#include "tests/support/driver.h"
#include <windows.h>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace prompts {

// A top-level window with the login dialog's controls (by id), made and served by a thread
// of its own, set as g_hLoginDlg (in its "logging in" state) for its lifetime.
class LoginWindow {
public:
    LoginWindow();
    ~LoginWindow();
    HWND Handle() const { return m_hWnd; }
    bool IsEnabled(int nId) const;
    // The text of the control, or with 0 the caption.
    std::wstring Text(int nId) const;

private:
    std::thread m_thread;
    DWORD m_dwThreadId = 0;
    HWND m_hWnd = nullptr;
};

using corvane::test::Background;
using corvane::test::GetLogText;
using corvane::test::HexOf;
using corvane::test::WaitUntil;

std::wstring StringOf(UINT uId);

// A dialog of this process with the caption that is not a message box; NULL on timeout.
HWND WaitForPrompt(const std::wstring& caption, DWORD dwTimeoutMs = 10000);
bool WaitForPromptGone(HWND hDlg, DWORD dwTimeoutMs = 10000);
// The next message box of this process: its text (and owner in *phOwner), after pressing
// OK; "" on timeout.
std::wstring AnswerMessageBox(DWORD dwTimeoutMs = 10000, HWND* phOwner = nullptr, std::wstring* pTitle = nullptr);

// Types the text into the edit as keystrokes would (WM_CHAR, so edit limits apply).
void TypeInto(HWND hDlg, int nId, const std::wstring& text);
std::wstring ItemText(HWND hDlg, int nId);
// The window that has the focus on the dialog's thread.
HWND FocusOf(HWND hDlg);
// Waits until the dialog's thread serves messages again.
void Sync(HWND hDlg);

// A notification of the tunnel program ([type][int32 code]) through the dispatcher, as a
// notification client thread hands it over.
void Notify(BYTE type, int32_t nCode);

// The bytes after the code of each recorded request with the code, as hex ("-": none).
std::vector<std::string> RequestHex(const skeleton::StandInFiles& files, int nCode);

}  // namespace prompts
