#include "control/status_handler.h"
#include "config/xml_config.h"
#include "control/brute_force_guard.h"
#include "control/command_pipe.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/export_api.h"
#include "control/main_window.h"
#include "control/notify_pipe.h"
#include "control/peer_server.h"
#include "control/prefer_server.h"
#include "control/startup.h"
#include "platform/log.h"
#include "platform/portal_url.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include <cwchar>

BYTE g_bDisconnectLocked = 0;
BYTE g_bReconnectedOnce = 0;
int32_t g_bForgotPwdUrl = 0;

namespace {

constexpr DWORD kPortalDelayMs = 5000;

void LoadText(UINT uId, wchar_t* pszOut, int nCapacity) {
    // Emptied first, so a missing string gives an empty text, which ShowFormattedBox and
    // GeneralPath take as a reason to show no box.
    pszOut[0] = 0;
    LoadStringW(g_hResInstance, uId, pszOut, nCapacity);
}

bool IsOwnShownWindow(HWND hWnd) {
    DWORD dwPid = 0;
    return hWnd && hWnd != g_hMainWnd && IsWindowVisible(hWnd) && GetWindowThreadProcessId(hWnd, &dwPid) &&
           dwPid == GetCurrentProcessId();
}

// A box raised by a status belongs to a window the user sees: the login dialog when it
// shows, else the program's window in front; with none it stands alone, topmost. Never the
// hidden main window or a hidden login dialog, to which the foreground would go back.
HWND StatusBoxOwner() {
    HWND hLogin = g_hLoginDlg;
    if (IsOwnShownWindow(hLogin)) return hLogin;
    HWND hFront = GetForegroundWindow();
    if (IsOwnShownWindow(hFront)) return GetAncestor(hFront, GA_ROOTOWNER);
    return nullptr;
}

// A box without owner is made topmost as it is activated: the message box's own topmost
// flag does not reach the window under every window system.
thread_local HHOOK t_hAloneBoxHook = nullptr;

LRESULT CALLBACK AloneBoxHook(int nCode, WPARAM wParam, LPARAM lParam) {
    if (nCode == HCBT_ACTIVATE) {
        HWND hWnd = reinterpret_cast<HWND>(wParam);
        wchar_t szClass[16] = {};
        if (!GetWindow(hWnd, GW_OWNER) && GetClassNameW(hWnd, szClass, ARRAYSIZE(szClass)) && wcscmp(szClass, L"#32770") == 0)
            SetWindowPos(hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    return CallNextHookEx(t_hAloneBoxHook, nCode, wParam, lParam);
}

// Held while a box is shown on this thread with the owner given; only a box alone needs it.
class AloneBoxScope {
public:
    explicit AloneBoxScope(HWND hOwner) {
        if (!hOwner && !t_hAloneBoxHook)
            m_hHook = t_hAloneBoxHook = SetWindowsHookExW(WH_CBT, AloneBoxHook, nullptr, GetCurrentThreadId());
    }
    ~AloneBoxScope() {
        if (!m_hHook) return;
        UnhookWindowsHookEx(m_hHook);
        t_hAloneBoxHook = nullptr;
    }
    AloneBoxScope(const AloneBoxScope&) = delete;
    AloneBoxScope& operator=(const AloneBoxScope&) = delete;

private:
    HHOOK m_hHook = nullptr;
};

void ShowStatusBoxOwnedBy(HWND hOwner, const wchar_t* pszText, UINT uFlags) {
    AloneBoxScope scope(hOwner);
    TopMostMessageBoxEx(hOwner, pszText, uFlags);
}

void ShowStatusBox(const wchar_t* pszText, UINT uFlags) { ShowStatusBoxOwnedBy(StatusBoxOwner(), pszText, uFlags); }

void ShowFormattedBox(HWND hOwner, UINT uId, const std::wstring& szArg, UINT uFlags) {
    wchar_t szFormat[256] = {}, szText[257] = {};
    LoadText(uId, szFormat, ARRAYSIZE(szFormat));
    FormatW(szText, ARRAYSIZE(szText), szFormat, szArg.c_str());
    if (szText[0]) ShowStatusBoxOwnedBy(hOwner, szText, uFlags);
}

// Posted, not sent: the caller does not wait for the disconnect, which runs in the main window's
// own message loop.
void PostDisconnect() { PostMessageW(g_hMainWnd, WM_COMMAND, IDM_DISCONNECT, 0); }

int Ask(UINT uText, const wchar_t* pszCaption, UINT uIcon) {
    wchar_t szText[512] = {};
    LoadText(uText, szText, ARRAYSIZE(szText));
    HWND hOwner = StatusBoxOwner();
    AloneBoxScope scope(hOwner);
    return MessageBoxW(hOwner, szText, pszCaption, MB_YESNO | uIcon | MB_TOPMOST | MB_SETFOREGROUND);
}

// The same question still open is brought to the front instead of being asked twice.
void AskServerCertificate(int32_t nCode) {
    UINT uCaption = nCode == QM_ERR_SERVER_CERT_CHANGED    ? IDS_SERVER_CERT_CHANGED
                    : nCode == QM_ERR_SERVER_CERT_EXPIRED ? IDS_SERVER_CERT_EXPIRED
                                                          : IDS_SERVER_CERT_NOT_YET_VALID;
    wchar_t szCaption[256] = {};
    LoadText(uCaption, szCaption, ARRAYSIZE(szCaption));
    // #32770 is the Windows class of dialogs and message boxes, so the caption alone tells one
    // question from another. The three captions must therefore differ in every language.
    if (HWND hOpen = FindOwnWindow(L"#32770", szCaption)) {
        ShowWindow(hOpen, SW_SHOW);
        SetForegroundWindow(hOpen);
        return;
    }
    // The status code is also the string id of the question, so the resources need a text under
    // each of these three codes.
    if (Ask(static_cast<UINT>(nCode), szCaption, MB_ICONQUESTION) != IDYES) {
        PostDisconnect();
        return;
    }
    // A changed certificate needs a second yes, and the replacement is sent before the command to
    // continue. The other two cases go straight on; any refusal disconnects.
    if (nCode == QM_ERR_SERVER_CERT_CHANGED) {
        if (Ask(IDS_ASK_REPLACE_SERVER_CERT, szCaption, MB_ICONWARNING) != IDYES) {
            PostDisconnect();
            return;
        }
        SendReplaceCert();
    }
    SendContinueCommand();
}

// The address as the current connection's, for a current connection not saved just now.
void StoreForgotPasswordUrl(const wchar_t* pszUrl) {
    USER_INFO current;
    if (g_objXMLConfig.GetCurrentUser(&current)) {
        CopyUserField(current.szForgotPasswordUrl, pszUrl);
        g_objXMLConfig.SetCurrentUserRecord(current);
        g_objXMLConfig.UpdateUserField(&current, L"FORGOTPASSWORDURL");
        // The login dialog reads the saved list: it offers the address in this run too.
        USER_INFO saved;
        if (g_objXMLConfig.FindUser(current.szAliasId, &saved)) {
            CopyUserField(saved.szForgotPasswordUrl, pszUrl);
            g_objXMLConfig.UpdateListEntry(saved);
        }
    }
}

// An automation logon of a server with no saved connection becomes one.
void SaveAutomationConnection() {
    wchar_t szUser[USER_NAME_LEN] = {}, szHost[256] = {}, szPort[USER_PORT_LEN] = {};
    GetConnLoginKey(szUser, ARRAYSIZE(szUser), szHost, ARRAYSIZE(szHost), szPort, ARRAYSIZE(szPort));
    // Tested before copying, since a shortened name would be saved as a different server. The
    // comparison leaves room for the terminator.
    if (wcslen(szHost) >= USER_HOST_LEN) {
        WriteLog(LOG_ERR, L"The server name is too long to be saved with the connection; it is not stored\n");
        return;
    }
    USER_INFO rec;
    FormatW(rec.szAliasId, USER_ALIAS_LEN, L"%s@%s:%s", szUser, szHost, szPort);
    CopyUserField(rec.szName, szUser);
    CopyUserField(rec.szHost, szHost);
    CopyUserField(rec.szPort, szPort);
    g_objXMLConfig.AddUserIfNew(rec);  // one step: concurrent reports add it once
    g_objXMLConfig.SetCurrentUser(rec.szAliasId);
    USER_INFO saved;
    // The list's entry becomes the current record, not rec: an entry with this alias may have
    // existed already, with fields that rec leaves empty.
    if (g_objXMLConfig.FindUser(rec.szAliasId, &saved)) g_objXMLConfig.SetCurrentUserRecord(saved);
}

void OnConnected() {
    wchar_t szUser[USER_NAME_LEN] = {}, szHost[256] = {}, szPort[USER_PORT_LEN] = {};
    GetConnLoginKey(szUser, ARRAYSIZE(szUser), szHost, ARRAYSIZE(szHost), szPort, ARRAYSIZE(szPort));
    if (g_pBruteForceGuard) g_pBruteForceGuard->ClearLogonInfo(szUser, szHost, szPort);
    bool bUrlStored = false;
    wchar_t szForgotPwdUrl[ARRAYSIZE(g_szForgotPwdUrl)] = {};
    GetForgotPwdUrl(szForgotPwdUrl, ARRAYSIZE(szForgotPwdUrl));
    if (!g_bPreferThreadStarted) {
        // The login becomes the current connection and takes the address in the same save;
        // an automation logon then makes its own connection the current one.
        const bool bAutomation = g_objExportAPI.m_bExportMode != 0;
        USER_INFO pending;
        if (GetPendingUserInfo(&pending))
            bUrlStored = SaveConnectedUserInfo(&pending, bAutomation ? nullptr : szForgotPwdUrl) && !bAutomation;
        if (bAutomation) SaveAutomationConnection();
    }
    g_bPreferThreadStarted = 0;
    if (!bUrlStored) StoreForgotPasswordUrl(szForgotPwdUrl);
    g_bForgotPwdUrl = szForgotPwdUrl[0] ? 1 : 0;
    if (g_hRelivoHandle) SetEvent(g_hRelivoHandle);
    WriteLog(LOG_DEBUG, L"ProcessVantorCommand: SetRelivoHandle()\n");
    if (g_bProcessProxIP) {
        g_bNotProcessProxIP = 1;
        g_bProcessProxIP = 0;
        if (IsValidHandle(g_hPreferIPEvent)) SetEvent(g_hPreferIPEvent);
        WriteLog(LOG_DEBUG, L"ProcessVantorCommand: Close g_bProcessProxIP status\n");
    }
    g_bPreferListTried = 0;
    g_bStopAutoConnect = 0;
    if (g_bOpenUrl) {
        SleepEx(kPortalDelayMs, TRUE);
        OpenUrlInBrowser();
    }
}

// A running preferred-server search: true when the code was taken by it.
bool TakenByPreferSearch(int32_t nCode) {
    if (g_bProcessProxIP) {
        if (IsReachabilityFailure(nCode)) {
            // Lets the worker take one more step. The code counts as handled, so the user sees no
            // message while addresses remain to be tried.
            if (IsValidHandle(g_hPreferIPEvent)) SetEvent(g_hPreferIPEvent);
            return true;
        }
        // A credential failure ends the search: it would only repeat at every address.
        g_bProcessProxIP = 0;
        g_bNotProcessProxIP = 1;
        // Here the signal only lets the worker leave, as the flag is already clear. Returning
        // false sends the code on to the user.
        if (IsValidHandle(g_hPreferIPEvent)) SetEvent(g_hPreferIPEvent);
        return false;
    }
    // Once the search is over (back at the first server) its failures reach the user.
    if (IsReachabilityFailure(nCode) && !g_bNotProcessProxIP && IsProxDetectOn() && !g_bPreferListTried &&
        LoadSavedPreferIPs()) {
        // Allows the stored list once per attempt. Loading stands last in the condition because it
        // changes the list and must not run unless every other test holds. If no worker starts,
        // the failure takes the normal path.
        g_bPreferListTried = 1;
        return ProcessPreferServIP(true) == 1;
    }
    return false;
}

// Code 4: the next peer server of the connection being made; true when one was started
// (or when another login is being started, which the old attempt's failure must not touch).
bool FailOverToPeer() {
    CLoginTurn turn;
    if (!turn.Owned()) {
        WriteLog(LOG_INFO, L"Server unreachable, but another login is being started; no fail-over\n");
        return true;
    }
    PEER_SERVER peer;
    if (!g_objPeerServerList.GetNext(&peer)) {
        WriteLog(LOG_ERR, L"Server unreachable, but no available peer server.");
        return false;
    }
    CONN_INFO request;
    corvane::ScopedWipe<CONN_INFO> wipe(request);
    GetConnRequest(&request);
    char szHost[sizeof(request.host)] = {};
    if ((peer.nType != PEER_TYPE_ADDRESS && peer.nType != PEER_TYPE_HOST) ||
        !GetPeerServerText(peer, szHost, PEER_HOST_MAX + 1)) {
        WriteLog(LOG_ERR, L"Invalid peer server data.");
        return false;
    }
    request.port = peer.wPort;
    SecureZeroMemory(request.host, sizeof(request.host));
    StrCpyS(request.host, sizeof(request.host), szHost);
    WriteLog(LOG_ERR, L"Server unreachable, reconnect use %S: %S port: %d",
             peer.nType == PEER_TYPE_ADDRESS ? "peer server" : "url", request.host, request.port);
    StartConnect(request, &turn);
    return true;
}

void RecordFailedLogon() {
    wchar_t szUser[USER_NAME_LEN] = {}, szHost[256] = {}, szPort[USER_PORT_LEN] = {};
    GetConnLoginKey(szUser, ARRAYSIZE(szUser), szHost, ARRAYSIZE(szHost), szPort, ARRAYSIZE(szPort));
    if (g_pBruteForceGuard) g_pBruteForceGuard->AddFailedLogonRecord(szUser, szHost, szPort);
    // Keeps the same wrong password from being sent again automatically; OnConnected clears the
    // flag.
    g_bStopAutoConnect = 1;
    WriteLog(LOG_INFO, L"user or password error, stop auto connectting...!\n");
    if (!g_objExportAPI.m_bExportMode) ShowLoginDialog(g_hLoginDlg, TRUE);
}

void GeneralPath(const STATUS_MESSAGE& msg) {
    const int32_t nCode = msg.nCode;
    if (TakenByPreferSearch(nCode)) return;
    if (nCode == QM_ERR_CONNECT_SERVER && FailOverToPeer()) return;
    SetLoginDialogState(g_hLoginDlg, TRUE, nCode);
    if (nCode == QM_ERR_PROTOCOL_MISMATCH || nCode == QM_ERR_UNKNOWN_MSG_TYPE || nCode == QM_ERR_INCOMPATIBLE_SERVER ||
        nCode == QM_ERR_SILENT_STOP) {
        if (g_hRelivoHandle) SetEvent(g_hRelivoHandle);
        if (nCode == QM_ERR_SILENT_STOP) return;
    }
    if (nCode == QM_ERR_ACCOUNT_LOCKED) {
        ShowFormattedBox(StatusBoxOwner(), IDS_ACCOUNT_LOCKED, msg.szText, MB_ICONERROR);
    } else {
        wchar_t szText[257] = {};
        LoadText(static_cast<UINT>(static_cast<uint16_t>(nCode)), szText, ARRAYSIZE(szText));
        if (szText[0]) ShowStatusBox(szText, MB_ICONERROR);
    }
    if (nCode == QM_ERR_USER_PASSWORD || nCode == QM_ERR_ACCOUNT_LOCKED) RecordFailedLogon();
    g_bPreferListTried = 0;
    g_bProcessProxIP = 0;
}

}  // namespace

void GetConnLoginKey(wchar_t* pszUser, size_t nUser, wchar_t* pszHost, size_t nHost, wchar_t* pszPort, size_t nPort) {
    CONN_INFO conn;
    corvane::ScopedWipe<CONN_INFO> wipe(conn);
    GetConnRequest(&conn);
    char szUser[sizeof(conn.user)] = {}, szHost[sizeof(conn.host)] = {};
    memcpy(szUser, conn.user, sizeof(szUser) - 1);
    memcpy(szHost, conn.host, sizeof(szHost) - 1);
    AnsiToWide(szUser, pszUser, static_cast<int>(nUser));
    AnsiToWide(szHost, pszHost, static_cast<int>(nHost));
    FormatW(pszPort, nPort, L"%d", conn.port);
}

void ProcessTunnelStatus(const STATUS_MESSAGE& msg) {
    const int32_t nCode = msg.nCode;
    // The automation client hears every code but the two that only steer this front end.
    if (g_objExportAPI.m_bExportMode && nCode != QM_ERR_PREFER_IP_RECONNECT && nCode != QM_ERR_HIDE_LOGIN)
        g_objExportAPI.WriteReply(nCode);
    switch (nCode) {
    case QM_ERR_PREFER_IP_RECONNECT:
        WriteLog(LOG_DEBUG, L"Receive Prefer server ip reconnect!\n");
        break;
    case QM_ERR_HIDE_LOGIN:
        g_bDisconnectLocked = 1;
        HideLoginDialog();
        break;
    case QM_ERR_WEB_RESULT:
        SetWebLoginResult(-12);
        break;
    case QM_ERR_PASSWORD_EXPIRED: {
        WriteLog(LOG_ERR, L"The password has expired");
        wchar_t szText[256] = {};
        LoadText(IDS_PASSWORD_EXPIRED, szText, ARRAYSIZE(szText));
        ShowStatusBox(szText, MB_ICONWARNING);
        SetLoginDialogState(g_hLoginDlg, TRUE);
        break;
    }
    case QM_ERR_PASSWORD_EXPIRE_SOON:
        ShowFormattedBox(StatusBoxOwner(), IDS_PASSWORD_EXPIRES_SOON, msg.szText, MB_ICONWARNING);
        break;
    case QM_ERR_SERVER_CERT_CHANGED:
    case QM_ERR_SERVER_CERT_NOT_VALID_YET:
    case QM_ERR_SERVER_CERT_EXPIRED:
        AskServerCertificate(nCode);
        break;
    case QM_ERR_CONNECTED:
        OnConnected();
        break;
    case QM_ERR_SET_ROUTE:
        if (!g_bReconnectedOnce) {
            g_bReconnectedOnce = 1;
            StartConnect();
            break;
        }
        GeneralPath(msg);
        break;
    default:
        GeneralPath(msg);
        break;
    }
}
