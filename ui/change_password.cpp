#include "ui/change_password.h"
#include "config/user_info.h"
#include "config/xml_config.h"
#include "control/command_pipe.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/dialog_procs.h"
#include "ui/prompt_wait.h"
#include <cwchar>

DWORD g_dwChangePwdWaitMs = 30000;

namespace {

constexpr int PASSWORD_EDIT_MAX = 31;
constexpr int PASSWORD_READ_MAX = 260;  // up to 259 characters and the terminator

enum : int32_t {
    CHANGE_PWD_CHANGED = 16,
    CHANGE_PWD_WRONG_CURRENT = 1006,
    CHANGE_PWD_HISTORY = 1061,
};

void LoadText(UINT uId, wchar_t* pszOut, int nCapacity) {
    pszOut[0] = 0;
    LoadStringW(g_hResInstance, uId, pszOut, nCapacity);
}

// The text of a result the server reported: a string-table id has 16 bits, so anything
// outside 0-65535, or an id without a text, shows "Change password failed".
void LoadResultText(int32_t nResult, wchar_t* pszOut, int nCapacity) {
    pszOut[0] = 0;
    if (nResult >= 0 && nResult <= 0xFFFF) LoadText(static_cast<UINT>(nResult), pszOut, nCapacity);
    if (!pszOut[0]) LoadText(IDS_CHANGE_PWD_FAILED, pszOut, nCapacity);
}

void ShowError(UINT uId) {
    wchar_t szText[512];
    LoadText(uId, szText, ARRAYSIZE(szText));
    TopMostMessageBox(szText, MB_ICONERROR);
}

// A refused entry gets the focus with its text selected: what is typed next replaces it.
void FocusRefusedEntry(HWND hDlg, int nId) {
    HWND hItem = GetDlgItem(hDlg, nId);
    if (!hItem) return;
    SendMessageW(hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hItem), TRUE);
    SendMessageW(hItem, EM_SETSEL, 0, -1);
}

// The three fields; wiped when the handling of OK is over.
struct PasswordFields {
    wchar_t szCurrent[PASSWORD_READ_MAX];
    wchar_t szNew[PASSWORD_READ_MAX];
    wchar_t szConfirm[PASSWORD_READ_MAX];
};

void StoreNewPassword(const wchar_t* pszPassword) {
    USER_INFO current;
    bool bStored = g_objXMLConfig.GetCurrentUser(&current) && g_objXMLConfig.SetUserPassword(&current, pszPassword);
    current.WipeSecrets();
    if (!bStored) WriteLog(LOG_ERR, L"The changed password could not be stored in the configuration\n");
}

constexpr wchar_t kAwaitingProp[] = L"CorvaneAwaitingVerdict";

// The verdict is awaited with this thread's messages served, so that the tray, the status
// poll and the dialog itself stay alive; the change that went out cannot be cancelled, so
// the dialog stays until its verdict or the time-out.
bool AwaitVerdict(HWND hDlg, int32_t* pnResult) {
    SetPropW(hDlg, kAwaitingProp, reinterpret_cast<HANDLE>(1));
    const bool bGot = WaitChangePasswordResult(g_dwChangePwdWaitMs, pnResult, [hDlg](HANDLE hEvent, DWORD dwMs) {
        return WaitPumping(hEvent, dwMs, hDlg, [hDlg] { return IsWindow(hDlg) != FALSE; }) == PromptWait::Signaled;
    });
    if (IsWindow(hDlg)) RemovePropW(hDlg, kAwaitingProp);
    return bGot;
}

bool IsAwaitingVerdict(HWND hDlg) { return GetPropW(hDlg, kAwaitingProp) != nullptr; }

// Makes the shared result event ready, sends the change and waits for the verdict. True
// when the dialog is done with (success, time-out, any result but the two it corrects).
bool SendAndAwaitChange(HWND hDlg, const PasswordFields& f) {
    // The verdict event is ready before the change goes out; another change in flight (the
    // automation client's) keeps it, and this one is not sent.
    CChangePwdTurn turn;
    if (!turn.IsOwned()) {
        ShowError(IDS_CHANGE_PWD_RETRY);
        WriteLog(LOG_ERR, L"Another password change is in progress\n");
        return false;
    }
    char szOld[4 * PASSWORD_READ_MAX] = {};
    char szNew[4 * PASSWORD_READ_MAX] = {};
    corvane::ScopedWipe<decltype(szOld)> wipeOld(szOld);
    corvane::ScopedWipe<decltype(szNew)> wipeNew(szNew);
    // Both go out exactly as typed or not at all: a "?" for a character that the code page
    // lacks would be taken by the server as the password.
    if (WideToAnsiExact(f.szCurrent, szOld, sizeof(szOld)) <= 0 || WideToAnsiExact(f.szNew, szNew, sizeof(szNew)) <= 0) {
        TopMostMessageBox(NotInCodePageText(), MB_ICONERROR);
        SetFocus(GetDlgItem(hDlg, szOld[0] ? IDC_CHPWD_NEW : IDC_CHPWD_CURRENT));
        WriteLog(LOG_ERR, L"Password not representable in the ANSI code page\n");
        return false;
    }
    if (SendChangePassword(szOld, szNew) != 0) return false;
    SecureZeroMemory(szOld, sizeof(szOld));
    SecureZeroMemory(szNew, sizeof(szNew));

    int32_t nResult = 0;
    const bool bGot = AwaitVerdict(hDlg, &nResult);
    if (!IsWindow(hDlg)) return true;  // destroyed with its owner meanwhile
    if (!bGot) {
        ShowError(IDS_CHANGE_PWD_TIMEOUT);
        WriteLog(LOG_ERR, L"Change PassWord Time out!\n");
        return true;
    }
    wchar_t szText[512];
    switch (nResult) {
    case CHANGE_PWD_CHANGED:
        LoadText(IDS_CHANGE_PWD_OK, szText, ARRAYSIZE(szText));
        MessageBoxW(hDlg, szText, g_szProductTitle, MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
        StoreNewPassword(f.szNew);
        WriteLog(LOG_INFO, L"Change PassWord Success!\n");
        return true;
    case CHANGE_PWD_WRONG_CURRENT:
        ShowError(IDS_CURRENT_PASSWORD_ERROR);
        FocusRefusedEntry(hDlg, IDC_CHPWD_CURRENT);
        WriteLog(LOG_ERR, L"Wrong Current Password!\n");
        return false;
    case CHANGE_PWD_HISTORY:
        ShowError(IDS_PASSWORD_HISTORY);
        FocusRefusedEntry(hDlg, IDC_CHPWD_NEW);
        WriteLog(LOG_ERR, L"The new password doesn't meet requirments, please change another one\n");
        return false;
    default:
        LoadResultText(nResult, szText, ARRAYSIZE(szText));
        TopMostMessageBox(szText, MB_ICONERROR);
        WriteLog(LOG_ERR, L"Change PassWord Failed, %s!\n", szText);
        return true;
    }
}

// The checks before anything is sent; true when the change may go out.
bool CheckFields(HWND hDlg, const PasswordFields& f) {
    if (CheckIfChineseCharacter(f.szNew) != 0) {
        ShowError(IDS_PASSWORD_CHINESE);
        WriteLog(LOG_ERR, L"New password cannot contain Chinese characters!\n");
        return false;
    }
    if (!f.szCurrent[0] || !f.szNew[0] || !f.szConfirm[0]) {
        ShowError(IDS_REQUIRED_FIELD);
        SetFocus(GetDlgItem(hDlg, IDC_CHPWD_CURRENT));
        return false;
    }
    if (wcscmp(f.szNew, f.szConfirm) != 0) {
        ShowError(IDS_PASSWORDS_MISMATCH);
        SetFocus(GetDlgItem(hDlg, IDC_CHPWD_CURRENT));
        return false;
    }
    if (GetConnAuthType() == AUTH_PASSWORD && wcscmp(f.szCurrent, f.szNew) == 0) {
        ShowError(IDS_PASSWORD_UNCHANGED);
        WriteLog(LOG_ERR, L"New password doesnot change!\n");
        return false;
    }
    return true;
}

void EnableButtons(HWND hDlg, BOOL bEnable) {
    EnableWindow(GetDlgItem(hDlg, IDC_CHPWD_OK), bEnable);
    EnableWindow(GetDlgItem(hDlg, IDC_CHPWD_CANCEL), bEnable);
}

void OnOk(HWND hDlg) {
    EnableButtons(hDlg, FALSE);
    PasswordFields f = {};
    corvane::ScopedWipe<PasswordFields> wipe(f);
    GetDlgItemTextW(hDlg, IDC_CHPWD_CURRENT, f.szCurrent, PASSWORD_READ_MAX);
    GetDlgItemTextW(hDlg, IDC_CHPWD_NEW, f.szNew, PASSWORD_READ_MAX);
    GetDlgItemTextW(hDlg, IDC_CHPWD_CONFIRM, f.szConfirm, PASSWORD_READ_MAX);
    bool bDone = CheckFields(hDlg, f) && SendAndAwaitChange(hDlg, f);
    EnableButtons(hDlg, TRUE);
    if (bDone) EndDialog(hDlg, IDC_CHPWD_OK);
}

void OnInitDialog(HWND hDlg) {
    char szUser[sizeof(g_conn.user)] = {};
    wchar_t szWide[sizeof(g_conn.user) + 1] = {};
    if (GetConnUserName(szUser, sizeof(szUser))) AnsiToWide(szUser, szWide, ARRAYSIZE(szWide));
    SetDlgItemTextW(hDlg, IDC_CHPWD_USER, szWide);
    SetFocus(GetDlgItem(hDlg, IDC_CHPWD_CURRENT));
    for (int nId : {IDC_CHPWD_CURRENT, IDC_CHPWD_NEW, IDC_CHPWD_CONFIRM})
        SendDlgItemMessageW(hDlg, nId, EM_LIMITTEXT, PASSWORD_EDIT_MAX, 0);
}

}  // namespace

namespace corvane {

INT_PTR CALLBACK ChangePasswordProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM) {
    if (uMsg == WM_INITDIALOG) {
        OnInitDialog(hDlg);
        return FALSE;  // the focus was set here
    }
    if (uMsg != WM_COMMAND) return FALSE;
    switch (LOWORD(wParam)) {
    case IDC_CHPWD_OK:
        OnOk(hDlg);
        return FALSE;
    case IDC_CHPWD_CANCEL:
    case IDCANCEL:
        if (IsAwaitingVerdict(hDlg)) return TRUE;
        EndDialog(hDlg, LOWORD(wParam));
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace corvane

INT_PTR CALLBACK ChangePasswordDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return corvane::ChangePasswordProc(hDlg, uMsg, wParam, lParam);
}
