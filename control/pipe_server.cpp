#include "control/pipe_server.h"
#include "platform/log.h"
#include "platform/raii.h"

using corvane::UniqueHandle;

namespace {

constexpr DWORD kPipeTimeoutMs = 5000;

// Waits for the overlapped operation or the stop event: true when the operation completed.
bool WaitOrStop(HANDLE hEvent, HANDLE hStop) {
    HANDLE handles[2] = {hEvent, hStop};
    return WaitForMultipleObjects(hStop ? 2 : 1, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

// A client thread may outlive the server (a handler can hold it in a dialog), so it keeps
// its own handle of the stop event.
HANDLE DuplicateStopEvent(HANDLE hStop) {
    HANDLE hCopy = nullptr;
    if (hStop) DuplicateHandle(GetCurrentProcess(), hStop, GetCurrentProcess(), &hCopy, SYNCHRONIZE, FALSE, 0);
    return hCopy;
}

bool PauseOrStop(HANDLE hStop, DWORD dwMs) {
    if (!hStop) {
        Sleep(dwMs);
        return false;
    }
    return WaitForSingleObject(hStop, dwMs) == WAIT_OBJECT_0;
}

// The first instance must be ours: a program that made the pipe first would otherwise
// receive the clients' requests.
HANDLE CreateInstance(const PIPE_SERVER_OPTIONS& options, SECURITY_ATTRIBUTES* pSA, bool bFirst) {
    DWORD dwOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (bFirst ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE hPipe = CreateNamedPipeW(options.pszName, dwOpen, options.dwPipeMode, PIPE_UNLIMITED_INSTANCES,
                                    options.dwBufferSize, options.dwBufferSize, kPipeTimeoutMs, pSA);
    return hPipe == INVALID_HANDLE_VALUE ? nullptr : hPipe;
}

// 1 connected, 0 try another instance, -1 stop.
int WaitForClient(HANDLE hPipe, HANDLE hConnectEvent, HANDLE hStop) {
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
    if (!WaitOrStop(hConnectEvent, hStop)) {
        CancelIo(hPipe);
        GetOverlappedResult(hPipe, &ov, &dwDone, TRUE);
        return -1;
    }
    return GetOverlappedResult(hPipe, &ov, &dwDone, FALSE) ? 1 : 0;
}

bool StartClientThread(const PIPE_SERVER_OPTIONS& options, HANDLE hPipe) {
    PIPE_CLIENT* pClient = new PIPE_CLIENT{hPipe, DuplicateStopEvent(options.hStop), options.plActiveClients};
    // Counted before it runs, so that a shutdown never misses a thread that is starting.
    if (pClient->plActive) InterlockedIncrement(pClient->plActive);
    HANDLE hThread = CreateThread(nullptr, 0, options.pfnClientThread, pClient, 0, nullptr);
    if (!hThread) {
        WriteLog(LOG_ERR, L"Create %s failed [%d]\n", options.pszClientThread, static_cast<int>(GetLastError()));
        if (pClient->plActive) InterlockedDecrement(pClient->plActive);
        if (pClient->hStop) CloseHandle(pClient->hStop);
        delete pClient;
        return false;
    }
    CloseHandle(hThread);
    return true;
}

// Creates instances and hands each connected one to a client thread until stopped.
DWORD Listen(const PIPE_SERVER_OPTIONS& options, SECURITY_ATTRIBUTES* pSA, HANDLE hConnectEvent) {
    bool bFirst = true;
    DWORD dwLastError = ERROR_SUCCESS;
    for (;;) {
        HANDLE hPipe = CreateInstance(options, pSA, bFirst);
        if (!hPipe) {
            DWORD dwErr = GetLastError();
            if (options.bLogEachCreateFailure || dwErr != dwLastError)
                WriteLog(LOG_ERR, L"CreateNamedPipe failed [%d]\n", static_cast<int>(dwErr));
            dwLastError = dwErr;
            if (PauseOrStop(options.hStop, options.dwCreateRetryMs)) return dwErr;
            continue;
        }
        bFirst = false;
        dwLastError = ERROR_SUCCESS;
        int nWait = WaitForClient(hPipe, hConnectEvent, options.hStop);
        if (nWait < 0) {
            CloseHandle(hPipe);
            return WAIT_OBJECT_0 + 1;
        }
        if (nWait == 0) {
            ClosePipeInstance(hPipe);
            if (options.dwLostClientRetryMs && PauseOrStop(options.hStop, options.dwLostClientRetryMs))
                return WAIT_OBJECT_0 + 1;
            continue;
        }
        if (!StartClientThread(options, hPipe)) {
            ClosePipeInstance(hPipe);
            if (PauseOrStop(options.hStop, options.dwThreadRetryMs)) return WAIT_OBJECT_0 + 1;
        }
    }
}

}  // namespace

DWORD RunPipeServer(const PIPE_SERVER_OPTIONS& options, PSECURITY_DESCRIPTOR pSD) {
    corvane::UniqueLocal sd(pSD);
    if (!sd) {
        WriteLog(LOG_ERR, L"Memory allocate failed\n");
        return static_cast<DWORD>(-1);
    }
    UniqueHandle connectEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connectEvent) return GetLastError();
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd.get(), FALSE};
    return Listen(options, &sa, connectEvent.get());
}

DWORD RunPipeClient(LPVOID pParam, void (*pfnServe)(HANDLE hPipe, HANDLE hStop), const wchar_t* pszEndedLog) {
    PIPE_CLIENT* pClient = static_cast<PIPE_CLIENT*>(pParam);
    HANDLE hPipe = pClient->hPipe;
    volatile LONG* plActive = pClient->plActive;
    UniqueHandle stop(pClient->hStop);
    delete pClient;
    try {
        pfnServe(hPipe, stop.get());
    } catch (...) {
        WriteLog(LOG_ERR, pszEndedLog);
    }
    ClosePipeInstance(hPipe);
    if (plActive) InterlockedDecrement(plActive);
    return 0;
}

bool WaitForPipeClients(volatile LONG* plActive, DWORD dwTimeoutMs) {
    if (!plActive) return true;
    const DWORD dwStart = GetTickCount();
    while (InterlockedCompareExchange(plActive, 0, 0) > 0) {
        if (GetTickCount() - dwStart >= dwTimeoutMs) return false;
        Sleep(20);
    }
    return true;
}

void ClosePipeInstance(HANDLE hPipe) {
    if (!hPipe || hPipe == INVALID_HANDLE_VALUE) return;
    FlushFileBuffers(hPipe);
    DisconnectNamedPipe(hPipe);
    CloseHandle(hPipe);
}

bool StartPipeServer(HANDLE* phThread, HANDLE* phStop, LPTHREAD_START_ROUTINE pfnThread, const wchar_t* pszThread) {
    if (*phThread) return true;
    *phStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!*phStop) return false;
    *phThread = CreateThread(nullptr, 0, pfnThread, nullptr, 0, nullptr);
    if (!*phThread) {
        WriteLog(LOG_ERR, L"Create %s failed [%d]\n", pszThread, static_cast<int>(GetLastError()));
        CloseHandle(*phStop);
        *phStop = nullptr;
        return false;
    }
    return true;
}

void StopPipeServer(HANDLE* phThread, HANDLE* phStop) {
    if (!*phThread) return;
    SetEvent(*phStop);
    WaitForSingleObject(*phThread, INFINITE);
    CloseHandle(*phThread);
    *phThread = nullptr;
    CloseHandle(*phStop);
    *phStop = nullptr;
}

TRANSFER TransferPipe(HANDLE hPipe, HANDLE hStop, bool bRead, void* pData, DWORD dwSize) {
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
