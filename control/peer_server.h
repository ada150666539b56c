// Peer (fail-over) servers of a saved connection: the 140-byte record that the tunnel
// program sends in QM_PEER_SERVER_LIST, and the locked list of at most four of them.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include "platform/raii.h"

enum : int32_t { PEER_TYPE_ADDRESS = 1, PEER_TYPE_HOST = 2 };

constexpr int PEER_SERVER_MAX = 4;
constexpr size_t PEER_HOST_FIELD = 130;  // bytes of the host field on the wire
constexpr size_t PEER_HOST_MAX = 128;    // characters a host name may have

#pragma pack(push, 1)
struct PEER_SERVER {
    int32_t nType;                // PEER_TYPE_ADDRESS or PEER_TYPE_HOST
    uint32_t dwAddress;           // IPv4, network byte order (kind 1)
    char szHost[PEER_HOST_FIELD]; // 8-bit host name (kind 2); not always terminated on the wire
    uint16_t wPort;               // host byte order
};
#pragma pack(pop)
static_assert(sizeof(PEER_SERVER) == 140, "PEER_SERVER is a wire format");
static_assert(offsetof(PEER_SERVER, dwAddress) == 4 && offsetof(PEER_SERVER, szHost) == 8 &&
                  offsetof(PEER_SERVER, wPort) == 138,
              "PEER_SERVER field offsets");

// One record from bytes (little-endian); false when fewer than 140 bytes are given.
bool DecodePeerServer(const void* pData, size_t nSize, PEER_SERVER* pOut);
// One record into bytes; false when the room is below 140 bytes.
bool EncodePeerServer(const PEER_SERVER& rec, void* pOut, size_t nSize);
// Length of the host field's text, never reading past the field.
size_t PeerHostLength(const PEER_SERVER& rec);
// The server as text: the dotted address for kind 1, the host name for any other kind.
// Always terminated; false when it does not fit.
bool GetPeerServerText(const PEER_SERVER& rec, char* pszOut, size_t nCapacity);

// Scoped hold of a critical section.
using CCritSecGuard = corvane::CritSecLock;

// Every operation takes the list's own lock; entries are handed out as copies, so a reader
// never sees an entry that another thread is overwriting.
class CPeerServerList {
public:
    CPeerServerList();
    ~CPeerServerList();
    CPeerServerList(const CPeerServerList&) = delete;
    CPeerServerList& operator=(const CPeerServerList&) = delete;

    void Reset();
    // 0 added, 1 the list is full.
    int AddAddress(uint32_t dwAddress, uint16_t wPort);
    // 0 added, 1 full, 2 the name is longer than 128 characters (nothing added). The name is
    // read up to its terminator but never beyond 129 characters.
    int AddHost(const char* pszHost, uint16_t wPort);
    // The same for a host field of nField bytes that need not hold a terminator.
    int AddHostN(const char* pchHost, size_t nField, uint16_t wPort);
    // A received record: kind 1 through AddAddress, any other kind through AddHostN.
    int AddRecord(const PEER_SERVER& rec);

    // The entry at the cursor, copied out; the cursor moves on. False at the end.
    bool GetNext(PEER_SERVER* pOut);
    // Like GetNext, starting again from the first entry at the end; false when empty.
    bool GetNextCyclic(PEER_SERVER* pOut);
    // Cursor to 0; the first entry (when pOut is given); false when empty.
    bool Rewind(PEER_SERVER* pOut = nullptr);
    bool GetCurrent(PEER_SERVER* pOut);
    bool HasMore();
    bool HasRoom();
    int GetCount();
    int GetCursor();
    // Copies up to nMax entries in order; the number copied.
    int GetEntries(PEER_SERVER* pOut, int nMax);

private:
    // Lock held. pchHost null: an address entry.
    int Add(uint32_t dwAddress, const char* pchHost, size_t nHostLength, uint16_t wPort);

    PEER_SERVER m_arrServers[PEER_SERVER_MAX];
    int32_t m_nCount = 0;
    int32_t m_nCursor = 0;
    CRITICAL_SECTION m_csLock;
};

extern CPeerServerList g_objPeerServerList;
