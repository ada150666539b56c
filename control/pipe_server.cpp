#include "control/pipe_server.h"
#include "platform/log.h"
#include "platform/raii.h"

using corvane::UniqueHandle;

namespace {

constexpr DWORD kPipeTimeoutMs = 5000;
// A listening thread that serves a client itself may be held by it (a PIN dialog): the end
// of the program waits this long for it, then goes on.
constexpr DWORD kStopWaitMs = 10000;

HANDLE StartThread(LPTHREAD_START_ROUTINE pfnThread, LPVOID pParam) {
    return CreateThread(nullptr, 0, pfnThread, pParam, 0, nullptr);
}

PFN_START_CLIENT_THREAD s_pfnStartClientThread = StartThread;

// The stop event of the server whose client this thread serves, while it serves it.
thread_local HANDLE t_hClientStop = nullptr;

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
        HANDLE hThread = s_pfnStartClientThread(options.pfnClientThread, pClient);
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
        if (!m_bKeeperTried && !MakeKeeper()) return false;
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
    // stays. Clients never reach this pair. False only when no instance could be made.
    // When the client end cannot be had (a client took the instance first, or another
    // program's instance of the name took the client end), the server goes on without the
    // pair, once told in the log: the instance listens as any other.
    bool MakeKeeper() {
        HANDLE hServer = CreateInstance(m_options, m_pSA, m_bFirst);
        if (!hServer) {
            LogCreateFailure(GetLastError());
            return false;
        }
        m_bFirst = false;
        m_dwLastError = ERROR_SUCCESS;
        m_bKeeperTried = true;
        m_keeperClient.reset(CreateFileW(m_options.pszName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        const DWORD dwErr = m_keeperClient ? ERROR_PIPE_NOT_CONNECTED : GetLastError();
        if (m_keeperClient && IsConnected(hServer)) {
            m_keeperServer.reset(hServer);
            return true;
        }
        m_keeperClient.reset();
        WriteLog(LOG_WARNING, L"%s: no held client end [%d]; serving without it\n", m_options.pszName,
                 static_cast<int>(dwErr));
        ListenOn(&m_slots[0], hServer);
        return true;
    }

    // Makes the instance the slot's listener; one that a client reached already is handed on.
    void ListenOn(LISTENER* pSlot, HANDLE hPipe) {
        pSlot->hPipe = hPipe;
        const int nStart = StartConnect(pSlot);
        if (nStart == 0) return;
        pSlot->hPipe = nullptr;
        if (nStart > 0)
            HandOver(m_options, hPipe);
        else
            ClosePipeInstance(hPipe);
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
    bool m_bKeeperTried = false;  // the held pair is made once per server run, or not at all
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
    const HANDLE hOuterStop = t_hClientStop;  // a client served on the listening thread nests
    t_hClientStop = stop.get();
    try {
        pfnServe(hPipe, stop.get());
    } catch (...) {
        WriteLog(LOG_ERR, pszEndedLog);
    }
    t_hClientStop = hOuterStop;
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
    if (WaitForSingleObject(*phThread, kStopWaitMs) == WAIT_OBJECT_0) {
        CloseHandle(*phStop);
    } else {
        // Still serving a client on its own thread: it keeps its stop event, set, and ends
        // with the process.
        WriteLog(LOG_ERR, L"A pipe server did not end within %lu ms; going on without it\n", kStopWaitMs);
    }
    CloseHandle(*phThread);
    *phThread = nullptr;
    *phStop = nullptr;
}

namespace {

// One per thread: a late answer of a send that was given up finds no one waiting for it.
thread_local ULONG_PTR t_ulSendNumber = 0;
thread_local ULONG_PTR t_ulAnswered = 0;
thread_local LRESULT t_lAnswer = 0;

VOID CALLBACK OnSendAnswered(HWND, UINT, ULONG_PTR ulNumber, LRESULT lResult) {
    if (ulNumber > t_ulAnswered) {
        t_ulAnswered = ulNumber;
        t_lAnswer = lResult;
    }
}

}  // namespace

LRESULT SendMessageUnlessStopped(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    const HANDLE hStop = t_hClientStop;
    if (!hStop) return SendMessageW(hWnd, uMsg, wParam, lParam);
    const ULONG_PTR ulNumber = ++t_ulSendNumber;
    if (!SendMessageCallbackW(hWnd, uMsg, wParam, lParam, OnSendAnswered, ulNumber)) return 0;
    constexpr DWORD kLookMs = 200;  // how often a window that went away is noticed
    while (t_ulAnswered < ulNumber) {
        // The answer comes as a message of this thread's queue.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (t_ulAnswered >= ulNumber) break;
        const DWORD dwWait = MsgWaitForMultipleObjects(1, &hStop, FALSE, kLookMs, QS_ALLINPUT);
        if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_FAILED || !IsWindow(hWnd)) return 0;
    }
    return t_lAnswer;
}

PFN_START_CLIENT_THREAD SetClientThreadStarter(PFN_START_CLIENT_THREAD pfnStarter) {
    PFN_START_CLIENT_THREAD pfnOld = s_pfnStartClientThread;
    s_pfnStartClientThread = pfnStarter ? pfnStarter : StartThread;
    return pfnOld;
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
