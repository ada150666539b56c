#include "ui/change_password.h"
#include "config/user_info.h"
#include "config/xml_config.h"
#include "control/change_pwd_result.h"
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
#include <cwchar>
#include <memory>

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

// The dialog's boxes are its own and come to the front; a menu of this thread that is open
// (the tray's) closes first, so that the box gets the keyboard.
HWND g_hBoxOwner = nullptr;

void ShowError(UINT uId) {
    wchar_t szText[512];
    LoadText(uId, szText, ARRAYSIZE(szText));
    EndMenu();
    TopMostMessageBoxEx(g_hBoxOwner, szText, MB_ICONERROR);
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

// The change goes out on a thread of its own and the verdict comes as a posted message, so
// that the dialog's thread never waits: its time-out is a timer of the dialog, which fires
// whatever message loop runs on the thread (the tray menu's, a box's).
constexpr UINT WM_CHPWD_SENT = WM_APP + 0x131;     // wParam: the ticket; lParam: the send's result
constexpr UINT WM_CHPWD_VERDICT = WM_APP + 0x132;  // wParam: the ticket
constexpr UINT_PTR CHPWD_TIMEOUT_TIMER = 0x107;

// What one dialog keeps while its change is under way; wiped when it goes.
struct ChangeDialogState {
    uint64_t ullTicket = 0;  // the change sent or being sent; 0 when none
    wchar_t szNew[PASSWORD_READ_MAX] = {};
    ~ChangeDialogState() { SecureZeroMemory(szNew, sizeof(szNew)); }
};

ChangeDialogState* StateOf(HWND hDlg) {
    return reinterpret_cast<ChangeDialogState*>(GetWindowLongPtrW(hDlg, DWLP_USER));
}

bool IsAwaitingVerdict(HWND hDlg) {
    ChangeDialogState* pState = StateOf(hDlg);
    return pState && pState->ullTicket;
}

// The send's own record, which its thread carries to the end whether or not the dialog
// still exists then.
struct ChangeSend {
    HWND hDlg = nullptr;
    uint64_t ullTicket = 0;
    char szOld[4 * PASSWORD_READ_MAX] = {};
    char szNew[4 * PASSWORD_READ_MAX] = {};
    ~ChangeSend() {
        SecureZeroMemory(szOld, sizeof(szOld));
        SecureZeroMemory(szNew, sizeof(szNew));
    }
};

DWORD WINAPI ChangeSendThread(LPVOID pParam) {
    std::unique_ptr<ChangeSend> pSend(static_cast<ChangeSend*>(pParam));
    const int nResult = ExchangeChangePassword(pSend->ullTicket, pSend->szOld, pSend->szNew);
    PostMessageW(pSend->hDlg, WM_CHPWD_SENT, static_cast<WPARAM>(pSend->ullTicket), static_cast<LPARAM>(nResult));
    return 0;
}

void EnableButtons(HWND hDlg, BOOL bEnable);

// The verdict of the dialog's own change. True when the dialog is done with.
bool ShowVerdict(HWND hDlg, int32_t nResult) {
    ChangeDialogState* pState = StateOf(hDlg);
    wchar_t szText[512];
    EndMenu();
    switch (nResult) {
    case CHANGE_PWD_CHANGED:
        LoadText(IDS_CHANGE_PWD_OK, szText, ARRAYSIZE(szText));
        MessageBoxW(hDlg, szText, g_szProductTitle, MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
        if (pState) StoreNewPassword(pState->szNew);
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
        TopMostMessageBoxEx(hDlg, szText, MB_ICONERROR);
        WriteLog(LOG_ERR, L"Change PassWord Failed, %s!\n", szText);
        return true;
    }
}

// The change is over for the dialog: the verdict shown, the dialog ended or usable again.
void FinishChange(HWND hDlg, bool bDone) {
    ChangeDialogState* pState = StateOf(hDlg);
    KillTimer(hDlg, CHPWD_TIMEOUT_TIMER);
    if (pState) {
        pState->ullTicket = 0;
        SecureZeroMemory(pState->szNew, sizeof(pState->szNew));
    }
    EnableButtons(hDlg, TRUE);
    if (bDone) EndDialog(hDlg, IDC_CHPWD_OK);
}

void OnVerdict(HWND hDlg, int32_t nResult) { FinishChange(hDlg, ShowVerdict(hDlg, nResult)); }

void OnSent(HWND hDlg, uint64_t ullTicket, int nResult) {
    ChangeDialogState* pState = StateOf(hDlg);
    if (!pState || !ullTicket || pState->ullTicket != ullTicket) return;  // a change already over
    if (nResult == 0) {
        SetTimer(hDlg, CHPWD_TIMEOUT_TIMER, g_dwChangePwdWaitMs, nullptr);
        return;
    }
    int32_t nVerdict = 0;
    if (AbandonChangePassword(ullTicket, &nVerdict)) {  // answered although the reply was lost
        OnVerdict(hDlg, nVerdict);
        return;
    }
    if (UINT uText = ChangePasswordSendErrorText(nResult)) ShowError(uText);
    FinishChange(hDlg, false);
}

void OnVerdictPosted(HWND hDlg, uint64_t ullTicket) {
    ChangeDialogState* pState = StateOf(hDlg);
    int32_t nVerdict = 0;
    if (!pState || !ullTicket || pState->ullTicket != ullTicket) return;
    if (TakeChangePasswordVerdict(ullTicket, &nVerdict)) OnVerdict(hDlg, nVerdict);
}

void OnTimeout(HWND hDlg) {
    KillTimer(hDlg, CHPWD_TIMEOUT_TIMER);
    ChangeDialogState* pState = StateOf(hDlg);
    if (!pState || !pState->ullTicket) return;
    int32_t nVerdict = 0;
    if (AbandonChangePassword(pState->ullTicket, &nVerdict)) {  // came in time, not yet handled
        OnVerdict(hDlg, nVerdict);
        return;
    }
    pState->ullTicket = 0;
    ShowError(IDS_CHANGE_PWD_TIMEOUT);
    WriteLog(LOG_ERR, L"Change PassWord Time out!\n");
    FinishChange(hDlg, true);
}

// Makes the verdict ready and sends the change. True when the change is under way (the
// buttons stay disabled until its end).
bool StartChange(HWND hDlg, const PasswordFields& f) {
    ChangeDialogState* pState = StateOf(hDlg);
    if (!pState) return false;
    std::unique_ptr<ChangeSend> pSend(new ChangeSend);
    pSend->hDlg = hDlg;
    // Both go out exactly as typed or not at all: a "?" for a character that the code page
    // lacks would be taken by the server as the password.
    if (WideToAnsiExact(f.szCurrent, pSend->szOld, sizeof(pSend->szOld)) <= 0 ||
        WideToAnsiExact(f.szNew, pSend->szNew, sizeof(pSend->szNew)) <= 0) {
        TopMostMessageBoxEx(hDlg, NotInCodePageText(), MB_ICONERROR);
        SetFocus(GetDlgItem(hDlg, pSend->szOld[0] ? IDC_CHPWD_NEW : IDC_CHPWD_CURRENT));
        WriteLog(LOG_ERR, L"Password not representable in the ANSI code page\n");
        return false;
    }
    // One change at a time, and none while an earlier one may still be answered (the
    // automation client's, or one given up): the verdict could not be told apart.
    pSend->ullTicket = BeginChangePasswordTicket(hDlg, WM_CHPWD_VERDICT);
    if (!pSend->ullTicket) {
        ShowError(IDS_CHANGE_PWD_RETRY);
        WriteLog(LOG_ERR, L"Another password change is in progress\n");
        return false;
    }
    const uint64_t ullTicket = pSend->ullTicket;
    HANDLE hThread = CreateThread(nullptr, 0, ChangeSendThread, pSend.get(), 0, nullptr);
    if (!hThread) {
        WriteLog(LOG_ERR, L"Create the change password thread failed [%d]\n", GetLastError());
        AbandonChangePassword(ullTicket, nullptr);
        ShowError(IDS_SERVICE_CONNECT_FAILED);
        return false;
    }
    pSend.release();
    CloseHandle(hThread);
    pState->ullTicket = ullTicket;
    WcsCpyN(pState->szNew, f.szNew, ARRAYSIZE(pState->szNew));
    return true;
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
    if (IsAwaitingVerdict(hDlg)) return;
    EnableButtons(hDlg, FALSE);
    PasswordFields f = {};
    corvane::ScopedWipe<PasswordFields> wipe(f);
    GetDlgItemTextW(hDlg, IDC_CHPWD_CURRENT, f.szCurrent, PASSWORD_READ_MAX);
    GetDlgItemTextW(hDlg, IDC_CHPWD_NEW, f.szNew, PASSWORD_READ_MAX);
    GetDlgItemTextW(hDlg, IDC_CHPWD_CONFIRM, f.szConfirm, PASSWORD_READ_MAX);
    if (CheckFields(hDlg, f) && StartChange(hDlg, f)) return;
    EnableButtons(hDlg, TRUE);
}

void OnInitDialog(HWND hDlg) {
    SetWindowLongPtrW(hDlg, DWLP_USER, reinterpret_cast<LONG_PTR>(new ChangeDialogState));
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

INT_PTR CALLBACK ChangePasswordProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_INITDIALOG:
        g_hBoxOwner = hDlg;
        OnInitDialog(hDlg);
        return FALSE;  // the focus was set here
    case WM_CHPWD_SENT:
        OnSent(hDlg, static_cast<uint64_t>(wParam), static_cast<int>(lParam));
        return TRUE;
    case WM_CHPWD_VERDICT:
        OnVerdictPosted(hDlg, static_cast<uint64_t>(wParam));
        return TRUE;
    case WM_TIMER:
        if (wParam != CHPWD_TIMEOUT_TIMER) return FALSE;
        OnTimeout(hDlg);
        return TRUE;
    case WM_DESTROY:
        if (ChangeDialogState* pState = StateOf(hDlg)) {
            // Closed with its owner while a change is under way: the change stays outstanding.
            if (pState->ullTicket) AbandonChangePassword(pState->ullTicket, nullptr);
            SetWindowLongPtrW(hDlg, DWLP_USER, 0);
            delete pState;
        }
        KillTimer(hDlg, CHPWD_TIMEOUT_TIMER);
        if (g_hBoxOwner == hDlg) g_hBoxOwner = nullptr;
        return FALSE;
    default:
        break;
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
