// The web-control pipe "\\.\pipe\BrackmoorWebVpn" served to the in-browser control: log on
// with a complete connection request, log off, ask the state, the connected user name and
// the last login's result, bring up the user interface. One listening thread, one thread per
// client; every request is untrusted (sizes checked, texts bounded by their fields, secrets
// never logged and wiped after use). Local clients only.
#pragma once
#include <windows.h>
#include "control/webvpn_messages.h"
#include "control/pipe_server.h"

extern HANDLE g_hActivexThread;
extern HANDLE g_hActivexStopEvent;

// Starts the listening thread (called by the main window's WM_CREATE); false when it could
// not be started. A second call while it runs does nothing.
bool StartWebVpnPipeServer();
// Sets the stop event and waits for the listening thread; does nothing when none runs.
// Client threads end with their next transfer.
void StopWebVpnPipeServer();
// Waits until every QM_START whose command the main window was handling has it handled, so
// that the callers get their replies before the program ends; false on timeout.
bool WaitForStartReplies(DWORD dwTimeoutMs);
bool StartRepliesPending();

DWORD WINAPI ActivexServerThread(LPVOID pParam);
// A connected instance and the client thread's own handle of the stop event.
using WEBVPN_CLIENT = PIPE_CLIENT;
DWORD WINAPI ActivexHandleThread(LPVOID pClient);  // takes ownership of a new WEBVPN_CLIENT
// FlushFileBuffers, DisconnectNamedPipe, then CloseHandle unless the handle is invalid or
// equal to hKeep.
void CloseActivexPipe(HANDLE hPipe, HANDLE hKeep);

// On entry *pdwLength is the request's size; on return the reply's (reply buffer of
// WEBVPN_MESSAGE_MAX bytes).
void ProcessActiveXCommand(const BYTE* pRequest, BYTE* pReply, DWORD* pdwLength);
// The reply to a message that was longer than WEBVPN_MESSAGE_MAX (only its type is known).
DWORD RefuseOversizedRequest(BYTE bType, BYTE* pReply);

// The pipe's descriptor: full access for the local system account, the Administrators group
// and interactively logged-on users; medium mandatory label (no write-up), so sandboxed
// low-integrity code cannot drive it. Free with LocalFree.
PSECURITY_DESCRIPTOR CreateWebVpnPipeSecurity();
extern const wchar_t g_szWebVpnPipeSddl[];

// A client of this pipe (nothing in the program calls them): one request, one reply.
// 0 with *pdwReplySize set to the reply's size; -1 when the pipe cannot be opened or the
// exchange fails.
int SendToActivexPipe(const BYTE* pMessage, DWORD dwSize, BYTE* pReply, DWORD* pdwReplySize);
int SendActivexStart();
