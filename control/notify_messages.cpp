/*
 * Converts notifications between raw bytes and structs, keeping no state. A message begins with a
 * type byte, then has either a four-byte little-endian code or a second header byte, followed by
 * text or records. The decoders check the length before reading and return false when the fixed
 * part is incomplete, while a short variable part is cut rather than refused. Narrow text is
 * returned as a span into the caller's buffer, so that buffer must outlive the decoded struct;
 * wide text is copied.
 */
#include "control/notify_messages.h"
#include "control/messages.h"
#include <cstring>

namespace {

// Each byte is widened to unsigned before the shift, so a high top byte never shifts into a sign
// bit. The bytes 2C 01 00 00 give 300 at any alignment.
int32_t ReadI32(const BYTE* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// The inverse of ReadI32. Going through unsigned keeps negative codes exact: -1 becomes four FF
// bytes.
void PutI32(std::vector<BYTE>* pOut, int32_t n) {
    uint32_t u = static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i) pOut->push_back(static_cast<BYTE>(u >> (8 * i)));
}

// Bytes as they stand in memory (network-order values keep their order).
void PutRaw32(std::vector<BYTE>* pOut, uint32_t u) {
    BYTE b[4];
    memcpy(b, &u, 4);
    for (BYTE x : b) pOut->push_back(x);
}

// nReserve sets capacity only; the result holds two bytes and the caller appends the rest.
std::vector<BYTE> Header(uint8_t bType, uint8_t bSecond, size_t nReserve) {
    std::vector<BYTE> v;
    v.reserve(nReserve);
    v.push_back(bType);
    v.push_back(bSecond);
    return v;
}

// Writes two bytes per character, low byte first, then a two-byte null: "A" becomes 41 00 00 00.
void PutWide(std::vector<BYTE>* pOut, const std::wstring& s) {
    for (wchar_t ch : s) {
        pOut->push_back(static_cast<BYTE>(ch & 0xFF));
        pOut->push_back(static_cast<BYTE>((ch >> 8) & 0xFF));
    }
    pOut->push_back(0);
    pOut->push_back(0);
}

}  // namespace

size_t NotifyFixedLength(const BYTE* pMsg, size_t nLength) {
    // A length of at least 1 makes HasFixedFields fail for an empty message.
    if (!pMsg || nLength == 0) return 1;
    switch (pMsg[0]) {
    case QM_INFO:
        // The subtype is read only when a second byte exists. A lone type byte falls through to
        // the header size, which it fails as well.
        if (nLength >= 2 && pMsg[1] == INFO_PREFER_SERVER_IP) return sizeof(NOTIFY_PREFER_SERVER_IP);
        return sizeof(NOTIFY_INFO_HEADER);
    case QM_STATUS:
    case QM_PASSWORD_INFO:
    case QM_SMS_AUTH:
    case QM_RSA_PIN_STATUS:
    case QM_TWO_STEP_VERIFY:
    case QM_TWO_STEP_PROMPT:
        return sizeof(NOTIFY_CODE_HEADER);
    case QM_PEER_SERVER_LIST:
        return sizeof(NOTIFY_PEER_LIST_HEADER);
    default:
        return 1;
    }
}

bool HasFixedFields(const BYTE* pMsg, size_t nLength) {
    return pMsg && nLength >= NotifyFixedLength(pMsg, nLength);
}

// An offset past the end is pulled back to it, giving an empty span with a valid pointer. Without
// a null the text runs to the end of the message. With offset 2 and a null at index 5, the length
// is 3.
BYTE_SPAN TextAt(const BYTE* pMsg, size_t nLength, size_t nOffset) {
    BYTE_SPAN span;
    if (!pMsg) return span;
    if (nOffset > nLength) nOffset = nLength;
    span.pData = reinterpret_cast<const char*>(pMsg + nOffset);
    const void* pNul = memchr(span.pData, 0, nLength - nOffset);
    span.nLength = pNul ? static_cast<const char*>(pNul) - span.pData : nLength - nOffset;
    return span;
}

std::wstring WideTextAt(const BYTE* pMsg, size_t nLength, size_t nOffset, size_t nMaxChars) {
    std::wstring s;
    if (!pMsg) return s;
    // Both bytes of a character must lie inside the message, so an odd last byte is dropped: with
    // length 10 and offset 5, the pairs 5-6 and 7-8 are read and byte 9 is left.
    for (size_t i = nOffset; i + 1 < nLength && s.size() < nMaxChars; i += 2) {
        wchar_t ch = static_cast<wchar_t>(pMsg[i] | (pMsg[i + 1] << 8));
        if (ch == 0) break;
        s.push_back(ch);
    }
    return s;
}

// Either output pointer may be null when the caller does not need it. On failure neither output is
// written.
bool DecodeCodeMessage(const BYTE* pMsg, size_t nLength, uint8_t* pbType, int32_t* pnCode) {
    if (!pMsg || nLength < sizeof(NOTIFY_CODE_HEADER)) return false;
    if (pbType) *pbType = pMsg[0];
    if (pnCode) *pnCode = ReadI32(pMsg + 1);
    return true;
}

bool DecodeStatusMessage(const BYTE* pMsg, size_t nLength, STATUS_MESSAGE* pOut) {
    if (!pOut || !DecodeCodeMessage(pMsg, nLength, nullptr, &pOut->nCode)) return false;
    pOut->szText = WideTextAt(pMsg, nLength, sizeof(NOTIFY_CODE_HEADER), STATUS_TEXT_MAX);
    return true;
}

bool DecodeInfoMessage(const BYTE* pMsg, size_t nLength, INFO_NOTIFICATION* pOut) {
    if (!pMsg || !pOut || nLength < sizeof(NOTIFY_INFO_HEADER)) return false;
    pOut->bSubtype = pMsg[1];
    if (pOut->bSubtype == INFO_PREFER_SERVER_IP) {
        if (nLength < sizeof(NOTIFY_PREFER_SERVER_IP)) return false;
        // Copied without reordering, the counterpart of PutRaw32, so network order is kept. For
        // other subtypes both fields stay as the caller left them.
        memcpy(&pOut->dwAddress, pMsg + 2, 4);
        memcpy(&pOut->dwPort, pMsg + 6, 4);
    }
    pOut->text = TextAt(pMsg, nLength, sizeof(NOTIFY_INFO_HEADER));
    return true;
}

bool DecodePasswordInfo(const BYTE* pMsg, size_t nLength, PASSWORD_INFO_MESSAGE* pOut) {
    if (!pOut || !DecodeCodeMessage(pMsg, nLength, nullptr, &pOut->nCode)) return false;
    pOut->text = TextAt(pMsg, nLength, sizeof(NOTIFY_CODE_HEADER));
    return true;
}

bool DecodePeerServerList(const BYTE* pMsg, size_t nLength, PEER_LIST_MESSAGE* pOut) {
    if (!pMsg || !pOut || nLength < sizeof(NOTIFY_PEER_LIST_HEADER)) return false;
    pOut->nAnnounced = pMsg[1];
    pOut->vecServers.clear();
    for (int i = 0; i < pOut->nAnnounced; ++i) {
        size_t nOffset = sizeof(NOTIFY_PEER_LIST_HEADER) + static_cast<size_t>(i) * sizeof(PEER_SERVER);
        PEER_SERVER rec;
        // A record that does not decode ends the list without failing the message; the records
        // before it are kept and nAnnounced still shows the sender's count.
        if (nOffset > nLength || !DecodePeerServer(pMsg + nOffset, nLength - nOffset, &rec)) break;
        pOut->vecServers.push_back(rec);
    }
    return true;
}

bool DecodeTwoStepPrompt(const BYTE* pMsg, size_t nLength, TWO_STEP_PROMPT_MESSAGE* pOut) {
    if (!pOut || !DecodeCodeMessage(pMsg, nLength, nullptr, &pOut->nCode)) return false;
    // An overlong message still returns true with its code and an empty prompt, so the caller can
    // act on the code.
    pOut->bPromptValid = nLength <= TWO_STEP_PROMPT_MSG_MAX;
    pOut->szPrompt.clear();
    if (pOut->bPromptValid) pOut->szPrompt = WideTextAt(pMsg, nLength, sizeof(NOTIFY_CODE_HEADER), 255);
    return true;
}

std::vector<BYTE> EncodeCodeMessage(uint8_t bType, int32_t nCode) {
    // The braces make a vector of one element; parentheses would make bType zero bytes instead.
    std::vector<BYTE> v{bType};
    PutI32(&v, nCode);
    return v;
}

std::vector<BYTE> EncodeStatusMessage(int32_t nCode, const std::wstring& szText) {
    std::vector<BYTE> v = EncodeCodeMessage(QM_STATUS, nCode);
    // Empty text adds nothing, not even a null; the decoder reads that as an empty string.
    if (!szText.empty()) PutWide(&v, szText);
    return v;
}

// No null is written, since TextAt also stops at the end of the message.
std::vector<BYTE> EncodeInfoText(uint8_t bSubtype, const std::string& text) {
    std::vector<BYTE> v = Header(QM_INFO, bSubtype, 2 + text.size());
    for (char ch : text) v.push_back(static_cast<BYTE>(ch));
    return v;
}

std::vector<BYTE> EncodeInfoSubtype(uint8_t bSubtype) { return Header(QM_INFO, bSubtype, 2); }

// Both values must already be in network order, because PutRaw32 does not swap bytes.
std::vector<BYTE> EncodePreferServerIP(uint32_t dwAddressNet, uint32_t dwPortNet) {
    std::vector<BYTE> v = Header(QM_INFO, INFO_PREFER_SERVER_IP, sizeof(NOTIFY_PREFER_SERVER_IP));
    PutRaw32(&v, dwAddressNet);
    PutRaw32(&v, dwPortNet);
    return v;
}

std::vector<BYTE> EncodePasswordInfo(int32_t nCode, const std::string& utf8Text) {
    std::vector<BYTE> v = EncodeCodeMessage(QM_PASSWORD_INFO, nCode);
    for (char ch : utf8Text) v.push_back(static_cast<BYTE>(ch));
    v.push_back(0);
    return v;
}

// A negative nAnnounced means the real number of records; another value is sent as given, even if
// it differs from that number. The count has one byte on the wire.
std::vector<BYTE> EncodePeerServerList(const std::vector<PEER_SERVER>& servers, int nAnnounced) {
    std::vector<BYTE> v =
        Header(QM_PEER_SERVER_LIST, static_cast<BYTE>(nAnnounced >= 0 ? nAnnounced : static_cast<int>(servers.size())),
               2 + servers.size() * sizeof(PEER_SERVER));
    for (const PEER_SERVER& rec : servers) {
        BYTE raw[sizeof(PEER_SERVER)];
        EncodePeerServer(rec, raw, sizeof(raw));
        for (BYTE b : raw) v.push_back(b);
    }
    return v;
}

std::vector<BYTE> EncodeTwoStepPrompt(int32_t nCode, const std::wstring& szPrompt) {
    std::vector<BYTE> v = EncodeCodeMessage(QM_TWO_STEP_PROMPT, nCode);
    PutWide(&v, szPrompt);
    return v;
}

// Replaces the one-byte echo with type, subtype and a little-endian value; 1 is written as 01 00
// 00 00 from the third byte on.
void EncodeInfoReply(uint8_t bSubtype, int32_t nValue, BYTE* pReply, DWORD* pdwLength) {
    if (!pReply || !pdwLength) return;
    pReply[0] = QM_INFO;
    pReply[1] = bSubtype;
    uint32_t u = static_cast<uint32_t>(nValue);
    for (int i = 0; i < 4; ++i) pReply[2 + i] = static_cast<BYTE>(u >> (8 * i));
    *pdwLength = sizeof(NOTIFY_INFO_REPLY);
}
