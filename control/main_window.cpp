#include "control/main_window.h"
#include <cstring>
#include "config/xml_config.h"
#include "control/command_line.h"
#include "control/change_pwd_result.h"
#include "control/command_pipe.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/export_api.h"
#include "control/startup.h"
#include "control/notify_pipe.h"
#include "control/prefer_server.h"
#include "control/status_handler.h"
#include "control/status_poll.h"
#include "control/webvpn_pipe.h"
#include "platform/log.h"
#include "platform/portal_url.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/dialog_procs.h"
#include "ui/login_dialog.h"
#include "ui/profile.h"
#include "ui/sms_auth.h"
#include "ui/two_step_verify.h"
#include "credentials/cert_store.h"
#include "ui/tray.h"
#include <shellapi.h>
#include <cstdio>

HWND g_hMainWnd = nullptr;
UINT g_uTaskbarCreated = 0;
HANDLE g_hRelivoHandle = nullptr;

namespace {

struct DialogCommand {
    UINT uCommand;
    UINT uDialog;
    UINT uCaption;
    DLGPROC pfnProc;
};

const DialogCommand kDialogs[] = {
    {IDM_NETWORK_INFO, IDD_NETWORK_INFO, IDS_TITLE_NETWORK_INFO, NetInfoDlgProc},
    {IDM_LOG, IDD_LOG, IDS_TITLE_LOG, LogDlgProc},
    {IDM_ABOUT, IDD_ABOUT, IDS_TITLE_ABOUT, AboutDlgProc},
    {IDM_DEBUG, IDD_DEBUG, IDS_TITLE_DEBUG, DebugDlgProc},
    {IDM_OPTION, IDD_OPTIONS, IDS_TITLE_OPTIONS, OptionsDlgProc},
    {IDM_CHANGE_PASSWORD, IDD_CHANGE_PASSWORD, IDS_TITLE_NEW_PASSWORD, ChangePasswordDlgProc},
};

const DialogCommand* FindDialogCommand(UINT uCommand) {
    for (const DialogCommand& d : kDialogs)
        if (d.uCommand == uCommand) return &d;
    return nullptr;
}

// Skips one "string or ordinal" field of a dialog template; null when it runs past the end.
const WORD* SkipSzOrOrd(const WORD* p, const WORD* pEnd) {
    if (p >= pEnd) return nullptr;
    if (*p == 0x0000) return p + 1;
    if (*p == 0xFFFF) return p + 2 <= pEnd ? p + 2 : nullptr;
    while (p < pEnd && *p) ++p;
    return p < pEnd ? p + 1 : nullptr;
}

// The caption of an extended dialog template, read from the resource itself, so that the
// lookup finds the dialog by what its window is really titled.
bool LoadDialogCaption(UINT uDialog, wchar_t* pszCaption, int nCapacity) {
    HRSRC hRes = FindResourceW(g_hResInstance, MAKEINTRESOURCEW(uDialog), MAKEINTRESOURCEW(5));
    HGLOBAL hData = hRes ? LoadResource(g_hResInstance, hRes) : nullptr;
    const WORD* p = hData ? static_cast<const WORD*>(LockResource(hData)) : nullptr;
    DWORD cb = hRes ? SizeofResource(g_hResInstance, hRes) : 0;
    const DWORD kHeaderWords = 13;  // dlgVer .. cy of DLGTEMPLATEEX
    if (!p || cb < kHeaderWords * sizeof(WORD) || p[1] != 0xFFFF) return false;
    const WORD* pEnd = p + cb / sizeof(WORD);
    p = SkipSzOrOrd(SkipSzOrOrd(p + kHeaderWords, pEnd), pEnd);  // menu, class
    if (!p) return false;
    int n = 0;
    while (p + n < pEnd && p[n] && n < nCapacity - 1) ++n;
    memcpy(pszCaption, p, n * sizeof(wchar_t));
    pszCaption[n] = 0;
    return n > 0;
}

// The dialog procedure of the tray dialog being opened on this thread, for FrontDialogProc.
thread_local const DialogCommand* t_pOpening = nullptr;
constexpr wchar_t kDialogCommandProp[] = L"CorvaneDialogCommand";

bool IsOwnVisibleDialog(HWND hWnd) {
    DWORD dwPid = 0;
    return hWnd && hWnd != g_hMainWnd && IsWindow(hWnd) && IsWindowVisible(hWnd) &&
           GetWindowThreadProcessId(hWnd, &dwPid) && dwPid == GetCurrentProcessId();
}

// Beside the login dialog where the work area has room, else below or above it.
void MoveOutFromUnder(HWND hDlg, HWND hLogin) {
    RECT rcDlg = {}, rcLogin = {}, rcWork = {};
    if (!GetWindowRect(hDlg, &rcDlg) || !GetWindowRect(hLogin, &rcLogin)) return;
    if (rcDlg.left < rcLogin.left || rcDlg.top < rcLogin.top || rcDlg.right > rcLogin.right ||
        rcDlg.bottom > rcLogin.bottom)
        return;
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0);
    const LONG cx = rcDlg.right - rcDlg.left, cy = rcDlg.bottom - rcDlg.top, kGap = 8;
    LONG x = rcDlg.left, y = rcDlg.top;
    if (rcLogin.right + kGap + cx <= rcWork.right)
        x = rcLogin.right + kGap;
    else if (rcLogin.left - kGap - cx >= rcWork.left)
        x = rcLogin.left - kGap - cx;
    else if (rcLogin.bottom + kGap + cy <= rcWork.bottom)
        y = rcLogin.bottom + kGap;
    else if (rcLogin.top - kGap - cy >= rcWork.top)
        y = rcLogin.top - kGap - cy;
    else
        y = rcWork.bottom - cy;  // at least its lower part clear of the login dialog
    SetWindowPos(hDlg, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A window opened from the tray comes to the front, above the topmost login dialog, and
// not where that dialog covers it wholly.
void BringToFront(HWND hDlg) {
    SetWindowPos(hDlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    if (IsOwnVisibleDialog(g_hLoginDlg)) MoveOutFromUnder(hDlg, g_hLoginDlg);
    SetForegroundWindow(hDlg);
}

INT_PTR CALLBACK FrontDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    const DialogCommand* pCommand = static_cast<const DialogCommand*>(GetPropW(hDlg, kDialogCommandProp));
    if (!pCommand) {
        pCommand = t_pOpening;
        if (!pCommand) return FALSE;
        SetPropW(hDlg, kDialogCommandProp, const_cast<DialogCommand*>(pCommand));
    }
    INT_PTR nResult = pCommand->pfnProc(hDlg, uMsg, wParam, lParam);
    if (uMsg == WM_INITDIALOG) BringToFront(hDlg);
    if (uMsg == WM_NCDESTROY) RemovePropW(hDlg, kDialogCommandProp);
    return nResult;
}

// Closing a dialog activates its hidden owner: the dialog that was active gets the focus
// back instead, or the login dialog when it shows.
void ReturnFocus(HWND hBefore) {
    HWND hTarget = IsOwnVisibleDialog(hBefore) ? hBefore : IsOwnVisibleDialog(g_hLoginDlg) ? g_hLoginDlg : nullptr;
    if (hTarget) SetForegroundWindow(hTarget);
}

// An open dialog with the caption is brought to the front instead of opening a second one.
void RunSingleInstanceDialog(HWND hWnd, const DialogCommand& d) {
    wchar_t szCaption[256] = {};
    if (!LoadDialogCaption(d.uDialog, szCaption, ARRAYSIZE(szCaption)))
        LoadStringW(g_hResInstance, d.uCaption, szCaption, ARRAYSIZE(szCaption));
    HWND hOpen = FindOwnWindow(L"#32770", szCaption);
    if (hOpen) {
        ShowWindow(hOpen, SW_SHOW);
        SetForegroundWindow(hOpen);
        return;
    }
    HWND hBefore = GetForegroundWindow();
    t_pOpening = &d;
    DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(d.uDialog), hWnd, FrontDialogProc, 0);
    t_pOpening = nullptr;
    ReturnFocus(hBefore);
}

// Only plain web addresses go to the shell; anything else could start a program.
void OpenPasswordAddress(const wchar_t* pszUrl, size_t nMax, const wchar_t* pszErrorFormat) {
    if (!IsSafeWebUrlW(pszUrl, nMax)) {
        WriteLog(LOG_ERR, L"Refused a password address that is not a web address\n");
        return;
    }
    if (reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", pszUrl, nullptr, nullptr, SW_SHOW)) < 32) {
        ShellExecuteW(nullptr, L"open", L"http://", nullptr, nullptr, SW_SHOW);
        WriteLog(LOG_ERR, pszErrorFormat, pszUrl);
    }
}

void ClearReconnectFlags() {
    g_bReconnectedOnce = 0;
    g_bNotProcessProxIP = 0;
}

// The commands to the tunnel program go out on the status poll's thread, in order: the
// user-interface thread never waits on the command pipe.
void QueueDisconnectCommand() {
    RunOnStatusPoller([] { SendDisconnectCommand(); });
}

void QueueKeepAliveOff() {
    RunOnStatusPoller([] {
        if (g_pProfile) g_pProfile->SetKeepLiveStatus(FALSE);
    });
}

// Shared by Disconnect and log-off.
void DisconnectTail() {
    SetConnectMenuItems(true);
    SetLoginDialogState(g_hLoginDlg, TRUE);
    QueueKeepAliveOff();
    g_bProcessProxIP = 0;
    if (IsValidHandle(g_hPreferIPEvent)) SetEvent(g_hPreferIPEvent);
    RequestStatusApply();  // the menu follows the state again at the next poll
}

void OnConnectCommand() {
    SetCompressionUnknown();
    ClearReconnectFlags();
    if (g_objExportAPI.m_bExportMode) return;
    // A login dialog open on this thread is brought to the front: a new one inside its loop
    // would nest one dialog in another and hold every caller of this command. One open on
    // another thread is ended there and opened here.
    HWND hOpen = g_hLoginDlg;
    if (hOpen && GetWindowThreadProcessId(hOpen, nullptr) == GetCurrentThreadId())
        ShowLoginDialog(nullptr, TRUE);
    else
        ReshowLoginDialog(hOpen);
}

void OnDisconnectCommand() {
    SetCompressionUnknown();
    ClearReconnectFlags();
    g_bStopAutoConnect = 1;
    QueueDisconnectCommand();
    EndHandedLoginStart();  // the attempt the tunnel program had is over
    g_objSmsAuth.CloseSmsAuthDialog(0);
    g_objTwoStepVrfy.CloseDialog(0);
    DisconnectTail();
}

// Web-control callers held by a dialog of this thread are answered before the end: the
// dialog is ended, its loop unwinds and the reply goes out, then Exit runs again.
bool EndDialogsHoldingStartCallers(HWND hWnd) {
    static int s_nRetries = 0;
    if (!StartRepliesPending() || s_nRetries >= 3) return false;
    bool bEnded = false;
    HWND hLogin = g_hLoginDlg;
    if (hLogin && GetWindowThreadProcessId(hLogin, nullptr) == GetCurrentThreadId()) {
        EndLoginDialog(hLogin);
        bEnded = true;
    }
    wchar_t szCaption[256] = {};
    LoadDialogCaption(IDD_NETWORK_INFO, szCaption, ARRAYSIZE(szCaption));
    if (HWND hInfo = szCaption[0] ? FindOwnWindow(L"#32770", szCaption) : nullptr) {
        EndDialog(hInfo, 0);
        bEnded = true;
    }
    if (!bEnded) return false;
    ++s_nRetries;
    PostMessageW(hWnd, WM_COMMAND, IDM_EXIT, 0);
    return true;
}

// Exit waits for the disconnected state with the message loop running: the polls that
// follow the disconnect command count, the window goes when the state is disconnected or
// after the last of them, and a wall-clock bound ends the wait also when polls hang.
struct ExitWait {
    bool bActive = false;
    uint64_t ullFirstSeq = 0;  // the first poll that follows the disconnect command
    int nPolls = 0;            // polls applied since
    ULONGLONG ullDeadline = 0;
};
ExitWait g_exitWait;

constexpr DWORD kExitWaitSlackMs = 3000;

bool g_bTrayRemoved = false;

void RemoveTray(HWND hWnd) {
    if (g_bTrayRemoved) return;
    g_bTrayRemoved = true;
    DestroyTrayMenu();
    DeleteTrayIcon(hWnd);
}

void OnExitCommand(HWND hWnd) {
    if (g_exitWait.bActive) return;
    if (EndDialogsHoldingStartCallers(hWnd)) return;
    g_bReconnectedOnce = 0;
    QueueDisconnectCommand();
    SetConnectMenuItems(true);
    RemoveTray(hWnd);
    g_exitWait.bActive = true;
    g_exitWait.ullFirstSeq = NextStatusPollSeq();
    g_exitWait.ullDeadline = GetTickCount64() + DESTROY_WAIT_POLLS * 1000ull + kExitWaitSlackMs;
    if (!IsStatusPollerRunning()) {
        DestroyWindow(hWnd);  // no poll will come: nothing to wait with
        return;
    }
    // The wait's polls are asked for by this window's timer, which also ends the wait when
    // polls hang: the poll thread's own rhythm stops so that none is counted twice.
    SetStatusPollPeriod(0);
    SetTimer(hWnd, STATUS_TIMER_ID, STATUS_TIMER_MS, nullptr);
    RequestStatusPoll();
}

// After each applied poll while Exit waits: the tunnel program is given up to 30 further
// polls to report the disconnected state.
void ContinueExitWait(HWND hWnd, uint64_t ullSeq) {
    if (!g_exitWait.bActive || ullSeq < g_exitWait.ullFirstSeq) return;
    const int nPoll = g_exitWait.nPolls++;
    if (GetConnState() == CONN_STATE_DISCONNECTED) {
        if (nPoll > 0) {
            WriteLog(LOG_INFO, L"KOVRA is disconnected. Ready to exit.");
            if (nPoll == DESTROY_WAIT_POLLS) WriteLog(LOG_WARNING, L"KOVRA will exit with status: 0x%x.", 1);
        }
        DestroyWindow(hWnd);
        return;
    }
    if (nPoll >= DESTROY_WAIT_POLLS) {
        DestroyWindow(hWnd);
        return;
    }
    WriteLog(LOG_INFO, L"Wait for KOVRA being disconnected...");
}

void ExitWaitTick(HWND hWnd) {
    if (GetTickCount64() >= g_exitWait.ullDeadline) {
        WriteLog(LOG_WARNING, L"The tunnel program did not answer the polls of the exit wait\n");
        DestroyWindow(hWnd);
        return;
    }
    RequestStatusPoll();
}

// True when the command was handled completely (no default processing).
bool OnCommand(HWND hWnd, UINT uCommand) {
    switch (uCommand) {
    case IDM_CONNECT:
        OnConnectCommand();
        return false;
    case IDM_DISCONNECT:
        OnDisconnectCommand();
        return false;
    case IDM_EXIT:
        OnExitCommand(hWnd);
        return true;
    case IDM_RUN_AT_LOGON:
        ToggleRunAtLogon();
        return false;
    case IDM_AUTO_LOGIN:
        ToggleAutoLogin();
        return false;
    case IDM_OPEN_URL:
        OpenUrlInBrowser();
        return false;
    case IDM_RECONNECT:
        OnReconnectMenu();
        return false;
    case IDM_FORGOT_PASSWORD: {
        wchar_t szUrl[FORGOT_PWD_MENU_URL_LEN] = {};
        GetForgotPwdMenuUrl(szUrl, ARRAYSIZE(szUrl));
        OpenPasswordAddress(szUrl, ARRAYSIZE(szUrl), L"Open forgot password url %s error\n");
        return false;
    }
    case IDM_CHANGE_PASSWORD: {
        wchar_t szUrl[ARRAYSIZE(g_szChangePwdUrl)] = {};
        GetChangePwdUrl(szUrl, ARRAYSIZE(szUrl));
        if (szUrl[0]) {
            OpenPasswordAddress(szUrl, ARRAYSIZE(szUrl), L"Open change password url %s error\n");
            return false;
        }
        break;
    }
    default:
        break;
    }
    const DialogCommand* pDialog = FindDialogCommand(uCommand);
    if (pDialog) RunSingleInstanceDialog(hWnd, *pDialog);
    return false;
}

void OnCreate(HWND hWnd) {
    g_exitWait = ExitWait{};
    g_bTrayRemoved = false;
    AddTrayIcon(hWnd);
    CreateTrayMenu();
    RemoveTrayMenuItem(IDM_CHANGE_PASSWORD);
    const int nState = GetConnState();
    if (nState == CONN_STATE_DISCONNECTED) SetConnectMenuItems(true);
    if (nState == CONN_STATE_CONNECTED) SetConnectMenuItems(false);
    if (IsValidHandle(g_hRelivoHandle)) CloseHandle(g_hRelivoHandle);
    g_hRelivoHandle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetAfterAnsweredPoll([] {
        // The tunnel program answers now: a switch it could not take earlier reaches it.
        if (g_pProfile) g_pProfile->DeliverPendingReconnect();
    });
    // The grace of a given-up password change is measured over the polls that see the tunnel
    // down: each is applied while it runs.
    SetKeepApplyingWhile(IsTunnelSessionEndAwaited);
    // The poll thread keeps the once-a-second rhythm itself: a timer here would wake this
    // thread a second time each tick only to wake that one.
    StartStatusPoller(hWnd, STATUS_TIMER_MS);
    if (!g_bCmdConnect) PostMessageW(hWnd, WM_COMMAND, IDM_CONNECT, 0);
    StartWebVpnPipeServer();
    StartNotifyPipeServer();
}

void OnQueryEndSession(LPARAM lParam) {
    QueueDisconnectCommand();
    if (static_cast<DWORD>(lParam) != ENDSESSION_LOGOFF) return;
    WriteLog(LOG_DEBUG, L" ENDSESSION_LOGOFF  \n");
    ClearReconnectFlags();
    DisconnectTail();
}

// The exit wait ran before (Exit); what stops here is bounded: a poll that hangs in its
// exchange is not waited for beyond a short time.
constexpr DWORD kPollerStopWaitMs = 2500;

void OnDestroy(HWND hWnd) {
    RemoveTray(hWnd);
    KillTimer(hWnd, STATUS_TIMER_ID);
    StopStatusPoller(kPollerStopWaitMs);
    WaitForStartReplies(5000);
    StopWebVpnPipeServer();
    StopNotifyPipeServer();
    PostQuitMessage(0);
}

// A login attempt ends with the state it reaches, whether or not the tunnel program says so
// on the notification pipe: connected hides the login dialog, disconnected makes it usable.
void FreeLoginDialogOnStateChange() {
    static int s_nLastState = CONN_STATE_DISCONNECTED;
    const int nState = GetConnState();
    HWND hLogin = g_hLoginDlg;
    // Only an attempt seen on its way is ended by the disconnected state: a late report of
    // the attempt before must not free the dialog of the one just begun.
    if (hLogin && (nState == CONN_STATE_CONNECTING || nState == CONN_STATE_RECONNECTING ||
                   nState == CONN_STATE_CONNECTED))
        MarkLoginAttemptUnderWay(hLogin);
    if (nState == s_nLastState) return;
    s_nLastState = nState;
    if (!hLogin) return;
    if (nState == CONN_STATE_CONNECTED) {
        SetLoginDialogState(hLogin, TRUE);
        HideLoginDialog();
    } else if (nState == CONN_STATE_DISCONNECTED && IsLoginAttemptUnderWay(hLogin)) {
        SetLoginDialogState(hLogin, TRUE);
    }
}

// The poll thread's result, applied as the poll always applied it.
void OnStatusPolled(HWND hWnd) {
    STATUS_POLL_RESULT r;
    if (!TakeStatusPollResult(&r)) return;
    ApplyTunnelStatus(r.nResult, r.status);
    NoteTunnelSessionDown(GetConnState() == CONN_STATE_DISCONNECTED);
    FreeLoginDialogOnStateChange();
    if (!g_exitWait.bActive) UpdateTrayIconAndMenu(hWnd);
    ContinueExitWait(hWnd, r.ullSeq);
}

void OnDeviceChange() {
    if (g_wLoginMode != MODE_PASSWORD_PIN && g_wLoginMode != MODE_PIN) return;
    HANDLE hThread = CreateThread(nullptr, 0, UsbKeyWatchThread, nullptr, 0, nullptr);
    if (hThread) CloseHandle(hThread);
}

bool ToggleCheck(UINT uId, bool* pbNowChecked) {
    if (!g_hTrayMenu) return false;
    UINT uState = GetMenuState(g_hTrayMenu, uId, MF_BYCOMMAND);
    if (uState == static_cast<UINT>(-1)) return false;
    *pbNowChecked = uState != MF_CHECKED;
    CheckMenuItem(g_hTrayMenu, uId, MF_BYCOMMAND | (*pbNowChecked ? MF_CHECKED : MF_UNCHECKED));
    return true;
}

}  // namespace

int SVCMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = MainWndProc;
    wc.hInstance = hInstance;
    wc.hIcon = LoadIconW(g_hResInstance, MAKEINTRESOURCEW(IDI_MAIN));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = MAIN_WINDOW_CLASS;
    g_uTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    if (!RegisterClassExW(&wc)) {
        ShowLastErrorBox(L"RegisterClassEx failed");
        return -1;
    }
    g_hMainWnd = CreateWindowExW(0, MAIN_WINDOW_CLASS, MAIN_WINDOW_CLASS, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, hInstance, nullptr);
    // Without the window there is no tray, no pipe and nothing to end the loop: the user is
    // told and the program shuts down (releasing the single-instance mutex).
    if (!g_hMainWnd) {
        ShowLastErrorBox(L"CreateWindowEx failed");
        return -1;
    }
    ShowWindow(g_hMainWnd, SW_HIDE);
    UpdateWindow(g_hMainWnd);
    ResetConnStatus();
    if (g_bCmdConnect && !g_bCmdQuiet) StartCommandLineConnection();
    WriteLog(LOG_INFO, L"Corvane started\n");
    MSG msg = {};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

LRESULT CALLBACK MainWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (g_uTaskbarCreated && uMsg == g_uTaskbarCreated) RestoreTrayIcon(hWnd);
    switch (uMsg) {
    case WM_NCCREATE:
        // Published before the window's creation work, so that a request of a worker thread
        // that finds the window by its class has somewhere to post its command.
        g_hMainWnd = hWnd;
        break;
    case WM_CREATE:
        OnCreate(hWnd);
        break;
    case WM_TIMER:
        if (wParam != STATUS_TIMER_ID) break;
        if (g_exitWait.bActive)
            ExitWaitTick(hWnd);
        else
            RequestStatusPoll();
        return 0;
    case WM_STATUS_POLLED:
        OnStatusPolled(hWnd);
        return 0;
    case WM_TRAY_NOTIFY:
        OnTrayNotify(hWnd, lParam);
        return 0;
    case WM_DEVICECHANGE:
        OnDeviceChange();
        break;
    case WM_COMMAND: {
        const bool bHandled = OnCommand(hWnd, LOWORD(wParam));
        RequestStatusApply();  // a command may have changed the menu: it follows the state again
        if (bHandled) return 0;
        break;
    }
    case WM_QUERYENDSESSION:
        OnQueryEndSession(lParam);
        break;
    case WM_DESTROY:
        OnDestroy(hWnd);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

DWORD WINAPI UsbKeyWatchThread(LPVOID) {
    for (int nCheck = 1; IsUsbKeyAvailable(); ++nCheck) {
        SetUsbKeyAttached(1);
        Sleep(1000);
        if (nCheck == 4) return 1;
    }
    if (GetConnState() == CONN_STATE_CONNECTED && GetUsbKeyAttached() == 1) {
        SetUsbKeyAttached(0);
        SendDisconnectCommand();
        SetLoginDialogState(g_hLoginDlg, TRUE);
        SendMessageW(g_hMainWnd, WM_COMMAND, IDM_EXIT, 0);
    }
    return 1;
}

bool PostMainWindowCommand(WORD wId, DWORD dwWaitMs) {
    const DWORD dwStart = GetTickCount();
    while (!g_hMainWnd && GetTickCount() - dwStart < dwWaitMs) SleepEx(100, TRUE);
    HWND hMain = g_hMainWnd;
    return hMain && PostMessageW(hMain, WM_COMMAND, wId, 0);
}

void ToggleAutoLogin() {
    bool bChecked = false;
    if (!ToggleCheck(IDM_AUTO_LOGIN, &bChecked)) return;
    wchar_t szText[4] = {};
    _snwprintf(szText, ARRAYSIZE(szText) - 1, L"%d", bChecked ? 1 : 0);
    g_objXMLConfig.SetAutoLogin(szText);
}

void ToggleRunAtLogon() {
    bool bChecked = false;
    if (!ToggleCheck(IDM_RUN_AT_LOGON, &bChecked)) return;
    if (!bChecked) {
        DeleteUserRegValue(g_szRunKey, L"Corvane");
        return;
    }
    wchar_t szPath[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    WriteUserRegString(g_szRunKey, L"Corvane", szPath);
}

void OnReconnectMenu() {}

void ShowHostCheckErrorInfo() {
    wchar_t szFolder[MAX_PATH] = {};
    DWORD n = GetCurrentDirectoryW(MAX_PATH, szFolder);
    wchar_t szPath[MAX_PATH] = {};
    if (n == 0 || n >= MAX_PATH || !FormatW(szPath, MAX_PATH, L"%s\\%s", szFolder, L"HostCheckErrorInfo.txt")) return;
    FILE* pFile = nullptr;
    if (WfopenS(&pFile, szPath, L"r") != 0 || !pFile) return;
    fclose(pFile);
    wchar_t szQuoted[MAX_PATH + 2] = {};
    if (FormatW(szQuoted, ARRAYSIZE(szQuoted), L"\"%s\"", szPath))
        ShellExecuteW(g_hMainWnd, L"open", L"notepad.exe", szQuoted, nullptr, SW_SHOW);
}
