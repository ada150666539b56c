// The command pipe to the tunnel program: one request message and one reply message per
// opening of "\\.\pipe\BrackmoorVantor", and the once-a-second status poll.
#pragma once
#include "platform/raii.h"
#include <windows.h>
#include <cstdint>

extern CRITICAL_SECTION g_csPipeOpen;  // held while SendAndRecv opens the pipe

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

// Refreshes g_tunnelStatus: 0, the SendAndRecv failure (status reset), or -1 for a wrong
// echo (status kept) or a result the tunnel program marks invalid (status reset).
int QueryConnStatus();

int SendDisconnectCommand();
int SendContinueCommand();
int SendReplaceCert();
int SendDebugLevel(int32_t nMask);
int SendReconnectStatus(BOOL bFlag);
// 0 when the tunnel program took the request, the exchange's failure, or -1 for a wrong echo.
int SendChangePassword(const char* pszOldPassword, const char* pszNewPassword);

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
