// The notification-area calls of the code under test, recorded in place of the shell's, and
// the tray menu read back.
#pragma once
#include <windows.h>
#include <shellapi.h>
#include <string>
#include <vector>

namespace traytest {

struct ShellCall {
    DWORD dwMessage = 0;  // NIM_ADD, NIM_MODIFY, NIM_DELETE
    HWND hWnd = nullptr;
    UINT uID = 0;
    UINT uFlags = 0;
    UINT uCallbackMessage = 0;
    HICON hIcon = nullptr;
    std::wstring tip, info, infoTitle;
    DWORD dwInfoFlags = 0;
    UINT uTimeout = 0;
};

// Puts the recorder in place of the shell for the scope's life.
class ShellRecorder {
public:
    ShellRecorder();
    ~ShellRecorder();
    ShellRecorder(const ShellRecorder&) = delete;
    ShellRecorder& operator=(const ShellRecorder&) = delete;
    std::vector<ShellCall> Take();  // the calls so far, which are then forgotten
};

// The tray icon of that id as the program loads it (small, shared).
HICON TrayIcon(UINT uId);

bool MenuHas(UINT uId);
bool MenuEnabled(UINT uId);
UINT MenuIdAt(int nPosition);
std::wstring MenuTextAt(int nPosition);

// A hidden window of this thread that records the WM_COMMAND ids it receives.
class CommandWindow {
public:
    CommandWindow();
    ~CommandWindow();
    HWND Handle() const { return m_hWnd; }
    std::vector<UINT> Take();

private:
    HWND m_hWnd = nullptr;
};

}  // namespace traytest
