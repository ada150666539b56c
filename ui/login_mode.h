// The Login Mode dialog: the login mode of the current saved connection, and the client
// certificate or GM token container that the certificate modes use.
#pragma once
#include <windows.h>
#include <cstdint>

// Runs on template IDD_LOGIN_MODE, owned by the login dialog. Writes the chosen mode into
// the current saved connection; g_wLoginMode is left to the caller.
INT_PTR CALLBACK LoginModeDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
// The mode of the first checked radio button in mode order; MODE_NONE when none is.
uint16_t GetCheckedLoginMode(HWND hDlg);
