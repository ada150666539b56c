#include "ui/login_dialog.h"
#include "config/xml_config.h"
#include "control/brute_force_guard.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/main_window.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
#include "control/status_handler.h"
#include "control/status_poll.h"
#include "credentials/cert_info.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/dialog_procs.h"
#include "ui/login_dialog_internal.h"
#include "ui/login_mode.h"
#include "ui/tray.h"
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

HWND g_hLoginDlg = nullptr;
uint16_t g_wLoginMode = MODE_PASSWORD;
BYTE g_bStopAutoConnect = 0;
int32_t g_bForgotPwdMenu = 0;

const char g_szCertOnlyPassword[] = "USBKEY";

namespace {

// The pending saved connection, built on the dialog's, the connect, web-control, automation
// and preferred-server threads and read by the notification threads: replaced whole under
// its lock and handed out as copies only.
struct PendingSlot {
    CRITICAL_SECTION cs;
    std::unique_ptr<USER_INFO> pRecord;
    PendingSlot() { InitializeCriticalSection(&cs); }
};

PendingSlot& Pending() {
    static PendingSlot* s_pSlot = new PendingSlot();  // never freed: a notification thread may read at exit
    return *s_pSlot;
}

const int kLoginControls[] = {IDC_SAVED_CONNECTION, IDC_SERVER, IDC_PORT, IDC_USERNAME, IDC_PASSWORD,
                              IDC_PIN, IDC_MODE, IDOK, IDC_LOGIN_CANCEL};

// Each label grays with its field.
struct FieldLabel {
    int nLabel;
    int nField;
};
const FieldLabel kFieldLabels[] = {{IDC_LOGIN_CONNECTION_LABEL, IDC_SAVED_CONNECTION},
                                   {IDC_LOGIN_SERVER_LABEL, IDC_SERVER},
                                   {IDC_LOGIN_PORT_LABEL, IDC_PORT},
                                   {IDC_LOGIN_USERNAME_LABEL, IDC_USERNAME},
                                   {IDC_LOGIN_PASSWORD_LABEL, IDC_PASSWORD},
                                   {IDC_LOGIN_PIN_LABEL, IDC_PIN}};

constexpr LANGID kLangChinese = 2052;
constexpr int kBadHostStatus = 3;  // "Bad IP address or host name"
constexpr wchar_t kBusyProp[] = L"CorvaneLoginBusy";
// Set when the tunnel program hid the dialog during a login attempt.
constexpr wchar_t kHiddenProp[] = L"CorvaneLoginHiddenByTunnel";

// Renames and deletions of saved connections, in order, for the open dialog to apply on
// its own thread (a new name empty: deleted).
struct ConnectionChange {
    std::wstring szOld;
    std::wstring szNew;
};
std::mutex& ChangesLock() {
    static std::mutex* s_pLock = new std::mutex();
    return *s_pLock;
}
std::vector<ConnectionChange>& Changes() {
    static auto* s_pChanges = new std::vector<ConnectionChange>();
    return *s_pChanges;
}
std::vector<ConnectionChange> TakeConnectionChanges() {
    std::lock_guard<std::mutex> lock(ChangesLock());
    std::vector<ConnectionChange> taken;
    taken.swap(Changes());
    return taken;
}

// Set when the dialog run by this thread's ShowLoginDialog was ended to be opened anew:
// the new one opens after the old one's loop has ended, never inside it.
thread_local bool t_bReopen = false;
thread_local int t_nRunning = 0;

void ReadField(HWND hDlg, int nId, wchar_t* pszOut, int nCapacity) {
    pszOut[0] = 0;
    if (hDlg) GetDlgItemTextW(hDlg, nId, pszOut, nCapacity);
    pszOut[nCapacity - 1] = 0;
}

bool IsCertOnlyMode(uint16_t wMode) { return wMode == MODE_PIN || wMode == MODE_GM_PIN; }

void FillPendingFromDialog(HWND hDlg, USER_INFO* pRec) {
    ReadField(hDlg, IDC_SAVED_CONNECTION, pRec->szAliasId, USER_ALIAS_LEN);
    ReadField(hDlg, IDC_SERVER, pRec->szHost, USER_HOST_LEN);
    ReadField(hDlg, IDC_USERNAME, pRec->szName, USER_NAME_LEN);
    ReadField(hDlg, IDC_PORT, pRec->szPort, USER_PORT_LEN);
    ReadField(hDlg, IDC_PASSWORD, pRec->szPassword, USER_SECRET_LEN);
    ReadField(hDlg, IDC_PIN, pRec->szPin, USER_SECRET_LEN);
    if (IsCertOnlyMode(g_wLoginMode)) {
        char szUser[65] = {};
        int nResult = g_wLoginMode == MODE_PIN ? GetUsbKeyCertUserName(szUser) : GetGMCertUserName(szUser);
        if (nResult != 0) szUser[0] = 0;
        AnsiToWide(szUser, pRec->szName, USER_NAME_LEN);
        AnsiToWide(g_szCertOnlyPassword, pRec->szPassword, USER_SECRET_LEN);
    }
    FormatW(pRec->szLoginMode, USER_FLAG_LEN, L"%d", g_wLoginMode);
    USER_INFO saved;
    if (g_objXMLConfig.FindUser(pRec->szAliasId, &saved)) {
        CopyUserField(pRec->szRemPassword, saved.szRemPassword);
        CopyUserField(pRec->szRemPinWord, saved.szRemPinWord);
        CopyUserField(pRec->szProxDetect, saved.szProxDetect);
    }
}

void ReloadCredentialSettings() {
    ReloadCertInfo();
    ReloadGMCertInfo();
}

bool IsAutoLoginOn() {
    std::wstring szAutoLogin;
    return g_objXMLConfig.GetAutoLogin(&szAutoLogin) && szAutoLogin == L"1";
}

void EnableItem(HWND hDlg, int nId, BOOL bEnable) {
    HWND hItem = GetDlgItem(hDlg, nId);
    if (hItem) EnableWindow(hItem, bEnable);
}

void UpdateForgotPasswordMenu(const USER_INFO& rec) {
    SetForgotPwdMenuUrl(rec.szForgotPasswordUrl);
    if (rec.szForgotPasswordUrl[0] && wcslen(rec.szForgotPasswordUrl) < FORGOT_PWD_MENU_URL_LEN) {
        g_bForgotPwdMenu = 1;
        if (!TrayMenuHasItem(IDM_FORGOT_PASSWORD))
            InsertTrayMenuItem(IDM_FORGOT_PASSWORD,
                               g_wUILangId == kLangChinese ? L"\x5FD8\x8BB0\x5BC6\x7801" : L"Forgot Password");
    } else {
        g_bForgotPwdMenu = 0;
        RemoveTrayMenuItem(IDM_FORGOT_PASSWORD);
    }
    RequestStatusApply();  // the tray menu reads the flag at the next poll
}

// The template may change with the mode: the dialog is then opened anew.
void TakeModeOf(HWND hDlg, const USER_INFO& rec) {
    uint16_t wMode = ParseLoginMode(rec.szLoginMode);
    if (wMode == g_wLoginMode) return;
    g_wLoginMode = wMode;
    ReshowLoginDialog(hDlg);
}

void OnSavedConnectionSelected(HWND hDlg) {
    HWND hCombo = GetDlgItem(hDlg, IDC_SAVED_CONNECTION);
    wchar_t szName[LOGIN_NAME_BUF] = {};
    LRESULT nSel = SendMessageW(hCombo, CB_GETCURSEL, 0, 0);
    if (nSel != CB_ERR) {
        LRESULT nLen = SendMessageW(hCombo, CB_GETLBTEXTLEN, nSel, 0);
        if (nLen == CB_ERR || nLen >= LOGIN_NAME_BUF) return;  // CB_GETLBTEXT has no bound of its own
        SendMessageW(hCombo, CB_GETLBTEXT, nSel, reinterpret_cast<LPARAM>(szName));
    }
    FillLoginFields(hDlg, szName);
    USER_INFO rec;
    if (!g_objXMLConfig.FindUser(szName, &rec)) return;
    UpdateForgotPasswordMenu(rec);
    MakeCurrentSavedConnection(rec);
    TakeModeOf(hDlg, rec);
}

void OnSavedConnectionEdited(HWND hDlg) {
    wchar_t szName[LOGIN_NAME_BUF] = {};
    if (!ReadLoginField(hDlg, IDC_SAVED_CONNECTION, szName, LOGIN_NAME_BUF)) return;
    USER_INFO rec;
    if (!g_objXMLConfig.FindUser(szName, &rec)) return;
    MakeCurrentSavedConnection(rec);
    FillLoginFields(hDlg, szName);
    TakeModeOf(hDlg, rec);
}

// The Login Mode dialog stores its choice on the current saved connection: that is the one
// the dialog shows.
void MakeShownConnectionCurrent(HWND hDlg) {
    wchar_t szName[LOGIN_NAME_BUF] = {};
    USER_INFO rec;
    if (ReadLoginField(hDlg, IDC_SAVED_CONNECTION, szName, LOGIN_NAME_BUF) && szName[0] &&
        g_objXMLConfig.FindUser(szName, &rec))
        MakeCurrentSavedConnection(rec);
}

void OnModeButton(HWND hDlg) {
    MakeShownConnectionCurrent(hDlg);
    uint16_t wOld = g_wLoginMode;
    DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_LOGIN_MODE), hDlg, LoginModeDlgProc, 0);
    USER_INFO current;
    if (g_objXMLConfig.GetCurrentUser(&current)) {
        uint16_t wNew = ParseLoginMode(current.szLoginMode);
        if (wNew != wOld) {
            WriteLog(LOG_INFO, L"Login mode changed from %d to %d\n", wOld, wNew);
            g_wLoginMode = wNew;
        }
    }
    g_bStopAutoConnect = 1;
    ReshowLoginDialog(hDlg);
}

void OnOptionsButton(HWND hDlg) {
    EndLoginDialog(hDlg);
    DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_OPTIONS), g_hMainWnd, OptionsDlgProc, 0);
}

INT_PTR OnLoginCommand(HWND hDlg, WPARAM wParam) {
    switch (LOWORD(wParam)) {
    case IDCANCEL:
    case IDC_LOGIN_CANCEL:
        // While logging in, Cancel ends the attempt; the Disconnect command returns the
        // dialog to idle.
        if (IsLoginDialogBusy(hDlg)) {
            if (g_hMainWnd) PostMessageW(g_hMainWnd, WM_COMMAND, IDM_DISCONNECT, 0);
            return TRUE;
        }
        HideLoginDialog();
        return TRUE;
    case IDC_LOGIN_TEST:
        OnOptionsButton(hDlg);
        return TRUE;
    case IDC_MODE:
        OnModeButton(hDlg);
        return TRUE;
    case IDC_SAVED_CONNECTION:
        if (HIWORD(wParam) == CBN_SELCHANGE) OnSavedConnectionSelected(hDlg);
        else if (HIWORD(wParam) == CBN_EDITUPDATE) OnSavedConnectionEdited(hDlg);
        return TRUE;
    case IDOK:
        RunLoginSteps(hDlg);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

bool ReadLoginField(HWND hDlg, int nId, wchar_t* pszOut, int nCapacity) {
    pszOut[0] = 0;
    HWND hItem = GetDlgItem(hDlg, nId);
    if (!hItem) return true;
    if (GetWindowTextLengthW(hItem) >= nCapacity) return false;
    GetWindowTextW(hItem, pszOut, nCapacity);
    pszOut[nCapacity - 1] = 0;
    return true;
}

void MakeCurrentSavedConnection(const USER_INFO& rec) {
    g_objXMLConfig.SetCurrentUserRecord(rec);
    g_objXMLConfig.SetCurrentUser(rec.szAliasId);
}

int LoginTemplateForMode(uint16_t wMode, DWORD dwUseFileCert) {
    const bool bFile = dwUseFileCert == 1;
    switch (wMode) {
    case MODE_PASSWORD:
    case MODE_GM_PASSWORD:
    case MODE_NONE:
        return IDD_LOGIN;
    case MODE_PASSWORD_PIN:
        return bFile ? IDD_LOGIN : IDD_LOGIN_PASSWORD_PIN;
    case MODE_PIN:
        return bFile ? IDD_LOGIN_CERT_FILE : IDD_LOGIN_PIN;
    case MODE_GM_PASSWORD_PIN:
        return IDD_LOGIN_PASSWORD_PIN;
    case MODE_GM_PIN:
        return IDD_LOGIN_PIN;
    default:
        return 0;
    }
}

uint16_t ParseLoginMode(const wchar_t* pszText) {
    if (!pszText || pszText[0] < L'0' || pszText[0] > L'6' || pszText[1]) return MODE_NONE;
    return static_cast<uint16_t>(pszText[0] - L'0');
}

void ShowLoginDialog(HWND hOwner, BOOL bShow) {
    ReloadCredentialSettings();
    HWND hOpen = g_hLoginDlg;
    if (!hOpen) {
        int nTemplate = LoginTemplateForMode(g_wLoginMode, GetSharedCertInfo().m_dwIsUseFileCert);
        if (!nTemplate) {
            WriteLog(LOG_ERR, L"No login dialog for login mode %d\n", g_wLoginMode);
            return;
        }
        ++t_nRunning;
        do {
            t_bReopen = false;
            DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(nTemplate), hOwner, LoginDlgProc, 0);
            if (t_bReopen) {
                ReloadCredentialSettings();
                nTemplate = LoginTemplateForMode(g_wLoginMode, GetSharedCertInfo().m_dwIsUseFileCert);
                hOwner = nullptr;
            }
        } while (t_bReopen && nTemplate && !g_hLoginDlg);
        --t_nRunning;
        return;
    }
    if (!bShow) return;
    ShowWindow(hOpen, SW_SHOW);
    SetForegroundWindow(hOpen);
    // A login in progress keeps its fields.
    if (!IsLoginDialogBusy(hOpen)) RefreshLoginDialog(hOpen);
}

void ReshowLoginDialog(HWND hDlg) {
    HWND hOpen = hDlg ? hDlg : g_hLoginDlg;
    if (hOpen && t_nRunning > 0 && GetWindowThreadProcessId(hOpen, nullptr) == GetCurrentThreadId()) {
        EndLoginDialog(hDlg);
        t_bReopen = true;
        return;
    }
    EndLoginDialog(hDlg);
    ShowLoginDialog(nullptr, TRUE);
}

namespace {

// A dialog of another thread is ended there: ended from here, the call would wait for that
// thread, which may itself be waiting (a login step's pipe call, a box of its own).
void EndLoginDialogWindow(HWND hDlg) {
    if (GetWindowThreadProcessId(hDlg, nullptr) != GetCurrentThreadId()) {
        PostMessageW(hDlg, WM_LOGIN_END, 0, 0);
        return;
    }
    KillTimer(hDlg, LOGIN_AUTO_TIMER_ID);
    EndDialog(hDlg, 0);
}

}  // namespace

void EndLoginDialog(HWND hDlg) {
    HWND hTarget = hDlg ? hDlg : g_hLoginDlg;
    if (hTarget) EndLoginDialogWindow(hTarget);
    g_hLoginDlg = nullptr;
}

void HideLoginDialog() {
    HWND hOpen = g_hLoginDlg;
    if (!hOpen) return;
    // Hidden during an attempt (the tunnel program's own windows follow): shown again when
    // the attempt ends without connecting.
    if (IsLoginDialogBusy(hOpen)) SetPropW(hOpen, kHiddenProp, reinterpret_cast<HANDLE>(1));
    ShowWindow(hOpen, SW_HIDE);
}

namespace {

bool IsShownItem(HWND hItem) {
    // The dialog may not show yet: the control's own style tells whether it is shown.
    return hItem && (GetWindowLongPtrW(hItem, GWL_STYLE) & WS_VISIBLE) && IsWindowEnabled(hItem);
}

// Login is the default button again: Cancel, which held the focus while logging in, took
// the default look with it.
void RestoreDefaultButton(HWND hDlg) {
    HWND hCancel = GetDlgItem(hDlg, IDC_LOGIN_CANCEL);
    if (hCancel) SendMessageW(hCancel, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
    SendMessageW(hDlg, DM_SETDEFID, IDOK, 0);
    HWND hLogin = GetDlgItem(hDlg, IDOK);
    if (hLogin) SendMessageW(hLogin, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

// The field the error names, else the first empty one, else the saved-connection box.
void FocusAfterAttempt(HWND hDlg, int nErrorId) {
    RestoreDefaultButton(hDlg);
    const int nField = LoginFieldForError(nErrorId);
    HWND hField = nField ? GetDlgItem(hDlg, nField) : nullptr;
    if (!IsShownItem(hField) && FocusFirstEmptyField(hDlg)) return;
    if (!IsShownItem(hField)) hField = GetDlgItem(hDlg, IDC_SAVED_CONNECTION);
    // The dialog's own focus move selects an edit's text.
    if (hField) SendMessageW(hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hField), TRUE);
}

// The control of the dialog with the keyboard focus (the dialog may run on another thread).
HWND DialogFocus(HWND hDlg) {
    GUITHREADINFO info = {};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(hDlg, nullptr), &info)) return nullptr;
    return info.hwndFocus && IsChild(hDlg, info.hwndFocus) ? info.hwndFocus : nullptr;
}

// Nothing missing: a focus left on Cancel or on nothing goes to the saved-connection box.
void FocusSomeField(HWND hDlg) {
    if (FocusFirstEmptyField(hDlg)) return;
    HWND hFocus = DialogFocus(hDlg);
    if (hFocus && hFocus != GetDlgItem(hDlg, IDC_LOGIN_CANCEL) && IsWindowEnabled(hFocus)) return;
    HWND hCombo = GetDlgItem(hDlg, IDC_SAVED_CONNECTION);
    if (hCombo) SendMessageW(hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hCombo), TRUE);
}

void ShowAgain(HWND hDlg) {
    ShowWindow(hDlg, SW_SHOW);
    SetForegroundWindow(hDlg);
}

}  // namespace

int LoginFieldForError(int nErrorId) {
    switch (nErrorId) {
    case kBadHostStatus:
    case QM_ERR_CONNECT_SERVER:
    case IDS_INVALID_HOST:
        return IDC_SERVER;
    case IDS_INVALID_PORT:
        return IDC_PORT;
    case QM_ERR_USER_PASSWORD:
        return IDC_PASSWORD;
    case QM_ERR_ACCOUNT_LOCKED:
        return IDC_USERNAME;
    default:
        return 0;
    }
}

void SyncLoginLabels(HWND hDlg) {
    if (!hDlg) return;
    for (const FieldLabel& label : kFieldLabels) {
        HWND hLabel = GetDlgItem(hDlg, label.nLabel);
        HWND hField = GetDlgItem(hDlg, label.nField);
        if (hLabel && hField) EnableWindow(hLabel, IsWindowEnabled(hField));
    }
}

void ShowLoginDialogHiddenByTunnel(HWND hDlg) {
    if (!hDlg || !RemovePropW(hDlg, kHiddenProp) || IsWindowVisible(hDlg)) return;
    ShowAgain(hDlg);
    FocusSomeField(hDlg);
}

void SetLoginDialogState(HWND hDlg, BOOL bIdle, int nErrorId) {
    if (!hDlg) return;
    wchar_t szCaption[256] = {};
    LoadStringW(g_hResInstance, bIdle ? IDS_LOGIN : IDS_LOGGING_IN, szCaption, ARRAYSIZE(szCaption));
    SetWindowTextW(hDlg, szCaption);
    const bool bWasBusy = IsLoginDialogBusy(hDlg);
    if (bIdle)
        RemovePropW(hDlg, kBusyProp);
    else
        SetPropW(hDlg, kBusyProp, reinterpret_cast<HANDLE>(1));
    if (!bIdle) RequestStatusApply();  // the next poll marks the attempt if it sees it on its way
    for (int nId : kLoginControls) EnableItem(hDlg, nId, bIdle || nId == IDC_LOGIN_CANCEL);
    SyncLoginLabels(hDlg);
    if (!bIdle) {
        RemovePropW(hDlg, kHiddenProp);
        // While logging in, Cancel holds the focus, so that Esc reaches it.
        HWND hCancel = GetDlgItem(hDlg, IDC_LOGIN_CANCEL);
        if (hCancel) SendMessageW(hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hCancel), TRUE);
        return;
    }
    // An attempt that ended without connecting leaves no hidden dialog behind: only the
    // tray would be left to the user.
    const bool bHidden = RemovePropW(hDlg, kHiddenProp) != nullptr;
    if (bHidden && !IsWindowVisible(hDlg) && GetConnState() != CONN_STATE_CONNECTED) ShowAgain(hDlg);
    // A hidden dialog is not activated for it: it is given a place when it shows again.
    if ((bWasBusy || nErrorId) && IsWindowVisible(hDlg)) FocusAfterAttempt(hDlg, nErrorId);
}

bool IsLoginDialogBusy(HWND hDlg) { return hDlg && GetPropW(hDlg, kBusyProp) != nullptr; }

// The busy mark is 1 for an attempt just begun and 2 once the tunnel was seen on its way.
void MarkLoginAttemptUnderWay(HWND hDlg) {
    if (IsLoginDialogBusy(hDlg)) SetPropW(hDlg, kBusyProp, reinterpret_cast<HANDLE>(2));
}

bool IsLoginAttemptUnderWay(HWND hDlg) {
    return hDlg && GetPropW(hDlg, kBusyProp) == reinterpret_cast<HANDLE>(2);
}

void NotifySavedConnectionsChanged() {
    HWND hOpen = g_hLoginDlg;
    if (hOpen) PostMessageW(hOpen, WM_LOGIN_CONNECTIONS_CHANGED, 0, 0);
}

namespace {

void NoteConnectionChange(const wchar_t* pszOld, const wchar_t* pszNew) {
    if (!pszOld || !pszOld[0] || !g_hLoginDlg) return;
    {
        std::lock_guard<std::mutex> lock(ChangesLock());
        Changes().push_back({pszOld, pszNew ? pszNew : L""});
    }
    NotifySavedConnectionsChanged();
}

// The pending saved connection follows a rename made while its login is under way.
void RenamePending(const std::wstring& szOld, const std::wstring& szNew) {
    PendingSlot& slot = Pending();
    corvane::CritSecLock lock(slot.cs);
    if (slot.pRecord && szOld == slot.pRecord->szAliasId) CopyUserField(slot.pRecord->szAliasId, szNew.c_str());
}

void ClearLoginFields(HWND hDlg) {
    for (int nId : {IDC_SERVER, IDC_PORT, IDC_USERNAME, IDC_PASSWORD, IDC_PIN}) SetDlgItemTextW(hDlg, nId, L"");
    SetDlgItemTextW(hDlg, IDC_SAVED_CONNECTION, L"");
}

// The shown connection renamed shows its new name; deleted, the dialog shows what a fresh
// one would (the current connection, else the first, else nothing).
void ApplyConnectionChanges(HWND hDlg, const std::vector<ConnectionChange>& changes) {
    wchar_t szShown[LOGIN_NAME_BUF] = {};
    if (changes.empty() || !ReadLoginField(hDlg, IDC_SAVED_CONNECTION, szShown, LOGIN_NAME_BUF) || !szShown[0]) return;
    std::wstring shown = szShown;
    bool bChanged = false;
    for (const ConnectionChange& change : changes) {
        if (change.szOld != shown) continue;
        if (!change.szNew.empty()) RenamePending(change.szOld, change.szNew);
        shown = change.szNew;
        bChanged = true;
        if (shown.empty()) break;
    }
    if (!bChanged) return;
    if (shown.empty()) {
        if (!IsLoginDialogBusy(hDlg)) ClearLoginFields(hDlg);
        return;
    }
    SetDlgItemTextW(hDlg, IDC_SAVED_CONNECTION, shown.c_str());
}

}  // namespace

void NotifySavedConnectionRenamed(const wchar_t* pszOld, const wchar_t* pszNew) {
    if (pszNew && pszNew[0]) NoteConnectionChange(pszOld, pszNew);
}

void NotifySavedConnectionDeleted(const wchar_t* pszAlias) { NoteConnectionChange(pszAlias, L""); }

int FillSavedConnectionCombo(HWND hDlg) {
    HWND hCombo = GetDlgItem(hDlg, IDC_SAVED_CONNECTION);
    std::vector<USER_INFO> users;
    USER_INFO current;
    g_objXMLConfig.GetUserList(&users);
    bool bHasCurrent = g_objXMLConfig.GetCurrentUser(&current) && current.szAliasId[0];
    int nCurrent = 0;
    for (size_t i = 0; i < users.size(); ++i) {
        SendMessageW(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(users[i].szAliasId));
        if (bHasCurrent && wcscmp(users[i].szAliasId, current.szAliasId) == 0) nCurrent = static_cast<int>(i);
    }
    return nCurrent;
}

void RefreshLoginDialog(HWND hDlg) {
    if (!hDlg) return;
    HWND hCombo = GetDlgItem(hDlg, IDC_SAVED_CONNECTION);
    SendMessageW(hCombo, CB_RESETCONTENT, 0, 0);
    int nCurrent = FillSavedConnectionCombo(hDlg);
    SendMessageW(hCombo, CB_SETCURSEL, nCurrent, 0);
    SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_SAVED_CONNECTION, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hCombo));
    // The selection may have ended this dialog for the template of another mode.
    if (g_hLoginDlg != hDlg || !IsWindow(hDlg)) return;
    if (IsAutoLoginOn() && !g_bStopAutoConnect) {
        SetTimer(hDlg, LOGIN_AUTO_TIMER_ID, LOGIN_AUTO_TIMER_MS, AutoLoginTimerProc);
        WriteLog(LOG_NOTICE, L"Use auto login");
        EnableItem(hDlg, IDC_MODE, FALSE);
        EnableItem(hDlg, IDOK, FALSE);
    } else if (g_bStopAutoConnect) {
        EnableItem(hDlg, IDC_LOGIN_CANCEL, TRUE);
    }
    SendDlgItemMessageW(hDlg, IDC_USERNAME, EM_LIMITTEXT, LOGIN_USER_EDIT_LIMIT, 0);
    SendDlgItemMessageW(hDlg, IDC_PASSWORD, EM_LIMITTEXT, LOGIN_PASSWORD_EDIT_LIMIT, 0);
    SendDlgItemMessageW(hDlg, IDC_PIN, EM_LIMITTEXT, LOGIN_SECRET_BUF - 1, 0);
    SyncLoginLabels(hDlg);
    // Shown anew (the tray, a refused login): typing goes to what is missing, Enter logs in.
    if (!IsLoginDialogBusy(hDlg)) {
        RestoreDefaultButton(hDlg);
        FocusSomeField(hDlg);
    }
}

void RefreshSavedConnectionList(HWND hDlg) {
    HWND hCombo = GetDlgItem(hDlg, IDC_SAVED_CONNECTION);
    wchar_t szShown[LOGIN_NAME_BUF] = {};
    if (!hCombo || !ReadLoginField(hDlg, IDC_SAVED_CONNECTION, szShown, LOGIN_NAME_BUF)) return;
    SendMessageW(hCombo, CB_RESETCONTENT, 0, 0);
    int nCurrent = FillSavedConnectionCombo(hDlg);
    if (!szShown[0]) {
        // Showing none: take the current one (or the first) as a fresh dialog would.
        if (IsLoginDialogBusy(hDlg) || SendMessageW(hCombo, CB_GETCOUNT, 0, 0) <= 0) return;
        SendMessageW(hCombo, CB_SETCURSEL, nCurrent, 0);
        SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_SAVED_CONNECTION, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hCombo));
        return;
    }
    // The shown connection, or the text typed, stays as it was.
    LRESULT nIndex = SendMessageW(hCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(szShown));
    if (nIndex >= 0)
        SendMessageW(hCombo, CB_SETCURSEL, nIndex, 0);
    else
        SetWindowTextW(hCombo, szShown);
}

bool FocusFirstEmptyField(HWND hDlg) {
    const int kRequired[] = {IDC_SERVER, IDC_PORT, IDC_USERNAME, IDC_PASSWORD, IDC_PIN};
    for (int nId : kRequired) {
        HWND hItem = GetDlgItem(hDlg, nId);
        if (IsShownItem(hItem) && GetWindowTextLengthW(hItem) == 0) {
            SendMessageW(hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hItem), TRUE);
            return true;
        }
    }
    return false;
}

void FillLoginFields(HWND hDlg, const wchar_t* pszName) {
    USER_INFO rec;
    if (!pszName || !g_objXMLConfig.FindUser(pszName, &rec)) return;
    SetDlgItemTextW(hDlg, IDC_SERVER, rec.szHost);
    SetDlgItemTextW(hDlg, IDC_USERNAME, rec.szName);
    SetDlgItemTextW(hDlg, IDC_PORT, rec.szPort);
    SetDlgItemTextW(hDlg, IDC_PASSWORD, rec.RemembersPassword() ? rec.szPassword : L"");
    SetDlgItemTextW(hDlg, IDC_PIN, rec.RemembersPin() ? rec.szPin : L"");
}

void CALLBACK AutoLoginTimerProc(HWND hWnd, UINT, UINT_PTR idEvent, DWORD) {
    KillTimer(hWnd, idEvent);
    if (IsAutoLoginOn()) PostMessageW(hWnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

namespace {

bool IsUiThreadWindow(HWND hWnd) {
    return g_hMainWnd && GetWindowThreadProcessId(hWnd, nullptr) == GetWindowThreadProcessId(g_hMainWnd, nullptr);
}

// One login dialog at a time, also when two threads open one at the same moment: the one
// on the user-interface thread stays (a prompt's thread then finds it open), otherwise the
// newer one. False when this new dialog is ended for the other.
bool TakeLoginDialogSlot(HWND hDlg) {
    HWND hOld = static_cast<HWND>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_hLoginDlg), hDlg));
    if (!hOld || hOld == hDlg || !IsWindow(hOld)) return true;
    if (IsUiThreadWindow(hOld) && !IsUiThreadWindow(hDlg)) {
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_hLoginDlg), hOld);
        EndDialog(hDlg, 0);
        return false;
    }
    EndLoginDialogWindow(hOld);
    return true;
}

}  // namespace

INT_PTR CALLBACK LoginDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM) {
    static HICON s_hIcon = LoadIconW(g_hResInstance, MAKEINTRESOURCEW(IDI_MAIN));
    if (s_hIcon) SetClassLongPtrW(hDlg, GCLP_HICON, reinterpret_cast<LONG_PTR>(s_hIcon));
    switch (uMsg) {
    case WM_INITDIALOG:
        if (!TakeLoginDialogSlot(hDlg)) return TRUE;
        TakeConnectionChanges();  // a new dialog reads the saved connections as they are
        SetWindowPos(hDlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        RefreshLoginDialog(hDlg);
        if (g_hLoginDlg != hDlg) return TRUE;  // ended for the template of another mode
        // The first empty field the login needs gets the focus.
        SetFocus(GetDlgItem(hDlg, IDC_SAVED_CONNECTION));
        FocusFirstEmptyField(hDlg);
        return FALSE;
    case WM_COMMAND:
        return OnLoginCommand(hDlg, wParam);
    case WM_LOGIN_END:
        EndLoginDialogWindow(hDlg);
        return TRUE;
    case WM_LOGIN_CONNECTIONS_CHANGED:
        ApplyConnectionChanges(hDlg, TakeConnectionChanges());
        RefreshSavedConnectionList(hDlg);
        return TRUE;
    case WM_DESTROY:
        // A dialog that ends by any road must not be left behind as the open one.
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_hLoginDlg), nullptr, hDlg);
        return FALSE;
    default:
        return FALSE;
    }
}

void BuildPendingUserInfo(HWND hDlg, const USER_INFO* pRecord) {
    auto pNew = std::make_unique<USER_INFO>();
    if (pRecord)
        pNew->Copy(*pRecord);
    else
        FillPendingFromDialog(hDlg, pNew.get());
    PendingSlot& slot = Pending();
    corvane::CritSecLock lock(slot.cs);
    slot.pRecord.swap(pNew);
}  // the old record is freed here, after the lock: no reader holds it

bool GetPendingUserInfo(USER_INFO* pOut) {
    PendingSlot& slot = Pending();
    corvane::CritSecLock lock(slot.cs);
    if (!slot.pRecord) return false;
    if (pOut) pOut->Copy(*slot.pRecord);
    return true;
}

void ClearPendingUserInfo() {
    std::unique_ptr<USER_INFO> pOld;
    PendingSlot& slot = Pending();
    corvane::CritSecLock lock(slot.cs);
    slot.pRecord.swap(pOld);
}

bool SaveConnectedUserInfo(const USER_INFO* pPending, const wchar_t* pszForgotPwdUrl) {
    if (!pPending || !pPending->szAliasId[0]) return false;
    // One step under the store's lock: concurrent reports of the connected state add it once.
    // The result is that of the save: the record is current all the same.
    g_objXMLConfig.SaveConnectedUser(*pPending, GetConnAuthType() == AUTH_PASSWORD, pszForgotPwdUrl);
    return true;
}

void SetAutoLoginFlag(CONN_INFO* pRequest, const wchar_t* pszAlias) {
    if (!pRequest || !pszAlias) return;
    USER_INFO current;
    if (!g_objXMLConfig.GetCurrentUser(&current) || !current.szAliasId[0]) return;
    if (IsAutoLoginOn() && wcscmp(pszAlias, current.szAliasId) == 0) pRequest->init |= KV_FLAG_AUTO_LOGIN;
}

wchar_t* MakeUniqueAlias(const wchar_t* pszBase) {
    if (!pszBase) return nullptr;
    wchar_t* pszAlias = new wchar_t[USER_ALIAS_LEN]();
    FormatW(pszAlias, USER_ALIAS_LEN, L"%s", pszBase);
    for (int i = 1; i <= USER_ALIAS_MAX_SUFFIX && g_objXMLConfig.FindUser(pszAlias); ++i) {
        SleepEx(0, TRUE);
        FormatW(pszAlias, USER_ALIAS_LEN, L"%s_%d", pszBase, i);
    }
    return pszAlias;
}

bool ShowLoginLockOut(HWND hOwner, const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort) {
    SYSTEMTIME stUntil = {};
    if (!g_pBruteForceGuard || !g_pBruteForceGuard->IsLockedOut(pszUser, pszServer, pszPort, &stUntil)) return false;
    wchar_t szTime[64] = {}, szFormat[512] = {}, szText[600] = {};
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &stUntil, nullptr, szTime, ARRAYSIZE(szTime));
    LoadStringW(g_hResInstance, IDS_LOGIN_LOCKED_OUT, szFormat, ARRAYSIZE(szFormat));
    FormatW(szText, ARRAYSIZE(szText), szFormat, szTime);
    TopMostMessageBoxEx(hOwner, szText, MB_ICONERROR);
    return true;
}
