#include "control/command_pipe.h"
#include "control/change_pwd_result.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/messages.h"
#include "control/startup.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/text.h"
#include "res/resource.h"
#include <algorithm>
#include <functional>
#include <cstring>
#include <mutex>
#include <vector>

// Must be initialised before the first SendAndRecv. It covers the opening of the pipe, not the
// exchange that follows.
CRITICAL_SECTION g_csPipeOpen;

using corvane::UniqueHandle;

namespace {

// A server that keeps every instance busy must not hold a caller (and g_csPipeOpen) for long:
// the busy waits of one exchange end after about ten seconds in all.
constexpr DWORD kMaxBusyMs = 10000;

// Events for the overlapped write and read, kept for later exchanges: making a new one for
// each exchange costs a server round trip. Each exchange takes one that no other uses. It is
// not reset on its way back: every read and write resets its event when it starts.
class CPooledEvent {
public:
    CPooledEvent() {
        {
            std::lock_guard<std::mutex> lock(s_lock);
            if (!s_idle.empty()) {
                m_hEvent = s_idle.back();
                s_idle.pop_back();
            }
        }
        if (!m_hEvent) m_hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~CPooledEvent() {
        if (!m_hEvent) return;
        std::lock_guard<std::mutex> lock(s_lock);
        if (s_idle.size() < kMaxIdle)
            s_idle.push_back(m_hEvent);
        else
            CloseHandle(m_hEvent);
    }
    CPooledEvent(const CPooledEvent&) = delete;
    CPooledEvent& operator=(const CPooledEvent&) = delete;
    HANDLE get() const { return m_hEvent; }

private:
    static constexpr size_t kMaxIdle = 8;
    static std::mutex s_lock;
    static std::vector<HANDLE> s_idle;
    HANDLE m_hEvent = nullptr;
};
std::mutex CPooledEvent::s_lock;
std::vector<HANDLE> CPooledEvent::s_idle;

// Waits for an overlapped operation up to the time-out; a late one is cancelled and
// collected, so that the kernel no longer writes into the caller's buffers.
DWORD FinishOverlapped(HANDLE hPipe, OVERLAPPED* pOv, DWORD dwTimeoutMs, DWORD* pdwBytes, DWORD* pdwWait) {
    *pdwWait = WaitForSingleObject(pOv->hEvent, dwTimeoutMs);
    if (*pdwWait != WAIT_OBJECT_0) {
        CancelIoEx(hPipe, pOv);
        // TRUE makes this block until the cancelled operation has really ended, because the
        // OVERLAPPED lies on the caller's stack and must not be left while in use. An operation
        // that completed just before the cancel is still reported as a time-out with 0 bytes.
        GetOverlappedResult(hPipe, pOv, pdwBytes, TRUE);
        *pdwBytes = 0;
        return ERROR_IO_PENDING;
    }
    if (!GetOverlappedResult(hPipe, pOv, pdwBytes, FALSE)) return GetLastError();
    return ERROR_SUCCESS;
}

// Folds the three outcomes of WriteFile or ReadFile into one code: finished at once, failed at
// once, or pending. It must follow the start directly, since any call in between could change the
// last error it reads.
DWORD StartAndFinish(BOOL bStarted, HANDLE hPipe, OVERLAPPED* pOv, DWORD dwTimeoutMs, DWORD* pdwBytes,
                     DWORD* pdwWait) {
    *pdwWait = WAIT_OBJECT_0;
    // The start calls pass no byte counter, so even an operation that finished at once gets its
    // count from here.
    if (bStarted) return GetOverlappedResult(hPipe, pOv, pdwBytes, FALSE) ? ERROR_SUCCESS : GetLastError();
    DWORD dwErr = GetLastError();
    if (dwErr != ERROR_IO_PENDING) return dwErr;
    return FinishOverlapped(hPipe, pOv, dwTimeoutMs, pdwBytes, pdwWait);
}

// The operation's event is reset by the operation itself when it starts.
int WriteRequest(HANDLE hPipe, HANDLE hEvent, const void* pRequest, DWORD dwLength, DWORD dwTimeoutMs) {
    OVERLAPPED ov = {};
    ov.hEvent = hEvent;
    DWORD dwWritten = 0, dwWait = 0;
    BOOL bStarted = WriteFile(hPipe, pRequest, dwLength, nullptr, &ov);
    DWORD dwErr = StartAndFinish(bStarted, hPipe, &ov, dwTimeoutMs, &dwWritten, &dwWait);
    // A short write counts as a failure, since the server would hold an incomplete command.
    if (dwErr == ERROR_SUCCESS && dwWritten != dwLength) dwErr = ERROR_WRITE_FAULT;
    if (dwErr != ERROR_SUCCESS) WriteLog(LOG_ERR, L"WriteFile failed\n");
    return static_cast<int>(dwErr);
}

int ReadReply(HANDLE hPipe, HANDLE hEvent, void* pReply, DWORD dwCapacity, DWORD* pdwLength, DWORD dwTimeoutMs,
              bool bLogTimeout) {
    OVERLAPPED ov = {};
    ov.hEvent = hEvent;
    DWORD dwRead = 0, dwWait = 0;
    BOOL bStarted = ReadFile(hPipe, pReply, dwCapacity, nullptr, &ov);
    DWORD dwErr = StartAndFinish(bStarted, hPipe, &ov, dwTimeoutMs, &dwRead, &dwWait);
    if (dwErr == ERROR_IO_PENDING) {
        // bLogTimeout silences time-outs alone; other read failures are logged regardless.
        if (bLogTimeout)
            WriteLog(LOG_ERR, L"ReadFile on pipe failed. WaitForSingleObject returns : 0x%x\n", dwWait);
        return ERROR_IO_PENDING;
    }
    // A server that closed without a word, or a reply that does not fit, is no answer.
    if (dwErr == ERROR_SUCCESS && dwRead == 0) dwErr = ERROR_HANDLE_EOF;
    // In message mode a reply longer than dwCapacity ends with ERROR_MORE_DATA and is refused
    // here, although its first part already lies in pReply. The length stays at the 0 set by
    // ExchangeOnCommandPipe.
    if (dwErr != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"No reply on pipe {dwError = %ld}\n", dwErr);
        return static_cast<int>(dwErr);
    }
    *pdwLength = dwRead;
    return 0;
}

// A pipe name does not tell who created it, so the process at the other end is looked up and
// compared with the tunnel program. When its id cannot be read the answer is no.
bool IsTrustedServer(HANDLE hPipe) {
    ULONG ulPid = 0;
    if (!GetNamedPipeServerProcessId(hPipe, &ulPid)) {
        WriteLog(LOG_ERR, L"Cannot tell the command pipe's server {dwError = %ld}\n", GetLastError());
        return false;
    }
    if (IsProgramFolderProcess(ulPid, VANTOR_EXE_NAME)) return true;
    WriteLog(LOG_ERR, L"The command pipe's server (process %lu) is not the tunnel program\n", ulPid);
    return false;
}

// Counts the restarts of the tunnel program; a caller whose attempts began before the last
// restart does not restart it again. Guarded by g_csPipeOpen, which guards nothing else: the
// open attempts, their sleeps, the busy waits and the restart itself run outside it.
ULONGLONG g_ullRestarts = 0;

ULONGLONG RestartCount() {
    corvane::CritSecLock lock(g_csPipeOpen);
    return g_ullRestarts;
}

// True when this caller is the one to restart: no other restarted since it began.
bool TakeRestart(ULONGLONG ullSeen) {
    corvane::CritSecLock lock(g_csPipeOpen);
    if (g_ullRestarts != ullSeen) return false;
    ++g_ullRestarts;
    return true;
}

// The open loop: 0 with the pipe, or the SendAndRecv failure.
int OpenWithRetries(UniqueHandle* pPipe) {
    const ULONGLONG ullRestartsSeen = RestartCount();
    bool bAllNotFound = true;
    bool bBusy = false;
    ULONGLONG ullBusyLeftMs = kMaxBusyMs;
    for (int nAttempt = 0;;) {
        if (nAttempt > 0 && !bBusy) WriteLog(LOG_DEBUG, L"Try the %d time to find the named pipe\n", nAttempt);
        if (nAttempt == PIPE_OPEN_ATTEMPTS) {
            if (TakeRestart(ullRestartsSeen)) {
                WriteLog(LOG_DEBUG, L"Named pipe is badly repaired, try to revive the Vantor.exe\n");
                RestartVantor();
            }
            SleepEx(1000, TRUE);
            return bAllNotFound ? ERROR_FILE_NOT_FOUND : -1;
        }
        DWORD dwErr = corvane::OpenCommandPipe(pPipe);
        if (dwErr == ERROR_SUCCESS) return 0;
        if (dwErr == ERROR_PIPE_BUSY) {
            // A busy pipe means a running server: wait for an instance, without counting, as
            // long as the exchange's busy time lasts; a server busy beyond it is not restarted.
            bBusy = true;
            const ULONGLONG ullStart = GetTickCount64();
            const bool bWaited = corvane::WaitForCommandPipeInstance(ullStart + ullBusyLeftMs);
            ullBusyLeftMs -= std::min(ullBusyLeftMs, GetTickCount64() - ullStart);
            if (bWaited) continue;
            WriteLog(LOG_ERR, L"Could not open pipe {dwError = %ld}, WaitNamedPipe\n", ERROR_PIPE_BUSY);
            return ERROR_PIPE_BUSY;
        }
        bBusy = false;
        ++nAttempt;
        if (dwErr == ERROR_FILE_NOT_FOUND) {
            WriteLog(LOG_ERR, L"Could not find pipe \n");
        } else {
            bAllNotFound = false;
            WriteLog(LOG_ERR, L"Could not open pipe {dwError = %ld}\n", dwErr);
        }
        SleepEx(1000, TRUE);
    }
}

// Sends a request that no caller looks into the reply of.
int SendSimple(const void* pRequest, DWORD dwLength, DWORD dwReplyCapacity) {
    // dwReplyCapacity must not exceed PIPE_BUFFER_SIZE, the size of this buffer. The content is
    // dropped, so a result of 0 says that some reply came, not what it said.
    BYTE reply[PIPE_BUFFER_SIZE] = {};
    DWORD dwReply = dwReplyCapacity;
    return SendAndRecv(pRequest, dwLength, reply, &dwReply, PIPE_TIMEOUT_MS);
}

int SendFlag(uint8_t bCode, BOOL bFlag) {
    // The flag is reduced to 0 or 1 before the cast: a BOOL of 256 cast directly to a byte would
    // arrive as 0.
    BYTE request[3] = {bCode, static_cast<BYTE>(bFlag ? 1 : 0), 0};
    return SendSimple(request, sizeof(request), PIPE_BUFFER_SIZE);
}

void ShowStringBox(UINT uId) {
    wchar_t szText[256] = {};
    LoadStringW(g_hResInstance, uId, szText, ARRAYSIZE(szText));
    TopMostMessageBox(szText, MB_ICONERROR);
}

}  // namespace

namespace corvane {

// Waits one slice of at most 250 ms, or less when the deadline is nearer, and returns true
// whatever the wait brought. False means that the deadline had passed on entry, so callers
// alternate between this and a new open until then.
bool WaitForCommandPipeInstance(ULONGLONG ullUntil) {
    // An explicit time-out: the server's own default could be any length.
    constexpr DWORD kSliceMs = 250;
    const ULONGLONG now = GetTickCount64();
    if (now >= ullUntil) return false;
    const DWORD dwWait = static_cast<DWORD>(std::min<ULONGLONG>(ullUntil - now, kSliceMs));
    if (!WaitNamedPipeW(VANTOR_PIPE_NAME, dwWait)) {
        // Gone, or no instance came free in time: look again after a short pause.
        DWORD dwErr = GetLastError();
        // WaitNamedPipeW fails at once when no such pipe exists; without the pause the caller's
        // loop would spin until the deadline.
        if (dwErr != ERROR_SEM_TIMEOUT) SleepEx(std::min<DWORD>(dwWait, 50), TRUE);
    }
    return true;
}

// SECURITY_IDENTIFICATION lets the server learn who the client is without acting in its name, and
// it takes effect only along with SECURITY_SQOS_PRESENT. A server that fails the check yields
// ERROR_ACCESS_DENIED, which OpenWithRetries counts like any other failed open.
DWORD OpenCommandPipe(UniqueHandle* pPipe) {
    pPipe->reset(CreateFileW(VANTOR_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pPipe->valid()) {
        DWORD dwErr = GetLastError();
        pPipe->release();
        return dwErr;
    }
    if (IsTrustedServer(pPipe->get())) return ERROR_SUCCESS;
    // The connection is dropped before a byte of the request, which may hold passwords, has been
    // written.
    pPipe->reset();
    return ERROR_ACCESS_DENIED;
}

int ExchangeOnCommandPipe(HANDLE hPipe, const void* pRequest, DWORD dwRequestLength, void* pReply,
                          DWORD* pdwReplyLength, DWORD dwTimeoutMs, bool bLogTimeout) {
    // The length is capacity on entry and result on return; it is read here before being zeroed,
    // so that failures report an empty reply.
    const DWORD dwCapacity = *pdwReplyLength;
    *pdwReplyLength = 0;
    // A client handle starts in byte mode, where the end of a reply could not be told and an
    // overlong one would not be noticed.
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr)) {
        DWORD dwErr = GetLastError();
        WriteLog(LOG_ERR, L"SetNamedPipeHandleState failed\n");
        return static_cast<int>(dwErr);
    }
    // One event serves both operations because the read starts after the write has ended. Each is
    // finished or cancelled before the event returns to the pool.
    CPooledEvent event;
    if (!event.get()) return static_cast<int>(GetLastError());
    // The time-out applies to the write and then again to the read, so an exchange can take about
    // twice dwTimeoutMs.
    int nResult = WriteRequest(hPipe, event.get(), pRequest, dwRequestLength, dwTimeoutMs);
    if (nResult != 0) return nResult;
    return ReadReply(hPipe, event.get(), pReply, dwCapacity, pdwReplyLength, dwTimeoutMs, bLogTimeout);
}

}  // namespace corvane

namespace {

// SendAndRecv that also tells whether the request may have reached the server: once the
// pipe is open, a failed write or read leaves that unknown.
int SendAndRecvTold(const void* pRequest, DWORD dwRequestLength, void* pReply, DWORD* pdwReplyLength, DWORD dwTimeoutMs,
                    const std::function<bool()>& fnBeforeWrite, bool* pbOpened) {
    *pbOpened = false;
    if (!pRequest || dwRequestLength == 0 || !pReply || !pdwReplyLength) return ERROR_INVALID_PARAMETER;
    UniqueHandle pipe;
    int nResult = OpenWithRetries(&pipe);
    if (nResult != 0) {
        *pdwReplyLength = 0;
        return nResult;
    }
    if (fnBeforeWrite && !fnBeforeWrite()) {
        *pdwReplyLength = 0;
        return CHANGE_PWD_GIVEN_UP;
    }
    *pbOpened = true;
    return corvane::ExchangeOnCommandPipe(pipe.get(), pRequest, dwRequestLength, pReply, pdwReplyLength, dwTimeoutMs,
                                          true);
}

}  // namespace

int SendAndRecv(const void* pRequest, DWORD dwRequestLength, void* pReply, DWORD* pdwReplyLength, DWORD dwTimeoutMs) {
    bool bOpened = false;
    return SendAndRecvTold(pRequest, dwRequestLength, pReply, pdwReplyLength, dwTimeoutMs, nullptr, &bOpened);
}

int PollTunnelStatus(INQUERY_REPLY* pStatus) {
    *pStatus = INQUERY_REPLY{};
    BYTE request[1] = {QM_INQUERY};
    BYTE reply[PIPE_BUFFER_SIZE] = {};
    DWORD dwReply = sizeof(reply);
    int nResult = SendAndRecv(request, sizeof(request), reply, &dwReply, PIPE_TIMEOUT_MS);
    if (nResult != 0) return nResult;
    switch (DecodeInqueryReply(reply, dwReply, pStatus)) {
    case InqueryDecode::WrongCode:
        WriteLog(LOG_ERR, L"QM_INQUERY Error command, iRet = %d\n", 0);
        LogHexDump("Receive QM_INQUERY Message ....", reply, static_cast<int>(dwReply));
        return POLL_WRONG_ECHO;
    case InqueryDecode::NotValid:
        return POLL_NOT_VALID;
    case InqueryDecode::Ok:
        break;
    }
    return 0;
}

int ApplyTunnelStatus(int nPollResult, const INQUERY_REPLY& status) {
    if (nPollResult == POLL_WRONG_ECHO) return -1;  // the status is left as it was
    if (nPollResult == POLL_NOT_VALID) {
        ResetConnStatus();
        return -1;
    }
    if (nPollResult != 0) {
        if (GetConnState() == CONN_STATE_CONNECTED)
            WriteLog(LOG_ERR, L"SendAndRecv failed after CONNECTED. ret = %d", nPollResult);
        ResetConnStatus();
        return nPollResult;
    }
    StoreTunnelStatus(status);
    return 0;
}

int QueryConnStatus() {
    INQUERY_REPLY status;
    const int nResult = PollTunnelStatus(&status);
    return ApplyTunnelStatus(nResult, status);
}

int SendDisconnectCommand() {
    WriteLog(LOG_INFO, L"Disconnect from the server\n");
    BYTE request[1] = {QM_DISCONNECT};
    return SendSimple(request, sizeof(request), PIPE_BUFFER_SIZE);
}

int SendContinueCommand() {
    WriteLog(LOG_INFO, L"Tell the Vantor to continue the connection");
    BYTE request[1] = {QM_CONTINUE};
    // The capacity is 1, so a longer reply ends in an error result even though the command was
    // delivered.
    return SendSimple(request, sizeof(request), 1);
}

int SendReplaceCert() {
    try {
        return SendFlag(QM_REPLACE_CERT, TRUE);
    } catch (...) {
        WriteLog(LOG_ERR, L"There is something wrong with the ReplaceCert Named Pipes");
        return 1;
    }
}

int SendDebugLevel(int32_t nMask) {
    BYTE request[5] = {QM_DEBUG};
    // The mask travels in memory order, low byte first on Windows: 0x00000102 goes out as 02 01 00
    // 00 after the code. memcpy is used as the target is not aligned for a 32-bit value.
    memcpy(request + 1, &nMask, sizeof(nMask));
    return SendSimple(request, sizeof(request), PIPE_BUFFER_SIZE);
}

int SendReconnectStatus(BOOL bFlag) {
    // An exception from the exchange becomes the result 1, so callers need no handler of their
    // own.
    try {
        int nResult = SendFlag(QM_RECONNECT, bFlag);
        WriteLog(LOG_INFO, L"Set the Reconnect Status = %d...in main", bFlag ? 1 : 0);
        return nResult;
    } catch (...) {
        WriteLog(LOG_ERR, L"There is something wrong with the Reconnect Named Pipes");
        return 1;
    }
}

int ExchangeChangePassword(uint64_t ullTicket, const char* pszOldPassword, const char* pszNewPassword) {
    BYTE request[1 + sizeof(CHANGE_PWD_INFO)] = {QM_CHANGE_PASSWORD};
    corvane::ScopedWipe<decltype(request)> wipeRequest(request);
    CHANGE_PWD_INFO info = {};
    corvane::ScopedWipe<CHANGE_PWD_INFO> wipeInfo(info);
    GetConnUserName(info.user, sizeof(info.user));
    // A password that does not fit its field is refused whole: a cut or empty one would
    // change the password to something the user never typed.
    if (StrCpyS(info.oldPassword, sizeof(info.oldPassword), pszOldPassword ? pszOldPassword : "") != 0 ||
        StrCpyS(info.newPassword, sizeof(info.newPassword), pszNewPassword ? pszNewPassword : "") != 0) {
        WriteLog(LOG_ERR, L"Change password refused: a password is longer than %d bytes\n",
                 static_cast<int>(sizeof(info.newPassword) - 1));
        return CHANGE_PWD_TOO_LONG;
    }
    memcpy(request + 1, &info, sizeof(info));

    BYTE reply[PIPE_BUFFER_SIZE] = {};
    DWORD dwReply = sizeof(reply);
    bool bOpened = false;
    // The change counts as sent from right before its write: its verdict may come from then on.
    int nResult = SendAndRecvTold(request, sizeof(request), reply, &dwReply, PIPE_TIMEOUT_MS,
                                  [&] { return NoteChangePasswordSending(ullTicket, info.newPassword); }, &bOpened);
    if (nResult == CHANGE_PWD_GIVEN_UP) return nResult;
    if (!bOpened) NoteChangePasswordNotSent(ullTicket);
    if (nResult != 0) {
        WriteLog(LOG_ERR, L"Connect to the service failed\n");
        return nResult;
    }
    if (dwReply < 1 || reply[0] != QM_CHANGE_PASSWORD) {
        WriteLog(LOG_ERR, L"new password Error command\n");
        return -1;
    }
    return 0;
}

UINT ChangePasswordSendErrorText(int nResult) {
    if (nResult == 0 || nResult == CHANGE_PWD_GIVEN_UP) return 0;
    if (nResult == CHANGE_PWD_TOO_LONG) return IDS_CHANGE_PWD_FAILED;
    if (nResult == -1) return IDS_ERROR_COMMAND;
    return IDS_SERVICE_CONNECT_FAILED;
}

int SendChangePassword(const char* pszOldPassword, const char* pszNewPassword) {
    const int nResult = ExchangeChangePassword(0, pszOldPassword, pszNewPassword);
    if (UINT uText = ChangePasswordSendErrorText(nResult)) ShowStringBox(uText);
    return nResult == CHANGE_PWD_TOO_LONG ? -1 : nResult;
}
