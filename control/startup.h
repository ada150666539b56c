// Start-up and shutdown of the process, and the error box for a failed system call.
#pragma once
#include <windows.h>

extern HINSTANCE g_hInstance;     // the program's own module: icons, window class
extern HINSTANCE g_hResInstance;  // dialogs, menus and strings: the language library or g_hInstance
extern LANGID g_wUILangId;

constexpr wchar_t SINGLE_INSTANCE_MUTEX[] = L"Global\\BrackmoorCorvane";

// The body of the program's entry function: brings the process up, runs the way the
// command line asks for, and shuts down. Always 0.
int CorvaneWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR pszCmdLine, int nShowCmd);

// "<text>: error <code>: <system text>" for the calling thread's last error, in a box and
// in the log; nothing in automation mode.
void ShowLastErrorBox(const wchar_t* pszText);
// Unused by the program.
bool IsSplitToken();
void ShowTopmostInfoBox(const wchar_t* pszText);
