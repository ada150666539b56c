// The notification pipe "\\.\pipe\BrackmoorCorvane": the tunnel program reports status
// codes, prompts, server lists and addresses here. One listening thread, one thread per
// client; only the tunnel program of the program's folder is served.
#pragma once
#include <windows.h>
#include <functional>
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
// The two password addresses are written on notification threads and read on others:
// both only under their lock, read as copies (empty when the buffer is too small).
void GetChangePwdUrl(wchar_t* pszOut, size_t nCapacity);
void GetForgotPwdUrl(wchar_t* pszOut, size_t nCapacity);
// The address the tray's Forgot Password item opens: set by the login dialog (on whichever
// thread runs it) and the tray, read by the menu command; under the same lock (empty when
// it does not fit).
constexpr size_t FORGOT_PWD_MENU_URL_LEN = 264;
void SetForgotPwdMenuUrl(const wchar_t* pszUrl);
void GetForgotPwdMenuUrl(wchar_t* pszOut, size_t nCapacity);
extern int32_t g_nChangePwdResult;      // the last change's verdict (change_pwd_result.cpp)
extern HANDLE g_hChangePwdEvent;         // made once by BeginChangePassword, never closed

// One password change at a time, from the dialog or the automation client. Begin: false
// while another change is in flight (nothing may be sent then). Wait: true with the verdict
// when it came within the time. End: the flow that began is done. The notification thread
// hands over the verdict with SetChangePasswordResult; it is dropped when no change waits.
bool BeginChangePassword();
bool WaitChangePasswordResult(DWORD dwTimeoutMs, int32_t* pnResult);
// The same with the caller's own wait on the verdict event (true when it was signalled):
// a dialog's wait keeps its thread's messages served.
bool WaitChangePasswordResult(DWORD dwTimeoutMs, int32_t* pnResult,
                              const std::function<bool(HANDLE hEvent, DWORD dwTimeoutMs)>& fnWait);
void EndChangePassword();
void SetChangePasswordResult(int32_t nCode);

// The change in flight for the scope that began it.
class CChangePwdTurn {
public:
    CChangePwdTurn() : m_bOwned(BeginChangePassword()) {}
    ~CChangePwdTurn() {
        if (m_bOwned) EndChangePassword();
    }
    CChangePwdTurn(const CChangePwdTurn&) = delete;
    CChangePwdTurn& operator=(const CChangePwdTurn&) = delete;
    bool IsOwned() const { return m_bOwned; }

private:
    bool m_bOwned;
};

// Started by the main window's WM_CREATE and stopped by WM_DESTROY (and again, harmlessly,
// at shutdown). Start: false when the thread could not be started.
bool StartNotifyPipeServer();
void StopNotifyPipeServer();
// After the stop: true when every client thread has ended within the time (their stop
// handles end their pipe transfers; a thread in a dialog may take longer).
bool WaitForNotifyClients(DWORD dwTimeoutMs);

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
