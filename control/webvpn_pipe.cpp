#include "control/webvpn_pipe.h"
#include "control/command_line.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/main_window.h"
#include "control/messages.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "res/resource.h"
#include <sddl.h>
#include <atomic>
#include <cstring>
#include <vector>

using corvane::UniqueHandle;
using corvane::UniqueLocal;

HANDLE g_hActivexThread = nullptr;
HANDLE g_hActivexStopEvent = nullptr;
// Interactive users must reach it (the browser runs as the user); the medium label keeps
// sandboxed low-integrity code out.
const wchar_t g_szWebVpnPipeSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)S:(ML;;NW;;;ME)";

namespace {

constexpr DWORD kPipeTimeoutMs = 5000;
constexpr DWORD kCreateRetryMs = 50;    // after an instance that could not be created
constexpr DWORD kThreadRetryMs = 1000;  // after a client thread that could not be started
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

// A login handler can sit in the PIN dialog; a second request meanwhile would overwrite the
// request that the first one is about to send.
std::atomic<bool> s_bWebLoginBusy{false};

class CWebLoginTurn {
public:
    CWebLoginTurn() : m_bOwned(!s_bWebLoginBusy.exchange(true)) {}
    ~CWebLoginTurn() {
        if (m_bOwned) s_bWebLoginBusy = false;
    }
    CWebLoginTurn(const CWebLoginTurn&) = delete;
    CWebLoginTurn& operator=(const CWebLoginTurn&) = delete;
    bool Owned() const { return m_bOwned; }

private:
    bool m_bOwned;
};

// ---- Dispatcher --------------------------------------------------------------------------

void CopyIntoConnection(const CONN_INFO& request) {
    SecureZeroMemory(g_conn.host, sizeof(g_conn.host));
    SecureZeroMemory(g_conn.password, sizeof(g_conn.password));
    SecureZeroMemory(g_conn.pin, sizeof(g_conn.pin));
    memcpy(g_conn.host, request.host, sizeof(g_conn.host));
    g_conn.port = request.port;
    g_conn.authtype = request.authtype;
    g_conn.init = request.init;
    memcpy(g_conn.password, request.password, sizeof(g_conn.password));
    memcpy(g_conn.pin, request.pin, sizeof(g_conn.pin));
    SetConnUserName(request.user);
}

int32_t StartWebLogin(const CONN_INFO& request) {
    SetWebLoginResult(0);
    WriteLog(LOG_INFO, L"ProcessActiveXCommand: login to %S:%d, flags 0x%x\n", request.host, request.port,
             request.init);
    CopyIntoConnection(request);
    // The browser hands over a session cookie, and the page already trusts the server.
    g_conn.init |= KV_FLAG_NEW_SERVER_CERT;
    g_conn.authtype = AUTH_COOKIE;
    if ((g_conn.init & KV_FLAG_USBKEY_PIN) && !SelectCertAndGetPin()) {
        WriteLog(LOG_INFO, L"ProcessActiveXCommand: certificate or PIN not given, no login\n");
        return WEB_LOGIN_CANCELLED;
    }
    return ConnectToServerWithUsbKey();
}

void OnConnect(const BYTE* pRequest, DWORD dwLength, CWebReply* pReply) {
    if (GetConnState() != CONN_STATE_DISCONNECTED) {
        WriteLog(LOG_INFO, L"ProcessActiveXCommand::User has login!\n");
        return;
    }
    CONN_INFO request;
    corvane::ScopedWipe<CONN_INFO> wipe(request);
    if (!DecodeWebConnectRequest(pRequest, dwLength, &request)) {
        WriteLog(LOG_ERR, L"ProcessActiveXCommand: refused a login request of %lu bytes\n", dwLength);
        pReply->PutInt32(WEB_LOGIN_BAD_REQUEST);
        return;
    }
    CWebLoginTurn turn;
    if (!turn.Owned()) {
        WriteLog(LOG_INFO, L"ProcessActiveXCommand::User has login!\n");
        return;
    }
    pReply->PutInt32(StartWebLogin(request));
}

void AppendInfo(uint8_t bSubtype, CWebReply* pReply) {
    if (bSubtype == INFO_USER_NAME) {
        char szUser[sizeof(g_conn.user)] = {};
        if (GetConnState() == CONN_STATE_CONNECTED) GetConnUserName(szUser, sizeof(szUser));
        PutUserNameInfo(pReply, szUser, sizeof(szUser) - 1);
    } else if (bSubtype == INFO_LOGIN_RESULT) {
        PutLoginResultInfo(pReply, GetWebLoginResult());
    }
}

// Sent, not posted: the reply waits until the window has handled the command (for Connect,
// as long as the login dialog stays open).
void OnStart() {
    const WPARAM uCommand = GetConnState() == CONN_STATE_DISCONNECTED ? IDM_CONNECT : IDM_NETWORK_INFO;
    if (g_hMainWnd) SendMessageW(g_hMainWnd, WM_COMMAND, uCommand, 0);
    WriteLog(LOG_INFO, L"QM_START OK\n");
}

// ---- Pipe transfers ----------------------------------------------------------------------

enum class TransferResult { kDone, kMoreData, kFailed };

struct TRANSFER {
    TransferResult result;
    DWORD dwBytes;
};

// Waits for the overlapped operation or the stop event: true when the operation completed.
bool WaitOrStop(HANDLE hEvent, HANDLE hStop) {
    HANDLE handles[2] = {hEvent, hStop};
    return WaitForMultipleObjects(hStop ? 2 : 1, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

// One overlapped read or write that the stop event can end. A read of a message longer than
// the buffer reports kMoreData with the part that was read.
TRANSFER Transfer(HANDLE hPipe, HANDLE hStop, bool bRead, void* pData, DWORD dwSize) {
    if (hStop && WaitForSingleObject(hStop, 0) == WAIT_OBJECT_0) return {TransferResult::kFailed, 0};
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return {TransferResult::kFailed, 0};
    OVERLAPPED ov = {};
    ov.hEvent = event.get();
    DWORD dwDone = 0;
    BOOL bOk = bRead ? ReadFile(hPipe, pData, dwSize, &dwDone, &ov) : WriteFile(hPipe, pData, dwSize, &dwDone, &ov);
    DWORD dwErr = bOk ? ERROR_SUCCESS : GetLastError();
    if (dwErr == ERROR_IO_PENDING) {
        if (!WaitOrStop(event.get(), hStop)) {
            CancelIo(hPipe);
            GetOverlappedResult(hPipe, &ov, &dwDone, TRUE);
            return {TransferResult::kFailed, 0};
        }
        bOk = GetOverlappedResult(hPipe, &ov, &dwDone, FALSE);
        dwErr = bOk ? ERROR_SUCCESS : GetLastError();
    } else if (dwErr == ERROR_MORE_DATA) {
        GetOverlappedResult(hPipe, &ov, &dwDone, FALSE);
    }
    if (dwErr == ERROR_SUCCESS) return {TransferResult::kDone, dwDone};
    if (bRead && dwErr == ERROR_MORE_DATA) return {TransferResult::kMoreData, dwDone};
    return {TransferResult::kFailed, dwDone};
}

// Reads and drops the rest of an oversized message; false when the connection failed.
bool DrainMessage(HANDLE hPipe, HANDLE hStop, corvane::SecretBuffer<BYTE>* pBuffer) {
    for (;;) {
        TRANSFER t = Transfer(hPipe, hStop, true, pBuffer->data(), static_cast<DWORD>(pBuffer->size()));
        pBuffer->wipe();
        if (t.result == TransferResult::kFailed) return false;
        if (t.result == TransferResult::kDone) return true;
    }
}

void ServeClient(HANDLE hPipe, HANDLE hStop) {
    corvane::SecretBuffer<BYTE> request(WEBVPN_MESSAGE_MAX);
    std::vector<BYTE> reply(WEBVPN_MESSAGE_MAX);
    for (;;) {
        TRANSFER t = Transfer(hPipe, hStop, true, request.data(), static_cast<DWORD>(request.size()));
        if (t.result == TransferResult::kFailed || t.dwBytes == 0) return;
        DWORD dwLength = t.dwBytes;
        if (t.result == TransferResult::kMoreData) {
            const BYTE bType = request.data()[0];
            request.wipe();
            if (!DrainMessage(hPipe, hStop, &request)) return;
            WriteLog(LOG_ERR, L"ProcessActiveXCommand: refused a message of type %u longer than %u bytes\n", bType,
                     static_cast<unsigned>(WEBVPN_MESSAGE_MAX));
            dwLength = RefuseOversizedRequest(bType, reply.data());
        } else {
            ProcessActiveXCommand(request.data(), reply.data(), &dwLength);
            request.wipe();
        }
        TRANSFER w = Transfer(hPipe, hStop, false, reply.data(), dwLength);
        if (w.result != TransferResult::kDone || w.dwBytes != dwLength) return;
    }
}

// ---- Listening ---------------------------------------------------------------------------

// A client thread may outlive the server (a handler can hold it in a dialog), so it keeps
// its own handle of the stop event.
HANDLE DuplicateStopEvent() {
    HANDLE hCopy = nullptr;
    if (g_hActivexStopEvent)
        DuplicateHandle(GetCurrentProcess(), g_hActivexStopEvent, GetCurrentProcess(), &hCopy, SYNCHRONIZE, FALSE,
                        0);
    return hCopy;
}

bool PauseOrStop(DWORD dwMs) {
    if (!g_hActivexStopEvent) {
        Sleep(dwMs);
        return false;
    }
    return WaitForSingleObject(g_hActivexStopEvent, dwMs) == WAIT_OBJECT_0;
}

// The first instance must be ours: a program that made the pipe first would otherwise
// receive the browser's requests.
HANDLE CreateInstance(SECURITY_ATTRIBUTES* pSA, bool bFirst) {
    DWORD dwOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (bFirst ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE hPipe = CreateNamedPipeW(WEBVPN_PIPE_NAME, dwOpen, kPipeMode, PIPE_UNLIMITED_INSTANCES,
                                    WEBVPN_MESSAGE_MAX, WEBVPN_MESSAGE_MAX, kPipeTimeoutMs, pSA);
    return hPipe == INVALID_HANDLE_VALUE ? nullptr : hPipe;
}

// 1 connected, 0 try another instance, -1 stop.
int WaitForClient(HANDLE hPipe, HANDLE hConnectEvent) {
    OVERLAPPED ov = {};
    ov.hEvent = hConnectEvent;
    ResetEvent(hConnectEvent);
    if (ConnectNamedPipe(hPipe, &ov)) return 1;
    DWORD dwErr = GetLastError();
    // A client that connected between creation and this call is served like any other.
    if (dwErr == ERROR_PIPE_CONNECTED) return 1;
    if (dwErr != ERROR_IO_PENDING) {
        // The client came and went before the call: nothing will signal the event.
        WriteLog(LOG_DEBUG, L"ConnectNamedPipe failed [%d]\n", static_cast<int>(dwErr));
        return 0;
    }
    DWORD dwDone = 0;
    if (!WaitOrStop(hConnectEvent, g_hActivexStopEvent)) {
        CancelIo(hPipe);
        GetOverlappedResult(hPipe, &ov, &dwDone, TRUE);
        return -1;
    }
    return GetOverlappedResult(hPipe, &ov, &dwDone, FALSE) ? 1 : 0;
}

bool StartClientThread(HANDLE hPipe) {
    WEBVPN_CLIENT* pClient = new WEBVPN_CLIENT{hPipe, DuplicateStopEvent()};
    HANDLE hThread = CreateThread(nullptr, 0, ActivexHandleThread, pClient, 0, nullptr);
    if (!hThread) {
        WriteLog(LOG_ERR, L"Create ActivexHandleThread failed [%d]\n", static_cast<int>(GetLastError()));
        if (pClient->hStop) CloseHandle(pClient->hStop);
        delete pClient;
        return false;
    }
    CloseHandle(hThread);
    return true;
}

// Creates instances and hands each connected one to a client thread until stopped.
DWORD Listen(SECURITY_ATTRIBUTES* pSA, HANDLE hConnectEvent) {
    bool bFirst = true;
    DWORD dwLastError = ERROR_SUCCESS;
    for (;;) {
        HANDLE hPipe = CreateInstance(pSA, bFirst);
        if (!hPipe) {
            // Retried every 50 ms: one line per change of the error keeps the log readable.
            DWORD dwErr = GetLastError();
            if (dwErr != dwLastError) WriteLog(LOG_ERR, L"CreateNamedPipe failed [%d]\n", static_cast<int>(dwErr));
            dwLastError = dwErr;
            if (PauseOrStop(kCreateRetryMs)) return dwErr;
            continue;
        }
        bFirst = false;
        dwLastError = ERROR_SUCCESS;
        int nWait = WaitForClient(hPipe, hConnectEvent);
        if (nWait < 0) {
            CloseHandle(hPipe);
            return WAIT_OBJECT_0 + 1;
        }
        if (nWait == 0) {
            CloseActivexPipe(hPipe, nullptr);
            continue;
        }
        if (!StartClientThread(hPipe)) {
            CloseActivexPipe(hPipe, nullptr);
            if (PauseOrStop(kThreadRetryMs)) return WAIT_OBJECT_0 + 1;
        }
    }
}

}  // namespace

// ---- Public ------------------------------------------------------------------------------

PSECURITY_DESCRIPTOR CreateWebVpnPipeSecurity() {
    PSECURITY_DESCRIPTOR pSD = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(g_szWebVpnPipeSddl, SDDL_REVISION_1, &pSD, nullptr))
        return nullptr;
    return pSD;
}

DWORD RefuseOversizedRequest(BYTE bType, BYTE* pReply) {
    CWebReply reply(pReply, WEBVPN_MESSAGE_MAX);
    reply.PutByte(bType);
    if (bType == QM_CONNECT) reply.PutInt32(WEB_LOGIN_BAD_REQUEST);
    return static_cast<DWORD>(reply.Length());
}

void ProcessActiveXCommand(const BYTE* pRequest, BYTE* pReply, DWORD* pdwLength) {
    if (!pRequest || !pReply || !pdwLength) {
        WriteLog(LOG_ERR, L"Null out buffer pointer\n");
        return;
    }
    const DWORD dwLength = *pdwLength;
    *pdwLength = 0;
    if (dwLength == 0) return;
    CWebReply reply(pReply, WEBVPN_MESSAGE_MAX);
    const BYTE bType = pRequest[0];
    reply.PutByte(bType);
    switch (bType) {
    case QM_CONNECT:
        OnConnect(pRequest, dwLength, &reply);
        break;
    case QM_DISCONNECT:
        reply.PutInt32(0);
        if (g_hMainWnd) PostMessageW(g_hMainWnd, WM_COMMAND, IDM_DISCONNECT, 0);
        break;
    case QM_INQUERY:
        reply.PutInt32(0);
        reply.PutInt32(GetConnState());
        break;
    case QM_START:
        OnStart();
        if (dwLength >= 2) AppendInfo(pRequest[1], &reply);
        break;
    case QM_INFO:
        if (dwLength >= 2) AppendInfo(pRequest[1], &reply);
        break;
    default:
        break;
    }
    *pdwLength = static_cast<DWORD>(reply.Length());
}

void CloseActivexPipe(HANDLE hPipe, HANDLE hKeep) {
    if (!hPipe || hPipe == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(hPipe);
    DisconnectNamedPipe(hPipe);
    if (hPipe != hKeep) CloseHandle(hPipe);
}

DWORD WINAPI ActivexServerThread(LPVOID) {
    UniqueLocal sd(CreateWebVpnPipeSecurity());
    if (!sd) {
        WriteLog(LOG_ERR, L"Memory allocate failed\n");
        return static_cast<DWORD>(-1);
    }
    UniqueHandle connectEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connectEvent) return GetLastError();
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd.get(), FALSE};
    return Listen(&sa, connectEvent.get());
}

DWORD WINAPI ActivexHandleThread(LPVOID pParam) {
    WEBVPN_CLIENT* pClient = static_cast<WEBVPN_CLIENT*>(pParam);
    HANDLE hPipe = pClient->hPipe;
    UniqueHandle stop(pClient->hStop);
    delete pClient;
    try {
        ServeClient(hPipe, stop.get());
    } catch (...) {
        WriteLog(LOG_ERR, L"Web-control client ended by an exception\n");
    }
    CloseActivexPipe(hPipe, nullptr);
    return 0;
}

bool StartWebVpnPipeServer() {
    if (g_hActivexThread) return true;
    g_hActivexStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_hActivexStopEvent) return false;
    g_hActivexThread = CreateThread(nullptr, 0, ActivexServerThread, nullptr, 0, nullptr);
    if (!g_hActivexThread) {
        WriteLog(LOG_ERR, L"Create ActivexServerThread failed [%d]\n", static_cast<int>(GetLastError()));
        CloseHandle(g_hActivexStopEvent);
        g_hActivexStopEvent = nullptr;
        return false;
    }
    return true;
}

void StopWebVpnPipeServer() {
    if (!g_hActivexThread) return;
    SetEvent(g_hActivexStopEvent);
    WaitForSingleObject(g_hActivexThread, INFINITE);
    CloseHandle(g_hActivexThread);
    g_hActivexThread = nullptr;
    CloseHandle(g_hActivexStopEvent);
    g_hActivexStopEvent = nullptr;
}

// ---- Client ------------------------------------------------------------------------------

namespace {

constexpr int kOpenTries = 10;

HANDLE OpenWebVpnPipe() {
    for (int nTry = 0; nTry < kOpenTries; ++nTry) {
        // Identification only: the server may learn who calls but not act as the caller.
        HANDLE hPipe = CreateFileW(WEBVPN_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (hPipe != INVALID_HANDLE_VALUE) return hPipe;
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(WEBVPN_PIPE_NAME, NMPWAIT_USE_DEFAULT_WAIT))
            return nullptr;
    }
    return nullptr;
}

}  // namespace

int SendToActivexPipe(const BYTE* pMessage, DWORD dwSize, BYTE* pReply, DWORD* pdwReplySize) {
    if (!pMessage || !pReply || !pdwReplySize) return -1;
    try {
        UniqueHandle pipe(OpenWebVpnPipe());
        if (!pipe) return -1;
        DWORD dwMode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(pipe.get(), &dwMode, nullptr, nullptr)) return -1;
        DWORD dwWritten = 0;
        if (!WriteFile(pipe.get(), pMessage, dwSize, &dwWritten, nullptr) || dwWritten != dwSize) return -1;
        DWORD dwRead = 0;
        if (!ReadFile(pipe.get(), pReply, *pdwReplySize, &dwRead, nullptr)) return -1;
        *pdwReplySize = dwRead;
        return 0;
    } catch (...) {
        return -1;
    }
}

int SendActivexStart() {
    const BYTE message[1] = {QM_START};
    std::vector<BYTE> reply(WEBVPN_MESSAGE_MAX);
    DWORD dwSize = static_cast<DWORD>(reply.size());
    return SendToActivexPipe(message, sizeof(message), reply.data(), &dwSize);
}
