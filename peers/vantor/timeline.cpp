/*
 * Keeps a list of actions with their due times and runs them one after another on a single thread.
 * ScheduleAction adds an entry under the lock and signals the event; the thread takes the earliest
 * due entry or sleeps until its time or the next signal. StartTimeline must come first, since it
 * creates the lock and the event.
 */
#include "peers/vantor/timeline.h"
#include "peers/vantor/live_state.h"
#include "peers/vantor/recorder.h"
#include <vector>

namespace vantor {

namespace {

struct Due {
    ULONGLONG ullAt;
    Words action;
};

CRITICAL_SECTION g_cs;
HANDLE g_hWake = nullptr;
std::vector<Due> g_due;

// Takes the earliest action when its time has come; else tells how long to wait.
bool TakeDue(Due* pOut, DWORD* pdwWait) {
    EnterCriticalSection(&g_cs);
    // The list size stands for "none found". The strict comparison lets the entry queued first win
    // when times are equal.
    size_t best = g_due.size();
    for (size_t i = 0; i < g_due.size(); ++i)
        if (best == g_due.size() || g_due[i].ullAt < g_due[best].ullAt) best = i;
    bool bTaken = false;
    *pdwWait = INFINITE;
    if (best < g_due.size()) {
        ULONGLONG now = GetTickCount64();
        if (g_due[best].ullAt <= now) {
            *pOut = g_due[best];
            g_due.erase(g_due.begin() + best);
            bTaken = true;
        } else {
            *pdwWait = static_cast<DWORD>(g_due[best].ullAt - now);
        }
    }
    LeaveCriticalSection(&g_cs);
    return bTaken;
}

DWORD WINAPI TimelineThread(LPVOID) {
    for (;;) {
        Due due;
        DWORD dwWait = INFINITE;
        if (TakeDue(&due, &dwWait)) {
            std::string text;
            for (const std::string& w : due.action) text += (text.empty() ? "" : " ") + w;
            // Runs outside the lock, so a slow action doesn't block ScheduleAction, though it does
            // hold back the actions due after it.
            Record(RunAction(due.action) ? "action" : "action-failed", text);
            // Looks for further due actions before waiting.
            continue;
        }
        // The event stays set until a wait consumes it, so an action added between TakeDue and
        // this wait still wakes the thread.
        WaitForSingleObject(g_hWake, dwWait);
    }
}

}  // namespace

void StartTimeline() {
    InitializeCriticalSection(&g_cs);
    g_hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE h = CreateThread(nullptr, 0, TimelineThread, nullptr, 0, nullptr);
    if (h) CloseHandle(h);
}

void ScheduleAction(DWORD dwAfterMs, const Words& action) {
    EnterCriticalSection(&g_cs);
    g_due.push_back(Due{GetTickCount64() + dwAfterMs, action});
    LeaveCriticalSection(&g_cs);
    SetEvent(g_hWake);
}

}  // namespace vantor
