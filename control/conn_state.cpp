/*
 * Keeps the connection state, USB key flag, web login result and user name for the whole process
 * and hands them to other threads through short get and set calls. Each of these four values has
 * its own critical section, held just for one read, write or copy. CreateSharedLocks has to run
 * before the first such call, because a critical section must be initialized before it is entered.
 * The getters for addresses, counters and suite ids read g_tunnelStatus directly, so two calls in
 * a row may return values from different status updates.
 */
#include "control/conn_state.h"
#include "control/conn_info.h"
#include "platform/raii.h"

TUNNEL_STATUS g_tunnelStatus = {};
CRITICAL_SECTION g_csConnState;
CRITICAL_SECTION g_csWebLoginResult;
CRITICAL_SECTION g_csUserName;
CRITICAL_SECTION g_csUsbKeyAttached;
int32_t g_bUsbKeyAttached = 1;
int32_t g_nWebLoginResult = 0;

namespace {

INIT_ONCE g_locksOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitLocks(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&g_csConnState);
    InitializeCriticalSection(&g_csWebLoginResult);
    InitializeCriticalSection(&g_csUserName);
    InitializeCriticalSection(&g_csUsbKeyAttached);
    InitializeCriticalSection(&g_csPipeOpen);
    return TRUE;
}

}  // namespace

// A second thread that arrives while InitLocks is still running waits for it to finish, so no
// caller returns before all the locks exist.
void CreateSharedLocks() { InitOnceExecuteOnce(&g_locksOnce, InitLocks, nullptr, nullptr); }

int32_t GetConnState() {
    corvane::CritSecLock lock(g_csConnState);
    return g_tunnelStatus.nState;
}

void SetConnState(int32_t nState) {
    corvane::CritSecLock lock(g_csConnState);
    g_tunnelStatus.nState = nState;
}

int32_t GetUsbKeyAttached() {
    corvane::CritSecLock lock(g_csUsbKeyAttached);
    return g_bUsbKeyAttached;
}

void SetUsbKeyAttached(int32_t nFlag) {
    corvane::CritSecLock lock(g_csUsbKeyAttached);
    g_bUsbKeyAttached = nFlag;
}

int32_t GetWebLoginResult() {
    corvane::CritSecLock lock(g_csWebLoginResult);
    return g_nWebLoginResult;
}

void SetWebLoginResult(int32_t nCode) {
    corvane::CritSecLock lock(g_csWebLoginResult);
    g_nWebLoginResult = nCode;
}

bool GetConnUserName(char* pszOut, size_t nCapacity) {
    if (!pszOut || nCapacity == 0) return false;
    pszOut[0] = 0;
    corvane::CritSecLock lock(g_csUserName);
    // The field can arrive without a terminator (it is copied verbatim from a pipe).
    size_t n = strnlen(g_conn.user, sizeof(g_conn.user));
    // The terminator needs a byte too: a name of 63 characters fits a buffer of 64, while a field
    // filled to all 64 bytes needs 65.
    if (n >= nCapacity) return false;
    memcpy(pszOut, g_conn.user, n);
    pszOut[n] = 0;
    return true;
}

void SetConnUserName(const char* pszUser) {
    corvane::CritSecLock lock(g_csUserName);
    // Clearing the whole field first keeps the tail of a longer old name out of the request, which
    // is sent byte for byte.
    memset(g_conn.user, 0, sizeof(g_conn.user));
    if (pszUser) memcpy(g_conn.user, pszUser, strnlen(pszUser, sizeof(g_conn.user) - 1));
}

uint32_t GetServerIP() { return g_tunnelStatus.dwServerIP; }
uint32_t GetClientIP() { return g_tunnelStatus.dwClientIP; }
double GetConnectedSeconds() { return g_tunnelStatus.dConnectedSeconds; }
uint32_t GetPacketsSent() { return g_tunnelStatus.dwPacketsSent; }
uint32_t GetPacketsRecv() { return g_tunnelStatus.dwPacketsRecv; }
uint32_t GetBytesSent() { return g_tunnelStatus.dwBytesSent; }
uint32_t GetBytesRecv() { return g_tunnelStatus.dwBytesRecv; }
uint16_t GetCipherId() { return g_tunnelStatus.wCipher; }
uint16_t GetHashId() { return g_tunnelStatus.wHash; }
uint16_t GetProtocolId() { return g_tunnelStatus.wProtocol; }

void ResetConnStatus() {
    g_tunnelStatus.dwServerIP = 0;
    g_tunnelStatus.dwClientIP = 0;
    SetConnState(CONN_STATE_DISCONNECTED);
    g_tunnelStatus.dwPacketsRecv = 0;
    g_tunnelStatus.dwPacketsSent = 0;
    g_tunnelStatus.dConnectedSeconds = 0.0;
}
