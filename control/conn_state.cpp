#include "control/conn_state.h"
#include "control/conn_info.h"
#include "control/connect.h"
#include "control/status_poll.h"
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
    RequestStatusApply();  // the next poll's report is stored again even if unchanged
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

void GetConnRequest(CONN_INFO* pOut) {
    if (!pOut) return;
    corvane::CritSecLock lock(g_csUserName);
    memcpy(pOut, &g_conn, sizeof(CONN_INFO));
}

void SetConnRequest(const CONN_INFO& conn) {
    corvane::CritSecLock lock(g_csUserName);
    memcpy(&g_conn, &conn, sizeof(CONN_INFO));
}

int32_t GetConnAuthType() {
    corvane::CritSecLock lock(g_csUserName);
    return g_conn.authtype;
}

void StoreTunnelStatus(const INQUERY_REPLY& status) {
    {
        corvane::CritSecLock lock(g_csConnState);
        CopyInqueryStatistics(status, &g_tunnelStatus);
        g_tunnelStatus.nState = status.nState;
    }
    if (status.nState != CONN_STATE_DISCONNECTED) EndHandedLoginStart();
}

TUNNEL_STATUS GetTunnelStatus() {
    corvane::CritSecLock lock(g_csConnState);
    return g_tunnelStatus;
}

void SetCompressionUnknown() {
    corvane::CritSecLock lock(g_csConnState);
    g_tunnelStatus.wCompression = 0xFFFF;
    RequestStatusApply();  // known again at the next poll
}

uint32_t GetServerIP() { return GetTunnelStatus().dwServerIP; }
uint32_t GetClientIP() { return GetTunnelStatus().dwClientIP; }
double GetConnectedSeconds() { return GetTunnelStatus().dConnectedSeconds; }
uint32_t GetPacketsSent() { return GetTunnelStatus().dwPacketsSent; }
uint32_t GetPacketsRecv() { return GetTunnelStatus().dwPacketsRecv; }
uint32_t GetBytesSent() { return GetTunnelStatus().dwBytesSent; }
uint32_t GetBytesRecv() { return GetTunnelStatus().dwBytesRecv; }
uint16_t GetCipherId() { return GetTunnelStatus().wCipher; }
uint16_t GetHashId() { return GetTunnelStatus().wHash; }
uint16_t GetProtocolId() { return GetTunnelStatus().wProtocol; }

void ResetConnStatus() {
    corvane::CritSecLock lock(g_csConnState);
    g_tunnelStatus.dwServerIP = 0;
    g_tunnelStatus.dwClientIP = 0;
    g_tunnelStatus.nState = CONN_STATE_DISCONNECTED;
    g_tunnelStatus.dwPacketsRecv = 0;
    g_tunnelStatus.dwPacketsSent = 0;
    g_tunnelStatus.dConnectedSeconds = 0.0;
    RequestStatusApply();
}
