#include "control/webvpn_pipe.h"
#include "control/command_line.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/main_window.h"
#include "control/messages.h"
#include "control/pipe_server.h"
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

constexpr DWORD kCreateRetryMs = 50;    // after an instance that could not be created
constexpr DWORD kThreadRetryMs = 1000;  // after a client thread that could not be started
// Message mode keeps request boundaries: a read never runs into the next request, so byte 0 of a
// fresh read is a type byte.
constexpr DWORD kPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

// ---- Dispatcher --------------------------------------------------------------------------

// The login works on its own copy of the request from here to its connect thread; the
// request that the tunnel program gets is that copy, whatever other pages send meanwhile.
int32_t StartWebLogin(const CONN_INFO& in, CLoginTurn* pTurn) {
    SetWebLoginResult(0);
    CONN_INFO request = in;
    corvane::ScopedWipe<CONN_INFO> wipe(request);
    WriteLog(LOG_INFO, L"ProcessActiveXCommand: login to %S:%d, flags 0x%x\n", request.host, request.port,
             request.init);
    // The browser hands over a session cookie, and the page already trusts the server.
    request.init |= KV_FLAG_NEW_SERVER_CERT;
    request.authtype = AUTH_COOKIE;
    if ((request.init & KV_FLAG_USBKEY_PIN) && !SelectCertAndGetPin(&request)) {
        WriteLog(LOG_INFO, L"ProcessActiveXCommand: certificate or PIN not given, no login\n");
        return WEB_LOGIN_CANCELLED;
    }
    return ConnectToServerWithUsbKey(request, pTurn);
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
    // Another login is being started (its PIN dialog may be open): this one cannot be taken
    // now, as when the state is not disconnected.
    CLoginTurn turn;
    if (!turn.Owned()) {
        WriteLog(LOG_INFO, L"ProcessActiveXCommand::User has login!\n");
        return;
    }
    pReply->PutInt32(StartWebLogin(request, &turn));
}

// An unknown subtype adds nothing. For a connected user "anna" the QM_INFO reply is the type, 3,
// the int32 4 and the four letters, 10 bytes in all; without a connection the count is 0 and the
// reply 6 bytes.
void AppendInfo(uint8_t bSubtype, CWebReply* pReply) {
    if (bSubtype == INFO_USER_NAME) {
        char szUser[sizeof(g_conn.user)] = {};
        if (GetConnState() == CONN_STATE_CONNECTED) GetConnUserName(szUser, sizeof(szUser));
        PutUserNameInfo(pReply, szUser, sizeof(szUser) - 1);
    } else if (bSubtype == INFO_LOGIN_RESULT) {
        PutLoginResultInfo(pReply, GetWebLoginResult());
    }
}

// QM_START requests whose command the main window still handles.
std::atomic<int> s_nStartsInFlight{0};
std::atomic<bool> s_bStartHandled{false};

// Sent, not posted: the reply waits until the window has handled the command (for Connect,
// as long as the login dialog it opened stays open; with one open already, the command
// brings it to the front and the reply comes at once).
void OnStart() {
    const WPARAM uCommand = GetConnState() == CONN_STATE_DISCONNECTED ? IDM_CONNECT : IDM_NETWORK_INFO;
    ++s_nStartsInFlight;
    s_bStartHandled = true;
    if (g_hMainWnd) SendMessageUnlessStopped(g_hMainWnd, WM_COMMAND, uCommand, 0);
    --s_nStartsInFlight;
    WriteLog(LOG_INFO, L"QM_START OK\n");
}

// ---- Pipe transfers ----------------------------------------------------------------------

// Reads and drops the rest of an oversized message; false when the connection failed.
bool DrainMessage(HANDLE hPipe, HANDLE hStop, corvane::SecretBuffer<BYTE>* pBuffer) {
    // Each round reuses and wipes the caller's buffer, as the tail may hold secrets too. Of a
    // 10000-byte message ServeClient has read 4096 bytes; the rounds here take 4096 and then 1808,
    // which completes it.
    for (;;) {
        TRANSFER t = TransferPipe(hPipe, hStop, true, pBuffer->data(), static_cast<DWORD>(pBuffer->size()));
        pBuffer->wipe();
        if (t.result == TransferResult::kFailed) return false;
        if (t.result == TransferResult::kDone) return true;
    }
}

void ServeClient(HANDLE hPipe, HANDLE hStop) {
    corvane::SecretBuffer<BYTE> request(WEBVPN_MESSAGE_MAX);
    std::vector<BYTE> reply(WEBVPN_MESSAGE_MAX);
    for (;;) {
        TRANSFER t = TransferPipe(hPipe, hStop, true, request.data(), static_cast<DWORD>(request.size()));
        // An empty message ends the client just as a failure does, so the code below can rely on
        // byte 0.
        if (t.result == TransferResult::kFailed || t.dwBytes == 0) return;
        DWORD dwLength = t.dwBytes;
        if (t.result == TransferResult::kMoreData) {
            // Saved before the wipe, since the refusal still has to echo it.
            const BYTE bType = request.data()[0];
            request.wipe();
            // The rest must be gone before the next read, which would otherwise take the middle of
            // this message for a new request.
            if (!DrainMessage(hPipe, hStop, &request)) return;
            WriteLog(LOG_ERR, L"ProcessActiveXCommand: refused a message of type %u longer than %u bytes\n", bType,
                     static_cast<unsigned>(WEBVPN_MESSAGE_MAX));
            dwLength = RefuseOversizedRequest(bType, reply.data());
        } else {
            // dwLength goes in as the request's size and comes back as the reply's.
            ProcessActiveXCommand(request.data(), reply.data(), &dwLength);
            // Wiped before the write, which can block for as long as the client does not read.
            request.wipe();
        }
        TRANSFER w = TransferPipe(hPipe, hStop, false, reply.data(), dwLength);
        if (w.result != TransferResult::kDone || w.dwBytes != dwLength) return;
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

// An oversized QM_CONNECT gets the same five bytes as one of the wrong size in OnConnect; other
// types get only their echo.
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
    // The size is saved and then zeroed, so the early return for an empty request reports an empty
    // reply.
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
        // Posted, unlike the command in OnStart, so the reply does not wait for the log-off. Its 0
        // only acknowledges the request; QM_INQUERY tells when the state has changed.
        if (g_hMainWnd) PostMessageW(g_hMainWnd, WM_COMMAND, IDM_DISCONNECT, 0);
        break;
    case QM_INQUERY:
        // Nine bytes in all: the type, a constant 0 and the state.
        reply.PutInt32(0);
        reply.PutInt32(GetConnState());
        break;
    case QM_START:
        // Runs before AppendInfo, so the answer describes the state after the window has handled
        // the command. The subtype is optional: the single byte of SendActivexStart gets a bare
        // echo.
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
    // The instance to keep is only disconnected, which leaves its handle usable for another
    // client.
    if (hPipe != hKeep) {
        ClosePipeInstance(hPipe);
        return;
    }
    // Waits until the client has read its reply; disconnecting first would discard whatever is
    // still unread.
    FlushFileBuffers(hPipe);
    DisconnectNamedPipe(hPipe);
}

DWORD WINAPI ActivexServerThread(LPVOID) {
    PIPE_SERVER_OPTIONS options = {};
    options.pszName = WEBVPN_PIPE_NAME;
    options.dwPipeMode = kPipeMode;
    options.dwBufferSize = WEBVPN_MESSAGE_MAX;
    options.dwCreateRetryMs = kCreateRetryMs;  // retried often: one log line per change of the error
    options.dwLostClientRetryMs = 0;
    options.dwThreadRetryMs = kThreadRetryMs;
    options.bLogEachCreateFailure = false;
    options.hStop = g_hActivexStopEvent;
    options.pfnClientThread = ActivexHandleThread;
    options.pszClientThread = L"ActivexHandleThread";
    return RunPipeServer(options, CreateWebVpnPipeSecurity());
}

DWORD WINAPI ActivexHandleThread(LPVOID pParam) {
    return RunPipeClient(pParam, ServeClient, L"Web-control client ended by an exception\n");
}

bool StartWebVpnPipeServer() {
    return StartPipeServer(&g_hActivexThread, &g_hActivexStopEvent, ActivexServerThread, L"ActivexServerThread");
}

void StopWebVpnPipeServer() { StopPipeServer(&g_hActivexThread, &g_hActivexStopEvent); }

bool StartRepliesPending() { return s_nStartsInFlight.load() > 0; }

bool WaitForStartReplies(DWORD dwTimeoutMs) {
    // The flag is never reset: without any QM_START the shutdown costs nothing, afterwards each
    // successful wait includes the final pause.
    if (!s_bStartHandled.load()) return true;
    const ULONGLONG ullEnd = GetTickCount64() + dwTimeoutMs;
    while (s_nStartsInFlight.load() > 0) {
        // Tested after the counter, so a timeout of 0 still succeeds when nothing is pending.
        if (GetTickCount64() >= ullEnd) return false;
        Sleep(10);
    }
    // The caller whose command just returned writes its reply now; the stop that follows
    // would refuse the write.
    Sleep(50);
    return true;
}

// ---- Client ------------------------------------------------------------------------------

namespace {

constexpr int kOpenTries = 10;

// Only a busy pipe is tried again; a missing one fails at once. The loop is needed because another
// client can take the free instance between the wait and the next open. Failure is nullptr, not
// INVALID_HANDLE_VALUE.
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

// On entry *pdwReplySize is the capacity of pReply. There is no timeout: the read blocks until the
// server answers, which for QM_START can last as long as a dialog is open.
int SendToActivexPipe(const BYTE* pMessage, DWORD dwSize, BYTE* pReply, DWORD* pdwReplySize) {
    if (!pMessage || !pReply || !pdwReplySize) return -1;
    try {
        UniqueHandle pipe(OpenWebVpnPipe());
        if (!pipe) return -1;
        // A client handle starts in byte-read mode; message mode makes one read return one whole
        // reply. A reply larger than the buffer then fails the read and gives -1.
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
