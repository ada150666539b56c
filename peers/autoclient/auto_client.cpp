/*
 * Plays the client's side of a shared-memory request channel. Text words are turned into a
 * fixed-layout record, which is copied into a named mapping before an event announces it. Replies
 * arrive in the same area as the requests, so that area is cleared before a request is written and
 * after a reply is read. Create has to succeed with an event before anything can be sent, while
 * polling for replies needs only the view. Building a record touches neither, so it can be done
 * before the mapping exists.
 */
#include "auto_client.h"

#include "control/export_api.h"
#include <cstring>
#include <map>

namespace autoclient {

namespace {

// Pause before a request: the front end resets the shared event after a reply it wrote
// outside a request, and a request signalled in that moment would go unseen.
constexpr DWORD kSettleMs = 30;

const std::map<std::string, int32_t>& CommandNames() {
    static const std::map<std::string, int32_t> names = {
        {"logon", EXPORT_CMD_LOGON},          {"logon-usbkey", EXPORT_CMD_LOGON_USBKEY},
        {"logoff", EXPORT_CMD_LOGOFF},        {"quit", EXPORT_CMD_QUIT},
        {"state", EXPORT_CMD_GET_STATE},      {"network-info", EXPORT_CMD_NETWORK_INFO},
        {"reload", EXPORT_CMD_RELOAD_CONFIG}, {"password", EXPORT_CMD_PASSWORD},
        {"log-info", EXPORT_CMD_LOG_WND_INFO}, {"clear-log", EXPORT_CMD_CLEAR_LOG},
        {"menu-info", EXPORT_CMD_MENU_INFO},  {"change-password", EXPORT_CMD_CHANGE_PASSWORD},
        {"save-login", EXPORT_CMD_SAVE_LOGIN}, {"login-info", EXPORT_CMD_LOGIN_INFO},
        {"logon-saved", EXPORT_CMD_LOGON_SAVED}, {"logon-ui", EXPORT_CMD_LOGON_UI},
        {"delete-login", EXPORT_CMD_DELETE_LOGIN},
    };
    return names;
}

// What a client writes for each command: the fields of the request table up to the last
// one the command carries. Kept apart from the front end's own sizes, so that a test sees
// where the two differ. Command 7 runs to its text's terminator; any other number is sent
// as the command alone.
uint32_t RecordSize(int32_t nCommand) {
    // The leading 4 in each sum is the command number. Command 0 comes to 456 bytes and command 1
    // to 584, the difference being the 128-byte PIN.
    static const std::map<int32_t, uint32_t> sizes = {
        {0, 4 + 256 + 4 + 64 + 128},             // host, port, user, password
        {1, 4 + 256 + 4 + 64 + 128 + 128},       // and the PIN
        {11, 4 + 128 + 128 + 128},               // old, new, confirmation
        {12, 4 + 256 + 256 + 4 + 64 + 128 + 128 + 1 + 1 + 2 + 4 + 1 + 3},
        {13, 4 + 256},                           // alias
        {14, 4 + 256 + 128 + 128},               // alias, password, PIN
        {16, 4 + 256},                           // alias
    };
    auto it = sizes.find(nCommand);
    return it == sizes.end() ? 4 : it->second;
}

// N is deduced from the array, so the limit follows the field's declaration. A 128-byte field
// takes at most 127 characters plus the terminator; longer text is refused, not cut.
template <size_t N>
bool PutText(char (&field)[N], const std::string& value) {
    if (value.size() >= N) return false;
    memcpy(field, value.c_str(), value.size() + 1);
    return true;
}

// Names are tried first, then numbers in C notation: "0x10" gives 16 and "010" gives 8. Numbers
// without a name are accepted too, so that unknown commands can be sent.
bool ParseCommand(const std::string& word, int32_t* pnCommand) {
    auto it = CommandNames().find(word);
    if (it != CommandNames().end()) {
        *pnCommand = it->second;
        return true;
    }
    char* pEnd = nullptr;
    long n = strtol(word.c_str(), &pEnd, 0);
    // An empty word needs its own test: strtol would stop at the terminator at once and the word
    // would pass as 0.
    if (word.empty() || *pEnd) return false;
    *pnCommand = static_cast<int32_t>(n);
    return true;
}

// The command selects which fields are legal, so a key that belongs only to another command is
// refused. When a key is repeated, the last value stands.
bool ApplyField(int32_t nCommand, const std::string& key, const std::string& value, EXPORT_API_REQUEST* r) {
    // Converted before the key is known and ignored by the text fields. Text without leading
    // digits yields 0, not an error.
    const int32_t nNumber = static_cast<int32_t>(strtol(value.c_str(), nullptr, 0));
    switch (nCommand) {
    case EXPORT_CMD_LOGON:
    case EXPORT_CMD_LOGON_USBKEY:
        if (key == "host") return PutText(r->logon.szHost, value);
        if (key == "port") return (r->logon.nPort = nNumber), true;
        if (key == "user") return PutText(r->logon.szUser, value);
        if (key == "password") return PutText(r->logon.szPassword, value);
        if (key == "pin") return PutText(r->logon.szPin, value);
        return false;
    case EXPORT_CMD_PASSWORD:
        return key == "text" && PutText(r->password.szPassword, value);
    case EXPORT_CMD_CHANGE_PASSWORD:
        if (key == "old") return PutText(r->changePassword.szOldPassword, value);
        if (key == "new") return PutText(r->changePassword.szNewPassword, value);
        if (key == "confirm") return PutText(r->changePassword.szConfirmPassword, value);
        return false;
    case EXPORT_CMD_SAVE_LOGIN:
        if (key == "alias") return PutText(r->saveLogin.szAlias, value);
        if (key == "host") return PutText(r->saveLogin.szHost, value);
        // strtoul keeps the upper half of the unsigned range: 4000000000 is stored as it is, where
        // strtol with a 32-bit long would stop at 2147483647.
        if (key == "port") return (r->saveLogin.nPort = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0))), true;
        if (key == "user") return PutText(r->saveLogin.szUser, value);
        if (key == "password") return PutText(r->saveLogin.szPassword, value);
        if (key == "pin") return PutText(r->saveLogin.szPin, value);
        if (key == "rempwd") return (r->saveLogin.bRemPassword = static_cast<uint8_t>(nNumber)), true;
        if (key == "rempin") return (r->saveLogin.bRemPin = static_cast<uint8_t>(nNumber)), true;
        if (key == "mode") return (r->saveLogin.nLoginMode = nNumber), true;
        if (key == "prox") return (r->saveLogin.bProxDetect = static_cast<uint8_t>(nNumber)), true;
        return false;
    case EXPORT_CMD_LOGIN_INFO:
    case EXPORT_CMD_DELETE_LOGIN:
        return key == "alias" && PutText(r->alias.szAlias, value);
    case EXPORT_CMD_LOGON_SAVED:
        if (key == "alias") return PutText(r->savedLogon.szAlias, value);
        if (key == "password") return PutText(r->savedLogon.szPassword, value);
        if (key == "pin") return PutText(r->savedLogon.szPin, value);
        return false;
    default:
        return false;
    }
}

}  // namespace

AutoClient::~AutoClient() { Close(); }

// Closing first allows a second call on the same object. A failure at a later step releases what
// the earlier steps made, so the object ends up either fully set up or empty.
bool AutoClient::Create(const std::wstring& name, DWORD dwSize, bool bWithEvent) {
    Close();
    m_hMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, dwSize, name.c_str());
    if (!m_hMapping) return false;
    m_pView = static_cast<BYTE*>(MapViewOfFile(m_hMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!m_pView) {
        Close();
        return false;
    }
    m_dwSize = dwSize;
    memset(m_pView, 0, dwSize);
    // Without the event SendRaw refuses to send, but WaitReply and Peek still work on the view.
    if (bWithEvent) {
        m_hEvent = CreateEventW(nullptr, TRUE, FALSE, (name + L"Event").c_str());
        if (!m_hEvent) {
            Close();
            return false;
        }
    }
    return true;
}

// Each member is tested and then reset, so this serves a half-finished Create, a repeated call and
// the destructor.
void AutoClient::Close() {
    if (m_pView) UnmapViewOfFile(m_pView);
    if (m_hEvent) CloseHandle(m_hEvent);
    if (m_hMapping) CloseHandle(m_hMapping);
    m_pView = nullptr;
    m_hEvent = m_hMapping = nullptr;
    m_dwSize = 0;
}

// The length word is deliberately not compared with nBytes; only the bytes actually copied must
// fit behind the header.
bool AutoClient::SendRaw(int32_t nLengthWord, const void* pBytes, size_t nBytes) {
    if (!m_pView || !m_hEvent || nBytes > m_dwSize - EXPORT_VIEW_HEADER) return false;
    Sleep(kSettleMs);
    // The clearing has to come before the copy, or it would erase the start of the new record. A
    // bare 4-byte command would otherwise leave most of an old 12-byte reply in place.
    memset(m_pView + EXPORT_VIEW_HEADER, 0, sizeof(EXPORT_API_REPLY));
    memcpy(m_pView + 4, &nLengthWord, sizeof(nLengthWord));
    if (nBytes) memcpy(m_pView + EXPORT_VIEW_HEADER, pBytes, nBytes);
    // The event comes last because the receiver may read as soon as it is set; by then length and
    // record must be complete.
    return SetEvent(m_hEvent) != FALSE;
}

bool AutoClient::Send(const void* pRecord, uint32_t nLength) {
    return SendRaw(static_cast<int32_t>(nLength), pRecord, nLength);
}

bool AutoClient::WaitReply(DWORD dwTimeoutMs, int32_t* pnCode) {
    if (!m_pView) return false;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
    // 32 ms.
    const DWORD dwStart = GetTickCount();
    for (;;) {
        int32_t nCode = 0;
        // The view is checked before the clock, so a timeout of 0 still looks once.
        if (DecodeExportReply(m_pView + EXPORT_VIEW_HEADER, sizeof(EXPORT_API_REPLY), &nCode)) {
            // Without this the next call would return the same reply again.
            memset(m_pView + EXPORT_VIEW_HEADER, 0, sizeof(EXPORT_API_REPLY));
            *pnCode = nCode;
            return true;
        }
        if (GetTickCount() - dwStart >= dwTimeoutMs) return false;
        Sleep(5);
    }
}

// The timeout covers the whole wait, not each reply: with 1000 ms allowed and 300 spent, the next
// WaitReply gets 700. A timeout of 0 fails without looking at the view.
bool AutoClient::WaitForCode(int32_t nCode, DWORD dwTimeoutMs, std::vector<int32_t>* pSeen) {
    const DWORD dwStart = GetTickCount();
    for (;;) {
        const DWORD dwSpent = GetTickCount() - dwStart;
        if (dwSpent >= dwTimeoutMs) return false;
        int32_t nGot = 0;
        if (!WaitReply(dwTimeoutMs - dwSpent, &nGot)) return false;
        // Recorded before the comparison, so on success the list ends with the awaited code
        // itself.
        if (pSeen) pSeen->push_back(nGot);
        if (nGot == nCode) return true;
    }
}

// Copies from the very start of the view, so the header with its length word precedes the record.
// A request beyond the view is shortened to its size.
std::vector<BYTE> AutoClient::Peek(size_t nBytes) const {
    if (!m_pView) return {};
    if (nBytes > m_dwSize) nBytes = m_dwSize;
    return std::vector<BYTE>(m_pView, m_pView + nBytes);
}

bool BuildRequest(const std::vector<std::string>& words, std::vector<BYTE>* pRecord) {
    if (words.empty()) return false;
    EXPORT_API_REQUEST r;
    // Fields that no word sets are sent as zeros, since the record is copied out as raw bytes.
    memset(&r, 0, sizeof(r));
    if (!ParseCommand(words[0], &r.nCommand)) return false;
    for (size_t i = 1; i < words.size(); ++i) {
        // Only the first "=" separates, so "password=a=b" sets the password to "a=b".
        const size_t nEq = words[i].find('=');
        if (nEq == std::string::npos) return false;
        if (!ApplyField(r.nCommand, words[i].substr(0, nEq), words[i].substr(nEq + 1), &r)) return false;
    }
    uint32_t nSize = RecordSize(r.nCommand);
    // This must follow the field loop, because the size depends on the text: "abc" gives 4 + 3 + 1
    // = 8 bytes, and no text gives 5.
    if (r.nCommand == EXPORT_CMD_PASSWORD) nSize = static_cast<uint32_t>(4 + strlen(r.password.szPassword) + 1);
    const BYTE* p = reinterpret_cast<const BYTE*>(&r);
    pRecord->assign(p, p + nSize);
    // The structure may hold passwords; unlike memset, this call is not optimised away.
    SecureZeroMemory(&r, sizeof(r));
    return true;
}

}  // namespace autoclient
