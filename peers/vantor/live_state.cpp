#include "peers/vantor/live_state.h"
#include <atomic>
#include "peers/vantor/notify_client.h"
#include <cstdlib>
#include <cstring>

namespace vantor {

namespace {

CRITICAL_SECTION g_cs;
Status g_status;
// A state change due later: after a connect (2, then 4) or a disconnect (0, then 1).
bool g_bPending = false;
int32_t g_nPendingState = 0;
ULONGLONG g_ullPendingDue = 0;
// Rates of "traffic": while the state is 4 the counters and the connected time grow from
// the moment it became 4; in any other state they are zero.
struct Traffic {
    bool bOn = false;
    uint32_t dwPacketsRecv = 0, dwPacketsSent = 0, dwBytesRecv = 0, dwBytesSent = 0;  // per second
};
Traffic g_traffic;
// Tick count at which the state last became 4; it has meaning only while the state is 4.
ULONGLONG g_ullUpSince = 0;

class Lock {
public:
    Lock() { EnterCriticalSection(&g_cs); }
    ~Lock() { LeaveCriticalSection(&g_cs); }
};

// Every change of the reported state goes through here (under the lock).
void PutState(int32_t nState) {
    // Setting 4 again while already in 4 keeps the start time, so the counters go on growing
    // instead of starting over.
    if (nState == 4 && g_status.nState != 4) g_ullUpSince = GetTickCount64();
    g_status.nState = nState;
}

// Run by SnapshotStatus under the lock; until a snapshot is taken, a change that is due stays
// pending.
void ApplyDueChange() {
    if (g_bPending && GetTickCount64() >= g_ullPendingDue) {
        PutState(g_nPendingState);
        g_bPending = false;
    }
}

// Multiplying before dividing keeps parts of a second: 1500 per second over 2500 ms gives 3750.
// The product is 64-bit and the result keeps its low 32 bits, so a counter wraps past 4294967295.
uint32_t Grown(uint32_t dwPerSecond, ULONGLONG ullMs) {
    return static_cast<uint32_t>(static_cast<ULONGLONG>(dwPerSecond) * ullMs / 1000);
}

// Works on the caller's copy, so g_status keeps the values set by hand. Once traffic is on, those
// counters and seconds are hidden by the computed ones, in every state.
void ApplyTraffic(Status* p) {
    if (!g_traffic.bOn) return;
    const ULONGLONG ullMs = p->nState == 4 ? GetTickCount64() - g_ullUpSince : 0;
    p->dwPacketsRecv = Grown(g_traffic.dwPacketsRecv, ullMs);
    p->dwPacketsSent = Grown(g_traffic.dwPacketsSent, ullMs);
    p->dwBytesRecv = Grown(g_traffic.dwBytesRecv, ullMs);
    p->dwBytesSent = Grown(g_traffic.dwBytesSent, ullMs);
    p->dSeconds = static_cast<double>(ullMs) / 1000.0;
}

template <typename T>
void Put(uint8_t* out, size_t offset, T value) {
    // A copy rather than a cast pointer, because the offsets are unaligned, such as the double at
    // 29. Bytes go out in the machine's own order.
    memcpy(out + offset, &value, sizeof(T));
}

// Like the two parsers below, it writes the target only on success, so a refused number leaves the
// old value.
bool ParseU32(const std::string& text, uint32_t* p) {
    long long v = 0;
    if (!ParseNumber(text, 0, 0xFFFFFFFFLL, &v)) return false;
    *p = static_cast<uint32_t>(v);
    return true;
}

bool ParseU16(const std::string& text, uint16_t* p) {
    long long v = 0;
    if (!ParseNumber(text, 0, 0xFFFF, &v)) return false;
    *p = static_cast<uint16_t>(v);
    return true;
}

bool ParseI32(const std::string& text, int32_t* p) {
    long long v = 0;
    if (!ParseNumber(text, INT32_MIN, INT32_MAX, &v)) return false;
    *p = static_cast<int32_t>(v);
    return true;
}

// Dotted IPv4 text into network byte order, as the front end keeps it.
bool ParseIPv4(const std::string& text, uint32_t* p) {
    unsigned a, b, c, d;
    char tail;
    if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
        return false;
    *p = a | (b << 8) | (c << 16) | (d << 24);
    return true;
}

bool RunState(const Words& args) {
    int32_t n = 0;
    if (!ParseI32(args[0], &n)) return false;
    SetState(n);
    return true;
}

bool RunSet(const Words& args) { return SetField(args[0], args[1]); }

bool RunPackets(const Words& args) {
    uint32_t r = 0, s = 0;
    // Both numbers are parsed before either is stored, so a bad second one leaves the pair
    // unchanged.
    if (!ParseU32(args[0], &r) || !ParseU32(args[1], &s)) return false;
    Lock lock;
    g_status.dwPacketsRecv = r;
    g_status.dwPacketsSent = s;
    return true;
}

bool RunTraffic(const Words& args) {
    // Filled locally and copied whole under the lock, so a snapshot never mixes old and new rates.
    // The start time is not touched: new rates apply to the whole connected time so far.
    Traffic t;
    if (!ParseU32(args[0], &t.dwPacketsRecv) || !ParseU32(args[1], &t.dwPacketsSent) ||
        !ParseU32(args[2], &t.dwBytesRecv) || !ParseU32(args[3], &t.dwBytesSent))
        return false;
    t.bOn = true;
    Lock lock;
    g_traffic = t;
    return true;
}

bool RunExit(const Words& args) {
    int32_t n = 0;
    if (!ParseI32(args[0], &n)) return false;
    // ExitProcess does not return, so no result is needed here.
    ExitProcess(static_cast<UINT>(n));
}

std::atomic<bool> g_bMuted{false};

bool RunMute(const Words&) {
    g_bMuted = true;
    return true;
}

bool RunUnmute(const Words&) {
    g_bMuted = false;
    return true;
}

const ActionDef kActions[] = {
    {"state", 1, RunState},      // state <n>
    {"set", 2, RunSet},          // set <field> <value>
    {"packets", 2, RunPackets},  // packets <received> <sent>
    {"traffic", 4, RunTraffic},  // traffic <packets recv/s> <packets sent/s> <bytes recv/s> <bytes sent/s>
    {"exit", 1, RunExit},        // exit <code>: the tunnel program dies
    {"mute", 0, RunMute},        // mute: requests are taken and recorded, and never answered
    {"unmute", 0, RunUnmute},    // unmute: answered again (a client still waiting gets its reply)
};

}  // namespace

bool IsMuted() { return g_bMuted.load(); }

void InitLiveState() { InitializeCriticalSection(&g_cs); }

Status SnapshotStatus() {
    Lock lock;
    // Comes before the copy and the traffic step, so that both see the new state once a change is
    // due.
    ApplyDueChange();
    Status s = g_status;
    ApplyTraffic(&s);
    return s;
}

void SetState(int32_t nState) {
    Lock lock;
    PutState(nState);
    // A state set directly cancels a waiting change, which would otherwise overwrite it later.
    g_bPending = false;
}

// Replaces any change still waiting. With (2, 4, 500), snapshots show 2 for 500 ms and 4 after
// that; with a delay of 0 the next snapshot already shows 4.
void ScheduleState(int32_t nNow, int32_t nLater, DWORD dwAfterMs) {
    Lock lock;
    PutState(nNow);
    g_bPending = true;
    g_nPendingState = nLater;
    g_ullPendingDue = GetTickCount64() + dwAfterMs;
}

bool SetField(const std::string& name, const std::string& value) {
    Lock lock;
    Status& s = g_status;
    if (name == "result") return ParseI32(value, &s.nResult);
    if (name == "state") {
        int32_t n = 0;
        if (!ParseI32(value, &n)) return false;
        // Same cancelling as in SetState, but only after the number has parsed, so a bad value
        // leaves the waiting change in place.
        g_bPending = false;
        PutState(n);
        return true;
    }
    if (name == "server-ip") return ParseIPv4(value, &s.dwServerIP);
    if (name == "client-ip") return ParseIPv4(value, &s.dwClientIP);
    if (name == "packets-recv") return ParseU32(value, &s.dwPacketsRecv);
    if (name == "packets-sent") return ParseU32(value, &s.dwPacketsSent);
    if (name == "bytes-recv") return ParseU32(value, &s.dwBytesRecv);
    if (name == "bytes-sent") return ParseU32(value, &s.dwBytesSent);
    if (name == "seconds") {
        char* pEnd = nullptr;
        s.dSeconds = strtod(value.c_str(), &pEnd);
        // Text left over after the number makes the call fail.
        return pEnd && *pEnd == 0;
    }
    if (name == "cipher") return ParseU16(value, &s.wCipher);
    if (name == "hash") return ParseU16(value, &s.wHash);
    if (name == "protocol") return ParseU16(value, &s.wProtocol);
    if (name == "compression") return ParseU16(value, &s.wCompression);
    if (name == "recv-comp-base") return ParseU32(value, &s.dwRecvCompBase);
    if (name == "recv-comp-value") return ParseU32(value, &s.dwRecvCompValue);
    if (name == "send-comp-base") return ParseU32(value, &s.dwSendCompBase);
    if (name == "send-comp-value") return ParseU32(value, &s.dwSendCompValue);
    return false;
}

// Fields are packed without gaps: the double fills bytes 29 to 36, the state starts at 37, and the
// last field ends at 61 + 4 = 65, the full size.
void EncodeInqueryReply(const Status& s, uint8_t out[INQUERY_REPLY_SIZE]) {
    memset(out, 0, INQUERY_REPLY_SIZE);
    out[0] = 3;
    Put(out, 1, s.nResult);
    Put(out, 5, s.dwServerIP);
    Put(out, 9, s.dwClientIP);
    Put(out, 13, s.dwPacketsRecv);
    Put(out, 17, s.dwPacketsSent);
    Put(out, 21, s.dwBytesRecv);
    Put(out, 25, s.dwBytesSent);
    Put(out, 29, s.dSeconds);
    Put(out, 37, s.nState);
    Put(out, 41, s.wCipher);
    Put(out, 43, s.wHash);
    Put(out, 45, s.wProtocol);
    Put(out, 47, s.wCompression);
    Put(out, 49, s.dwRecvCompBase);
    Put(out, 53, s.dwRecvCompValue);
    Put(out, 57, s.dwSendCompBase);
    Put(out, 61, s.dwSendCompValue);
}

const ActionDef* FindAction(const std::string& name) {
    // This table is searched first, so a name here takes precedence over a notify action of the
    // same name.
    for (const ActionDef& def : kActions)
        if (name == def.pszName) return &def;
    return FindNotifyAction(name);
}

bool RunAction(const Words& action) {
    if (action.empty()) return false;
    const ActionDef* pDef = FindAction(action[0]);
    // The empty check above keeps size() - 1 from wrapping. Extra arguments are let through to the
    // runner.
    if (!pDef || action.size() - 1 < pDef->nMinArgs) return false;
    // The name is dropped, so args[0] is the first real argument.
    return pDef->pfnRun(Words(action.begin() + 1, action.end()));
}

}  // namespace vantor
