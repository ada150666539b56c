// Pure encoders and decoders of the automation records; shared with the stand-in client.
#include "control/export_api.h"

#include <cstring>

// Written and compared as eight whole bytes, so a reply with anything but zeros after the four
// letters is not recognised.
const char g_szExportReplyTag[8] = {'P', 'e', 'l', 'l', 0, 0, 0, 0};
const wchar_t g_szExportMappingName[] = L"Global\\KOVRAExportAPI";

namespace {

bool IsTerminated(const char* pszField, size_t nSize) { return memchr(pszField, 0, nSize) != nullptr; }

// Takes the size from the array type, so a fixed field is never scanned past its own end into the
// next one.
template <size_t N>
bool IsTerminated(const char (&szField)[N]) {
    return IsTerminated(szField, N);
}

// Checks just the text fields that belong to the command. EXPORT_CMD_LOGON leaves out szPin
// because its shortest record ends before that field.
bool AreFieldsTerminated(const EXPORT_API_REQUEST& r, uint32_t nLength) {
    switch (r.nCommand) {
    case EXPORT_CMD_LOGON:
        return IsTerminated(r.logon.szHost) && IsTerminated(r.logon.szUser) && IsTerminated(r.logon.szPassword);
    case EXPORT_CMD_LOGON_USBKEY:
        return IsTerminated(r.logon.szHost) && IsTerminated(r.logon.szUser) && IsTerminated(r.logon.szPassword) &&
               IsTerminated(r.logon.szPin);
    case EXPORT_CMD_PASSWORD:
        // The password fills the rest of the record: 9 bytes are 4 for the command and 5 of text,
        // terminator included. The test for more than 4 comes first, so the subtraction cannot
        // give zero or wrap.
        return nLength > 4 && IsTerminated(r.password.szPassword, nLength - 4);
    case EXPORT_CMD_CHANGE_PASSWORD:
        return IsTerminated(r.changePassword.szOldPassword) && IsTerminated(r.changePassword.szNewPassword) &&
               IsTerminated(r.changePassword.szConfirmPassword);
    case EXPORT_CMD_SAVE_LOGIN:
        return IsTerminated(r.saveLogin.szAlias) && IsTerminated(r.saveLogin.szHost) &&
               IsTerminated(r.saveLogin.szUser) && IsTerminated(r.saveLogin.szPassword) &&
               IsTerminated(r.saveLogin.szPin);
    case EXPORT_CMD_LOGIN_INFO:
    case EXPORT_CMD_DELETE_LOGIN:
        return IsTerminated(r.alias.szAlias);
    case EXPORT_CMD_LOGON_SAVED:
        return IsTerminated(r.savedLogon.szAlias) && IsTerminated(r.savedLogon.szPassword) &&
               IsTerminated(r.savedLogon.szPin);
    default:
        return true;
    }
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------
uint32_t ExportRequestSize(int32_t nCommand) {
    // These are minimum sizes; DecodeExportRequest accepts a longer record.
    switch (nCommand) {
    case EXPORT_CMD_LOGON: return offsetof(EXPORT_LOGON_REQUEST, szPin);
    case EXPORT_CMD_LOGON_USBKEY: return sizeof(EXPORT_LOGON_REQUEST);
    case EXPORT_CMD_PASSWORD: return 5;  // the command and at least the terminator
    case EXPORT_CMD_CHANGE_PASSWORD: return sizeof(EXPORT_CHANGE_PASSWORD_REQUEST);
    case EXPORT_CMD_SAVE_LOGIN: return sizeof(EXPORT_SAVE_LOGIN_REQUEST);
    case EXPORT_CMD_LOGIN_INFO:
    case EXPORT_CMD_DELETE_LOGIN: return sizeof(EXPORT_ALIAS_REQUEST);
    case EXPORT_CMD_LOGON_SAVED: return sizeof(EXPORT_SAVED_LOGON_REQUEST);
    case EXPORT_CMD_LOGOFF:
    case EXPORT_CMD_QUIT:
    case EXPORT_CMD_GET_STATE:
    case EXPORT_CMD_NETWORK_INFO:
    case EXPORT_CMD_RELOAD_CONFIG:
    case EXPORT_CMD_LOG_WND_INFO:
    case EXPORT_CMD_CLEAR_LOG:
    case EXPORT_CMD_MENU_INFO:
    case EXPORT_CMD_LOGON_UI: return 4;
    // Zero marks an unknown command. DecodeExportRequest and ProcessExportAPICommand both test for
    // it, so a known command must never have this size.
    default: return 0;
    }
}

bool DecodeExportRequest(const void* pData, uint32_t nLength, EXPORT_API_REQUEST* pOut) {
    // Cleared first because the caller reads nCommand even after a refusal; it is 0 for a null or
    // too short record.
    memset(pOut, 0, sizeof(*pOut));
    if (!pData || nLength < 4) return false;
    memcpy(pOut, pData, nLength < sizeof(*pOut) ? nLength : sizeof(*pOut));
    const uint32_t nNeeded = ExportRequestSize(pOut->nCommand);
    if (nNeeded == 0 || nLength < nNeeded) return false;
    // For a record longer than the structure, terminators are looked for only in the part that was
    // copied.
    const uint32_t nCopied = nLength < sizeof(*pOut) ? nLength : static_cast<uint32_t>(sizeof(*pOut));
    return AreFieldsTerminated(*pOut, nCopied);
}

void EncodeExportReply(int32_t nCode, EXPORT_API_REPLY* pOut) {
    memcpy(pOut->szTag, g_szExportReplyTag, sizeof(pOut->szTag));
    pOut->nCode = nCode;
}

bool DecodeExportReply(const void* pData, uint32_t nLength, int32_t* pnCode) {
    if (!pData || nLength < sizeof(EXPORT_API_REPLY)) return false;
    EXPORT_API_REPLY reply;
    // Copied out, so pData needs no alignment. *pnCode stays unchanged whenever the result is
    // false.
    memcpy(&reply, pData, sizeof(reply));
    if (memcmp(reply.szTag, g_szExportReplyTag, sizeof(reply.szTag)) != 0) return false;
    *pnCode = reply.nCode;
    return true;
}

bool IsExportLengthValid(int32_t nLength, uint32_t nViewSize) {
    if (nLength < 0 || nViewSize < EXPORT_VIEW_HEADER) return false;
    // The header is taken off the view size, which the line above has made large enough, so
    // nothing wraps as an addition to nLength could. A length of 0 is valid.
    return static_cast<uint32_t>(nLength) <= nViewSize - EXPORT_VIEW_HEADER;
}

