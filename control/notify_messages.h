// The messages of the notification pipe "\\.\pipe\BrackmoorCorvane": what the tunnel
// program sends (byte 0 the type, little-endian unaligned integers, texts bounded by their
// terminator and by the message's end) and the replies. Pure encoders and decoders; the pipe
// code only moves bytes. Self-contained so that the stand-in tunnel program builds it too.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "control/peer_server.h"

constexpr size_t NOTIFY_MESSAGE_MAX = 4096;

// QM_INFO subtypes.
enum : uint8_t {
    INFO_PREFER_SERVER_IP = 1,
    INFO_HOST_CHECK_FAILED = 2,
    INFO_PROCESSING_PROXIMITY_STATUS = 4,
    INFO_URL = 6,
    INFO_URL_TITLE = 7,
    INFO_MESSAGE = 10,
    INFO_SESSION_COOKIE = 11,
};

// QM_PASSWORD_INFO codes with a meaning of their own; any other code is a password-change result.
enum : int32_t {
    PWD_INFO_CHANGE_ENABLED = 18,
    PWD_INFO_CHANGE_URL = 19,
    PWD_INFO_FORGOT_URL = 20,
    PWD_INFO_FORGOT_URL_NONE = 30,
};

// Longest messages whose text the handlers take (longer ones are refused).
constexpr size_t INFO_URL_MSG_MAX = 257;         // 255 text bytes + the two header bytes
constexpr size_t INFO_URL_TITLE_MSG_MAX = 128;
constexpr size_t INFO_MESSAGE_MSG_MAX = 260;
constexpr size_t INFO_SESSION_COOKIE_MSG_MAX = 257;
constexpr size_t TWO_STEP_PROMPT_MSG_MAX = 515;  // 255 UTF-16 characters + NUL after 5 bytes
constexpr size_t STATUS_TEXT_MAX = 256;          // characters kept of a QM_STATUS text

#pragma pack(push, 1)
// QM_STATUS, QM_PASSWORD_INFO, QM_SMS_AUTH, QM_RSA_PIN_STATUS, QM_TWO_STEP_VERIFY and
// QM_TWO_STEP_PROMPT begin with a type and an int32 code.
struct NOTIFY_CODE_HEADER {
    uint8_t bType;
    int32_t nCode;
};
struct NOTIFY_INFO_HEADER {
    uint8_t bType;  // QM_INFO
    uint8_t bSubtype;
};
struct NOTIFY_PREFER_SERVER_IP {
    uint8_t bType;  // QM_INFO
    uint8_t bSubtype;  // INFO_PREFER_SERVER_IP
    uint32_t dwAddress;  // network byte order; 0 ends a list
    uint32_t dwPort;     // network byte order
};
struct NOTIFY_PEER_LIST_HEADER {
    uint8_t bType;  // QM_PEER_SERVER_LIST
    uint8_t bCount;
};
// The 6-byte answer to INFO_PREFER_SERVER_IP and INFO_PROCESSING_PROXIMITY_STATUS.
struct NOTIFY_INFO_REPLY {
    uint8_t bType;  // QM_INFO
    uint8_t bSubtype;
    int32_t nValue;
};
#pragma pack(pop)
static_assert(sizeof(NOTIFY_CODE_HEADER) == 5, "notification code header is a wire format");
static_assert(sizeof(NOTIFY_INFO_HEADER) == 2, "notification info header is a wire format");
static_assert(sizeof(NOTIFY_PREFER_SERVER_IP) == 10, "preferred-server offer is a wire format");
static_assert(sizeof(NOTIFY_PEER_LIST_HEADER) == 2, "peer-list header is a wire format");
static_assert(sizeof(NOTIFY_INFO_REPLY) == 6, "info reply is a wire format");

// A view into a message: never owns, never reaches past the message.
struct BYTE_SPAN {
    const char* pData = nullptr;
    size_t nLength = 0;  // bytes before the terminator or the message's end
};

// Bytes the type needs before anything is acted on (0 for a type without fixed fields);
// for QM_INFO the subtype's data counts too.
size_t NotifyFixedLength(const BYTE* pMsg, size_t nLength);
bool HasFixedFields(const BYTE* pMsg, size_t nLength);

// 8-bit text from an offset, up to its NUL or the end.
BYTE_SPAN TextAt(const BYTE* pMsg, size_t nLength, size_t nOffset);
// UTF-16 text from an offset (unaligned), up to its NUL, the end, or nMaxChars; always terminated.
std::wstring WideTextAt(const BYTE* pMsg, size_t nLength, size_t nOffset, size_t nMaxChars);

bool DecodeCodeMessage(const BYTE* pMsg, size_t nLength, uint8_t* pbType, int32_t* pnCode);

struct STATUS_MESSAGE {
    int32_t nCode = 0;
    std::wstring szText;  // at most STATUS_TEXT_MAX characters
};
bool DecodeStatusMessage(const BYTE* pMsg, size_t nLength, STATUS_MESSAGE* pOut);

struct INFO_NOTIFICATION {
    uint8_t bSubtype = 0;
    uint32_t dwAddress = 0;  // INFO_PREFER_SERVER_IP, network order
    uint32_t dwPort = 0;     // network order
    BYTE_SPAN text;          // the text subtypes: from offset 2
};
bool DecodeInfoMessage(const BYTE* pMsg, size_t nLength, INFO_NOTIFICATION* pOut);

struct PASSWORD_INFO_MESSAGE {
    int32_t nCode = 0;
    BYTE_SPAN text;  // UTF-8, from offset 5
};
bool DecodePasswordInfo(const BYTE* pMsg, size_t nLength, PASSWORD_INFO_MESSAGE* pOut);

struct PEER_LIST_MESSAGE {
    int nAnnounced = 0;                  // the count byte
    std::vector<PEER_SERVER> vecServers;  // the records that lie wholly inside the message
};
bool DecodePeerServerList(const BYTE* pMsg, size_t nLength, PEER_LIST_MESSAGE* pOut);

struct TWO_STEP_PROMPT_MESSAGE {
    int32_t nCode = 0;
    bool bPromptValid = false;  // the message is at most TWO_STEP_PROMPT_MSG_MAX bytes
    std::wstring szPrompt;      // at most 255 characters
};
bool DecodeTwoStepPrompt(const BYTE* pMsg, size_t nLength, TWO_STEP_PROMPT_MESSAGE* pOut);

// Encoders (the stand-in tunnel program and the tests send these).
std::vector<BYTE> EncodeCodeMessage(uint8_t bType, int32_t nCode);
std::vector<BYTE> EncodeStatusMessage(int32_t nCode, const std::wstring& szText = std::wstring());
std::vector<BYTE> EncodeInfoText(uint8_t bSubtype, const std::string& text);  // no terminator added
std::vector<BYTE> EncodeInfoSubtype(uint8_t bSubtype);
std::vector<BYTE> EncodePreferServerIP(uint32_t dwAddressNet, uint32_t dwPortNet);
std::vector<BYTE> EncodePasswordInfo(int32_t nCode, const std::string& utf8Text = std::string());
std::vector<BYTE> EncodePeerServerList(const std::vector<PEER_SERVER>& servers, int nAnnounced = -1);
std::vector<BYTE> EncodeTwoStepPrompt(int32_t nCode, const std::wstring& szPrompt);

void EncodeInfoReply(uint8_t bSubtype, int32_t nValue, BYTE* pReply, DWORD* pdwLength);
