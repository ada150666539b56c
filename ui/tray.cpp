#include "ui/tray.h"
#include "control/conn_state.h"
#include "control/main_window.h"
#include "control/startup.h"
#include "control/notify_pipe.h"
#include "control/status_handler.h"
#include "platform/log.h"
#include "platform/portal_url.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "res/resource.h"
#include "config/xml_config.h"
#include "ui/login_dialog.h"
#include <shellapi.h>

HMENU g_hTrayMenu = nullptr;
BOOL(WINAPI* g_pfnShellNotifyIcon)(DWORD, PNOTIFYICONDATAW) = Shell_NotifyIconW;

namespace {

HMENU g_hTrayMenuBar = nullptr;             // menu 109; g_hTrayMenu is its first submenu
int g_nBalloonState = CONN_STATE_DISCONNECTED;  // no balloon for the first "Disconnected"
uint32_t g_dwLastPacketsRecv = 0;
uint32_t g_dwLastPacketsSent = 0;
wchar_t g_szLastTip[128] = L"";
UINT g_uShownIcon = 0;            // what the shell shows now; 0: unknown, set again
wchar_t g_szShownTip[128] = L"";

struct StateLook {
    int nState;
    UINT uIcon;
    UINT uText;
};

constexpr StateLook kLooks[] = {
    {CONN_STATE_DISCONNECTING, IDI_DISCONNECTING, IDS_STATE_DISCONNECTING},
    {CONN_STATE_DISCONNECTED, IDI_DISCONNECTED, IDS_STATE_DISCONNECTED},
    {CONN_STATE_CONNECTING, IDI_CONNECTING, IDS_STATE_CONNECTING},
    {CONN_STATE_RECONNECTING, IDI_CONNECTING, IDS_STATE_RECONNECTING},
    {CONN_STATE_CONNECTED, IDI_CONNECTED, IDS_STATE_CONNECTED},
};

// Traffic changes only the icon of the connected state, never its text. A state missing from the
// table gets the disconnected icon with the "unknown" text, so callers need no failure path.
StateLook LookOf(int nState, bool bTraffic) {
    for (const StateLook& look : kLooks) {
        if (look.nState != nState) continue;
        if (nState == CONN_STATE_CONNECTED && bTraffic) return {nState, IDI_CONNECTED_TRAFFIC, look.uText};
        return look;
    }
    return {nState, IDI_DISCONNECTED, IDS_STATE_UNKNOWN};
}

// LR_SHARED leaves the icon owned by the system: repeated updates reuse the loaded handle, and it
// must not be passed to DestroyIcon.
HICON LoadTrayIcon(UINT uId) {
    return static_cast<HICON>(LoadImageW(g_hInstance, MAKEINTRESOURCEW(uId), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                         GetSystemMetrics(SM_CYSMICON), LR_SHARED));
}

// The shell identifies the icon by hWnd and uID together, so adding, modifying and deleting must
// all start from this same pair.
NOTIFYICONDATAW BaseIconData(HWND hWnd) {
    NOTIFYICONDATAW nid = {};
    nid.cbSize = NOTIFYICONDATAW_V3_SIZE;
    nid.hWnd = hWnd;
    nid.uID = ID_TRAY_ICON;
    return nid;
}

void LoadText(UINT uId, wchar_t* pszText, int nCapacity) {
    // Emptied first, so a string that fails to load yields empty text rather than the caller's old
    // contents.
    pszText[0] = 0;
    LoadStringW(g_hResInstance, uId, pszText, nCapacity);
}

// The shell is asked only when the icon or the tip changes: a modification each second costs
// the shell a repaint and a round trip for nothing.
void SetIconAndTip(HWND hWnd, UINT uIcon, const wchar_t* pszTip) {
    NOTIFYICONDATAW nid = BaseIconData(hWnd);
    nid.uFlags = NIF_ICON | NIF_TIP;
    WcsCpyN(nid.szTip, pszTip, ARRAYSIZE(nid.szTip));
    if (uIcon == g_uShownIcon && wcscmp(g_szShownTip, nid.szTip) == 0) return;
    nid.hIcon = LoadTrayIcon(uIcon);
    if (g_pfnShellNotifyIcon(NIM_MODIFY, &nid)) {
        g_uShownIcon = uIcon;
        WcsCpyN(g_szShownTip, nid.szTip, ARRAYSIZE(g_szShownTip));
    } else {
        g_uShownIcon = 0;  // tried again next time
    }
    if (wcscmp(g_szLastTip, nid.szTip) != 0) {
        WcsCpyN(g_szLastTip, nid.szTip, ARRAYSIZE(g_szLastTip));
        WriteLog(LOG_DEBUG, L"Tray tip: %s\n", g_szLastTip);
    }
}

// Every id other than IDM_CHANGE_PASSWORD gets the forgotten-password text, so another inserted
// item needs its own branch here.
const wchar_t* InsertedItemText(UINT uId) {
    const bool bChinese = g_wUILangId == 2052;
    if (uId == IDM_CHANGE_PASSWORD) return bChinese ? L"\u4FEE\u6539\u5BC6\u7801" : L"Change Password";
    return bChinese ? L"\u5FD8\u8BB0\u5BC6\u7801" : L"Forgot Password";
}

void InsertNamedItem(UINT uId) { InsertTrayMenuItem(uId, InsertedItemText(uId)); }

void MenuDisconnected() {
    SetConnectMenuItems(true);
    if (g_bForgotPwdUrl == 1 && !TrayMenuHasItem(IDM_FORGOT_PASSWORD)) {
        InsertNamedItem(IDM_FORGOT_PASSWORD);
        wchar_t szUrl[ARRAYSIZE(g_szForgotPwdUrl)] = {};
        GetForgotPwdUrl(szUrl, ARRAYSIZE(szUrl));
        if (szUrl[0]) SetForgotPwdMenuUrl(szUrl);
    }
    if (g_bForgotPwdMenu == 1 && TrayMenuHasItem(IDM_FORGOT_PASSWORD)) EnableTrayMenuItem(IDM_FORGOT_PASSWORD, true);
    RemoveTrayMenuItem(IDM_OPEN_URL);
    g_bOpenUrl = 0;
    if (g_bUrlMenuShown) {
        // Rebuilding drops every inserted item.
        DestroyTrayMenu();
        CreateTrayMenu();
        SetConnectMenuItems(true);
        g_bUrlMenuShown = 0;
    }
    g_bDisconnectLocked = 0;
    g_bChangePwdEnabled = 0;
    EnableTrayMenuItem(IDM_EXIT, true);
}

void MenuConnected() {
    SetConnectMenuItems(false);
    g_bDisconnectLocked = 0;
    EnableTrayMenuItem(IDM_EXIT, true);
    // Updates can repeat in the same state and InsertMenuW accepts duplicate ids, so the presence
    // check is what keeps the item single.
    if (g_bChangePwdEnabled == 1 && !TrayMenuHasItem(IDM_CHANGE_PASSWORD)) InsertNamedItem(IDM_CHANGE_PASSWORD);
    RemoveTrayMenuItem(IDM_FORGOT_PASSWORD);
}

// g_bDisconnectLocked keeps Disconnect grayed only while connecting or reconnecting; each other
// branch clears it.
void MenuByState(int nState) {
    switch (nState) {
    case CONN_STATE_DISCONNECTING:
        EnableTrayMenuItem(IDM_CONNECT, false);
        EnableTrayMenuItem(IDM_DISCONNECT, false);
        g_bDisconnectLocked = 0;
        RemoveTrayMenuItem(IDM_OPEN_URL);
        break;
    case CONN_STATE_DISCONNECTED:
        MenuDisconnected();
        break;
    case CONN_STATE_CONNECTING:
    case CONN_STATE_RECONNECTING:
        EnableTrayMenuItem(IDM_CONNECT, false);
        EnableTrayMenuItem(IDM_DISCONNECT, !g_bDisconnectLocked);
        if (TrayMenuHasItem(IDM_FORGOT_PASSWORD)) EnableTrayMenuItem(IDM_FORGOT_PASSWORD, false);
        break;
    case CONN_STATE_CONNECTED:
        MenuConnected();
        break;
    default:
        EnableTrayMenuItem(IDM_CONNECT, false);
        EnableTrayMenuItem(IDM_DISCONNECT, false);
        g_bDisconnectLocked = 0;
        break;
    }
}

void ShowTrayMenu(HWND hWnd) {
    if (!g_hTrayMenu) return;
    POINT pt = {};
    GetCursorPos(&pt);
    // Without the foreground window set, the popup would stay open when the user clicks elsewhere.
    // The chosen item arrives at hWnd as WM_COMMAND.
    SetForegroundWindow(hWnd);
    TrackPopupMenu(g_hTrayMenu, TPM_RIGHTALIGN, pt.x, pt.y, 0, hWnd, nullptr);
}

}  // namespace

bool TrayMenuHasItem(UINT uId) {
    return g_hTrayMenu && GetMenuState(g_hTrayMenu, uId, MF_BYCOMMAND) != static_cast<UINT>(-1);
}

void EnableTrayMenuItem(UINT uId, bool bEnable) {
    if (g_hTrayMenu) EnableMenuItem(g_hTrayMenu, uId, MF_BYCOMMAND | (bEnable ? MF_ENABLED : MF_GRAYED));
}

void RemoveTrayMenuItem(UINT uId) {
    if (g_hTrayMenu) RemoveMenu(g_hTrayMenu, uId, MF_BYCOMMAND);
}

// Insertion is by position, so a second item added at the same position lands above the first and
// pushes the later ones down.
void InsertTrayMenuItem(UINT uId, const wchar_t* pszText, UINT uPosition) {
    if (g_hTrayMenu && pszText) InsertMenuW(g_hTrayMenu, uPosition, MF_BYPOSITION | MF_STRING, uId, pszText);
}

void SetConnectMenuItems(bool bConnectEnabled) {
    EnableTrayMenuItem(IDM_CONNECT, bConnectEnabled);
    EnableTrayMenuItem(IDM_DISCONNECT, !bConnectEnabled);
}

void AddTrayIcon(HWND hWnd) {
    NOTIFYICONDATAW nid = BaseIconData(hWnd);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO;
    nid.uCallbackMessage = WM_TRAY_NOTIFY;
    nid.hIcon = LoadTrayIcon(IDI_DISCONNECTED);
    nid.dwInfoFlags = NIIF_INFO;
    WcsCpyN(nid.szTip, g_szProductTitle, ARRAYSIZE(nid.szTip));
    g_uShownIcon = 0;  // a new icon: the next update sets icon and tip whatever they were
    if (g_pfnShellNotifyIcon(NIM_ADD, &nid))
        WriteLog(LOG_DEBUG, L"Tray icon added\n");
    else
        WriteLog(LOG_ERR, L"Shell_NotifyIcon failed {dwError = %ld}\n", GetLastError());
}

// Adding alone would leave the disconnected look, so the update must follow. The last balloon
// state is kept, so an unchanged state raises no new balloon.
void RestoreTrayIcon(HWND hWnd) {
    AddTrayIcon(hWnd);
    UpdateTrayIcon(hWnd);
}

void DeleteTrayIcon(HWND hWnd) {
    NOTIFYICONDATAW nid = BaseIconData(hWnd);
    g_pfnShellNotifyIcon(NIM_DELETE, &nid);
}

// Null text is sent as an empty string, which takes down a balloon on display instead of showing
// one.
void ShowTrayBalloon(HWND hWnd, const wchar_t* pszText) {
    NOTIFYICONDATAW nid = BaseIconData(hWnd);
    nid.uFlags = NIF_INFO;
    nid.dwInfoFlags = NIIF_INFO;
    nid.uTimeout = 1000;
    WcsCpyN(nid.szInfoTitle, g_szProductTitle, ARRAYSIZE(nid.szInfoTitle));
    WcsCpyN(nid.szInfo, pszText ? pszText : L"", ARRAYSIZE(nid.szInfo));
    g_pfnShellNotifyIcon(NIM_MODIFY, &nid);
}

void UpdateTrayIcon(HWND hWnd) {
    try {
        const int nState = GetConnState();
        // Read once and stored at the end, so packets counted in between show up as traffic on the
        // next call.
        const uint32_t dwRecv = GetPacketsRecv(), dwSent = GetPacketsSent();
        const bool bTraffic = dwRecv != g_dwLastPacketsRecv || dwSent != g_dwLastPacketsSent;
        const StateLook look = LookOf(nState, bTraffic);
        wchar_t szState[64] = {};
        LoadText(look.uText, szState, ARRAYSIZE(szState));
        wchar_t szTip[128] = {};
        FormatW(szTip, ARRAYSIZE(szTip), L"%s - %s", g_szProductTitle, szState);
        SetIconAndTip(hWnd, look.uIcon, szTip);
        // Once connected, a balloon click must no longer open the host check error.
        if (nState == CONN_STATE_CONNECTED && g_bHostCheckFailed) g_bHostCheckFailed = 0;
        // Compared with the last announced state: starting disconnected, the sequence connecting,
        // connecting, connected gives two balloons.
        if (nState != g_nBalloonState) {
            ShowTrayBalloon(hWnd, szState);
            g_nBalloonState = nState;
        }
        g_dwLastPacketsRecv = dwRecv;
        g_dwLastPacketsSent = dwSent;
    } catch (...) {
        WriteLog(LOG_INFO, L"Pell said : OMG, Crash in UpdateTrayIcon( )\n");
    }
}

void UpdateMenu() {
    try {
        const int nState = GetConnState();
        // Runs before the state branches; MenuConnected puts the item back only when the flag is
        // 1.
        if (g_bChangePwdEnabled != 1) RemoveTrayMenuItem(IDM_CHANGE_PASSWORD);
        MenuByState(nState);
    } catch (...) {
        WriteLog(LOG_ERR, L"There is something wrong with the UpdateMenu\n");
    }
}

void UpdateTrayIconAndMenu(HWND hWnd) {
    UpdateTrayIcon(hWnd);
    UpdateMenu();
}

void OnTrayNotify(HWND hWnd, LPARAM lParam) {
    switch (static_cast<UINT>(lParam)) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // Any state but connected sends the connect command, including one where the menu has
        // Connect grayed.
        SendMessageW(hWnd, WM_COMMAND, GetConnState() == CONN_STATE_CONNECTED ? IDM_NETWORK_INFO : IDM_CONNECT, 0);
        break;
    case WM_RBUTTONDOWN:
        ShowTrayMenu(hWnd);
        break;
    case NIN_BALLOONUSERCLICK:
        if (g_bHostCheckFailed) {
            // Cleared before the call, so one failed check is shown for one click only.
            g_bHostCheckFailed = 0;
            ShowHostCheckErrorInfo();
        }
        break;
    default:
        break;
    }
    // The empty message makes the window's queue turn over after the popup closes; without it the
    // next popup may vanish at once.
    PostMessageW(hWnd, WM_NULL, 0, 0);
}

// Overwrites both handles, so an existing menu must go through DestroyTrayMenu first. The check
// marks are set again here because a freshly loaded menu does not carry them.
void CreateTrayMenu() {
    g_hTrayMenuBar = LoadMenuW(g_hResInstance, MAKEINTRESOURCEW(IDR_TRAY_MENU));
    g_hTrayMenu = g_hTrayMenuBar ? GetSubMenu(g_hTrayMenuBar, 0) : nullptr;
    if (!g_hTrayMenu) WriteLog(LOG_ERR, L"Load tray menu failed {dwError = %ld}\n", GetLastError());
    CheckAutoLoginMenuItem();
    CheckRunAtLogonMenuItem();
}

void DestroyTrayMenu() {
    // Destroying the bar destroys its submenus too, so g_hTrayMenu is only set to null and never
    // destroyed itself.
    if (g_hTrayMenuBar) DestroyMenu(g_hTrayMenuBar);
    g_hTrayMenuBar = nullptr;
    g_hTrayMenu = nullptr;
}

void CheckAutoLoginMenuItem() {
    if (!g_hTrayMenu) return;
    std::wstring autoLogin;
    // Only the exact text "1" checks the item; a failed read or any other text unchecks it.
    bool bAuto = g_objXMLConfig.GetAutoLogin(&autoLogin) && autoLogin == L"1";
    CheckMenuItem(g_hTrayMenu, IDM_AUTO_LOGIN, MF_BYCOMMAND | (bAuto ? MF_CHECKED : MF_UNCHECKED));
    CheckMenuItem(g_hTrayMenu, IDM_RECONNECT, MF_BYCOMMAND | (g_objXMLConfig.IsReconnect() ? MF_CHECKED : MF_UNCHECKED));
}

void CheckRunAtLogonMenuItem() {
    if (!g_hTrayMenu) return;
    wchar_t szValue[MAX_PATH] = {};
    int nCapacity = MAX_PATH;
    // The mark depends on whether the read returns 0; the text of the value is not compared with
    // anything.
    bool bSet = ReadUserRegString(g_szRunKey, L"Corvane", szValue, &nCapacity) == 0;
    CheckMenuItem(g_hTrayMenu, IDM_RUN_AT_LOGON, MF_BYCOMMAND | (bSet ? MF_CHECKED : MF_UNCHECKED));
}
