// The hidden main window of class and title "Ferrowyn Corvane": owner of the tray icon and
// menu, target of the status timer, the tray callback and the menu commands that the user
// and the worker threads give, and of the log-off and device-change notifications.
#pragma once
#include <windows.h>

extern HWND g_hMainWnd;
extern UINT g_uTaskbarCreated;
extern HANDLE g_hRelivoHandle;  // auto-reset; set when the tunnel comes up

constexpr wchar_t MAIN_WINDOW_CLASS[] = L"Ferrowyn Corvane";
constexpr UINT_PTR STATUS_TIMER_ID = 666;
constexpr UINT STATUS_TIMER_MS = 1000;
constexpr int DESTROY_WAIT_POLLS = 30;

// Creates the window and runs its message loop: the WM_QUIT code, or -1 when the window
// class cannot be registered. Only the instance is used.
int SVCMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR pszCmdLine, int nShowCmd);
LRESULT CALLBACK MainWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
DWORD WINAPI UsbKeyWatchThread(LPVOID pParam);

// Posts a menu command to the main window from a worker thread. A request that comes while
// the program starts may find no main window yet: it waits up to dwWaitMs for one. False
// when there is none by then or the post failed.
bool PostMainWindowCommand(WORD wId, DWORD dwWaitMs);

void ToggleAutoLogin();
void ToggleRunAtLogon();
void OnReconnectMenu();
void ShowHostCheckErrorInfo();
