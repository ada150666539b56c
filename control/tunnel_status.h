// The tunnel's state and statistics as the tunnel program last reported them, and the
// 65-byte QM_INQUERY reply they come from (little-endian, no padding).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

enum CONN_STATE : int32_t {
    CONN_STATE_DISCONNECTING = 0,
    CONN_STATE_DISCONNECTED = 1,
    CONN_STATE_CONNECTING = 2,
    CONN_STATE_RECONNECTING = 3,
    CONN_STATE_CONNECTED = 4,
};

struct TUNNEL_STATUS {
    uint32_t dwServerIP;        // network byte order
    uint32_t dwClientIP;        // network byte order
    uint32_t dwPacketsRecv;
    uint32_t dwPacketsSent;
    uint32_t dwBytesRecv;
    uint32_t dwBytesSent;
    double dConnectedSeconds;
    int32_t nState;             // CONN_STATE
    uint16_t wCipher;
    uint16_t wHash;
    uint16_t wProtocol;
    uint16_t wCompression;      // 0xFFFF after Connect or Disconnect until the next poll
    uint32_t dwRecvCompBase;
    uint32_t dwRecvCompValue;
    uint32_t dwSendCompBase;
    uint32_t dwSendCompValue;
};

// Written and read only under g_csConnState, through conn_state.h (copies for readers).
extern TUNNEL_STATUS g_tunnelStatus;

#pragma pack(push, 1)
struct INQUERY_REPLY {
    uint8_t bCode;              // QM_INQUERY
    int32_t nResult;            // 0: the fields are valid
    uint32_t dwServerIP;
    uint32_t dwClientIP;
    uint32_t dwPacketsRecv;
    uint32_t dwPacketsSent;
    uint32_t dwBytesRecv;
    uint32_t dwBytesSent;
    double dConnectedSeconds;
    int32_t nState;
    uint16_t wCipher;
    uint16_t wHash;
    uint16_t wProtocol;
    uint16_t wCompression;
    uint32_t dwRecvCompBase;
    uint32_t dwRecvCompValue;
    uint32_t dwSendCompBase;
    uint32_t dwSendCompValue;
};
#pragma pack(pop)
static_assert(sizeof(INQUERY_REPLY) == 65, "QM_INQUERY reply is a wire format");
static_assert(offsetof(INQUERY_REPLY, nResult) == 1 && offsetof(INQUERY_REPLY, dwServerIP) == 5 &&
                  offsetof(INQUERY_REPLY, dConnectedSeconds) == 29 && offsetof(INQUERY_REPLY, nState) == 37 &&
                  offsetof(INQUERY_REPLY, wCipher) == 41 && offsetof(INQUERY_REPLY, wCompression) == 47 &&
                  offsetof(INQUERY_REPLY, dwRecvCompBase) == 49 && offsetof(INQUERY_REPLY, dwSendCompValue) == 61,
              "QM_INQUERY reply field offsets");

enum class InqueryDecode {
    Ok,         // a valid status
    WrongCode,  // byte 0 is not QM_INQUERY (or there is no byte at all)
    NotValid,   // the tunnel program reports a non-zero result
};

// Reads a reply of any length: the bytes present are taken, the missing ones count as zero,
// bytes past the record are ignored.
inline InqueryDecode DecodeInqueryReply(const void* pData, size_t nLength, INQUERY_REPLY* pOut) {
    memset(pOut, 0, sizeof(*pOut));
    if (pData && nLength > 0) memcpy(pOut, pData, nLength < sizeof(*pOut) ? nLength : sizeof(*pOut));
    if (pOut->bCode != 3) return InqueryDecode::WrongCode;
    return pOut->nResult == 0 ? InqueryDecode::Ok : InqueryDecode::NotValid;
}

// Every field but the state, which goes through its guarded setter.
inline void CopyInqueryStatistics(const INQUERY_REPLY& r, TUNNEL_STATUS* p) {
    p->dwServerIP = r.dwServerIP;
    p->dwClientIP = r.dwClientIP;
    p->dwPacketsRecv = r.dwPacketsRecv;
    p->dwPacketsSent = r.dwPacketsSent;
    p->dwBytesRecv = r.dwBytesRecv;
    p->dwBytesSent = r.dwBytesSent;
    p->dConnectedSeconds = r.dConnectedSeconds;
    p->wCipher = r.wCipher;
    p->wHash = r.wHash;
    p->wProtocol = r.wProtocol;
    p->wCompression = r.wCompression;
    p->dwRecvCompBase = r.dwRecvCompBase;
    p->dwRecvCompValue = r.dwRecvCompValue;
    p->dwSendCompBase = r.dwSendCompBase;
    p->dwSendCompValue = r.dwSendCompValue;
}
