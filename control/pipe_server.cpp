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

// Hands the connected instance to a client thread of its own. When no thread can be had, the
// client is served on this thread: it is never dropped, and the next client waits at the
// instance that already listens.
void HandOver(const PIPE_SERVER_OPTIONS& options, HANDLE hPipe) {
    constexpr int kThreadTries = 3;
    PIPE_CLIENT* pClient = new PIPE_CLIENT{hPipe, DuplicateStopEvent(options.hStop), options.plActiveClients};
    // Counted before it runs, so that a shutdown never misses a thread that is starting.
    if (pClient->plActive) InterlockedIncrement(pClient->plActive);
    for (int nTry = 1;; ++nTry) {
        HANDLE hThread = CreateThread(nullptr, 0, options.pfnClientThread, pClient, 0, nullptr);
        if (hThread) {
            CloseHandle(hThread);
            return;
        }
        WriteLog(LOG_ERR, L"Create %s failed [%d]\n", options.pszClientThread, static_cast<int>(GetLastError()));
        if (nTry == kThreadTries || PauseOrStop(options.hStop, options.dwThreadRetryMs)) break;
    }
    options.pfnClientThread(pClient);
}

// An instance waiting for its client, with its own event.
struct LISTENER {
    HANDLE hPipe = nullptr;
    UniqueHandle event;
    OVERLAPPED ov = {};
};

// Starts the overlapped connect: 1 connected already, 0 pending, -1 lost (instance closed).
int StartConnect(LISTENER* pSlot) {
    pSlot->ov = {};
    pSlot->ov.hEvent = pSlot->event.get();
    ResetEvent(pSlot->event.get());
    if (ConnectNamedPipe(pSlot->hPipe, &pSlot->ov)) return 1;
    DWORD dwErr = GetLastError();
    // A client that connected between creation and this call is served like any other.
    if (dwErr == ERROR_PIPE_CONNECTED) return 1;
    if (dwErr == ERROR_IO_PENDING) return 0;
    // The client came and went before the call: nothing will signal the event.
    WriteLog(LOG_DEBUG, L"ConnectNamedPipe failed [%d]\n", static_cast<int>(dwErr));
    return -1;
}

void CancelConnect(LISTENER* pSlot) {
    if (!pSlot->hPipe) return;
    DWORD dwDone = 0;
    CancelIo(pSlot->hPipe);
    GetOverlappedResult(pSlot->hPipe, &pSlot->ov, &dwDone, TRUE);
    CloseHandle(pSlot->hPipe);
    pSlot->hPipe = nullptr;
}

// Several instances listen at once, so that while one is being handed on and replaced
// another still takes the next client: with none listening a client finds the pipe busy,
// or under Wine finds no pipe at all, and may give up.
constexpr int kListeners = 4;

class CListenerSet {
public:
    CListenerSet(const PIPE_SERVER_OPTIONS& options, SECURITY_ATTRIBUTES* pSA) : m_options(options), m_pSA(pSA) {}
    ~CListenerSet() {
        for (LISTENER& slot : m_slots) CancelConnect(&slot);
        m_keeperClient.reset();
        m_keeperServer.reset();
    }
    bool MakeEvents() {
        for (LISTENER& slot : m_slots) {
            slot.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!slot.event) return false;
        }
        return true;
    }
    // Gives every empty slot a listening instance; clients that are already there are
    // handed on. False when not one instance listens.
    bool Fill() {
        if (!m_keeperServer && !MakeKeeper()) return false;
        bool bAny = false;
        for (LISTENER& slot : m_slots) {
            while (!slot.hPipe) {
                slot.hPipe = CreateInstance(m_options, m_pSA, m_bFirst);
                if (!slot.hPipe) {
                    LogCreateFailure(GetLastError());
                    break;
                }
                m_bFirst = false;
                m_dwLastError = ERROR_SUCCESS;
                int nStart = StartConnect(&slot);
                if (nStart == 0) break;
                HANDLE hPipe = slot.hPipe;
                slot.hPipe = nullptr;
                if (nStart < 0) {
                    ClosePipeInstance(hPipe);
                    break;  // this slot is tried again after the next client
                }
                HandOver(m_options, hPipe);
            }
            bAny = bAny || slot.hPipe;
        }
        return bAny;
    }
    // Waits for a client or the stop event: false when stopped.
    bool ServeNext() {
        HANDLE handles[kListeners + 1];
        int index[kListeners];
        DWORD n = 0;
        for (int i = 0; i < kListeners; ++i) {
            if (!m_slots[i].hPipe) continue;
            index[n] = i;
            handles[n++] = m_slots[i].event.get();
        }
        if (m_options.hStop) handles[n] = m_options.hStop;
        DWORD dwWait = WaitForMultipleObjects(n + (m_options.hStop ? 1 : 0), handles, FALSE, INFINITE);
        if (dwWait >= WAIT_OBJECT_0 + n) return false;
        LISTENER& slot = m_slots[index[dwWait - WAIT_OBJECT_0]];
        DWORD dwDone = 0;
        const bool bConnected = GetOverlappedResult(slot.hPipe, &slot.ov, &dwDone, FALSE) != FALSE;
        HANDLE hPipe = slot.hPipe;
        slot.hPipe = nullptr;
        if (bConnected) {
            HandOver(m_options, hPipe);
            return true;
        }
        ClosePipeInstance(hPipe);
        return !(m_options.dwLostClientRetryMs && PauseOrStop(m_options.hStop, m_options.dwLostClientRetryMs));
    }
    DWORD LastError() const { return m_dwLastError; }

private:
    // The first instance, connected to a client end of our own and held for the server's
    // life. Under Wine a burst of clients was seen to find no pipe at all for a moment
    // although instances listened the whole time; with one instance held connected the name
    // stays. Clients never reach this pair.
    bool MakeKeeper() {
        HANDLE hServer = CreateInstance(m_options, m_pSA, m_bFirst);
        if (!hServer) {
            LogCreateFailure(GetLastError());
            return false;
        }
        m_bFirst = false;
        m_dwLastError = ERROR_SUCCESS;
        m_keeperServer.reset(hServer);
        m_keeperClient.reset(CreateFileW(m_options.pszName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!m_keeperClient || !IsConnected(hServer)) {
            m_keeperClient.reset();
            m_keeperServer.reset();
            return false;
        }
        return true;
    }

    // The held client end must sit on our instance, not on another owner's of the name.
    bool IsConnected(HANDLE hServer) {
        LISTENER probe;
        probe.hPipe = hServer;
        probe.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!probe.event) return false;
        const int nStart = StartConnect(&probe);
        if (nStart == 0) {
            DWORD dwDone = 0;
            CancelIo(hServer);
            GetOverlappedResult(hServer, &probe.ov, &dwDone, TRUE);
        }
        probe.hPipe = nullptr;
        return nStart > 0;
    }

    void LogCreateFailure(DWORD dwErr) {
        if (m_options.bLogEachCreateFailure || dwErr != m_dwLastError)
            WriteLog(LOG_ERR, L"CreateNamedPipe failed [%d]\n", static_cast<int>(dwErr));
        m_dwLastError = dwErr;
    }

    const PIPE_SERVER_OPTIONS& m_options;
    SECURITY_ATTRIBUTES* m_pSA;
    LISTENER m_slots[kListeners];
    UniqueHandle m_keeperServer;
    UniqueHandle m_keeperClient;
    bool m_bFirst = true;
    DWORD m_dwLastError = ERROR_SUCCESS;
};

// Keeps instances listening and hands each connected one to a client thread until stopped.
DWORD Listen(const PIPE_SERVER_OPTIONS& options, SECURITY_ATTRIBUTES* pSA) {
    CListenerSet listeners(options, pSA);
    if (!listeners.MakeEvents()) return GetLastError();
    for (;;) {
        if (!listeners.Fill()) {
            if (PauseOrStop(options.hStop, options.dwCreateRetryMs)) return listeners.LastError();
            continue;
        }
        if (!listeners.ServeNext()) return WAIT_OBJECT_0 + 1;
    }
}

}  // namespace

DWORD RunPipeServer(const PIPE_SERVER_OPTIONS& options, PSECURITY_DESCRIPTOR pSD) {
    corvane::UniqueLocal sd(pSD);
    if (!sd) {
        WriteLog(LOG_ERR, L"Memory allocate failed\n");
        return static_cast<DWORD>(-1);
    }
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd.get(), FALSE};
    return Listen(options, &sa);
}

DWORD RunPipeClient(LPVOID pParam, void (*pfnServe)(HANDLE hPipe, HANDLE hStop), const wchar_t* pszEndedLog) {
    PIPE_CLIENT* pClient = static_cast<PIPE_CLIENT*>(pParam);
    HANDLE hPipe = pClient->hPipe;
    UniqueHandle stop(pClient->hStop);
    volatile LONG* plActive = pClient->plActive;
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
