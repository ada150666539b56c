#include "control/connect.h"
#include "config/xml_config.h"
#include "control/command_pipe.h"
#include "control/conn_state.h"
#include "control/export_api.h"
#include "control/messages.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
#include "control/status_poll.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "platform/win_service.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include "ui/tray.h"
#include <winsock2.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

CONN_INFO g_conn;

namespace {

constexpr int kConnectSendRetries = 6;
constexpr DWORD kConnectReplyTimeoutMs = 2000;
constexpr LANGID kLangChinese = 2052;

bool DefaultAdapterReady() { return IsServiceDriveReady(); }
void DefaultSleep(DWORD dwMs) { SleepEx(dwMs, TRUE); }

// The string-table text with that id (a pipe failure of -1 is string 65535).
void ShowStringBox(int nId) {
    wchar_t szText[256] = {};
    LoadStringW(g_hResInstance, static_cast<UINT>(static_cast<uint16_t>(nId)), szText, ARRAYSIZE(szText));
    TopMostMessageBox(szText, MB_ICONERROR);
}

void ReleaseLoginTurn(uint32_t nId);

// The attempt is over before its box: other logins need not wait for the user to read it.
int FailBeforeSend(uint32_t nTurn, bool bIdleLoginDialog, int nStringId) {
    ReleaseLoginTurn(nTurn);
    if (bIdleLoginDialog) SetLoginDialogState(g_hLoginDlg, TRUE, nStringId);
    if (nStringId) ShowStringBox(nStringId);
    SetConnectMenuItems(true);
    RequestStatusApply();  // the tray menu follows the state again at the next poll
    return 1;
}

// The pause follows each failed check, the last one included: with the default 11 checks, false
// comes after about eleven seconds.
bool WaitForAdapterService() {
    for (int i = 0; i < g_connectEnv.nAdapterChecks; ++i) {
        if (g_connectEnv.pfnIsAdapterReady()) return true;
        WriteLog(LOG_DEBUG, L"Waiting ServiceDrive Ready...... ");
        g_connectEnv.pfnSleep(1000);
    }
    return false;
}

bool IsResolvableHost(const char* pszHost) {
    // A dotted address needs no lookup. Winsock must be running here, which is why RunConnectSteps
    // calls this between WSAStartup and WSACleanup.
    if (inet_addr(pszHost) != INADDR_NONE) return true;
    return gethostbyname(pszHost) != nullptr;
}

// The pending saved connection of a request that does not come from the login dialog.
void RecordPendingFromRequest(CONN_INFO* pRequest) {
    wchar_t szHost[256] = {}, szUser[256] = {}, szAlias[USER_ALIAS_LEN] = {}, szMode[16] = {};
    if (!g_objExportAPI.m_bExportMode) {
        char szUserA[sizeof(pRequest->user)] = {};
        char szHostA[sizeof(pRequest->host)] = {};
        memcpy(szUserA, pRequest->user, sizeof(szUserA) - 1);
        memcpy(szHostA, pRequest->host, sizeof(szHostA) - 1);
        AnsiToWide(szHostA, szHost, ARRAYSIZE(szHost));
        AnsiToWide(szUserA, szUser, ARRAYSIZE(szUser));
        FormatW(szAlias, ARRAYSIZE(szAlias), L"%s@%s:%d", szUser, szHost, pRequest->port);
        g_wLoginMode = LoginModeFromFlags(pRequest->init);
        if (g_wLoginMode == MODE_PIN) pRequest->authtype = AUTH_CERT;
        FormatW(szMode, ARRAYSIZE(szMode), L"%d", g_wLoginMode);
    }
    if (wcslen(szHost) >= USER_HOST_LEN) {
        // Stored cut, the saved connection would name another server.
        WriteLog(LOG_ERR, L"The server name is too long to be saved with the connection; it is not stored\n");
        ClearPendingUserInfo();
        return;
    }
    USER_INFO rec;
    CopyUserField(rec.szName, szUser);
    CopyUserField(rec.szHost, szHost);
    FormatW(rec.szPort, ARRAYSIZE(rec.szPort), L"%d", pRequest->port);
    char szPinA[sizeof(pRequest->pin)] = {};
    corvane::ScopedWipe<decltype(szPinA)> wipePin(szPinA);
    memcpy(szPinA, pRequest->pin, sizeof(szPinA) - 1);
    if (mbstowcs(rec.szPin, szPinA, USER_SECRET_LEN - 1) == static_cast<size_t>(-1)) rec.szPin[0] = 0;
    rec.szPin[USER_SECRET_LEN - 1] = 0;
    CopyUserField(rec.szLoginMode, szMode);
    wchar_t szKey[USER_ALIAS_LEN] = {};
    USER_INFO saved;
    if (FormatDefaultAlias(rec.szName, rec.szHost, rec.szPort, szKey, ARRAYSIZE(szKey)) &&
        g_objXMLConfig.FindUserByUserHostPort(szKey, &saved))
        CopyUserField(rec.szAliasId, saved.szAliasId);
    else
        CopyUserField(rec.szAliasId, szAlias);
    BuildPendingUserInfo(nullptr, &rec);
}

// ---- The one login being started ---------------------------------------------------------

struct LoginStartGate {
    CRITICAL_SECTION cs;
    uint32_t nHolder = 0;     // the turn of the login being started, 0 when none
    uint32_t nLastId = 0;
    bool bHanded = false;     // its request went to the tunnel program
    ULONGLONG ullHandedAt = 0;
    LoginStartGate() { InitializeCriticalSection(&cs); }
};

LoginStartGate& Gate() {
    static LoginStartGate* s_pGate = new LoginStartGate();  // never freed: connect threads may end after exit began
    return *s_pGate;
}

uint32_t TakeLoginTurn() {
    LoginStartGate& g = Gate();
    corvane::CritSecLock lock(g.cs);
    if (g.nHolder && g.bHanded && GetTickCount64() - g.ullHandedAt >= kLoginReportWaitMs) {
        WriteLog(LOG_ERR, L"The tunnel program never reported on the login it was handed; another may start\n");
        g.nHolder = 0;
    }
    if (g.nHolder) return 0;
    if (++g.nLastId == 0) ++g.nLastId;
    g.nHolder = g.nLastId;
    g.bHanded = false;
    return g.nHolder;
}

void ReleaseLoginTurn(uint32_t nId) {
    LoginStartGate& g = Gate();
    corvane::CritSecLock lock(g.cs);
    if (nId && g.nHolder == nId) g.nHolder = 0;
}

void MarkLoginHanded(uint32_t nId) {
    LoginStartGate& g = Gate();
    corvane::CritSecLock lock(g.cs);
    if (!nId || g.nHolder != nId) return;
    g.bHanded = true;
    g.ullHandedAt = GetTickCount64();
    RequestStatusApply();  // a state already other than disconnected ends the start at the next poll
}

// What a connect thread owns: its request and its turn.
struct CONNECT_JOB {
    CONN_INFO request;
    uint32_t nTurn = 0;
    BOOL bReconnect = FALSE;  // the reconnect setting when the request was made
    ~CONNECT_JOB() { SecureZeroMemory(&request, sizeof(request)); }
};

}  // namespace

CLoginTurn::CLoginTurn() : m_nId(TakeLoginTurn()) {}

CLoginTurn::~CLoginTurn() { ReleaseLoginTurn(m_nId); }

void EndHandedLoginStart() {
    LoginStartGate& g = Gate();
    corvane::CritSecLock lock(g.cs);
    if (g.nHolder && g.bHanded) g.nHolder = 0;
}

bool IsLoginBeingStarted() {
    LoginStartGate& g = Gate();
    corvane::CritSecLock lock(g.cs);
    return g.nHolder != 0;
}

CONNECT_ENV DefaultConnectEnv() {
    return CONNECT_ENV{DefaultAdapterReady, IsWmiServiceRunning, DefaultSleep, 11, 1000};
}

CONNECT_ENV g_connectEnv = DefaultConnectEnv();

// KV_FLAG_CERT_ONLY counts only together with one of the two USB key flags: 0x014 gives MODE_PIN,
// 0x004 gives MODE_PASSWORD_PIN, and 0x010 alone gives MODE_PASSWORD.
uint16_t LoginModeFromFlags(uint32_t dwInit) {
    if (!(dwInit & (KV_FLAG_USBKEY_PIN | KV_FLAG_USBKEY))) return MODE_PASSWORD;
    return (dwInit & KV_FLAG_CERT_ONLY) ? MODE_PIN : MODE_PASSWORD_PIN;
}

bool IsConnInfoComplete(const CONN_INFO& conn) {
    char szUser[64] = {};
    // The shared request is read under the user name lock. A name that fills all 64 bytes without
    // a terminator does not fit, leaves szUser empty and so fails the check.
    if (&conn == &g_conn)
        GetConnUserName(szUser, sizeof(szUser));
    else
        memcpy(szUser, conn.user, sizeof(szUser) - 1);
    return conn.port >= 1 && conn.port <= 65535 && szUser[0] && conn.host[0] && conn.password[0];
}

bool IsWmiServiceRunning() {
    CWinService service;
    service.SetNames(L"winmgmt", L"winmgmt", nullptr);
    return service.QueryState() == SERVICE_RUNNING;
}

int ConnectToServerWithUsbKey(const CONN_INFO& in, CLoginTurn* pTurn) {
    WriteLog(LOG_DEBUG, L"ConnectToServerWithUsbKey \n");
    if (!pTurn || !pTurn->Owned()) return StartConnect(in, pTurn);
    CONN_INFO request = in;
    corvane::ScopedWipe<CONN_INFO> wipe(request);
    RecordPendingFromRequest(&request);
    USER_INFO pending;
    if (GetPendingUserInfo(&pending)) SetAutoLoginFlag(&request, pending.szAliasId);
    return StartConnect(request, pTurn);
}

int StartConnect(const CONN_INFO& request, CLoginTurn* pTurn) {
    if (!pTurn || !pTurn->Owned()) {
        WriteLog(LOG_INFO, L"A login is being started; this one is refused\n");
        return START_CONNECT_BUSY;
    }
    g_bOpenUrl = 0;
    if (!IsConnInfoComplete(request)) {
        TopMostMessageBox(GetUserDefaultUILanguage() == kLangChinese ? L"参数错误" : L"Invalid parameters",
                          MB_ICONERROR);
        return -1;
    }
    SetConnRequest(request);  // the login being made, for the status handling
    auto* pJob = new (std::nothrow) CONNECT_JOB();
    if (!pJob) return -1;
    pJob->request = request;
    pJob->nTurn = pTurn->Id();
    pJob->bReconnect = g_objXMLConfig.IsReconnect() ? TRUE : FALSE;
    HANDLE hThread = CreateThread(nullptr, 0, ConnectThread, pJob, 0, nullptr);
    if (!hThread) {
        delete pJob;
        WriteLog(LOG_ERR, L"Create thread for connecting failed\n");
        return -1;
    }
    pTurn->Hand();
    CloseHandle(hThread);
    return 0;
}

int StartConnect() {
    CONN_INFO request;
    corvane::ScopedWipe<CONN_INFO> wipe(request);
    GetConnRequest(&request);
    CLoginTurn turn;
    return StartConnect(request, &turn);
}

DWORD WINAPI ConnectThread(LPVOID pParam) {
    std::unique_ptr<CONNECT_JOB> pJob(static_cast<CONNECT_JOB*>(pParam));
    if (!pJob) return static_cast<DWORD>(RunConnectSteps(nullptr));
    // The reconnect setting goes ahead of the request, from here: StartConnect runs on the
    // caller's thread, which may be the user-interface thread, and must not wait on the pipe.
    if (SendReconnectStatus(pJob->bReconnect) == ERROR_FILE_NOT_FOUND) g_connectEnv.pfnSleep(1000);
    const int nResult = RunConnectSteps(&pJob->request, pJob->nTurn);
    // Taken by the tunnel program: the turn ends with its report. Otherwise the attempt is over.
    if (nResult != 0) ReleaseLoginTurn(pJob->nTurn);
    return static_cast<DWORD>(nResult);
}

int RunConnectSteps(const CONN_INFO* pRequest, uint32_t nTurn) {
    g_bHostCheckFailed = 0;
    if (!WaitForAdapterService()) return FailBeforeSend(nTurn, true, IDS_NO_VIRTUAL_NIC);
    if (!g_connectEnv.pfnIsWmiRunning()) {
        g_connectEnv.pfnSleep(2000);
        if (!g_connectEnv.pfnIsWmiRunning()) return FailBeforeSend(nTurn, true, IDS_WMI_NOT_RUNNING);
    }
    if (!pRequest) {
        ShowLastErrorBox(L"Connectin information is null");
        return FailBeforeSend(nTurn, false, 0);
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        ShowLastErrorBox(L"Error at WSAStartup()");
        return FailBeforeSend(nTurn, false, 0);
    }
    char szHost[sizeof(pRequest->host)] = {};
    memcpy(szHost, pRequest->host, sizeof(szHost) - 1);
    WriteLog(LOG_INFO, L"Connecting to %S...\n", szHost);
    bool bResolved = IsResolvableHost(szHost);
    WSACleanup();
    if (!bResolved) return FailBeforeSend(nTurn, true, IDS_INVALID_HOST);
    return SendConnectCommand(pRequest, nTurn);
}

int SendConnectCommand(const CONN_INFO* pRequest, uint32_t nTurn) {
    if (!pRequest) return -1;
    // From here on the tunnel program may report on the request before its reply arrives.
    MarkLoginHanded(nTurn);
    corvane::SecretBuffer<BYTE> request(1 + sizeof(CONN_INFO));
    request.data()[0] = QM_CONNECT;
    memcpy(request.data() + 1, pRequest, sizeof(CONN_INFO));
    BYTE reply[PIPE_BUFFER_SIZE] = {};
    DWORD dwReply = sizeof(reply);
    int nResult = SendAndRecv(request.data(), static_cast<DWORD>(request.size()), reply, &dwReply,
                              kConnectReplyTimeoutMs);
    for (int i = 0; i < kConnectSendRetries && nResult == ERROR_FILE_NOT_FOUND; ++i) {
        g_connectEnv.pfnSleep(g_connectEnv.dwSendRetryMs);
        dwReply = sizeof(reply);
        nResult = SendAndRecv(request.data(), static_cast<DWORD>(request.size()), reply, &dwReply,
                              kConnectReplyTimeoutMs);
    }
    if (nResult != 0) {
        ReleaseLoginTurn(nTurn);
        ShowStringBox(nResult);
        WriteLog(LOG_ERR, L"Connect to the Vantor failed\n");
        return nResult;
    }
    if (dwReply < 1 || reply[0] != QM_CONNECT) {
        ReleaseLoginTurn(nTurn);
        ShowStringBox(IDS_ERROR_COMMAND);
        WriteLog(LOG_ERR, L"Error command\n");
        return -1;
    }
    return 0;
}
