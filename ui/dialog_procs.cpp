#include "ui/dialog_procs.h"

namespace {

// Until these dialogs are built, each closes as soon as it opens.
INT_PTR CloseAtOnce(HWND hDlg, UINT uMsg) {
    if (uMsg != WM_INITDIALOG) return FALSE;
    EndDialog(hDlg, 0);
    return TRUE;
}

}  // namespace

INT_PTR CALLBACK ChangePasswordDlgProc(HWND hDlg, UINT uMsg, WPARAM, LPARAM) { return CloseAtOnce(hDlg, uMsg); }
// OptionsDlgProc lives with the options object in ui/profile.cpp.
