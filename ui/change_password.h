// The Change Password dialog (template 144; procedure ChangePasswordDlgProc in
// ui/dialog_procs.h, opened by the main window's Change Password command).
#pragma once
#include <windows.h>

// How long the dialog waits for the server's verdict on the change (30 s; tests shorten it).
extern DWORD g_dwChangePwdWaitMs;

namespace corvane {
// The dialog procedure behind ChangePasswordDlgProc: TRUE only for Cancel.
INT_PTR CALLBACK ChangePasswordProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
}  // namespace corvane
