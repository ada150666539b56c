/*
 * Converts peer-server records between wire bytes and the struct, and keeps up to four of them in
 * a locked list with one shared cursor. Adding appends without moving the cursor, so a reader that
 * had reached the end finds the new entry next. The cursor stays between 0 and the count, where
 * the count means the end. All readers of the list share that cursor, so one reader's step moves
 * the others on.
 */
#include "control/peer_server.h"
#include <cstdio>
#include <cstring>

CPeerServerList g_objPeerServerList;

// The type is taken as it stands, not checked. The port is put together low byte first: BB 01
// gives 0xBB + 0x100 = 443.
bool DecodePeerServer(const void* pData, size_t nSize, PEER_SERVER* pOut) {
    if (!pData || !pOut || nSize < sizeof(PEER_SERVER)) return false;
    const BYTE* p = static_cast<const BYTE*>(pData);
    auto u32 = [p](size_t o) {
        return static_cast<uint32_t>(p[o]) | (static_cast<uint32_t>(p[o + 1]) << 8) |
               (static_cast<uint32_t>(p[o + 2]) << 16) | (static_cast<uint32_t>(p[o + 3]) << 24);
    };
    pOut->nType = static_cast<int32_t>(u32(0));
    memcpy(&pOut->dwAddress, p + 4, 4);  // network order: bytes as they stand
    memcpy(pOut->szHost, p + 8, PEER_HOST_FIELD);
    pOut->wPort = static_cast<uint16_t>(p[138] | (p[139] << 8));
    return true;
}

bool EncodePeerServer(const PEER_SERVER& rec, void* pOut, size_t nSize) {
    if (!pOut || nSize < sizeof(PEER_SERVER)) return false;
    BYTE* p = static_cast<BYTE*>(pOut);
    uint32_t nType = static_cast<uint32_t>(rec.nType);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(nType >> (8 * i));
    memcpy(p + 4, &rec.dwAddress, 4);
    memcpy(p + 8, rec.szHost, PEER_HOST_FIELD);
    p[138] = static_cast<BYTE>(rec.wPort & 0xFF);
    p[139] = static_cast<BYTE>(rec.wPort >> 8);
    return true;
}

// Gives 130 when the field holds no terminator, a length that AddHostN refuses.
size_t PeerHostLength(const PEER_SERVER& rec) {
    return strnlen(rec.szHost, PEER_HOST_FIELD);
}

bool GetPeerServerText(const PEER_SERVER& rec, char* pszOut, size_t nCapacity) {
    if (!pszOut || nCapacity == 0) return false;
    pszOut[0] = '\0';
    if (rec.nType == PEER_TYPE_ADDRESS) {
        const BYTE* b = reinterpret_cast<const BYTE*>(&rec.dwAddress);
        int n = _snprintf(pszOut, nCapacity, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        if (n < 0 || static_cast<size_t>(n) >= nCapacity) {
            pszOut[0] = '\0';
            return false;
        }
        return true;
    }
    size_t n = PeerHostLength(rec);
    if (n >= nCapacity) return false;
    memcpy(pszOut, rec.szHost, n);
    pszOut[n] = '\0';
    return true;
}

CPeerServerList::CPeerServerList() {
    InitializeCriticalSection(&m_csLock);
    memset(m_arrServers, 0, sizeof(m_arrServers));
}

// The global list may still be read by a late worker thread: its lock is never deleted.
CPeerServerList::~CPeerServerList() {
    if (this != &g_objPeerServerList) DeleteCriticalSection(&m_csLock);
}

// Old entries stay in the array but are out of reach, since reads stop at the count.
void CPeerServerList::Reset() {
    CCritSecGuard guard(m_csLock);
    m_nCount = 0;
    m_nCursor = 0;
}

// The caller has already limited nHostLength to 128, so the cleared 130-byte field keeps at least
// two zeros after the name. Only the field that belongs to the type is set; the other keeps what
// the slot held before, so readers must go by nType.
int CPeerServerList::Add(uint32_t dwAddress, const char* pchHost, size_t nHostLength, uint16_t wPort) {
    if (m_nCount >= PEER_SERVER_MAX) return 1;
    PEER_SERVER& e = m_arrServers[m_nCount];
    if (pchHost) {
        e.nType = PEER_TYPE_HOST;
        memset(e.szHost, 0, sizeof(e.szHost));
        memcpy(e.szHost, pchHost, nHostLength);
    } else {
        e.nType = PEER_TYPE_ADDRESS;
        e.dwAddress = dwAddress;
    }
    e.wPort = wPort;
    ++m_nCount;
    return 0;
}

int CPeerServerList::AddAddress(uint32_t dwAddress, uint16_t wPort) {
    CCritSecGuard guard(m_csLock);
    return Add(dwAddress, nullptr, 0, wPort);
}

int CPeerServerList::AddHost(const char* pszHost, uint16_t wPort) {
    // One character beyond the limit is enough to tell a 128-character name, which is taken, from
    // a longer one, which measures 129 and is refused.
    return AddHostN(pszHost, PEER_HOST_MAX + 1, wPort);
}

// A null name also gives 2, while an empty one is added as a host entry. The length is checked
// before the lock is taken, so a refused name leaves the list untouched.
int CPeerServerList::AddHostN(const char* pchHost, size_t nField, uint16_t wPort) {
    if (!pchHost) return 2;
    size_t n = strnlen(pchHost, nField);
    if (n > PEER_HOST_MAX) return 2;
    CCritSecGuard guard(m_csLock);
    return Add(0, pchHost, n, wPort);
}

// Takes no lock itself, as the chosen adder does. A record of an unknown type is stored as
// PEER_TYPE_HOST.
int CPeerServerList::AddRecord(const PEER_SERVER& rec) {
    if (rec.nType == PEER_TYPE_ADDRESS) return AddAddress(rec.dwAddress, rec.wPort);
    return AddHostN(rec.szHost, sizeof(rec.szHost), rec.wPort);
}

// A null pOut skips the entry.
bool CPeerServerList::GetNext(PEER_SERVER* pOut) {
    CCritSecGuard guard(m_csLock);
    if (m_nCursor >= m_nCount) return false;
    if (pOut) *pOut = m_arrServers[m_nCursor];
    ++m_nCursor;
    return true;
}

// The wrap happens on the call after the last entry, not with it: two entries come out as first,
// second, first, and HasMore is false between the last two calls.
bool CPeerServerList::GetNextCyclic(PEER_SERVER* pOut) {
    CCritSecGuard guard(m_csLock);
    if (m_nCount <= 0) return false;
    if (m_nCursor >= m_nCount) m_nCursor = 0;
    if (pOut) *pOut = m_arrServers[m_nCursor];
    ++m_nCursor;
    return true;
}

// The cursor stays on the entry returned, so the next GetNext hands out the first entry again.
bool CPeerServerList::Rewind(PEER_SERVER* pOut) {
    CCritSecGuard guard(m_csLock);
    m_nCursor = 0;
    if (m_nCount <= 0) return false;
    if (pOut) *pOut = m_arrServers[0];
    return true;
}

// After GetNext this is the entry that follows the one just handed out.
bool CPeerServerList::GetCurrent(PEER_SERVER* pOut) {
    CCritSecGuard guard(m_csLock);
    if (m_nCursor >= m_nCount) return false;
    if (pOut) *pOut = m_arrServers[m_nCursor];
    return true;
}

bool CPeerServerList::HasMore() {
    CCritSecGuard guard(m_csLock);
    return m_nCursor < m_nCount;
}

// The answer can be outdated once the lock is released; the result of the add itself decides.
bool CPeerServerList::HasRoom() {
    CCritSecGuard guard(m_csLock);
    return m_nCount < PEER_SERVER_MAX;
}

int CPeerServerList::GetCount() {
    CCritSecGuard guard(m_csLock);
    return m_nCount;
}

int CPeerServerList::GetCursor() {
    CCritSecGuard guard(m_csLock);
    return m_nCursor;
}

// Copies under a single hold of the lock, so the entries belong to one state of the list, and
// leaves the cursor alone.
int CPeerServerList::GetEntries(PEER_SERVER* pOut, int nMax) {
    if (!pOut || nMax <= 0) return 0;
    CCritSecGuard guard(m_csLock);
    int n = m_nCount < nMax ? m_nCount : nMax;
    for (int i = 0; i < n; ++i) pOut[i] = m_arrServers[i];
    return n;
}
