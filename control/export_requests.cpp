#include "control/export_requests.h"

#include "config/config_loader.h"
#include "config/xml_config.h"
#include "control/brute_force_guard.h"
#include "control/command_pipe.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/diagnostics_export.h"
#include "control/main_window.h"
#include "control/notify_pipe.h"
#include "control/prefer_server.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "credentials/cert_store.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include <cstring>
#include <memory>

DWORD g_dwExportChangePwdWaitMs = 30000;

namespace {

// Room for any 32-bit number as text: "%d" gives at most 11 characters, as in -2147483648, plus
// the terminator.
constexpr size_t kPortTextLen = 16;

// A request copy owned by one log-on thread; its secrets are wiped when it goes.
struct RequestCopy {
    explicit RequestCopy(LPVOID p) : pRequest(static_cast<EXPORT_API_REQUEST*>(p)) {}
    ~RequestCopy() {
        if (!pRequest) return;
        // A plain memset just before the delete could be optimised away; SecureZeroMemory is not.
        SecureZeroMemory(pRequest, sizeof(*pRequest));
        delete pRequest;
    }
    EXPORT_API_REQUEST* pRequest;
};

// Gives the thread a heap copy, so the caller may wipe its own request as soon as this returns.
// Once the thread exists it owns the copy and frees it through RequestCopy; if it cannot be
// created, the copy is wiped and freed here.
bool StartRequestThread(LPTHREAD_START_ROUTINE pfnThread, const EXPORT_API_REQUEST& request) {
    auto* pCopy = new (std::nothrow) EXPORT_API_REQUEST(request);
    if (!pCopy) return false;
    HANDLE hThread = CreateThread(nullptr, 0, pfnThread, pCopy, 0, nullptr);
    if (!hThread) {
        SecureZeroMemory(pCopy, sizeof(*pCopy));
        delete pCopy;
        return false;
    }
    // Closing the handle does not stop the thread. Nothing waits for it; it reports through
    // g_objExportAPI.
    CloseHandle(hThread);
    return true;
}

// g_conn's 8-bit text fields take at most their capacity; a longer text is cut there.
template <size_t N>
void CopyConnField(char (&szField)[N], const char* pszText) {
    // A null text counts as empty. strncpy fills the rest of the field with zeros, so no tail of
    // an earlier, longer text remains, but it adds no terminator to a text that is too long; the
    // next line does.
    strncpy(szField, pszText ? pszText : "", N - 1);
    szField[N - 1] = 0;
}

// False, with the field empty and a log line, when the text does not convert exactly.
template <size_t N>
bool WideToConnField(char (&szField)[N], const wchar_t* pszText) {
    memset(szField, 0, N);
    // An empty text is accepted whatever the conversion returns for it, since an empty field is
    // then the right result.
    if (WideToAnsiExact(pszText, szField, static_cast<int>(N)) >= 0 || !pszText[0]) return true;
    WriteLog(LOG_ERR, L"Pell said : a saved field is too long or does not convert exactly to the ANSI code page\n");
    return false;
}

// The lock-out key in the wide form that CheckLogonLock takes. A saved logon needs no such
// conversion, as its record already holds wide text.
struct LoginKeyW {
    wchar_t szUser[USER_NAME_LEN] = {};
    wchar_t szHost[257] = {};
    wchar_t szPort[kPortTextLen] = {};
};

LoginKeyW MakeLoginKey(const EXPORT_LOGON_REQUEST& r) {
    LoginKeyW key;
    AnsiToWide(r.szUser, key.szUser, ARRAYSIZE(key.szUser));
    AnsiToWide(r.szHost, key.szHost, ARRAYSIZE(key.szHost));
    // The port is part of the key as decimal text, so 443 becomes L"443".
    FormatW(key.szPort, ARRAYSIZE(key.szPort), L"%d", r.nPort);
    return key;
}

// An automation logon is built in a cleared record of its own, which its connect thread
// takes: nothing of an earlier logon (its PIN, its flags, a server-certificate answer)
// travels with it, and a refused logon leaves g_conn as it was.
void FillConnFromLogon(const EXPORT_LOGON_REQUEST& r, CONN_INFO* pConn) {
    CopyConnField(pConn->host, r.szHost);
    pConn->port = r.nPort;
    CopyConnField(pConn->user, r.szUser);
    CopyConnField(pConn->password, r.szPassword);
    // Password authentication holds for the USB key logon too; RunLogonRequest adds the PIN and
    // its flag afterwards.
    pConn->authtype = AUTH_PASSWORD;
}

// Another login is being started: this logon cannot be taken now and is answered so.
bool RefuseWhileLoginStarts(const CLoginTurn& turn) {
    if (turn.Owned()) return false;
    WriteLog(LOG_INFO, L"Pell said : a login is being started; this logon is refused\n");
    return true;
}

bool IsConfiguredUsbKeyPresent() {
    // Read again on every call, so the check follows the certificate settings as they are now.
    const CCertInfo info = ReloadCertInfo();
    bool bPresent = false;
    // With the default certificate the key is looked for by its CSP name, and an empty setting
    // falls back to the global name. Otherwise the configured fingerprint decides.
    if (info.m_dwIsUseDefaultCert) {
        char szCsp[260] = {};
        if (info.m_szDefaultCSPName[0])
            WideToAnsi(info.m_szDefaultCSPName, szCsp, sizeof(szCsp));
        else
            StrCpyS(szCsp, sizeof(szCsp), g_szFerrowynCSPNameA);
        bPresent = IsCSPCertAvailable(szCsp) != 0;
    } else {
        bPresent = IsFingerPrintCertAvailable(&info) != 0;
    }
    return bPresent;
}

// The key may be missing: the tunnel program reports what it makes of the request.
int ConnectWithUsbKey(const CONN_INFO& request, CLoginTurn* pTurn) {
    if (!IsConfiguredUsbKeyPresent()) WriteLog(LOG_ERR, L"IsUsbKeyAvailable failed...\n");
    SetUsbKeyAttached(1);
    return ConnectToServerWithUsbKey(request, pTurn);
}

int32_t StateReply() {
    // The states on the way, connecting and reconnecting, are reported as not connected.
    return GetConnState() == CONN_STATE_CONNECTED ? EXPORT_RET_CONNECTED : EXPORT_RET_NOT_CONNECTED;
}

int32_t ReloadConfigReply() {
    if (LoadXMLConfig() != 0) return EXPORT_RET_RELOAD_FAIL;
    NotifySavedConnectionsChanged();  // an open login dialog lists what was read
    return EXPORT_RET_RELOAD_OK;
}

void PostMainCommand(WORD wId) {
    // The window may not exist yet during start-up, so the calling thread may be held for up to 10
    // seconds here. The command itself is posted and runs later on the main window's thread.
    constexpr DWORD kMainWindowWaitMs = 10000;
    PostMainWindowCommand(wId, kMainWindowWaitMs);
}

// Only starts the thread. ProcessLogonThread writes the reply if the logon is refused, so the
// caller is not held while the connection is made.
void StartLogon(const EXPORT_API_REQUEST& r) {
    WriteLog(LOG_INFO, L"Pell said : Start to logon ...");
    if (!StartRequestThread(ProcessLogonThread, r))
        WriteLog(LOG_DEBUG, L"Pell said : Create Process Logon Thread failed ...");
}

void StartLogonWithUKey(const EXPORT_API_REQUEST& r) {
    WriteLog(LOG_INFO, L"Pell said : Start to logon with USB-Key ...");
    if (!StartRequestThread(ProcessLogonWithUKeyThread, r))
        WriteLog(LOG_DEBUG, L"Pell said : Create Process Logon With UKey Thread failed ...");
}

// The commands that answer at once: -1 when the command has no reply of its own here.
int32_t RunImmediateCommand(const EXPORT_API_REQUEST& r) {
    switch (r.nCommand) {
    case EXPORT_CMD_GET_STATE: return StateReply();
    case EXPORT_CMD_NETWORK_INFO: return ExportNetworkInfo();
    case EXPORT_CMD_RELOAD_CONFIG: return ReloadConfigReply();
    case EXPORT_CMD_PASSWORD: return ExportPassword(r.password.szPassword);
    case EXPORT_CMD_LOG_WND_INFO: return ExportLogWndInfo();
    case EXPORT_CMD_CLEAR_LOG: return ClearLogWindow();
    case EXPORT_CMD_MENU_INFO: return ExportMenuInfo();
    case EXPORT_CMD_CHANGE_PASSWORD:
        return ExportAPIChangePassword(r.changePassword.szOldPassword, r.changePassword.szNewPassword,
                                       r.changePassword.szConfirmPassword);
    case EXPORT_CMD_SAVE_LOGIN: {
        const EXPORT_SAVE_LOGIN_REQUEST& s = r.saveLogin;
        // The text pointers lead into the caller's request. That works because the call finishes
        // before ProcessExportAPICommand wipes the request.
        return ExportAPISaveLogin(s.szAlias, s.szHost, s.nPort, s.szUser, s.szPassword, s.szPin, s.bRemPassword,
                                  s.bRemPin, s.nLoginMode, s.bProxDetect);
    }
    case EXPORT_CMD_LOGIN_INFO: return ExportLoginInfo(r.alias.szAlias);
    case EXPORT_CMD_LOGON_UI: return ExportLogonUI();
    case EXPORT_CMD_DELETE_LOGIN: return ExportAPIDeleteLogin(r.alias.szAlias);
    // Dispatch writes no reply for a negative value, so real reply codes must be 0 or greater.
    default: return -1;
    }
}

void Dispatch(CExportAPI* pApi, const EXPORT_API_REQUEST& r) {
    switch (r.nCommand) {
    case EXPORT_CMD_LOGON: StartLogon(r); return;
    case EXPORT_CMD_LOGON_USBKEY: StartLogonWithUKey(r); return;
    case EXPORT_CMD_LOGON_SAVED: StartRequestThread(ProcessSavedLogonThread, r); return;
    case EXPORT_CMD_LOGOFF:
        WriteLog(LOG_INFO, L"Pell said : Start to logoff ...");
        // Confirms that the request was accepted, not that the tunnel is down: the disconnect is
        // posted afterwards.
        pApi->WriteReply(EXPORT_RET_LOGOFF);
        PostMainCommand(IDM_DISCONNECT);
        return;
    case EXPORT_CMD_QUIT:
        WriteLog(LOG_INFO, L"Pell said : Start to quit ...");
        // Written before the command is posted, because IDM_EXIT ends the program and a later
        // reply might not get out.
        pApi->WriteReply(EXPORT_RET_QUIT);
        PostMainCommand(IDM_EXIT);
        return;
    default: {
        const int32_t nReply = RunImmediateCommand(r);
        if (nReply >= 0) pApi->WriteReply(nReply);
        return;
    }
    }
}

// ---- Saved logon ------------------------------------------------------------------------
enum class SavedMode { Password, PasswordPin, Pin, Unknown };

// The texts are compared exactly, in the form BuildSavedRecord writes: mode 1 is stored as L"1".
// An empty or any other text gives Unknown, which ApplySavedMode refuses.
SavedMode ParseSavedMode(const USER_INFO& rec) {
    if (wcscmp(rec.szLoginMode, L"0") == 0) return SavedMode::Password;
    if (wcscmp(rec.szLoginMode, L"1") == 0) return SavedMode::PasswordPin;
    if (wcscmp(rec.szLoginMode, L"2") == 0) return SavedMode::Pin;
    return SavedMode::Unknown;
}

// Password and PIN of the request: remembered, else given; given ones are stored in the
// record. 0, or the reply code that ends the request.
int32_t TakeSavedSecrets(const EXPORT_SAVED_LOGON_REQUEST& r, USER_INFO* pRec, CONN_INFO* pConn) {
    // Both secrets are checked before either is stored, so a missing PIN leaves the saved record
    // as it was. A password may be missing only in mode "2" and a PIN only in mode "0": mode "1"
    // with a password but no PIN ends with EXPORT_RET_NO_PIN.
    if (pRec->RemembersPassword()) {
        if (!WideToConnField(pConn->password, pRec->szPassword)) return EXPORT_RET_ERROR;
    }
    else if (!r.szPassword[0] && wcscmp(pRec->szLoginMode, L"2") != 0)
        return EXPORT_RET_NO_PASSWORD;
    if (pRec->RemembersPin()) {
        if (!WideToConnField(pConn->pin, pRec->szPin)) return EXPORT_RET_ERROR;
    }
    else if (!r.szPin[0] && wcscmp(pRec->szLoginMode, L"0") != 0)
        return EXPORT_RET_NO_PIN;
    // Comes after the remembered password was copied, so one given in the request wins over it.
    if (r.szPassword[0]) {
        CopyConnField(pConn->password, r.szPassword);
        AnsiToWide(r.szPassword, pRec->szPassword, USER_SECRET_LEN);
        // The list entry and the stored user are separate copies of the login; updating one alone
        // would leave them different.
        g_objXMLConfig.UpdateListEntry(*pRec);
        g_objXMLConfig.UpdateUser(pRec);
    }
    if (r.szPin[0]) {
        CopyConnField(pConn->pin, r.szPin);
        AnsiToWide(r.szPin, pRec->szPin, USER_SECRET_LEN);
        g_objXMLConfig.UpdateListEntry(*pRec);
        g_objXMLConfig.UpdateUser(pRec);
    }
    return 0;
}

// A certificate-only logon carries the same marker password as the login dialog's, never a
// password that the record or the request holds.
bool ApplySavedMode(SavedMode mode, CONN_INFO* pConn) {
    switch (mode) {
    case SavedMode::Password:
        WriteLog(LOG_INFO, L"MODE_PASSWORD\n");
        pConn->authtype = AUTH_PASSWORD;
        g_wLoginMode = MODE_PASSWORD;
        return true;
    case SavedMode::PasswordPin:
        WriteLog(LOG_INFO, L"MODE_PASSWORD_PIN\n");
        pConn->authtype = AUTH_PASSWORD;
        g_wLoginMode = MODE_PASSWORD_PIN;
        // Added with OR, so other flags in init are kept.
        pConn->init |= KV_FLAG_USBKEY_PIN;
        return true;
    case SavedMode::Pin:
        WriteLog(LOG_INFO, L"MODE_PIN\n");
        pConn->authtype = AUTH_CERT;
        g_wLoginMode = MODE_PIN;
        pConn->init |= KV_FLAG_USBKEY_PIN;
        // TakeSavedSecrets may have put a real password here even in this mode, so the whole field
        // is cleared before the marker goes in.
        SecureZeroMemory(pConn->password, sizeof(pConn->password));
        CopyConnField(pConn->password, g_szCertOnlyPassword);
        return true;
    default:
        return false;
    }
}

// 0 when the connection was started, else the reply code.
int32_t RunSavedLogon(const EXPORT_SAVED_LOGON_REQUEST& r) {
    // Taken before anything of the request is stored: a refused logon changes nothing.
    CLoginTurn turn;
    if (RefuseWhileLoginStarts(turn)) return EXPORT_RET_ERROR;
    wchar_t szAlias[257] = {};
    AnsiToWide(r.szAlias, szAlias, ARRAYSIZE(szAlias));
    USER_INFO rec;
    if (!szAlias[0] || !g_objXMLConfig.FindUser(szAlias, &rec)) return EXPORT_RET_ERROR;
    CONN_INFO conn;
    corvane::ScopedWipe<CONN_INFO> wipe(conn);
    if (!WideToConnField(conn.host, rec.szHost) || !WideToConnField(conn.user, rec.szName)) return EXPORT_RET_ERROR;
    conn.port = _wtoi(rec.szPort);
    const int32_t nSecrets = TakeSavedSecrets(r, &rec, &conn);
    if (nSecrets != 0) return nSecrets;
    g_nProxDetectMode = wcscmp(rec.szProxDetect, L"1") == 0 ? 1 : 0;
    const SavedMode mode = ParseSavedMode(rec);
    if (!ApplySavedMode(mode, &conn)) return EXPORT_RET_ERROR;
    if (CheckLogonLock(rec.szName, rec.szHost, rec.szPort) == -1) return EXPORT_RET_LOGON_LOCKED;
    const int nStarted = mode == SavedMode::Password ? StartConnect(conn, &turn) : ConnectWithUsbKey(conn, &turn);
    return nStarted == 0 ? 0 : EXPORT_RET_ERROR;
}

// ---- Save login -------------------------------------------------------------------------
bool BuildSavedRecord(const wchar_t* pszAlias, const char* pszHost, uint32_t nPort, const char* pszUser,
                      const char* pszPassword, const char* pszPin, BYTE bRemPassword, BYTE bRemPin,
                      int32_t nLoginMode, BYTE bProxDetect, USER_INFO* pRec) {
    // The record's host field is short; a host that does not fit is refused, not cut.
    if (AnsiToWide(pszHost, pRec->szHost, USER_HOST_LEN) == 0) return false;
    // Stored as text, since ParseSavedMode compares strings. A value that does not fit its field
    // makes the whole save fail.
    if (!FormatW(pRec->szLoginMode, USER_FLAG_LEN, L"%d", nLoginMode)) return false;
    if (!FormatW(pRec->szPort, USER_PORT_LEN, L"%u", nPort)) return false;
    if (AnsiToWide(pszUser, pRec->szName, USER_NAME_LEN) == 0) return false;
    CopyUserField(pRec->szAliasId, pszAlias);
    AnsiToWide(pszPassword, pRec->szPassword, USER_SECRET_LEN);
    AnsiToWide(pszPin, pRec->szPin, USER_SECRET_LEN);
    // The flags are stored as L"1" or L"0"; RunSavedLogon takes exactly L"1" as switched on for
    // szProxDetect.
    CopyUserField(pRec->szRemPassword, bRemPassword ? L"1" : L"0");
    CopyUserField(pRec->szRemPinWord, bRemPin ? L"1" : L"0");
    CopyUserField(pRec->szProxDetect, bProxDetect ? L"1" : L"0");
    return true;
}

bool MakeSaveAlias(const char* pszAlias, const char* pszHost, uint32_t nPort, const char* pszUser, wchar_t* pszOut,
                   size_t nCapacity) {
    // A given alias is used as it stands, so if it is already known StoreSavedRecord updates that
    // login instead of adding one.
    if (pszAlias[0]) return AnsiToWide(pszAlias, pszOut, static_cast<int>(nCapacity)) > 0;
    wchar_t szUser[USER_NAME_LEN] = {}, szHost[257] = {}, szBase[USER_ALIAS_LEN] = {};
    AnsiToWide(pszUser, szUser, ARRAYSIZE(szUser));
    AnsiToWide(pszHost, szHost, ARRAYSIZE(szHost));
    // User "ann" on host "gw1" with port 443 gives "ann@gw1:443". A base name too long for the
    // alias field is refused, not cut, and MakeUniqueAlias then derives the final name from it.
    if (!FormatW(szBase, ARRAYSIZE(szBase), L"%s@%s:%d", szUser, szHost, static_cast<int>(nPort))) return false;
    return g_objXMLConfig.MakeUniqueAlias(szBase, pszOut, nCapacity) && pszOut[0];
}

bool StoreSavedRecord(USER_INFO* pRec) {
    if (g_objXMLConfig.FindUser(pRec->szAliasId)) {
        // The stored user is written only if the list entry was updated, and both must succeed.
        return g_objXMLConfig.UpdateListEntry(*pRec) && g_objXMLConfig.UpdateUser(pRec);
    }
    // In a new record, secrets that are not to be remembered are erased before it is stored.
    if (!pRec->RemembersPassword()) SecureZeroMemory(pRec->szPassword, sizeof(pRec->szPassword));
    if (!pRec->RemembersPin()) SecureZeroMemory(pRec->szPin, sizeof(pRec->szPin));
    return g_objXMLConfig.AddUserIfNew(*pRec);
}

}  // namespace

// ---- Entry points -----------------------------------------------------------------------
int ProcessExportAPICommand(void* pUserData, const BYTE* pRecord, int32_t nLength) {
    // Returns 0 when the record was handled or passed over, and -1 for unusable arguments or an
    // exception. Exceptions are caught here so that none reaches the caller.
    try {
        auto* pApi = static_cast<CExportAPI*>(pUserData);
        // This also stops negative lengths, which the cast to unsigned below would turn into huge
        // ones.
        if (!pApi || !pRecord || nLength < 4) return -1;
        EXPORT_API_REQUEST request;
        const bool bValid = DecodeExportRequest(pRecord, static_cast<uint32_t>(nLength), &request);
        // Works after a failed decode too, because DecodeExportRequest leaves the command number
        // in place; it must be read before the wipe.
        const bool bKnown = ExportRequestSize(request.nCommand) != 0;
        if (!bValid) {
            // Unknown numbers (a reply of ours among them) are passed over without a word.
            if (bKnown) WriteLog(LOG_ERR, L"Pell said : malformed request %d ignored\n", request.nCommand);
            // Even a malformed record may hold a password that was already copied.
            SecureZeroMemory(&request, sizeof(request));
            return 0;
        }
        Dispatch(pApi, request);
        // Safe to wipe at this point: immediate commands have finished and logon threads work on
        // copies of their own.
        SecureZeroMemory(&request, sizeof(request));
        return 0;
    } catch (...) {
        return -1;
    }
}

namespace {

// Both logon requests: refused while the lock-out holds, else the connection starts with the
// password alone or with the USB key and its PIN.
DWORD RunLogonRequest(LPVOID pParam, bool bUsbKey) {
    RequestCopy copy(pParam);
    try {
        if (!copy.pRequest) return 2;
        const EXPORT_LOGON_REQUEST& r = copy.pRequest->logon;
        LoginKeyW key = MakeLoginKey(r);
        if (CheckLogonLock(key.szUser, key.szHost, key.szPort) == -1) {
            g_objExportAPI.WriteReply(EXPORT_RET_LOGON_LOCKED);
            return 0;
        }
        CLoginTurn turn;
        if (RefuseWhileLoginStarts(turn)) {
            g_objExportAPI.WriteReply(EXPORT_RET_ERROR);
            return 0;
        }
        CONN_INFO conn;
        corvane::ScopedWipe<CONN_INFO> wipe(conn);
        FillConnFromLogon(r, &conn);
        if (bUsbKey) {
            CopyConnField(conn.pin, r.szPin);
            conn.init = KV_FLAG_USBKEY_PIN;
        }
        g_wLoginMode = bUsbKey ? MODE_PASSWORD_PIN : MODE_PASSWORD;
        // A request that is refused before it goes out is answered, not left unanswered.
        if ((bUsbKey ? ConnectWithUsbKey(conn, &turn) : StartConnect(conn, &turn)) != 0)
            g_objExportAPI.WriteReply(EXPORT_RET_ERROR);
        return 0;
    } catch (...) {
        return 2;
    }
}

}  // namespace

DWORD WINAPI ProcessLogonThread(LPVOID pParam) { return RunLogonRequest(pParam, false); }

DWORD WINAPI ProcessLogonWithUKeyThread(LPVOID pParam) { return RunLogonRequest(pParam, true); }

DWORD WINAPI ProcessSavedLogonThread(LPVOID pParam) {
    RequestCopy copy(pParam);
    // Starts as an error, so a null request is answered too. RunSavedLogon returns 0 once the
    // connection has started, and then nothing is written here.
    int32_t nReply = EXPORT_RET_ERROR;
    try {
        if (copy.pRequest) nReply = RunSavedLogon(copy.pRequest->savedLogon);
    } catch (...) {
        nReply = EXPORT_RET_ERROR;
    }
    if (nReply != 0) g_objExportAPI.WriteReply(nReply);
    return 0;
}

int32_t ExportAPIChangePassword(const char* pszOld, const char* pszNew, const char* pszConfirm) {
    try {
        if (!g_bChangePwdEnabled) return EXPORT_RET_CHGPWD_UNAVAILABLE;
        if (!pszOld || !pszNew || !pszConfirm) return EXPORT_RET_CHGPWD_FAIL;
        wchar_t szNew[USER_SECRET_LEN] = {};
        corvane::ScopedWipe<decltype(szNew)> wipe(szNew);
        AnsiToWide(pszNew, szNew, USER_SECRET_LEN);
        if (CheckIfChineseCharacter(szNew) != 0) return EXPORT_RET_CHGPWD_FAIL;
        if (!pszOld[0] || !pszNew[0] || !pszConfirm[0]) return EXPORT_RET_CHGPWD_FAIL;
        if (strcmp(pszNew, pszConfirm) != 0) return EXPORT_RET_CHGPWD_FAIL;
        if (GetConnAuthType() == AUTH_PASSWORD && strcmp(pszOld, pszNew) == 0) return EXPORT_RET_CHGPWD_FAIL;
        // The event is ready before the request goes out, so that no answer is missed; a
        // change already in flight (the dialog's) is not joined.
        CChangePwdTurn turn;
        if (!turn.IsOwned()) {
            WriteLog(LOG_ERR, L"Pell said : another password change is in progress\n");
            return EXPORT_RET_CHGPWD_FAIL;
        }
        if (SendChangePassword(pszOld, pszNew) != 0) return EXPORT_RET_CHGPWD_FAIL;
        int32_t nResult = 0;
        if (!WaitChangePasswordResult(g_dwExportChangePwdWaitMs, &nResult)) return EXPORT_RET_CHGPWD_FAIL;
        if (nResult != 16) return EXPORT_RET_CHGPWD_FAIL;
        LoadXMLConfig();
        USER_INFO current;
        if (g_objXMLConfig.GetCurrentUser(&current)) g_objXMLConfig.SetUserPassword(&current, szNew);
        return EXPORT_RET_CHGPWD_OK;
    } catch (...) {
        return EXPORT_RET_CHGPWD_FAIL;
    }
}

int32_t ExportAPISaveLogin(const char* pszAlias, const char* pszHost, uint32_t nPort, const char* pszUser,
                           const char* pszPassword, const char* pszPin, BYTE bRemPassword, BYTE bRemPin,
                           int32_t nLoginMode, BYTE bProxDetect) {
    try {
        // The checks run in a fixed order and the first that fails picks the reply: with neither
        // host nor user, the client is told about the host.
        if (!pszAlias || !pszHost || !pszUser || !pszPassword || !pszPin) return EXPORT_RET_SAVE_FAIL;
        if (!pszHost[0]) return EXPORT_RET_SAVE_NO_HOST;
        // 65535 passes and 65536 does not. A negative number arrives as a very large unsigned one,
        // -1 as 4294967295, and is refused as well.
        if (nPort > 65535) return EXPORT_RET_SAVE_BAD_PORT;
        if (!pszUser[0]) return EXPORT_RET_SAVE_NO_USER;
        if (bRemPassword && !pszPassword[0]) return EXPORT_RET_NO_PASSWORD;
        if (bRemPin && !pszPin[0]) return EXPORT_RET_NO_PIN;
        // Modes other than 0 need the key at the time of saving: its certificate must yield a user
        // name, though the name itself is not stored.
        if (nLoginMode != 0) {
            char szIdentity[65] = {};
            if (GetUsbKeyCertUserName(szIdentity) != 0) return EXPORT_RET_SAVE_NO_CERT;
        }
        wchar_t szAlias[USER_ALIAS_LEN] = {};
        if (!MakeSaveAlias(pszAlias, pszHost, nPort, pszUser, szAlias, ARRAYSIZE(szAlias))) return EXPORT_RET_SAVE_FAIL;
        // The nothrow form returns null when memory runs out, which the next line turns into a
        // reply code.
        std::unique_ptr<USER_INFO> pRec(new (std::nothrow) USER_INFO());
        if (!pRec) return EXPORT_RET_SAVE_FAIL;
        if (!BuildSavedRecord(szAlias, pszHost, nPort, pszUser, pszPassword, pszPin, bRemPassword, bRemPin, nLoginMode,
                              bProxDetect, pRec.get()))
            return EXPORT_RET_SAVE_FAIL;
        if (!StoreSavedRecord(pRec.get())) return EXPORT_RET_SAVE_FAIL;
        NotifySavedConnectionsChanged();  // posted: the dialog refreshes on its own thread
        return EXPORT_RET_SAVE_OK;
    } catch (...) {
        return EXPORT_RET_SAVE_FAIL;
    }
}

int32_t ExportAPIDeleteLogin(const char* pszAlias) {
    try {
        wchar_t szAlias[USER_ALIAS_LEN] = {};
        if (!pszAlias || AnsiToWide(pszAlias, szAlias, ARRAYSIZE(szAlias)) == 0) return EXPORT_RET_DELETE_UNKNOWN;
        if (!g_objXMLConfig.FindUser(szAlias)) return EXPORT_RET_DELETE_UNKNOWN;
        // One step under the store's lock: a connected report cannot find the connection half
        // deleted and write it back.
        if (g_objXMLConfig.DeleteConnection(szAlias) != CXMLConfig::DeleteResult::Deleted)
            return EXPORT_RET_DELETE_UNKNOWN;
        NotifySavedConnectionsChanged();
        return EXPORT_RET_DELETE_OK;
    } catch (...) {
        return EXPORT_RET_DELETE_UNKNOWN;
    }
}

int CheckLogonLock(const wchar_t* pszUser, const wchar_t* pszHost, const wchar_t* pszPort) {
    // Without a guard object nobody is locked out.
    if (!g_pBruteForceGuard || !g_pBruteForceGuard->IsGuilty(pszUser, pszHost, pszPort)) return 0;
    SYSTEMTIME stNow = {}, stAvailable = {};
    GetLocalTime(&stNow);
    g_pBruteForceGuard->GetAvailableTime(&stAvailable, pszUser, pszHost, pszPort);
    // The lock ends at the very moment shown to the user: if both times are equal, the logon is
    // allowed.
    if (CompareSystemTime(stNow, stAvailable) != 1) return 0;  // not earlier than the end
    wchar_t szTime[64] = {}, szFormat[512] = {}, szText[256] = {};
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &stAvailable, nullptr, szTime, ARRAYSIZE(szTime));
    LoadStringW(g_hResInstance, IDS_LOGIN_LOCKED_OUT, szFormat, ARRAYSIZE(szFormat));
    FormatW(szText, ARRAYSIZE(szText), szFormat, szTime);
    // Written before -1 is returned, so the file is already there when the caller sends
    // EXPORT_RET_LOGON_LOCKED.
    WriteExportFile(L"LogonLock.txt", szText);
    return -1;
}
