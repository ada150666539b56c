/*
 * Serves the notification pipe by giving the shared pipe server its settings and a per-client
 * loop. The listening thread hands each connected client to a thread of its own, which checks the
 * client's process once and then answers requests one at a time until a transfer fails or the stop
 * event is set. Starting creates the stop event before the thread that reads it. Stopping joins
 * only the listening thread, so client threads are counted and waited for separately.
 */
#include "control/notify_pipe.h"
#include "control/messages.h"
#include "control/pipe_server.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/raii.h"
#include <sddl.h>
#include <string>

using corvane::UniqueHandle;
using corvane::UniqueLocal;

HANDLE g_hVantorThread = nullptr;
HANDLE g_hVantorStopEvent = nullptr;
const wchar_t* g_pszNotifyClientExe = VANTOR_EXE_NAME;
const wchar_t g_szHighIntegritySddl[] = L"S:(ML;;NW;;;HI)";

namespace {

constexpr DWORD kRetryPauseMs = 1000;  // after a failed instance, lost client or thread

// The SID text of the account the program runs under.
bool GetUserSidText(std::wstring* pText) {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    DWORD dwSize = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &dwSize);
    // The first call only asks for the size. If it gives none, one byte keeps the buffer pointer
    // usable and the second call reports the failure.
    std::vector<BYTE> buf(dwSize ? dwSize : 1);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), dwSize, &dwSize)) return false;
    wchar_t* pszSid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &pszSid)) return false;
    *pText = pszSid;
    LocalFree(pszSid);
    return true;
}

void ServeClient(HANDLE hPipe, HANDLE hStop) {
    if (!IsTunnelProgramClient(hPipe)) return;
    std::vector<BYTE> request(NOTIFY_MESSAGE_MAX), reply(NOTIFY_MESSAGE_MAX);
    for (;;) {
        TRANSFER t = TransferPipe(hPipe, hStop, true, request.data(), static_cast<DWORD>(request.size()));
        // A message above 4096 bytes arrives as kMoreData and ends the connection, so the handler
        // is never given a cut-off request.
        if (t.result != TransferResult::kDone || t.dwBytes == 0) return;
        DWORD dwLength = t.dwBytes;
        // dwLength goes in as the request's size and comes back as the reply's, which is what gets
        // written.
        ProcessVantorCommand(request.data(), reply.data(), &dwLength);
        TRANSFER w = TransferPipe(hPipe, hStop, false, reply.data(), dwLength);
        if (w.result != TransferResult::kDone || w.dwBytes != dwLength) return;
    }
}

}  // namespace

// P keeps inherited entries out of the access list. The label's NW refuses writes from below high
// integrity, even to the user whom the list grants full access. Null on failure, on which
// RunPipeServer ends without listening.
PSECURITY_DESCRIPTOR CreateNotifyPipeSecurity() {
    std::wstring szSid;
    if (!GetUserSidText(&szSid)) return nullptr;
    std::wstring szSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + szSid + L")" + g_szHighIntegritySddl;
    PSECURITY_DESCRIPTOR pSD = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(szSddl.c_str(), SDDL_REVISION_1, &pSD, nullptr))
        return nullptr;
    return pSD;
}

bool IsTunnelProgramClient(HANDLE hPipe) {
    ULONG ulPid = 0;
    if (!GetNamedPipeClientProcessId(hPipe, &ulPid)) {
        WriteLog(LOG_ERR, L"Notification client refused: its process is unknown [%d]\n",
                 static_cast<int>(GetLastError()));
        return false;
    }
    if (!IsProgramFolderProcess(ulPid, g_pszNotifyClientExe)) {
        WriteLog(LOG_ERR, L"Notification client refused: process %lu is not the tunnel program\n", ulPid);
        return false;
    }
    return true;
}

void CloseVantorPipe(HANDLE hPipe) { ClosePipeInstance(hPipe); }

namespace {
// Raised by HandOver before the thread exists and lowered by RunPipeClient after the pipe is
// closed.
volatile LONG g_lNotifyClients = 0;  // running notification client threads
}  // namespace

DWORD WINAPI VantorServerThread(LPVOID) {
    PIPE_SERVER_OPTIONS options = {};
    options.pszName = CORVANE_PIPE_NAME;
    // Message mode makes one read return one whole message; ServeClient relies on this, having no
    // framing of its own.
    options.dwPipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;
    options.dwBufferSize = NOTIFY_MESSAGE_MAX;
    options.dwCreateRetryMs = kRetryPauseMs;
    options.dwLostClientRetryMs = kRetryPauseMs;
    options.dwThreadRetryMs = kRetryPauseMs;
    options.bLogEachCreateFailure = true;
    options.hStop = g_hVantorStopEvent;
    options.pfnClientThread = VantorHandleThread;
    options.pszClientThread = L"VantorHandleThread";
    options.plActiveClients = &g_lNotifyClients;
    // RunPipeServer takes over the descriptor and frees it when listening ends.
    return RunPipeServer(options, CreateNotifyPipeSecurity());
}

DWORD WINAPI VantorHandleThread(LPVOID pParam) {
    return RunPipeClient(pParam, ServeClient, L"Notification client ended by an exception\n");
}

bool StartNotifyPipeServer() {
    return StartPipeServer(&g_hVantorThread, &g_hVantorStopEvent, VantorServerThread, L"VantorServerThread");
}

void StopNotifyPipeServer() { StopPipeServer(&g_hVantorThread, &g_hVantorStopEvent); }

bool WaitForNotifyClients(DWORD dwTimeoutMs) { return WaitForPipeClients(&g_lNotifyClients, dwTimeoutMs); }
