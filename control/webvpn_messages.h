// The messages of the web-control pipe "\\.\pipe\BrackmoorWebVpn": one request is one pipe
// message (byte 0 the type of the shared code space), one reply is one message whose byte 0
// echoes the type; integers little-endian and unaligned. Pure encoders and decoders with
// checked lengths; self-contained so that the stand-in in-browser control builds them too.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include "control/conn_info.h"

constexpr size_t WEBVPN_MESSAGE_MAX = 4096;
constexpr size_t WEBVPN_CONNECT_MSG_SIZE = 1 + sizeof(CONN_INFO);  // [QM_CONNECT][CONN_INFO]

// QM_INFO (and QM_START) subtypes of this pipe.
enum : uint8_t {
    INFO_USER_NAME = 3,
    INFO_LOGIN_RESULT = 5,
};

// The int32 of the QM_CONNECT reply.
enum : int32_t {
    WEB_LOGIN_STARTED = 0,       // the connect thread runs
    WEB_LOGIN_NOT_STARTED = -1,  // the request is incomplete or no thread could be made
    WEB_LOGIN_CANCELLED = -2,    // certificate choice or USB-key PIN cancelled or refused
    WEB_LOGIN_BAD_REQUEST = -3,  // wrong size, or a text without a terminator in its field
};

// Bounded writer of one reply message.
class CWebReply {
public:
    CWebReply(BYTE* pBuffer, size_t nCapacity) : m_pBuffer(pBuffer), m_nCapacity(nCapacity) {}
    bool PutByte(uint8_t b) { return Put(&b, 1); }
    bool PutInt32(int32_t n);
    bool Put(const void* pData, size_t nSize);
    size_t Length() const { return m_nLength; }
    bool Overflowed() const { return m_bOverflow; }

private:
    BYTE* m_pBuffer;
    size_t m_nCapacity;
    size_t m_nLength = 0;
    bool m_bOverflow = false;
};

// A QM_CONNECT message of exactly WEBVPN_CONNECT_MSG_SIZE bytes whose four texts each end
// inside their field: the request, with every byte after a text's terminator zero. False
// (and *pOut cleared) otherwise.
bool DecodeWebConnectRequest(const BYTE* pMsg, size_t nLength, CONN_INFO* pOut);
// The QM_CONNECT message for a request; the buffer holds WEBVPN_CONNECT_MSG_SIZE bytes.
size_t EncodeWebConnectRequest(const CONN_INFO& request, BYTE* pOut, size_t nCapacity);

// What QM_INFO puts after its type byte for INFO_USER_NAME: [3][int32 n][n name bytes]
// (pszUser NULL or empty: n = 0). False when it does not fit.
bool PutUserNameInfo(CWebReply* pReply, const char* pszUser, size_t nMaxName);
// [5][int32 result].
bool PutLoginResultInfo(CWebReply* pReply, int32_t nResult);

// Reads the little-endian int32 at the offset; false when the message is too short.
bool ReadInt32At(const BYTE* pMsg, size_t nLength, size_t nOffset, int32_t* pOut);
