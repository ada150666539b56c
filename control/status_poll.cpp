#include "control/status_poll.h"
#include "control/command_pipe.h"
#include "platform/log.h"
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

struct Poller {
    std::mutex lock;  // everything below but the atomics
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool bPollWanted = false;
    bool bStopping = false;
    uint64_t ullRequested = 0;
    STATUS_POLL_RESULT latest;
    bool bFresh = false;
    std::function<void()> afterAnswered;
    HWND hTarget = nullptr;
    HANDLE hThread = nullptr;
    std::atomic<bool> bBusy{false};  // a poll was asked for and has not been announced yet
    // Held while a job or the callback runs, so that the stop knows when none can run.
    std::timed_mutex running;
};

Poller& P() {
    static Poller* p = new Poller;  // never destroyed: the thread may outlive static destruction
    return *p;
}

std::atomic<int> g_nThreads{0};

bool Answered(int nResult) { return nResult == 0 || nResult == POLL_WRONG_ECHO || nResult == POLL_NOT_VALID; }

// Runs fn unless the stop has begun.
void RunGuarded(const std::function<void()>& fn) {
    Poller& p = P();
    std::unique_lock<std::timed_mutex> running(p.running);
    {
        std::lock_guard<std::mutex> lock(p.lock);
        if (p.bStopping) return;
    }
    fn();
}

void PollOnce(uint64_t ullSeq) {
    Poller& p = P();
    STATUS_POLL_RESULT r;
    r.ullSeq = ullSeq;
    r.nResult = PollTunnelStatus(&r.status);
    HWND hTarget = nullptr;
    std::function<void()> after;
    {
        std::lock_guard<std::mutex> lock(p.lock);
        p.latest = r;
        p.bFresh = true;
        hTarget = p.hTarget;
        after = p.afterAnswered;
    }
    p.bBusy = false;
    if (hTarget) PostMessageW(hTarget, WM_STATUS_POLLED, 0, 0);
    if (Answered(r.nResult) && after) RunGuarded(after);
}

DWORD WINAPI PollThread(LPVOID) {
    Poller& p = P();
    for (;;) {
        std::function<void()> job;
        uint64_t ullSeq = 0;
        {
            std::unique_lock<std::mutex> lock(p.lock);
            p.wake.wait(lock, [&] { return p.bStopping || !p.jobs.empty() || p.bPollWanted; });
            if (p.bStopping) break;
            if (!p.jobs.empty()) {
                job = std::move(p.jobs.front());
                p.jobs.pop_front();
            } else {
                p.bPollWanted = false;
                ullSeq = p.ullRequested;
            }
        }
        if (job)
            RunGuarded(job);
        else
            PollOnce(ullSeq);
    }
    --g_nThreads;
    return 0;
}

}  // namespace

bool StartStatusPoller(HWND hTarget) {
    Poller& p = P();
    std::lock_guard<std::mutex> lock(p.lock);
    p.hTarget = hTarget;
    if (p.hThread) return true;
    p.bStopping = false;
    p.hThread = CreateThread(nullptr, 0, PollThread, nullptr, 0, nullptr);
    if (!p.hThread) {
        WriteLog(LOG_ERR, L"Create status poll thread failed [%d]\n", GetLastError());
        return false;
    }
    ++g_nThreads;
    return true;
}

uint64_t RequestStatusPoll() {
    Poller& p = P();
    std::lock_guard<std::mutex> lock(p.lock);
    if (!p.hThread || p.bStopping || p.bBusy) return 0;
    p.bBusy = true;
    p.bPollWanted = true;
    const uint64_t ullSeq = ++p.ullRequested;
    p.wake.notify_one();
    return ullSeq;
}

bool IsStatusPollerRunning() {
    Poller& p = P();
    std::lock_guard<std::mutex> lock(p.lock);
    return p.hThread && !p.bStopping;
}

uint64_t NextStatusPollSeq() {
    Poller& p = P();
    std::lock_guard<std::mutex> lock(p.lock);
    return p.ullRequested + 1;
}

bool TakeStatusPollResult(STATUS_POLL_RESULT* pOut) {
    Poller& p = P();
    std::lock_guard<std::mutex> lock(p.lock);
    if (!p.bFresh) return false;
    *pOut = p.latest;
    p.bFresh = false;
    return true;
}

void RunOnStatusPoller(std::function<void()> job) {
    Poller& p = P();
    {
        std::lock_guard<std::mutex> lock(p.lock);
        if (p.hThread && !p.bStopping) {
            p.jobs.push_back(std::move(job));
            p.wake.notify_one();
            return;
        }
    }
    job();
}

void SetAfterAnsweredPoll(std::function<void()> fn) {
    Poller& p = P();
    std::lock_guard<std::mutex> lock(p.lock);
    p.afterAnswered = std::move(fn);
}

bool StopStatusPoller(DWORD dwWaitMs) {
    Poller& p = P();
    HANDLE hThread = nullptr;
    {
        std::lock_guard<std::mutex> lock(p.lock);
        p.bStopping = true;
        p.hTarget = nullptr;
        p.jobs.clear();
        hThread = p.hThread;
        p.hThread = nullptr;
        p.wake.notify_all();
    }
    if (!hThread) return true;
    const ULONGLONG ullStart = GetTickCount64();
    // A job or callback under way ends within its own exchange's bound; none starts after.
    if (p.running.try_lock_for(std::chrono::milliseconds(dwWaitMs))) p.running.unlock();
    const ULONGLONG ullSpent = GetTickCount64() - ullStart;
    const DWORD dwLeft = ullSpent >= dwWaitMs ? 0 : static_cast<DWORD>(dwWaitMs - ullSpent);
    const bool bEnded = WaitForSingleObject(hThread, dwLeft) == WAIT_OBJECT_0;
    if (!bEnded) WriteLog(LOG_WARNING, L"The status poll is still in an exchange; not waited for\n");
    CloseHandle(hThread);
    return bEnded;
}

bool IsStatusPollPending() {
    Poller& p = P();
    std::lock_guard<std::mutex> lock(p.lock);
    return p.bBusy || p.bFresh;
}

int StatusPollerThreads() { return g_nThreads.load(); }
