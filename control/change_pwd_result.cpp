// The result of a password change travels from the notification thread to the one flow (the
// Change Password dialog or the automation request) that sent the change. One change is in
// flight at a time; the event is made once and never closed while the program runs, so no
// waiter can be left holding a closed or replaced handle.
#include "control/notify_pipe.h"

#include "platform/raii.h"

int32_t g_nChangePwdResult = 0;
HANDLE g_hChangePwdEvent = nullptr;

namespace {

struct ChangePwdLock {
    ChangePwdLock() { InitializeCriticalSection(&cs); }
    CRITICAL_SECTION cs;
};

CRITICAL_SECTION& Lock() {
    static ChangePwdLock lock;
    return lock.cs;
}

bool g_bChangePwdInFlight = false;

}  // namespace

bool BeginChangePassword() {
    corvane::CritSecLock lock(Lock());
    if (g_bChangePwdInFlight) return false;
    if (!g_hChangePwdEvent) g_hChangePwdEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_hChangePwdEvent) return false;
    // A verdict that came late for an earlier change must not answer this one.
    ResetEvent(g_hChangePwdEvent);
    g_nChangePwdResult = 0;
    g_bChangePwdInFlight = true;
    return true;
}

bool WaitChangePasswordResult(DWORD dwTimeoutMs, int32_t* pnResult) {
    return WaitChangePasswordResult(dwTimeoutMs, pnResult, [](HANDLE hEvent, DWORD dwMs) {
        return WaitForSingleObject(hEvent, dwMs) == WAIT_OBJECT_0;
    });
}

bool WaitChangePasswordResult(DWORD dwTimeoutMs, int32_t* pnResult,
                              const std::function<bool(HANDLE hEvent, DWORD dwTimeoutMs)>& fnWait) {
    HANDLE hEvent = nullptr;
    {
        corvane::CritSecLock lock(Lock());
        if (!g_bChangePwdInFlight) return false;
        hEvent = g_hChangePwdEvent;
    }
    if (!fnWait(hEvent, dwTimeoutMs)) return false;
    corvane::CritSecLock lock(Lock());
    if (pnResult) *pnResult = g_nChangePwdResult;
    return true;
}

void EndChangePassword() {
    corvane::CritSecLock lock(Lock());
    g_bChangePwdInFlight = false;
}

void SetChangePasswordResult(int32_t nCode) {
    corvane::CritSecLock lock(Lock());
    if (!g_bChangePwdInFlight) return;
    g_nChangePwdResult = nCode;
    SetEvent(g_hChangePwdEvent);
}
