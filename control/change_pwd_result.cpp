// The result of a password change travels from the notification thread to the one flow (the
// Change Password dialog or the automation request) that sent the change. One change is in
// flight at a time, and none is sent while an earlier one may still be answered; the event
// is made once and never closed while the program runs, so no waiter can be left holding a
// closed or replaced handle.
#include "control/change_pwd_result.h"
#include "control/command_pipe.h"
#include "control/notify_pipe.h"

#include "config/user_info.h"
#include "config/xml_config.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"

int32_t g_nChangePwdResult = 0;
DWORD g_dwChangePwdSessionEndGraceMs = 5000;
HANDLE g_hChangePwdEvent = nullptr;

namespace {

void StoreInCurrentConnection(const wchar_t* pszPassword) {
    USER_INFO current;
    const bool bStored = g_objXMLConfig.GetCurrentUser(&current) && g_objXMLConfig.SetUserPassword(&current, pszPassword);
    current.WipeSecrets();
    if (!bStored) WriteLog(LOG_ERR, L"The changed password could not be stored in the configuration\n");
}

struct ChangePwdLock {
    ChangePwdLock() { InitializeCriticalSection(&cs); }
    CRITICAL_SECTION cs;
};

CRITICAL_SECTION& Lock() {
    static ChangePwdLock lock;
    return lock.cs;
}

// All under Lock().
struct ChangeState {
    uint64_t ullNextTicket = 1;
    uint64_t ullTicket = 0;  // the change in flight; 0 when none
    bool bSent = false;      // its request may have reached the tunnel program
    bool bVerdict = false;   // its verdict came (g_nChangePwdResult)
    HWND hNotify = nullptr;
    UINT uNotifyMsg = 0;
    bool bOutstanding = false;  // a change given up after it went out; its verdict may come
    ULONGLONG ullDownSince = 0;
    char szPending[sizeof(CHANGE_PWD_INFO::newPassword)] = {};  // the new password sent
};
ChangeState g_state;

void WipePending() { SecureZeroMemory(g_state.szPending, sizeof(g_state.szPending)); }

void EndLocked() {
    if (!g_state.ullTicket) return;
    g_state.bOutstanding = g_state.bSent && !g_state.bVerdict;
    g_state.ullDownSince = 0;
    if (g_state.bOutstanding)
        WriteLog(LOG_WARNING, L"A password change went out and was not answered; no new change until it is\n");
    else
        WipePending();
    g_state.ullTicket = 0;
    g_state.bSent = false;
    g_state.hNotify = nullptr;
}

bool Owns(uint64_t ullTicket) { return g_state.ullTicket && (ullTicket == 0 || ullTicket == g_state.ullTicket); }

}  // namespace

void (*g_pfnStoreAcceptedPassword)(const wchar_t* pszPassword) = StoreInCurrentConnection;

uint64_t BeginChangePasswordTicket(HWND hNotify, UINT uMsg) {
    corvane::CritSecLock lock(Lock());
    if (g_state.ullTicket || g_state.bOutstanding) return 0;
    if (!g_hChangePwdEvent) g_hChangePwdEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_hChangePwdEvent) return 0;
    ResetEvent(g_hChangePwdEvent);
    g_nChangePwdResult = 0;
    g_state.ullTicket = g_state.ullNextTicket++;
    g_state.bSent = false;
    g_state.bVerdict = false;
    g_state.hNotify = hNotify;
    g_state.uNotifyMsg = uMsg;
    WipePending();
    return g_state.ullTicket;
}

bool BeginChangePassword() { return BeginChangePasswordTicket(nullptr, 0) != 0; }

bool NoteChangePasswordSending(uint64_t ullTicket, const char* pszNewPassword) {
    corvane::CritSecLock lock(Lock());
    // A sender outside any turn may go only while no verdict can be awaited.
    if (ullTicket == 0 && !g_state.ullTicket) return !g_state.bOutstanding;
    if (!Owns(ullTicket)) return false;
    g_state.bSent = true;
    WipePending();
    if (pszNewPassword) StrCpyS(g_state.szPending, sizeof(g_state.szPending), pszNewPassword);
    return true;
}

void NoteChangePasswordNotSent(uint64_t ullTicket) {
    corvane::CritSecLock lock(Lock());
    if (Owns(ullTicket)) {
        g_state.bSent = false;
        WipePending();
        return;
    }
    // Given up while the opening was still being tried: nothing went out after all.
    if (g_state.bOutstanding && !g_state.ullTicket) {
        g_state.bOutstanding = false;
        WipePending();
    }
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
        if (!g_state.ullTicket) return false;
        if (g_state.bVerdict) {
            if (pnResult) *pnResult = g_nChangePwdResult;
            return true;
        }
        hEvent = g_hChangePwdEvent;
    }
    if (!fnWait(hEvent, dwTimeoutMs)) return false;
    corvane::CritSecLock lock(Lock());
    if (!g_state.bVerdict) return false;
    if (pnResult) *pnResult = g_nChangePwdResult;
    return true;
}

bool TakeChangePasswordVerdict(uint64_t ullTicket, int32_t* pnResult) {
    corvane::CritSecLock lock(Lock());
    if (!ullTicket || ullTicket != g_state.ullTicket || !g_state.bVerdict) return false;
    if (pnResult) *pnResult = g_nChangePwdResult;
    EndLocked();
    return true;
}

bool AbandonChangePassword(uint64_t ullTicket, int32_t* pnResult) {
    corvane::CritSecLock lock(Lock());
    if (!ullTicket || ullTicket != g_state.ullTicket) return false;
    const bool bVerdict = g_state.bVerdict;
    if (bVerdict && pnResult) *pnResult = g_nChangePwdResult;
    EndLocked();
    return bVerdict;
}

void EndChangePassword() {
    corvane::CritSecLock lock(Lock());
    EndLocked();
}

void SetChangePasswordResult(int32_t nCode) {
    wchar_t szAccepted[sizeof(g_state.szPending) + 1] = {};
    corvane::ScopedWipe<decltype(szAccepted)> wipe(szAccepted);
    {
        corvane::CritSecLock lock(Lock());
        if (g_state.ullTicket && !g_state.bVerdict) {
            g_nChangePwdResult = nCode;
            g_state.bVerdict = true;
            SetEvent(g_hChangePwdEvent);
            if (g_state.hNotify)
                PostMessageW(g_state.hNotify, g_state.uNotifyMsg, static_cast<WPARAM>(g_state.ullTicket), 0);
            return;
        }
        if (!g_state.bOutstanding) return;  // nothing awaits a verdict: not one of ours
        // The late verdict of the one change given up: no other went out since.
        g_state.bOutstanding = false;
        WriteLog(LOG_WARNING, L"Late verdict %d for a password change that was given up\n", nCode);
        if (nCode == 16) AnsiToWide(g_state.szPending, szAccepted, ARRAYSIZE(szAccepted));
        WipePending();
    }
    if (szAccepted[0] && g_pfnStoreAcceptedPassword) {
        g_pfnStoreAcceptedPassword(szAccepted);
        WriteLog(LOG_INFO, L"Change PassWord Success!\n");
    }
}

void NoteTunnelSessionDown(bool bDown) {
    corvane::CritSecLock lock(Lock());
    if (!g_state.bOutstanding || g_state.ullTicket) return;
    if (!bDown) {
        g_state.ullDownSince = 0;
        return;
    }
    const ULONGLONG ullNow = GetTickCount64();
    if (!g_state.ullDownSince) {
        g_state.ullDownSince = ullNow;
        return;
    }
    if (ullNow - g_state.ullDownSince < g_dwChangePwdSessionEndGraceMs) return;
    g_state.bOutstanding = false;
    g_state.ullDownSince = 0;
    WipePending();
    WriteLog(LOG_INFO, L"The tunnel session of an unanswered password change is over\n");
}

bool IsTunnelSessionEndAwaited() {
    corvane::CritSecLock lock(Lock());
    return g_state.bOutstanding && !g_state.ullTicket;
}

bool IsChangePasswordBlocked() {
    corvane::CritSecLock lock(Lock());
    return g_state.ullTicket != 0 || g_state.bOutstanding;
}
