// The notification pipe "\\.\pipe\BrackmoorCorvane": the tunnel program reports status
// codes, prompts, server lists and addresses here. One listening thread, one thread per
// client; only the tunnel program of the program's folder is served.
#pragma once
#include <windows.h>
#include <cstdint>
#include "control/notify_messages.h"
#include "control/pipe_server.h"

extern HANDLE g_hVantorThread;
extern HANDLE g_hVantorStopEvent;

// Written by the handlers, read elsewhere.
extern BYTE g_bOpenUrl;                  // INFO_URL arrived; cleared by StartConnect
extern char g_szSessionCookie[256];
extern BYTE g_bSessionCookie;
extern BYTE g_bHostCheckFailed;          // the host security check failed
extern wchar_t g_szChangePwdUrl[264];    // empty: the Change Password dialog is used
extern BYTE g_bChangePwdEnabled;
extern wchar_t g_szForgotPwdUrl[264];
extern int32_t g_nChangePwdResult;
extern HANDLE g_hChangePwdEvent;         // made by the password-change flows; set on a result

// Started by the main window's WM_CREATE and stopped by WM_DESTROY (and again, harmlessly,
// at shutdown). Start: false when the thread could not be started.
bool StartNotifyPipeServer();
void StopNotifyPipeServer();

DWORD WINAPI VantorServerThread(LPVOID pParam);
// A connected instance and the client thread's own handle of the stop event.
using NOTIFY_CLIENT = PIPE_CLIENT;
DWORD WINAPI VantorHandleThread(LPVOID pClient);  // takes ownership of a new NOTIFY_CLIENT
void CloseVantorPipe(HANDLE hPipe);

// On entry *pdwLength is the request's size; on return the reply's (reply buffer of 4096).
void ProcessVantorCommand(const BYTE* pRequest, BYTE* pReply, DWORD* pdwLength);
void ProcessPasswordInfo(const PASSWORD_INFO_MESSAGE& msg);

// The client of a connected instance is the tunnel program of the program's folder.
bool IsTunnelProgramClient(HANDLE hPipe);
// Which process image counts as the tunnel program; tests point it elsewhere.
extern const wchar_t* g_pszNotifyClientExe;  // "Vantor.exe"

// The pipe's descriptor: full access for the local system account, the Administrators
// group and the user the program runs as; high mandatory label. Free with LocalFree.
PSECURITY_DESCRIPTOR CreateNotifyPipeSecurity();
extern const wchar_t g_szHighIntegritySddl[];  // "S:(ML;;NW;;;HI)"
