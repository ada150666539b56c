// The Login command of the login dialog: field checks, the USB key or GM token and its PIN,
// the lock-out guard, the name of the saved connection, then the connection request.
#include "config/xml_config.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/peer_server.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "credentials/cert_store.h"
#include "credentials/usbkey_pin.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include "ui/login_dialog_internal.h"
#include <cwchar>
#include <memory>

namespace {

constexpr int kCertUserBuf = 65;  // the certificate identity needs 25 bytes
constexpr LANGID kLangChinese = 2052;

// Wiped when the command ends, whatever road it takes.
struct LoginInput {
    wchar_t szName[LOGIN_NAME_BUF];
    wchar_t szServer[LOGIN_SERVER_BUF];
    wchar_t szPort[LOGIN_PORT_BUF];
    wchar_t szUser[LOGIN_USER_BUF];
    wchar_t szPassword[LOGIN_SECRET_BUF];
    wchar_t szPin[LOGIN_SECRET_BUF];
    CONN_INFO conn;  // the request of this login alone, until its connect thread takes a copy
    LoginInput() { SecureZeroMemory(this, sizeof(*this)); }
    ~LoginInput() { SecureZeroMemory(this, sizeof(*this)); }
    LoginInput(const LoginInput&) = delete;
    LoginInput& operator=(const LoginInput&) = delete;
};

void EnableItem(HWND hDlg, int nId, BOOL bEnable) {
    HWND hItem = GetDlgItem(hDlg, nId);
    if (hItem) EnableWindow(hItem, bEnable);
}

void FocusField(HWND hDlg, int nFocus) {
    HWND hItem = nFocus ? GetDlgItem(hDlg, nFocus) : nullptr;
    if (!hItem) return;
    SendMessageW(hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hItem), TRUE);
    SendMessageW(hItem, EM_SETSEL, 0, -1);
}

// A failed check: the message, the field, and Mode and Login usable again so that the
// user can correct it even when an automatic login had disabled them. The request with its
// secrets is wiped with the command's input.
void FailWithText(HWND hDlg, const wchar_t* pszText, int nFocus) {
    TopMostMessageBoxEx(hDlg, pszText, MB_ICONERROR);
    FocusField(hDlg, nFocus);
    EnableItem(hDlg, IDC_MODE, TRUE);
    EnableItem(hDlg, IDOK, TRUE);
}

void Fail(HWND hDlg, UINT uStringId, int nFocus) {
    wchar_t szText[512] = {};
    LoadStringW(g_hResInstance, uStringId, szText, ARRAYSIZE(szText));
    FailWithText(hDlg, szText, nFocus);
}

// Longer entries are refused rather than cut: a cut name or secret would log in as
// someone else or fail in a way the user cannot see.
void FailTooLong(HWND hDlg, int nFocus) { FailWithText(hDlg, EntryTooLongText(), nFocus); }

// A credential or user name goes out only as exactly what was typed: a character that the
// code page lacks would become "?" and the server would count a wrong logon.
bool CredentialToRequest(HWND hDlg, const wchar_t* pszText, char* pszOut, int nCapacity, int nFocus) {
    int n = WideToAnsiExact(pszText, pszOut, nCapacity);
    if (n == ANSI_NOT_EXACT) {
        FailWithText(hDlg, NotInCodePageText(), nFocus);
        return false;
    }
    if (n < 0 || (n == 0 && pszText[0])) {
        FailTooLong(hDlg, nFocus);
        return false;
    }
    return true;
}

// Key and certificate failures of a USB-key login stop the automatic login and open the
// dialog anew.
void FailAndReshow(HWND hDlg, UINT uStringId, int nFocus) {
    wchar_t szText[512] = {};
    LoadStringW(g_hResInstance, uStringId, szText, ARRAYSIZE(szText));
    TopMostMessageBoxEx(hDlg, szText, MB_ICONERROR);
    FocusField(hDlg, nFocus);
    g_bStopAutoConnect = 1;
    ReshowLoginDialog(hDlg);
}

void EnsureTunnelProgram() {
    if (IsProcessRunning(VANTOR_EXE_NAME)) return;
    wchar_t szPath[MAX_PATH] = {}, szCommand[MAX_PATH + 2] = {};
    if (!GetProgramFolderFile(VANTOR_EXE_NAME, szPath, ARRAYSIZE(szPath)) ||
        !FormatW(szCommand, ARRAYSIZE(szCommand), L"\"%s\"", szPath) || CreateVantorProcess(szCommand) != 0)
        WriteLog(LOG_ERR, L"Starting Vantor.exe failed\n");
}

bool ParsePort(const wchar_t* pszPort, int* pnPort) {
    if (!pszPort[0] || wcslen(pszPort) > 5) return false;
    int nPort = 0;
    for (const wchar_t* p = pszPort; *p; ++p) {
        if (*p < L'0' || *p > L'9') return false;
        nPort = nPort * 10 + (*p - L'0');
    }
    if (nPort < 1 || nPort > 65535) return false;
    *pnPort = nPort;
    return true;
}

bool ReadServerAndPort(HWND hDlg, LoginInput* pIn) {
    if (!ReadLoginField(hDlg, IDC_SAVED_CONNECTION, pIn->szName, LOGIN_NAME_BUF)) {
        FailTooLong(hDlg, IDC_SAVED_CONNECTION);
        return false;
    }
    // The saved connection keeps the server in a field of its own size.
    if (!ReadLoginField(hDlg, IDC_SERVER, pIn->szServer, static_cast<int>(USER_HOST_LEN))) {
        FailTooLong(hDlg, IDC_SERVER);
        return false;
    }
    if (!pIn->szServer[0]) {
        Fail(hDlg, IDS_INVALID_HOST, IDC_SERVER);
        return false;
    }
    int nPort = 0;
    if (!ReadLoginField(hDlg, IDC_PORT, pIn->szPort, LOGIN_PORT_BUF) || !ParsePort(pIn->szPort, &nPort)) {
        Fail(hDlg, IDS_INVALID_PORT, IDC_PORT);
        return false;
    }
    return true;
}

bool ReadCredentials(HWND hDlg, LoginInput* pIn) {
    if (g_wLoginMode == MODE_PIN || g_wLoginMode == MODE_GM_PIN) {
        char szCertUser[kCertUserBuf] = {};
        int nResult = g_wLoginMode == MODE_PIN ? GetUsbKeyCertUserName(szCertUser) : GetGMCertUserName(szCertUser);
        if (nResult != 0 || !szCertUser[0] || AnsiToWide(szCertUser, pIn->szUser, LOGIN_USER_BUF) == 0) {
            if (g_wLoginMode == MODE_PIN) {
                FailAndReshow(hDlg, IDS_CERT_NOT_FOUND, 0);
            } else {
                Fail(hDlg, IDS_CERT_NOT_FOUND, 0);
            }
            return false;
        }
        AnsiToWide(g_szCertOnlyPassword, pIn->szPassword, LOGIN_SECRET_BUF);
        return true;
    }
    if (!ReadLoginField(hDlg, IDC_USERNAME, pIn->szUser, LOGIN_USER_BUF)) {
        FailTooLong(hDlg, IDC_USERNAME);
        return false;
    }
    if (!pIn->szUser[0]) {
        Fail(hDlg, IDS_USERNAME_EMPTY, IDC_USERNAME);
        return false;
    }
    if (!ReadLoginField(hDlg, IDC_PASSWORD, pIn->szPassword, LOGIN_SECRET_BUF)) {
        FailTooLong(hDlg, IDC_PASSWORD);
        return false;
    }
    if (!pIn->szPassword[0]) {
        Fail(hDlg, IDS_PASSWORD_EMPTY, IDC_PASSWORD);
        return false;
    }
    return true;
}

bool PinToRequest(HWND hDlg, LoginInput* pIn) {
    return CredentialToRequest(hDlg, pIn->szPin, pIn->conn.pin, sizeof(pIn->conn.pin), IDC_PIN);
}

bool CheckUsbKey(HWND hDlg, LoginInput* pIn) {
    if (ReloadCertInfo().m_dwIsUseFileCert != 1) {
        if (!ReadLoginField(hDlg, IDC_PIN, pIn->szPin, LOGIN_SECRET_BUF)) {
            FailTooLong(hDlg, IDC_PIN);
            return false;
        }
        if (!pIn->szPin[0]) {
            Fail(hDlg, IDS_PIN_EMPTY, IDC_PIN);
            return false;
        }
    }
    if (!PinToRequest(hDlg, pIn)) return false;
    if (!IsUsbKeyAvailable()) {
        FailAndReshow(hDlg, IDS_CERT_NOT_FOUND, IDC_PIN);
        return false;
    }
    if (!SetUsbKeyPin(pIn->conn.pin)) {
        FailAndReshow(hDlg, IDS_USBKEY_PIN_INVALID, IDC_PIN);
        return false;
    }
    pIn->conn.init |= KV_FLAG_USBKEY_PIN;
    return true;
}

UINT GMPinFailureText(int nResult) {
    switch (nResult) {
    case -1: return IDS_GM_CERT_INVALID;
    case -2: return IDS_PIN_EMPTY;
    case -3: return IDS_GM_PIN_INCORRECT;
    case -4: return IDS_GM_PIN_LOCKED;
    case -5: return IDS_GM_PIN_TOO_SHORT;
    default: return IDS_GM_CERT_INVALID;
    }
}

bool CheckGMToken(HWND hDlg, LoginInput* pIn) {
    if (!ReadLoginField(hDlg, IDC_PIN, pIn->szPin, LOGIN_SECRET_BUF)) {
        FailTooLong(hDlg, IDC_PIN);
        return false;
    }
    // Converted first: the token must never be offered a PIN other than the one typed.
    if (!PinToRequest(hDlg, pIn)) return false;
    CGMCertSelector selector;
    const CGMCertInfo info = ReloadGMCertInfo();
    int nResult = selector.VerifyPin(&info, pIn->szPin);
    if (nResult != 0) {
        Fail(hDlg, GMPinFailureText(nResult), IDC_PIN);
        return false;
    }
    return true;
}

constexpr uint32_t kGMFlagsMask = KV_FLAG_GM | KV_FLAG_GM_USBKEY | 0x400u;  // 0x400: reserved GM bit

void SetModeFlags(CONN_INFO* pConn) {
    pConn->init &= ~kGMFlagsMask;
    if (g_wLoginMode == MODE_GM_PASSWORD) pConn->init |= KV_FLAG_GM;
    if (g_wLoginMode == MODE_GM_PASSWORD_PIN || g_wLoginMode == MODE_GM_PIN) pConn->init |= KV_FLAG_GM | KV_FLAG_GM_USBKEY;
}

bool FillRequestTexts(HWND hDlg, LoginInput* pIn) {
    CONN_INFO& conn = pIn->conn;
    if (!CredentialToRequest(hDlg, pIn->szUser, conn.user, sizeof(conn.user), IDC_USERNAME) ||
        !CredentialToRequest(hDlg, pIn->szPassword, conn.password, sizeof(conn.password), IDC_PASSWORD))
        return false;
    if (WideToAnsi(pIn->szServer, conn.host, sizeof(conn.host)) == 0) {
        FailTooLong(hDlg, IDC_SERVER);
        return false;
    }
    conn.init &= ~KV_FLAG_NEW_SERVER_CERT;
    conn.authtype = (g_wLoginMode == MODE_PIN || g_wLoginMode == MODE_GM_PIN) ? AUTH_CERT : AUTH_PASSWORD;
    return true;
}

// A new connection, or a saved one whose values were changed, gets a name of its own.
void NameConnection(HWND hDlg, LoginInput* pIn) {
    wchar_t szMode[USER_FLAG_LEN] = {};
    FormatW(szMode, ARRAYSIZE(szMode), L"%d", g_wLoginMode);
    USER_INFO saved;
    if (pIn->szName[0]) {
        if (!g_objXMLConfig.FindUser(pIn->szName, &saved)) return;
        if (wcscmp(saved.szHost, pIn->szServer) == 0 && wcscmp(saved.szName, pIn->szUser) == 0 &&
            wcscmp(saved.szPort, pIn->szPort) == 0 && wcscmp(saved.szLoginMode, szMode) == 0)
            return;
    }
    wchar_t szBase[USER_ALIAS_LEN] = {};
    if (!FormatDefaultAlias(pIn->szUser, pIn->szServer, pIn->szPort, szBase, ARRAYSIZE(szBase))) return;
    std::unique_ptr<wchar_t[]> pszAlias(MakeUniqueAlias(szBase));
    if (!pszAlias) return;
    SetDlgItemTextW(hDlg, IDC_SAVED_CONNECTION, pszAlias.get());
    FormatW(pIn->szName, LOGIN_NAME_BUF, L"%s", pszAlias.get());
}

bool RunChecks(HWND hDlg, LoginInput* pIn) {
    EnsureTunnelProgram();
    if (!ReadServerAndPort(hDlg, pIn) || !ReadCredentials(hDlg, pIn)) return false;
    int nPort = 0;
    ParsePort(pIn->szPort, &nPort);
    pIn->conn.port = nPort;
    if (g_wLoginMode == MODE_PASSWORD_PIN || g_wLoginMode == MODE_PIN) {
        if (!CheckUsbKey(hDlg, pIn)) return false;
    } else {
        pIn->conn.init &= ~KV_FLAG_USBKEY_PIN;
    }
    if ((g_wLoginMode == MODE_GM_PASSWORD_PIN || g_wLoginMode == MODE_GM_PIN) && !CheckGMToken(hDlg, pIn)) return false;
    SetModeFlags(&pIn->conn);
    if (!FillRequestTexts(hDlg, pIn)) return false;
    return !ShowLoginLockOut(hDlg, pIn->szUser, pIn->szServer, pIn->szPort);
}

// Another login (a web page's, the automation client's) is being started: this one cannot
// be taken now. Nothing of it was read; the dialog stays usable.
void RefuseWhileLoginStarts(HWND hDlg) {
    WriteLog(LOG_INFO, L"A login is being started; the login dialog's is refused\n");
    FailWithText(hDlg,
                 GetUserDefaultUILanguage() == kLangChinese ? L"正在登录，请在其结束后再试。"
                                                            : L"A login is being started. Please try again when it has ended.",
                 0);
}

}  // namespace

void RunLoginSteps(HWND hDlg) {
    CLoginTurn turn;
    if (!turn.Owned()) {
        RefuseWhileLoginStarts(hDlg);
        return;
    }
    LoginInput in;
    // A refused login leaves no secret in the request (the failure paths wipe it).
    if (!RunChecks(hDlg, &in)) return;
    NameConnection(hDlg, &in);
    BuildPendingUserInfo(hDlg, nullptr);
    // Cancel stays usable: it ends the attempt.
    SetLoginDialogState(hDlg, FALSE);
    USER_INFO pending;
    GetPendingUserInfo(&pending);
    SetAutoLoginFlag(&in.conn, pending.szAliasId);
    g_objXMLConfig.GetPeerServers(&pending, &g_objPeerServerList);
    WriteLog(LOG_DEBUG, L"Peer server count: %d", g_objPeerServerList.GetCount());
    StartConnect(in.conn, &turn);
}
