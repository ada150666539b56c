/*
 * Decodes and encodes the fixed-size connect request and appends typed items to a reply buffer.
 * Integers are read and written byte by byte in little-endian order, so alignment does not matter.
 * CWebReply remembers an overflow, which lets a caller chain several puts.
 */
#include "control/webvpn_messages.h"
#include "control/messages.h"
#include <cstring>

namespace {

// The text's bytes up to its terminator; false when the field holds no terminator.
bool CopyBoundedText(char* pDest, const BYTE* pSource, size_t nField) {
    // The terminator itself is not copied, so the destination must be zeroed beforehand.
    const void* pEnd = memchr(pSource, 0, nField);
    if (!pEnd) return false;
    memcpy(pDest, pSource, static_cast<const BYTE*>(pEnd) - pSource);
    return true;
}

}  // namespace

bool CWebReply::Put(const void* pData, size_t nSize) {
    // Subtracting avoids the wrap that adding nSize could cause. Once a put fails, later ones fail
    // too: with 2 bytes left, a 3-byte put is refused and so is a following 1-byte put, which
    // keeps gaps out of the reply.
    if (m_bOverflow || nSize > m_nCapacity - m_nLength) {
        m_bOverflow = true;
        return false;
    }
    if (nSize) memcpy(m_pBuffer + m_nLength, pData, nSize);
    m_nLength += nSize;
    return true;
}

bool CWebReply::PutInt32(int32_t n) {
    const uint32_t u = static_cast<uint32_t>(n);
    const BYTE bytes[4] = {static_cast<BYTE>(u), static_cast<BYTE>(u >> 8), static_cast<BYTE>(u >> 16),
                           static_cast<BYTE>(u >> 24)};
    return Put(bytes, sizeof(bytes));
}

bool ReadInt32At(const BYTE* pMsg, size_t nLength, size_t nOffset, int32_t* pOut) {
    if (!pMsg || nOffset > nLength || nLength - nOffset < 4) return false;
    const BYTE* p = pMsg + nOffset;
    *pOut = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    return true;
}

bool DecodeWebConnectRequest(const BYTE* pMsg, size_t nLength, CONN_INFO* pOut) {
    *pOut = CONN_INFO();
    if (!pMsg || nLength != WEBVPN_CONNECT_MSG_SIZE || pMsg[0] != QM_CONNECT) return false;
    // Byte 0 is the message code; the rest has the layout of CONN_INFO, so its member offsets
    // apply.
    const BYTE* p = pMsg + 1;
    bool bOk = CopyBoundedText(pOut->host, p + offsetof(CONN_INFO, host), sizeof(pOut->host)) &&
               CopyBoundedText(pOut->user, p + offsetof(CONN_INFO, user), sizeof(pOut->user)) &&
               CopyBoundedText(pOut->password, p + offsetof(CONN_INFO, password), sizeof(pOut->password)) &&
               CopyBoundedText(pOut->pin, p + offsetof(CONN_INFO, pin), sizeof(pOut->pin));
    bOk = bOk && ReadInt32At(p, sizeof(CONN_INFO), offsetof(CONN_INFO, port), &pOut->port) &&
          ReadInt32At(p, sizeof(CONN_INFO), offsetof(CONN_INFO, authtype), &pOut->authtype);
    int32_t nInit = 0;
    bOk = bOk && ReadInt32At(p, sizeof(CONN_INFO), offsetof(CONN_INFO, init), &nInit);
    if (!bOk) {
        // Fields copied before the failure may include the password, so the whole structure is
        // wiped.
        SecureZeroMemory(pOut, sizeof(*pOut));
        return false;
    }
    pOut->init = static_cast<uint32_t>(nInit);
    return true;
}

size_t EncodeWebConnectRequest(const CONN_INFO& request, BYTE* pOut, size_t nCapacity) {
    if (!pOut || nCapacity < WEBVPN_CONNECT_MSG_SIZE) return 0;
    pOut[0] = QM_CONNECT;
    memcpy(pOut + 1, &request, sizeof(request));
    return WEBVPN_CONNECT_MSG_SIZE;
}

bool PutUserNameInfo(CWebReply* pReply, const char* pszUser, size_t nMaxName) {
    // The name is sent as type, length and bytes without a terminator: "abc" takes 1 + 4 + 3 = 8
    // bytes. A null name is sent with length 0.
    const size_t n = pszUser ? strnlen(pszUser, nMaxName) : 0;
    return pReply->PutByte(INFO_USER_NAME) && pReply->PutInt32(static_cast<int32_t>(n)) && pReply->Put(pszUser, n);
}

bool PutLoginResultInfo(CWebReply* pReply, int32_t nResult) {
    return pReply->PutByte(INFO_LOGIN_RESULT) && pReply->PutInt32(nResult);
}
