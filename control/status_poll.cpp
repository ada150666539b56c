#include "control/status_poll.h"
#include "control/command_pipe.h"
#include "platform/log.h"
#include <atomic>
#include <cstring>
#include <deque>

namespace {

// Slim locks and condition variables: waiting and waking cost no round trip to the system
// (the thread waits out its second between polls without one).
struct Poller {
    SRWLOCK lock = SRWLOCK_INIT;  // everything below but the atomics
    CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE idle = CONDITION_VARIABLE_INIT;  // bRunning went false
    std::deque<std::function<void()>> jobs;
    bool bPollWanted = false;
    bool bStopping = false;
    bool bRunning = false;  // a job or the callback runs; the stop waits for it
    uint64_t ullRequested = 0;
    DWORD dwPeriodMs = 0;   // 0: polls only when asked
    ULONGLONG ullDue = 0;   // the next tick of the thread's own rhythm
    STATUS_POLL_RESULT latest;
    bool bFresh = false;
    std::function<void()> afterAnswered;
    HWND hTarget = nullptr;
    HANDLE hThread = nullptr;
    std::atomic<bool> bBusy{false};  // a poll was asked for and has not been announced yet
    // Whether the main window is woken for a result: only when it has something to do.
    bool bAsked = false;         // the poll under way was asked for by RequestStatusPoll
    bool bApplyWanted = true;    // an input of the apply changed elsewhere (RequestStatusApply)
    bool bHaveTaken = false;     // the main window took a result since the start
    bool bSettled = false;       // the result taken last was the same as the one before it
    STATUS_POLL_RESULT taken;
    ULONGLONG ullTakenAt = 0;
    std::function<bool()> keepApplying;
};

Poller& P() {
    static Poller* p = new Poller;  // never destroyed: the thread may outlive static destruction
    return *p;
}

class CSrwLock {
public:
    explicit CSrwLock(SRWLOCK& l) : m_l(l) { AcquireSRWLockExclusive(&m_l); }
    ~CSrwLock() { ReleaseSRWLockExclusive(&m_l); }
    CSrwLock(const CSrwLock&) = delete;
    CSrwLock& operator=(const CSrwLock&) = delete;

private:
    SRWLOCK& m_l;
};

std::atomic<int> g_nThreads{0};

// Milliseconds of the performance counter: the tick count can lag its own waits by a
// scheduler period, which would end each wait a little early and spin in short ones.
ULONGLONG NowMs() {
    static const LONGLONG s_llFrequency = [] {
        LARGE_INTEGER f = {};
        QueryPerformanceFrequency(&f);
        return f.QuadPart > 0 ? f.QuadPart : 1;
    }();
    LARGE_INTEGER c = {};
    QueryPerformanceCounter(&c);
    return static_cast<ULONGLONG>(c.QuadPart / s_llFrequency * 1000 + c.QuadPart % s_llFrequency * 1000 / s_llFrequency);
}

bool Answered(int nResult) { return nResult == 0 || nResult == POLL_WRONG_ECHO || nResult == POLL_NOT_VALID; }

// Even a result that never changes is applied this often: a bound on how long an input of
// the apply that changed without asking for it can go unseen.
constexpr ULONGLONG kApplyAtLeastEveryMs = 5000;

bool SameReport(const STATUS_POLL_RESULT& a, const STATUS_POLL_RESULT& b) {
    return a.nResult == b.nResult && memcmp(&a.status, &b.status, sizeof(a.status)) == 0;
}

// Whether the result goes to the main window (lock held). Applying a result the window has
// applied already, with nothing else changed, changes nothing. It must have applied it
// twice in a row, though: the traffic icon compares the packet counters with those of the
// apply before.
bool ShouldPost(Poller& p, const STATUS_POLL_RESULT& r, bool bAsked, bool bKeepApplying, ULONGLONG ullNow) {
    const bool bApplied = !p.bFresh && p.bHaveTaken && p.bSettled && SameReport(r, p.taken);
    if (bApplied && !bAsked && !p.bApplyWanted && !bKeepApplying && ullNow - p.ullTakenAt < kApplyAtLeastEveryMs)
        return false;
    p.bApplyWanted = false;  // the apply of this result sees what was asked for so far
    return true;
}

// Runs fn unless the stop has begun.
void RunGuarded(const std::function<void()>& fn) {
    Poller& p = P();
    {
        CSrwLock lock(p.lock);
        if (p.bStopping) return;
        p.bRunning = true;
    }
    fn();
    CSrwLock lock(p.lock);
    p.bRunning = false;
    WakeAllConditionVariable(&p.idle);
}

void PollOnce(uint64_t ullSeq, bool bAsked) {
    Poller& p = P();
    STATUS_POLL_RESULT r;
    r.ullSeq = ullSeq;
    r.nResult = PollTunnelStatus(&r.status);
    std::function<bool()> keepApplying;
    {
        CSrwLock lock(p.lock);
        keepApplying = p.keepApplying;
    }
    const bool bKeepApplying = keepApplying && keepApplying();
    HWND hTarget = nullptr;
    std::function<void()> after;
    bool bPost = false;
    {
        CSrwLock lock(p.lock);
        bPost = ShouldPost(p, r, bAsked, bKeepApplying, NowMs());
        if (bPost) {
            p.latest = r;
            p.bFresh = true;
        }
        hTarget = p.hTarget;
        after = p.afterAnswered;
    }
    p.bBusy = false;
    if (bPost && hTarget) PostMessageW(hTarget, WM_STATUS_POLLED, 0, 0);
    if (Answered(r.nResult) && after) RunGuarded(after);
}

// A tick of the thread's own rhythm is due (lock held). Ticks missed while an exchange ran
// are not made up: the next poll comes at the next whole period, as a timer's would.
bool TickDue(Poller& p, ULONGLONG ullNow) {
    if (p.dwPeriodMs == 0 || ullNow < p.ullDue) return false;
    while (p.ullDue <= ullNow) p.ullDue += p.dwPeriodMs;
    return true;
}

// One millisecond more, so that the wait does not end the moment before the tick.
DWORD MsUntilDue(const Poller& p, ULONGLONG ullNow) {
    if (p.dwPeriodMs == 0) return INFINITE;
    return p.ullDue > ullNow ? static_cast<DWORD>(p.ullDue - ullNow) + 1 : 0;
}

DWORD WINAPI PollThread(LPVOID) {
    Poller& p = P();
    for (;;) {
        std::function<void()> job;
        uint64_t ullSeq = 0;
        bool bAsked = false;
        {
            CSrwLock lock(p.lock);
            for (;;) {
                if (p.bStopping || !p.jobs.empty() || p.bPollWanted) break;
                const ULONGLONG ullNow = NowMs();
                // A tick while a poll is asked for or under way starts nothing.
                if (TickDue(p, ullNow) && !p.bBusy) {
                    p.bBusy = true;
                    p.bPollWanted = true;
                    ++p.ullRequested;
                    break;
                }
                SleepConditionVariableSRW(&p.wake, &p.lock, MsUntilDue(p, ullNow), 0);
            }
            if (p.bStopping) break;
            if (!p.jobs.empty()) {
                job = std::move(p.jobs.front());
                p.jobs.pop_front();
            } else {
                p.bPollWanted = false;
                ullSeq = p.ullRequested;
                bAsked = p.bAsked;
                p.bAsked = false;
            }
        }
        if (job)
            RunGuarded(job);
        else
            PollOnce(ullSeq, bAsked);
    }
    --g_nThreads;
    return 0;
}

}  // namespace

bool StartStatusPoller(HWND hTarget, DWORD dwPeriodMs) {
    Poller& p = P();
    CSrwLock lock(p.lock);
    p.hTarget = hTarget;
    p.dwPeriodMs = dwPeriodMs;
    p.ullDue = NowMs() + dwPeriodMs;
    // A new window has applied nothing yet.
    p.bHaveTaken = false;
    p.bApplyWanted = true;
    if (p.hThread) {
        WakeConditionVariable(&p.wake);
        return true;
    }
    p.bStopping = false;
    p.hThread = CreateThread(nullptr, 0, PollThread, nullptr, 0, nullptr);
    if (!p.hThread) {
        WriteLog(LOG_ERR, L"Create status poll thread failed [%d]\n", GetLastError());
        return false;
    }
    ++g_nThreads;
    return true;
}

void SetStatusPollPeriod(DWORD dwPeriodMs) {
    Poller& p = P();
    CSrwLock lock(p.lock);
    p.dwPeriodMs = dwPeriodMs;
    p.ullDue = NowMs() + dwPeriodMs;
    WakeConditionVariable(&p.wake);
}

uint64_t RequestStatusPoll() {
    Poller& p = P();
    CSrwLock lock(p.lock);
    if (!p.hThread || p.bStopping || p.bBusy) return 0;
    p.bBusy = true;
    p.bPollWanted = true;
    p.bAsked = true;  // its caller waits for its result
    const uint64_t ullSeq = ++p.ullRequested;
    WakeConditionVariable(&p.wake);
    return ullSeq;
}

bool IsStatusPollerRunning() {
    Poller& p = P();
    CSrwLock lock(p.lock);
    return p.hThread && !p.bStopping;
}

uint64_t NextStatusPollSeq() {
    Poller& p = P();
    CSrwLock lock(p.lock);
    return p.ullRequested + 1;
}

bool TakeStatusPollResult(STATUS_POLL_RESULT* pOut) {
    Poller& p = P();
    CSrwLock lock(p.lock);
    if (!p.bFresh) return false;
    *pOut = p.latest;
    p.bFresh = false;
    p.bSettled = p.bHaveTaken && SameReport(p.latest, p.taken);
    p.bHaveTaken = true;
    p.taken = p.latest;
    p.ullTakenAt = NowMs();
    return true;
}

void RunOnStatusPoller(std::function<void()> job) {
    Poller& p = P();
    {
        CSrwLock lock(p.lock);
        if (p.hThread && !p.bStopping) {
            p.jobs.push_back(std::move(job));
            WakeConditionVariable(&p.wake);
            return;
        }
    }
    job();
}

void RequestStatusApply() {
    Poller& p = P();
    CSrwLock lock(p.lock);
    p.bApplyWanted = true;
}

void SetKeepApplyingWhile(std::function<bool()> fn) {
    Poller& p = P();
    CSrwLock lock(p.lock);
    p.keepApplying = std::move(fn);
}

void SetAfterAnsweredPoll(std::function<void()> fn) {
    Poller& p = P();
    CSrwLock lock(p.lock);
    p.afterAnswered = std::move(fn);
}

bool StopStatusPoller(DWORD dwWaitMs) {
    Poller& p = P();
    HANDLE hThread = nullptr;
    const ULONGLONG ullEnd = GetTickCount64() + dwWaitMs;
    {
        CSrwLock lock(p.lock);
        p.bStopping = true;
        p.hTarget = nullptr;
        p.jobs.clear();
        hThread = p.hThread;
        p.hThread = nullptr;
        WakeAllConditionVariable(&p.wake);
        // A job or callback under way ends within its own exchange's bound; none starts after.
        for (ULONGLONG ullNow = GetTickCount64(); p.bRunning && ullNow < ullEnd; ullNow = GetTickCount64())
            SleepConditionVariableSRW(&p.idle, &p.lock, static_cast<DWORD>(ullEnd - ullNow), 0);
    }
    if (!hThread) return true;
    const ULONGLONG ullNow = GetTickCount64();
    const DWORD dwLeft = ullNow >= ullEnd ? 0 : static_cast<DWORD>(ullEnd - ullNow);
    const bool bEnded = WaitForSingleObject(hThread, dwLeft) == WAIT_OBJECT_0;
    if (!bEnded) WriteLog(LOG_WARNING, L"The status poll is still in an exchange; not waited for\n");
    CloseHandle(hThread);
    return bEnded;
}

bool IsStatusPollPending() {
    Poller& p = P();
    CSrwLock lock(p.lock);
    return p.bBusy || p.bFresh;
}

int StatusPollerThreads() { return g_nThreads.load(); }
