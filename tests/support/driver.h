// Small driver for end-to-end tests under Wine: windows and message boxes of a program under
// test, child processes with their own arguments and environment, temporary folders, files.
// All functions are synchronous and thread-safe unless noted; none throws. Timeouts are in ms.
#pragma once
#include <windows.h>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane {
namespace test {

// ---- Windows ----------------------------------------------------------------------------
// Class and title of the program's hidden main window.
extern const wchar_t kMainWindowName[];  // "Ferrowyn Corvane"

// The top-level window with this class and title (either may be NULL = any) that belongs to
// process dwPid (0 = any process), polled every 50 ms until it appears; NULL on timeout.
HWND WaitForWindow(const wchar_t* pszClass, const wchar_t* pszTitle, DWORD dwPid, DWORD dwTimeoutMs);
// The hidden main window ("Ferrowyn Corvane" / "Ferrowyn Corvane") of dwPid (0 = any).
HWND WaitForMainWindow(DWORD dwPid, DWORD dwTimeoutMs);
// WM_COMMAND with the command id in the low word (wParam = id, lParam = 0).
bool PostCommand(HWND hWnd, WORD wId);
// Sends WM_COMMAND and waits for the window procedure's result; false when the window did
// not answer in time (pResult then untouched).
bool SendCommand(HWND hWnd, WORD wId, DWORD dwTimeoutMs, LRESULT* pResult = nullptr);
// The window's text (GetWindowText through WM_GETTEXT with a timeout).
std::wstring GetWindowTextOf(HWND hWnd);

// ---- Message boxes and dialogs ----------------------------------------------------------
// Every visible top-level dialog window (class "#32770") of process dwPid.
std::vector<HWND> FindDialogs(DWORD dwPid);
// Every message box of dwPid: a "#32770" window that holds the text control id 0xFFFF.
std::vector<HWND> FindMessageBoxes(DWORD dwPid);
// The first message box of dwPid, polled every 50 ms; NULL on timeout.
HWND WaitForMessageBox(DWORD dwPid, DWORD dwTimeoutMs);
// The message text of a message box (its static control 0xFFFF); "" when there is none.
std::wstring GetMessageBoxText(HWND hBox);
// Presses the dialog's button (IDOK, IDCANCEL, IDYES, IDNO, ...) as a click would.
bool PressButton(HWND hDialog, int nButtonId);
// Waits until dwPid shows no message box any more; false on timeout.
bool WaitForNoMessageBox(DWORD dwPid, DWORD dwTimeoutMs);

// ---- Processes --------------------------------------------------------------------------
using EnvVars = std::vector<std::pair<std::wstring, std::wstring>>;

// A started program. The destructor ends it (TerminateProcess) when it still runs.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;

    // Starts szProgram (full path; quoted on the command line) with the arguments appended
    // after a blank, the current environment plus/overridden by env (an empty value removes
    // the variable) and the given working folder ("" = the caller's). False when it did not start.
    bool Start(const std::wstring& szProgram, const std::wstring& szArguments = L"",
               const EnvVars& env = {}, const std::wstring& szFolder = L"");
    // Waits for the end; true with the exit code when it ended in time.
    bool Wait(DWORD dwTimeoutMs, DWORD* pdwExitCode = nullptr);
    bool IsRunning() const;
    void Terminate(UINT uExitCode = 1);
    DWORD Pid() const { return m_dwPid; }
    HANDLE Handle() const { return m_hProcess; }

private:
    void Close();
    HANDLE m_hProcess = nullptr;
    DWORD m_dwPid = 0;
};

// Starts, waits (terminating on timeout) and gives the exit code; false when it did not
// start or did not end in time.
bool RunProgram(const std::wstring& szProgram, const std::wstring& szArguments, const EnvVars& env,
                DWORD dwTimeoutMs, DWORD* pdwExitCode, const std::wstring& szFolder = L"");

// ---- Files and folders ------------------------------------------------------------------
// The folder of the running test executable, with a trailing backslash.
std::wstring TestExeFolder();
// A fresh empty folder under %TEMP%, deleted with its contents by the destructor.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    // Without trailing backslash; "" when the folder could not be made.
    const std::wstring& Path() const { return m_szPath; }
    // Path() + "\" + name.
    std::wstring File(const std::wstring& szName) const;
    // Copies szSource into the folder under szName ("" = the source's own file name).
    bool Copy(const std::wstring& szSource, const std::wstring& szName = L"") const;

private:
    std::wstring m_szPath;
};

bool FileExists(const std::wstring& szPath);
// Deletes a folder and everything in it.
bool RemoveFolderTree(const std::wstring& szPath);
// Whole file as bytes; false when it cannot be read.
bool ReadFileBytes(const std::wstring& szPath, std::vector<BYTE>* pData);
// Whole file as UTF-16LE text (a leading byte-order mark is dropped; an odd last byte ignored).
bool ReadFileUtf16(const std::wstring& szPath, std::wstring* pText);
// Whole file as 8-bit text.
bool ReadFileAnsi(const std::wstring& szPath, std::string* pText);
bool WriteFileBytes(const std::wstring& szPath, const void* pData, size_t nSize);
// One message and its reply (at most nReplyMax bytes) on an open message-mode pipe; false
// when the connection failed.
bool PipeRoundTrip(HANDLE hPipe, const std::vector<BYTE>& request, std::vector<BYTE>* pReply, size_t nReplyMax);

// Environment variable of the test process; "" when unset.
std::wstring GetEnv(const wchar_t* pszName);

// ---- The program's log ------------------------------------------------------------------
// The log lines kept in memory by this process (GetLogLines) as one text; "" when none.
std::wstring GetLogText();

// ---- Values -----------------------------------------------------------------------------
// The IPv4 address a.b.c.d as a 32-bit field holds it in network byte order.
DWORD NetAddress(BYTE a, BYTE b, BYTE c, BYTE d);
// The bytes as lower-case hex digits, two a byte, nothing between.
std::string HexOf(const std::string& bytes);
// The text with every character outside ASCII as '?' (for failure messages).
std::string Narrow(const std::wstring& text);

// ---- Waiting ----------------------------------------------------------------------------
// Polls fn every 50 ms until it holds (asked once more at the deadline); false on timeout.
bool WaitUntil(const std::function<bool()>& fn, DWORD dwTimeoutMs);

// Runs fn on a thread of its own (it may block in a modal box or dialog); Join and the
// destructor wait for it.
class Background {
public:
    explicit Background(std::function<void()> fn) : m_thread(std::move(fn)) {}
    ~Background() { Join(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

// Starts the service of the prefix when it does not run and waits until it does; false when
// it is not running by then (not registered, refused to start).
bool EnsureServiceRunning(const wchar_t* pszService, DWORD dwTimeoutMs);

}  // namespace test
}  // namespace corvane
