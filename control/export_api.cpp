/*
 * Joins a named mapping and event that another process has created and runs a request-and-reply
 * channel over them. A listener thread waits on the event, copies the record area out of the view
 * and hands the copy to a callback; replies go back through the same area and signal the same
 * event. The channel must be opened before its listener is started, since the thread takes its
 * handles once at the start. Closing runs in reverse: the listener ends first, then the event, the
 * view and the mapping go.
 */
#include "control/export_api.h"

#include "platform/log.h"
#include "platform/raii.h"
#include <cstring>

CExportAPI g_objExportAPI;

namespace {

constexpr DWORD kOpenBudgetMs = 10;
constexpr DWORD kMappingRetryMs = 100;
constexpr DWORD kEventRetryMs = 200;
// The view is read and written; nothing more is asked of the client's objects.
constexpr DWORD kMappingAccess = FILE_MAP_READ | FILE_MAP_WRITE;
// SYNCHRONIZE is needed to wait on the event, EVENT_MODIFY_STATE to set and reset it.
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

// The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
// ms.
DWORD ElapsedSince(DWORD dwStart) { return GetTickCount() - dwStart; }

// Tries at least once, and the budget is checked only before each sleep. With a budget of 10 ms
// and a sleep of 100 ms a missing object normally gets two attempts and costs about 100 ms.
template <typename F>
HANDLE OpenWithRetry(F open, DWORD dwBudgetMs, DWORD dwSleepMs) {
    HANDLE h = open();
    const DWORD dwStart = GetTickCount();
    while ((!h || h == INVALID_HANDLE_VALUE) && ElapsedSince(dwStart) < dwBudgetMs) {
        SleepEx(dwSleepMs, TRUE);
        h = open();
    }
    return (h == INVALID_HANDLE_VALUE) ? nullptr : h;
}

void CloseAndClear(HANDLE* ph) {
    if (*ph) CloseHandle(*ph);
    *ph = nullptr;
}

// The accessible size of a mapped view: the mapping's size rounded up to whole pages.
DWORD QueryViewSize(const void* pView) {
    MEMORY_BASIC_INFORMATION mbi = {};
    if (!VirtualQuery(pView, &mbi, sizeof(mbi))) return 0;
    return mbi.RegionSize > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(mbi.RegionSize);
}

}  // namespace

// ---- CShareMemory -----------------------------------------------------------------------
CShareMemory::CShareMemory() { InitializeCriticalSection(&m_csView); }

CShareMemory::~CShareMemory() { Close(); }

int CShareMemory::Open(const wchar_t* pszName, DWORD dwTimeoutMs) {
    try {
        if (!pszName) return -1;
        wchar_t szEvent[MAX_PATH] = {};
        // A name that does not fit gives a negative result. The zeroed last element keeps a name
        // of exactly 259 characters terminated.
        if (_snwprintf(szEvent, MAX_PATH - 1, L"%sEvent", pszName) < 0) return -1;
        HANDLE hMapping = OpenWithRetry([&] { return OpenFileMappingW(kMappingAccess, FALSE, pszName); },
                                        dwTimeoutMs, kMappingRetryMs);
        if (!hMapping) return -2;
        HANDLE hEvent = OpenWithRetry([&] { return OpenEventW(kEventAccess, FALSE, szEvent); }, dwTimeoutMs,
                                      kEventRetryMs);
        if (!hEvent) {
            CloseHandle(hMapping);
            return -3;
        }
        void* pView = MapViewOfFile(hMapping, kMappingAccess, 0, 0, 0);
        const DWORD dwSize = pView ? QueryViewSize(pView) : 0;
        if (!pView || dwSize < EXPORT_VIEW_HEADER) {
            if (pView) UnmapViewOfFile(pView);
            CloseHandle(hEvent);
            CloseHandle(hMapping);
            return -4;
        }
        // The members are set only once everything has been obtained, so a failed open leaves them
        // as they were. Handles already held are not released here: the channel must be closed
        // before it is opened again.
        corvane::CritSecLock lock(m_csView);
        m_hMapping = hMapping;
        m_hDataEvent = hEvent;
        m_pView = static_cast<BYTE*>(pView);
        m_dwSize = dwSize;
        return 0;
    } catch (...) {
        return -1;
    }
}

int CShareMemory::Start(void* pUserData, PFN_EXPORT_CALLBACK pfnCallback) {
    try {
        // Set before the thread exists, because the listener may dispatch a record at once. When a
        // later step fails, what was created stays until Close.
        m_pfnCallback = pfnCallback;
        m_pUserData = pUserData;
        m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!m_hStopEvent) return -5;
        m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
        if (!m_hThread) return -6;
        return 0;
    } catch (...) {
        return -1;
    }
}

int CShareMemory::Write(const void* pRecord, DWORD dwLength) {
    try {
        corvane::CritSecLock lock(m_csView);
        if (!m_pView) return -2;
        // The first test keeps the unsigned subtraction from wrapping. With a view of 4096 bytes
        // the longest record accepted is 4083 bytes; 4084 is refused.
        if (m_dwSize < 12 || dwLength >= m_dwSize - 12) return -3;
        const int32_t nLength = static_cast<int32_t>(dwLength);
        memcpy(m_pView + 4, &nLength, sizeof(nLength));
        memcpy(m_pView + EXPORT_VIEW_HEADER, pRecord, dwLength);
        // Signalled last, so that a woken reader finds length and record complete, and still under
        // the lock, so that Stop cannot close the handle meanwhile.
        SetEvent(m_hDataEvent);
        return 0;
    } catch (...) {
        return -1;
    }
}

// Without the lock: the listener's callback writes replies while it is being waited for.
void CShareMemory::StopListener() {
    if (m_hThread) {
        if (WaitForSingleObject(m_hThread, 0) == WAIT_TIMEOUT) {
            SetEvent(m_hStopEvent);
            // Must not be reached from the listener's own callback: the thread would wait for its
            // own end.
            WaitForSingleObject(m_hThread, INFINITE);
        }
        CloseAndClear(&m_hThread);
    }
    // Closed only after the thread has ended, since Run waits on this handle.
    CloseAndClear(&m_hStopEvent);
}

void CShareMemory::Stop() {
    StopListener();
    corvane::CritSecLock lock(m_csView);
    CloseAndClear(&m_hDataEvent);
}

int CShareMemory::Close() {
    try {
        Stop();
        corvane::CritSecLock lock(m_csView);
        if (m_pView) UnmapViewOfFile(m_pView);
        m_pView = nullptr;
        m_dwSize = 0;
        CloseAndClear(&m_hMapping);
        return 0;
    } catch (...) {
        return -1;
    }
}

DWORD WINAPI CShareMemory::ThreadProc(LPVOID pParam) {
    auto* pThis = static_cast<CShareMemory*>(pParam);
    if (!pThis) return 0;
    try {
        return static_cast<DWORD>(pThis->Run());
    } catch (...) {
        return 2;
    }
}

int CShareMemory::Run() {
    try {
        // The stop event comes first because the lowest signalled index is reported: a stop wins
        // over a waiting record. A failed wait ends the loop too.
        const HANDLE handles[2] = {m_hStopEvent, m_hDataEvent};
        while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            DispatchRecord();
            // A reply written by the callback has set this same event; without the reset the
            // listener would wake for its own reply.
            ResetEvent(m_hDataEvent);
        }
        return 0;
    } catch (...) {
        return 2;
    }
}

// Copies the record out before anything looks at it: the client may change the view at any
// time. The length word is not looked at (clients do not keep it to the command's size):
// the copy takes what the view holds, up to the largest request, and the decoder checks
// that every text ends within its field.
void CShareMemory::DispatchRecord() {
    if (!m_pfnCallback) return;
    BYTE record[sizeof(EXPORT_API_REQUEST)] = {};
    uint32_t nCopy = 0;
    {
        corvane::CritSecLock lock(m_csView);
        if (!m_pView || m_dwSize <= EXPORT_VIEW_HEADER) return;
        const uint32_t nAvailable = m_dwSize - EXPORT_VIEW_HEADER;
        // A view of 4096 bytes offers 4088 after the header, so 852 are copied, and that is the
        // length the callback gets even for a shorter command.
        nCopy = nAvailable < sizeof(record) ? nAvailable : static_cast<uint32_t>(sizeof(record));
        memcpy(record, m_pView + EXPORT_VIEW_HEADER, nCopy);
    }
    // Called after the lock is released, so other threads can write replies while a request is
    // handled.
    m_pfnCallback(m_pUserData, record, static_cast<int32_t>(nCopy));
}

// ---- CExportAPI -------------------------------------------------------------------------
CExportAPI::CExportAPI() { BuildExportDir(m_szExportDir, MAX_PATH); }

CExportAPI::~CExportAPI() { m_shareMemory.Close(); }

int CExportAPI::Open() {
    try {
        if (m_bOpened) return 0;
        const int nResult = m_shareMemory.Open(g_szExportMappingName, kOpenBudgetMs);
        if (nResult != 0) {
            WriteLog(LOG_INFO, L"Pell said : Open shareMemory failed %d...", nResult);
            return -3;
        }
        // Without a listener the channel is of no use: close it so that a retry starts clean.
        if (m_shareMemory.Start(this, ProcessExportAPICommand) != 0) {
            m_shareMemory.Close();
            return -1;
        }
        WriteLog(LOG_INFO, L"Pell said : Open shareMemory succeed!");
        m_bOpened = 1;
        return 0;
    } catch (...) {
        return -1;
    }
}

int CExportAPI::Close() {
    m_shareMemory.Close();
    m_bOpened = 0;
    return 0;
}

// The result of Write is dropped: a reply that comes after the channel was closed still returns 0.
int CExportAPI::WriteReply(int32_t nCode) {
    try {
        EXPORT_API_REPLY reply;
        EncodeExportReply(nCode, &reply);
        m_shareMemory.Write(&reply, sizeof(reply));
        return 0;
    } catch (...) {
        return -1;
    }
}
