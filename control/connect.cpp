#include "control/connect.h"
#include "config/xml_config.h"
#include "control/command_pipe.h"
#include "control/conn_state.h"
#include "control/export_api.h"
#include "control/messages.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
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

int FailBeforeSend(bool bIdleLoginDialog, int nStringId) {
    if (bIdleLoginDialog) SetLoginDialogState(g_hLoginDlg, TRUE, nStringId);
    if (nStringId) ShowStringBox(nStringId);
    SetConnectMenuItems(true);
    return 1;
}

bool WaitForAdapterService() {
    for (int i = 0; i < g_connectEnv.nAdapterChecks; ++i) {
        if (g_connectEnv.pfnIsAdapterReady()) return true;
        WriteLog(LOG_DEBUG, L"Waiting ServiceDrive Ready...... ");
        g_connectEnv.pfnSleep(1000);
    }
    return false;
}

bool IsResolvableHost(const char* pszHost) {
    if (inet_addr(pszHost) != INADDR_NONE) return true;
    return gethostbyname(pszHost) != nullptr;
}

// The pending saved connection of a request that does not come from the login dialog.
void RecordPendingFromRequest() {
    wchar_t szHost[256] = {}, szUser[256] = {}, szAlias[USER_ALIAS_LEN] = {}, szMode[16] = {};
    if (!g_objExportAPI.m_bExportMode) {
        char szUserA[64] = {};
        GetConnUserName(szUserA, sizeof(szUserA));
        AnsiToWide(g_conn.host, szHost, ARRAYSIZE(szHost));
        AnsiToWide(szUserA, szUser, ARRAYSIZE(szUser));
        FormatW(szAlias, ARRAYSIZE(szAlias), L"%s@%s:%d", szUser, szHost, g_conn.port);
        g_wLoginMode = LoginModeFromFlags(g_conn.init);
        if (g_wLoginMode == MODE_PIN) g_conn.authtype = AUTH_CERT;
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
    FormatW(rec.szPort, ARRAYSIZE(rec.szPort), L"%d", g_conn.port);
    if (mbstowcs(rec.szPin, g_conn.pin, USER_SECRET_LEN - 1) == static_cast<size_t>(-1)) rec.szPin[0] = 0;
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

}  // namespace

CONNECT_ENV DefaultConnectEnv() {
    return CONNECT_ENV{DefaultAdapterReady, IsWmiServiceRunning, DefaultSleep, 11, 1000};
}

CONNECT_ENV g_connectEnv = DefaultConnectEnv();

uint16_t LoginModeFromFlags(uint32_t dwInit) {
    if (!(dwInit & (KV_FLAG_USBKEY_PIN | KV_FLAG_USBKEY))) return MODE_PASSWORD;
    return (dwInit & KV_FLAG_CERT_ONLY) ? MODE_PIN : MODE_PASSWORD_PIN;
}

bool IsConnInfoComplete(const CONN_INFO& conn) {
    char szUser[64] = {};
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

int ConnectToServerWithUsbKey() {
    WriteLog(LOG_DEBUG, L"ConnectToServerWithUsbKey \n");
    RecordPendingFromRequest();
    USER_INFO pending;
    if (GetPendingUserInfo(&pending)) SetAutoLoginFlag(&g_conn, pending.szAliasId);
    return StartConnect();
}

int StartConnect() {
    g_bOpenUrl = 0;
    if (!IsConnInfoComplete(g_conn)) {
        TopMostMessageBox(GetUserDefaultUILanguage() == kLangChinese ? L"参数错误" : L"Invalid parameters",
                          MB_ICONERROR);
        return -1;
    }
    if (SendReconnectStatus(g_objXMLConfig.IsReconnect() ? TRUE : FALSE) == ERROR_FILE_NOT_FOUND) Sleep(1000);
    HANDLE hThread = CreateThread(nullptr, 0, ConnectThread, &g_conn, 0, nullptr);
    if (!hThread) {
        WriteLog(LOG_ERR, L"Create thread for connecting failed\n");
        return -1;
    }
    CloseHandle(hThread);
    return 0;
}

DWORD WINAPI ConnectThread(LPVOID pParam) {
    return static_cast<DWORD>(RunConnectSteps(static_cast<const CONN_INFO*>(pParam)));
}

int RunConnectSteps(const CONN_INFO* pRequest) {
    g_bHostCheckFailed = 0;
    if (!WaitForAdapterService()) return FailBeforeSend(true, IDS_NO_VIRTUAL_NIC);
    if (!g_connectEnv.pfnIsWmiRunning()) {
        g_connectEnv.pfnSleep(2000);
        if (!g_connectEnv.pfnIsWmiRunning()) return FailBeforeSend(true, IDS_WMI_NOT_RUNNING);
    }
    if (!pRequest) {
        ShowLastErrorBox(L"Connectin information is null");
        return FailBeforeSend(false, 0);
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        ShowLastErrorBox(L"Error at WSAStartup()");
        return FailBeforeSend(false, 0);
    }
    char szHost[sizeof(pRequest->host)] = {};
    memcpy(szHost, pRequest->host, sizeof(szHost) - 1);
    WriteLog(LOG_INFO, L"Connecting to %S...\n", szHost);
    bool bResolved = IsResolvableHost(szHost);
    WSACleanup();
    if (!bResolved) return FailBeforeSend(true, IDS_INVALID_HOST);
    return SendConnectCommand(pRequest);
}

int SendConnectCommand(const CONN_INFO* pRequest) {
    if (!pRequest) return -1;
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
        ShowStringBox(nResult);
        WriteLog(LOG_ERR, L"Connect to the Vantor failed\n");
        return nResult;
    }
    if (dwReply < 1 || reply[0] != QM_CONNECT) {
        ShowStringBox(IDS_ERROR_COMMAND);
        WriteLog(LOG_ERR, L"Error command\n");
        return -1;
    }
    return 0;
}
