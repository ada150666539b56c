// The automation interface: an automation client creates the named mapping
// "Global\KOVRAExportAPI" and its event "Global\KOVRAExportAPIEvent", writes request records
// into the view and reads 12-byte replies tagged "Pell" from the same place.
//
// View layout (little-endian): bytes 0..3 belong to the client; bytes 4..7 the int32 length
// of the record at byte 8. Requests and replies share the record area and the one event.
//
// Nothing in the view can be trusted: the client is any local program that can open the
// mapping. The listener copies a record out of the view before it is decoded, refuses a
// length that does not fit the view, and every text must end within its field.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>

// ---- Records ----------------------------------------------------------------------------
enum EXPORT_CMD : int32_t {
    EXPORT_CMD_LOGON = 0,
    EXPORT_CMD_LOGON_USBKEY = 1,
    EXPORT_CMD_LOGOFF = 2,
    EXPORT_CMD_QUIT = 3,
    EXPORT_CMD_GET_STATE = 4,
    EXPORT_CMD_NETWORK_INFO = 5,
    EXPORT_CMD_RELOAD_CONFIG = 6,
    EXPORT_CMD_PASSWORD = 7,
    EXPORT_CMD_LOG_WND_INFO = 8,
    EXPORT_CMD_CLEAR_LOG = 9,
    EXPORT_CMD_MENU_INFO = 10,
    EXPORT_CMD_CHANGE_PASSWORD = 11,
    EXPORT_CMD_SAVE_LOGIN = 12,
    EXPORT_CMD_LOGIN_INFO = 13,
    EXPORT_CMD_LOGON_SAVED = 14,
    EXPORT_CMD_LOGON_UI = 15,
    EXPORT_CMD_DELETE_LOGIN = 16,
};

enum EXPORT_RET : int32_t {
    EXPORT_RET_ERROR = 1,
    EXPORT_RET_LOGON_LOCKED = 121,
    EXPORT_RET_DELETE_UNKNOWN = 215,
    EXPORT_RET_DELETE_OK = 216,
    EXPORT_RET_LOGON_UI_FAIL = 217,
    EXPORT_RET_LOGON_UI_OK = 218,
    EXPORT_RET_LOGIN_INFO_UNKNOWN = 219,
    EXPORT_RET_LOGIN_INFO_OK = 220,
    EXPORT_RET_SAVE_NO_CERT = 227,
    EXPORT_RET_NO_PIN = 228,
    EXPORT_RET_NO_PASSWORD = 229,
    EXPORT_RET_SAVE_NO_USER = 230,
    EXPORT_RET_SAVE_BAD_PORT = 231,
    EXPORT_RET_SAVE_NO_HOST = 232,
    EXPORT_RET_SAVE_FAIL = 233,
    EXPORT_RET_SAVE_OK = 234,
    EXPORT_RET_CHGPWD_UNAVAILABLE = 235,
    EXPORT_RET_CHGPWD_FAIL = 236,
    EXPORT_RET_CHGPWD_OK = 237,
    EXPORT_RET_MENU_INFO_FAIL = 238,
    EXPORT_RET_MENU_INFO_OK = 239,
    EXPORT_RET_CLEAR_LOG_FAIL = 240,
    EXPORT_RET_CLEAR_LOG_OK = 241,
    EXPORT_RET_LOG_WND_INFO_FAIL = 242,
    EXPORT_RET_LOG_WND_INFO_OK = 243,
    EXPORT_RET_NETWORK_INFO_FAIL = 246,
    EXPORT_RET_NETWORK_INFO_OK = 247,
    EXPORT_RET_PASSWORD_FAIL = 248,
    EXPORT_RET_PASSWORD_OK = 249,
    EXPORT_RET_RELOAD_FAIL = 250,
    EXPORT_RET_RELOAD_OK = 251,
    EXPORT_RET_NOT_CONNECTED = 252,
    EXPORT_RET_CONNECTED = 253,
    EXPORT_RET_QUIT = 254,
    EXPORT_RET_LOGOFF = 255,
};

#pragma pack(push, 1)
struct EXPORT_LOGON_REQUEST {  // commands 0 and 1 (szPin only for 1)
    int32_t nCommand;
    char szHost[256];
    int32_t nPort;
    char szUser[64];
    char szPassword[128];
    char szPin[128];
};
struct EXPORT_CHANGE_PASSWORD_REQUEST {  // command 11
    int32_t nCommand;
    char szOldPassword[128];
    char szNewPassword[128];
    char szConfirmPassword[128];
};
struct EXPORT_SAVE_LOGIN_REQUEST {  // command 12
    int32_t nCommand;
    char szAlias[256];
    char szHost[256];
    uint32_t nPort;
    char szUser[64];
    char szPassword[128];
    char szPin[128];
    uint8_t bRemPassword;
    uint8_t bRemPin;
    uint8_t bPad1[2];
    int32_t nLoginMode;
    uint8_t bProxDetect;
    uint8_t bPad2[3];
};
struct EXPORT_ALIAS_REQUEST {  // commands 13 and 16
    int32_t nCommand;
    char szAlias[256];
};
struct EXPORT_SAVED_LOGON_REQUEST {  // command 14
    int32_t nCommand;
    char szAlias[256];
    char szPassword[128];
    char szPin[128];
};
struct EXPORT_PASSWORD_REQUEST {  // command 7: the text runs to its NUL within the record
    int32_t nCommand;
    char szPassword[848];
};
union EXPORT_API_REQUEST {
    int32_t nCommand;
    EXPORT_LOGON_REQUEST logon;
    EXPORT_CHANGE_PASSWORD_REQUEST changePassword;
    EXPORT_SAVE_LOGIN_REQUEST saveLogin;
    EXPORT_ALIAS_REQUEST alias;
    EXPORT_SAVED_LOGON_REQUEST savedLogon;
    EXPORT_PASSWORD_REQUEST password;
};
struct EXPORT_API_REPLY {
    char szTag[8];  // "Pell" and four NULs
    int32_t nCode;
};
#pragma pack(pop)
static_assert(sizeof(EXPORT_LOGON_REQUEST) == 584, "automation logon record");
static_assert(offsetof(EXPORT_LOGON_REQUEST, nPort) == 260 && offsetof(EXPORT_LOGON_REQUEST, szUser) == 264 &&
                  offsetof(EXPORT_LOGON_REQUEST, szPassword) == 328 && offsetof(EXPORT_LOGON_REQUEST, szPin) == 456,
              "automation logon field offsets");
static_assert(sizeof(EXPORT_CHANGE_PASSWORD_REQUEST) == 388, "automation change-password record");
static_assert(sizeof(EXPORT_SAVE_LOGIN_REQUEST) == 852, "automation save-login record");
static_assert(offsetof(EXPORT_SAVE_LOGIN_REQUEST, nPort) == 516 && offsetof(EXPORT_SAVE_LOGIN_REQUEST, szUser) == 520 &&
                  offsetof(EXPORT_SAVE_LOGIN_REQUEST, szPassword) == 584 &&
                  offsetof(EXPORT_SAVE_LOGIN_REQUEST, szPin) == 712 &&
                  offsetof(EXPORT_SAVE_LOGIN_REQUEST, bRemPassword) == 840 &&
                  offsetof(EXPORT_SAVE_LOGIN_REQUEST, nLoginMode) == 844 &&
                  offsetof(EXPORT_SAVE_LOGIN_REQUEST, bProxDetect) == 848,
              "automation save-login field offsets");
static_assert(sizeof(EXPORT_ALIAS_REQUEST) == 260, "automation alias record");
static_assert(sizeof(EXPORT_SAVED_LOGON_REQUEST) == 516, "automation saved-logon record");
static_assert(sizeof(EXPORT_API_REQUEST) == 852, "largest automation request");
static_assert(sizeof(EXPORT_API_REPLY) == 12, "automation reply record");

constexpr uint32_t EXPORT_VIEW_HEADER = 8;      // client word + length word
constexpr uint32_t EXPORT_MIN_VIEW_SIZE = 860;  // the largest request after the header
extern const char g_szExportReplyTag[8];        // "Pell\0\0\0\0"
extern const wchar_t g_szExportMappingName[];   // "Global\KOVRAExportAPI"

// Record length that a command needs, or 0 for a command number that is not known.
uint32_t ExportRequestSize(int32_t nCommand);
// Checks a request copied out of the view: long enough for its command and every text field
// terminated within the field (for command 7 within the record). *pOut is zero-filled past
// the bytes given. False: a command that is not known, or a malformed record.
bool DecodeExportRequest(const void* pData, uint32_t nLength, EXPORT_API_REQUEST* pOut);
void EncodeExportReply(int32_t nCode, EXPORT_API_REPLY* pOut);
// True with the code when the bytes are a reply record ("Pell" tag, 12 bytes at least).
bool DecodeExportReply(const void* pData, uint32_t nLength, int32_t* pnCode);
// The length word of a view of nViewSize bytes is usable: it names a record that lies
// wholly inside the view.
bool IsExportLengthValid(int32_t nLength, uint32_t nViewSize);

// ---- The channel ------------------------------------------------------------------------
// Receives the owner, a copy of the record (not the view) and its length.
using PFN_EXPORT_CALLBACK = int (*)(void* pUserData, const BYTE* pRecord, int32_t nLength);

// The listener, the automation logon threads and the notification threads all write
// replies: the view and the data event are touched only under m_csView, and Close takes
// them away under it, so a late Write finds the channel closed (-2), never freed.
class CShareMemory {
public:
    CShareMemory();
    virtual ~CShareMemory();
    CShareMemory(const CShareMemory&) = delete;
    CShareMemory& operator=(const CShareMemory&) = delete;

    // 0; -2 no mapping within the budget; -3 no event; -4 no view; -1 otherwise.
    int Open(const wchar_t* pszName, DWORD dwTimeoutMs);
    // 0; -5 no stop event; -6 no thread; -1 otherwise.
    int Start(void* pUserData, PFN_EXPORT_CALLBACK pfnCallback);
    // 0 written and signalled; -2 no view; -3 the record does not fit; -1 otherwise.
    int Write(const void* pRecord, DWORD dwLength);
    void Stop();
    int Close();
    static DWORD WINAPI ThreadProc(LPVOID pParam);
    int Run();

    HANDLE m_hMapping = nullptr;
    DWORD m_dwSize = 0;
    BYTE* m_pView = nullptr;
    HANDLE m_hThread = nullptr;
    HANDLE m_hStopEvent = nullptr;
    HANDLE m_hDataEvent = nullptr;
    PFN_EXPORT_CALLBACK m_pfnCallback = nullptr;
    void* m_pUserData = nullptr;

private:
    void DispatchRecord();
    void StopListener();
    // Never deleted: a detached writer may still enter it until the process ends.
    CRITICAL_SECTION m_csView;
};

class CExportAPI {
public:
    CExportAPI();
    virtual ~CExportAPI();
    CExportAPI(const CExportAPI&) = delete;
    CExportAPI& operator=(const CExportAPI&) = delete;

    BYTE m_bExportMode = 0;  // automation mode: no message box is shown
    CShareMemory m_shareMemory;
    BYTE m_bOpened = 0;
    wchar_t m_szExportDir[MAX_PATH] = {};  // folder of the diagnostics files

    // 0 open and listening (at once when already open); -3 the client's objects are not
    // there; -1 otherwise (also when the listener cannot be started).
    int Open();
    // Stops listening and closes the channel; nothing when it is not open. Always 0.
    int Close();
    // The one writer of replies: 0, or -1 on a failure inside.
    int WriteReply(int32_t nCode);
};

extern CExportAPI g_objExportAPI;

// The listener's callback: decodes one request and answers it (export_requests.cpp).
int ProcessExportAPICommand(void* pUserData, const BYTE* pRecord, int32_t nLength);
// The export folder: HKLM "SOFTWARE\Brackmoor\Brackmoor Corvane" value "KOVRA_HOME" followed
// by "\Export", or "\Export" alone (diagnostics_export.cpp).
void BuildExportDir(wchar_t* pszOut, size_t nCapacity);
