#include "control/notify_pipe.h"
#include "control/messages.h"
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

constexpr DWORD kPipeTimeoutMs = 5000;
constexpr DWORD kRetryPauseMs = 1000;  // after a failed instance or thread

// The SID text of the account the program runs under.
bool GetUserSidText(std::wstring* pText) {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    DWORD dwSize = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &dwSize);
    std::vector<BYTE> buf(dwSize ? dwSize : 1);
    if (!GetTokenInformation(token.get(), TokenUser, buf.data(), dwSize, &dwSize)) return false;
    wchar_t* pszSid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &pszSid)) return false;
    *pText = pszSid;
    LocalFree(pszSid);
    return true;
}

// Waits for the overlapped operation or the stop event: true when the operation completed.
bool WaitOrStop(HANDLE hEvent, HANDLE hStop) {
    HANDLE handles[2] = {hEvent, hStop};
    return WaitForMultipleObjects(hStop ? 2 : 1, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

// A client thread may outlive the server (a handler can hold it in a dialog), so it keeps
// its own handle of the stop event.
HANDLE DuplicateStopEvent() {
    HANDLE hCopy = nullptr;
    if (g_hVantorStopEvent)
        DuplicateHandle(GetCurrentProcess(), g_hVantorStopEvent, GetCurrentProcess(), &hCopy, SYNCHRONIZE, FALSE, 0);
    return hCopy;
}

bool PauseOrStop() {
    return g_hVantorStopEvent && WaitForSingleObject(g_hVantorStopEvent, kRetryPauseMs) == WAIT_OBJECT_0;
}

HANDLE CreateInstance(SECURITY_ATTRIBUTES* pSA, bool bFirst) {
    DWORD dwOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (bFirst ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE hPipe = CreateNamedPipeW(CORVANE_PIPE_NAME, dwOpen, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, NOTIFY_MESSAGE_MAX, NOTIFY_MESSAGE_MAX, kPipeTimeoutMs,
                                    pSA);
    return hPipe == INVALID_HANDLE_VALUE ? nullptr : hPipe;
}

// 1 connected, 0 try another instance, -1 stop.
int WaitForClient(HANDLE hPipe, HANDLE hConnectEvent) {
    OVERLAPPED ov = {};
    ov.hEvent = hConnectEvent;
    ResetEvent(hConnectEvent);
    if (ConnectNamedPipe(hPipe, &ov)) return 1;
    DWORD dwErr = GetLastError();
    if (dwErr == ERROR_PIPE_CONNECTED) return 1;
    if (dwErr != ERROR_IO_PENDING) {
        // The client came and went before the call: nothing will signal the event.
        WriteLog(LOG_DEBUG, L"ConnectNamedPipe failed [%d]\n", static_cast<int>(dwErr));
        return 0;
    }
    if (!WaitOrStop(hConnectEvent, g_hVantorStopEvent)) {
        CancelIo(hPipe);
        return -1;
    }
    DWORD dwDone = 0;
    return GetOverlappedResult(hPipe, &ov, &dwDone, FALSE) ? 1 : 0;
}

// One overlapped transfer that the stop event can end; the number of bytes, or -1.
long Transfer(HANDLE hPipe, HANDLE hStop, bool bRead, void* pData, DWORD dwSize) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return -1;
    OVERLAPPED ov = {};
    ov.hEvent = event.get();
    DWORD dwDone = 0;
    BOOL bOk = bRead ? ReadFile(hPipe, pData, dwSize, &dwDone, &ov) : WriteFile(hPipe, pData, dwSize, &dwDone, &ov);
    if (!bOk) {
        if (GetLastError() != ERROR_IO_PENDING) return -1;
        if (!WaitOrStop(event.get(), hStop)) {
            CancelIo(hPipe);
            GetOverlappedResult(hPipe, &ov, &dwDone, TRUE);
            return -1;
        }
        if (!GetOverlappedResult(hPipe, &ov, &dwDone, FALSE)) return -1;
    }
    return static_cast<long>(dwDone);
}

void ServeClient(HANDLE hPipe, HANDLE hStop) {
    if (!IsTunnelProgramClient(hPipe)) return;
    std::vector<BYTE> request(NOTIFY_MESSAGE_MAX), reply(NOTIFY_MESSAGE_MAX);
    for (;;) {
        long nRead = Transfer(hPipe, hStop, true, request.data(), static_cast<DWORD>(request.size()));
        if (nRead <= 0) return;
        DWORD dwLength = static_cast<DWORD>(nRead);
        ProcessVantorCommand(request.data(), reply.data(), &dwLength);
        if (Transfer(hPipe, hStop, false, reply.data(), dwLength) != static_cast<long>(dwLength)) return;
    }
}

bool StartClientThread(HANDLE hPipe) {
    NOTIFY_CLIENT* pClient = new NOTIFY_CLIENT{hPipe, DuplicateStopEvent()};
    HANDLE hThread = CreateThread(nullptr, 0, VantorHandleThread, pClient, 0, nullptr);
    if (!hThread) {
        WriteLog(LOG_ERR, L"Create VantorHandleThread failed [%d]\n", static_cast<int>(GetLastError()));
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
    for (;;) {
        HANDLE hPipe = CreateInstance(pSA, bFirst);
        if (!hPipe) {
            WriteLog(LOG_ERR, L"CreateNamedPipe failed [%d]\n", static_cast<int>(GetLastError()));
            if (PauseOrStop()) return 0;
            continue;
        }
        bFirst = false;
        int nWait = WaitForClient(hPipe, hConnectEvent);
        if (nWait < 0) {
            CloseHandle(hPipe);
            return 0;
        }
        if (nWait == 0) {
            CloseVantorPipe(hPipe);
            if (PauseOrStop()) return 0;
            continue;
        }
        if (!StartClientThread(hPipe)) {
            CloseVantorPipe(hPipe);
            if (PauseOrStop()) return 0;
        }
    }
}

}  // namespace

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

void CloseVantorPipe(HANDLE hPipe) {
    if (!hPipe || hPipe == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(hPipe);
    DisconnectNamedPipe(hPipe);
    CloseHandle(hPipe);
}

DWORD WINAPI VantorServerThread(LPVOID) {
    UniqueLocal sd(CreateNotifyPipeSecurity());
    if (!sd) {
        WriteLog(LOG_ERR, L"Memory allocate failed\n");
        return static_cast<DWORD>(-1);
    }
    UniqueHandle connectEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connectEvent) return GetLastError();
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd.get(), FALSE};
    return Listen(&sa, connectEvent.get());
}

DWORD WINAPI VantorHandleThread(LPVOID pParam) {
    NOTIFY_CLIENT* pClient = static_cast<NOTIFY_CLIENT*>(pParam);
    HANDLE hPipe = pClient->hPipe;
    UniqueHandle stop(pClient->hStop);
    delete pClient;
    try {
        ServeClient(hPipe, stop.get());
    } catch (...) {
        WriteLog(LOG_ERR, L"Notification client ended by an exception\n");
    }
    CloseVantorPipe(hPipe);
    return 0;
}

bool StartNotifyPipeServer() {
    if (g_hVantorThread) return true;
    g_hVantorStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_hVantorStopEvent) return false;
    g_hVantorThread = CreateThread(nullptr, 0, VantorServerThread, nullptr, 0, nullptr);
    if (!g_hVantorThread) {
        WriteLog(LOG_ERR, L"Create VantorServerThread failed [%d]\n", static_cast<int>(GetLastError()));
        CloseHandle(g_hVantorStopEvent);
        g_hVantorStopEvent = nullptr;
        return false;
    }
    return true;
}

void StopNotifyPipeServer() {
    if (!g_hVantorThread) return;
    SetEvent(g_hVantorStopEvent);
    WaitForSingleObject(g_hVantorThread, INFINITE);
    CloseHandle(g_hVantorThread);
    g_hVantorThread = nullptr;
    CloseHandle(g_hVantorStopEvent);
    g_hVantorStopEvent = nullptr;
}
