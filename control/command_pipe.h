// The command pipe to the tunnel program: one request message and one reply message per
// opening of "\\.\pipe\BrackmoorVantor", and the once-a-second status poll.
#pragma once
#include "control/tunnel_status.h"
#include "platform/raii.h"
#include <windows.h>
#include <cstdint>

// Guards only the decision to restart the tunnel program, so that callers that fail at the
// same time restart it once; never held across an open, a sleep, a wait or the restart.
extern CRITICAL_SECTION g_csPipeOpen;

constexpr DWORD PIPE_BUFFER_SIZE = 4096;
constexpr DWORD PIPE_TIMEOUT_MS = 2000;
constexpr int PIPE_OPEN_ATTEMPTS = 5;

#pragma pack(push, 1)
struct CHANGE_PWD_INFO {
    char user[64];
    char oldPassword[128];
    char newPassword[128];
};
#pragma pack(pop)
static_assert(sizeof(CHANGE_PWD_INFO) == 320, "CHANGE_PWD_INFO is a wire format");

// One exchange. On entry *pdwReplyLength is the reply buffer's capacity, on return the
// number of reply bytes. 0 after a complete reply; ERROR_FILE_NOT_FOUND when the pipe was
// never found in five attempts, -1 when it could not be opened for another reason (in both
// cases the tunnel program has been restarted); ERROR_IO_PENDING when no reply came within
// the time-out; otherwise the Windows error of the failed step (ERROR_BROKEN_PIPE or
// ERROR_HANDLE_EOF: closed without a reply; ERROR_MORE_DATA: reply longer than the buffer;
// ERROR_PIPE_BUSY: every instance stayed busy for about ten seconds, no restart).
int SendAndRecv(const void* pRequest, DWORD dwRequestLength, void* pReply, DWORD* pdwReplyLength, DWORD dwTimeoutMs);

// The status poll in two halves, so that the exchange can run on a thread of its own and the
// result be applied where the status is shown. PollTunnelStatus: one QM_INQUERY exchange,
// decoded into *pStatus; 0, the SendAndRecv failure, POLL_WRONG_ECHO or POLL_NOT_VALID. It
// touches no shared state. ApplyTunnelStatus: stores the result in g_tunnelStatus as the poll
// always has and returns what QueryConnStatus returns.
constexpr int POLL_WRONG_ECHO = -1001;
constexpr int POLL_NOT_VALID = -1002;
int PollTunnelStatus(INQUERY_REPLY* pStatus);
int ApplyTunnelStatus(int nPollResult, const INQUERY_REPLY& status);
// Both halves on the calling thread: 0, the SendAndRecv failure (status reset), or -1 for a
// wrong echo (status kept) or a result the tunnel program marks invalid (status reset).
int QueryConnStatus();

int SendDisconnectCommand();
int SendContinueCommand();
int SendReplaceCert();
int SendDebugLevel(int32_t nMask);
int SendReconnectStatus(BOOL bFlag);
// 0 when the tunnel program took the request, the exchange's failure, or -1 for a wrong echo
// or a password too long for its field; the failure is shown in a box.
int SendChangePassword(const char* pszOldPassword, const char* pszNewPassword);
// The same without a box, for the change of that ticket (0: the change in flight, whoever
// holds it). CHANGE_PWD_TOO_LONG for a password that does not fit its field;
// CHANGE_PWD_GIVEN_UP when the change was given up before it went out (nothing sent).
constexpr int CHANGE_PWD_TOO_LONG = -3;
constexpr int CHANGE_PWD_GIVEN_UP = -4;
int ExchangeChangePassword(uint64_t ullTicket, const char* pszOldPassword, const char* pszNewPassword);
// The string id that tells a failed send of the change, or 0.
UINT ChangePasswordSendErrorText(int nResult);

namespace corvane {

// Opens the command pipe once, for identification only, and makes sure that its server is
// the program folder's tunnel program. ERROR_SUCCESS, the Windows error of the opening, or
// ERROR_ACCESS_DENIED for a server that is not the tunnel program.
DWORD OpenCommandPipe(UniqueHandle* pPipe);
// One bounded wait for a free instance of a busy command pipe: false when the time given
// (GetTickCount64) is over, else true after waiting at most a quarter second.
bool WaitForCommandPipeInstance(ULONGLONG ullUntil);
// Message mode, one write, one read bounded by the time-out (a timed-out read is cancelled
// and collected before returning). Results as SendAndRecv after the opening.
int ExchangeOnCommandPipe(HANDLE hPipe, const void* pRequest, DWORD dwRequestLength, void* pReply,
                          DWORD* pdwReplyLength, DWORD dwTimeoutMs, bool bLogTimeout);

}  // namespace corvane
