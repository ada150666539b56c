// The connection request road: g_conn is filled by the command line, the login dialog, the
// in-browser control, the automation client or the fail-over; StartConnect checks it, sends
// the reconnect switch and starts the connect thread, which waits for the virtual adapter's
// service, checks WMI, resolves the server and hands g_conn to the tunnel program.
#pragma once
#include <windows.h>
#include <cstdint>
#include "control/conn_info.h"

// Entry for requests that do not come from the login dialog: derives the login mode from
// the flags, records the pending saved connection and starts the connection.
int ConnectToServerWithUsbKey();
// 0 when the connect thread runs; -1 when g_conn is incomplete or no thread could be made.
int StartConnect();
// Thread procedure (parameter: the request); its exit code is the result of the steps.
DWORD WINAPI ConnectThread(LPVOID pParam);
// The thread's steps on the calling thread: 0 when the tunnel program took the request,
// 1 for a failure before the send, else the exchange's failure.
int RunConnectSteps(const CONN_INFO* pRequest);
bool IsWmiServiceRunning();
// [1] + the 588 bytes of the request; retried while the pipe is missing. 0, the exchange's
// failure (its string shown), or -1 for a wrong reply code (string 92 shown).
int SendConnectCommand(const CONN_INFO* pRequest);
// The check of StartConnect: port 1..65535, user, host and password not empty.
bool IsConnInfoComplete(const CONN_INFO& conn);
// The login mode that the flags of a request ask for (MODE_PASSWORD, MODE_PASSWORD_PIN, MODE_PIN).
uint16_t LoginModeFromFlags(uint32_t dwInit);

// What the connect steps ask of the system; tests replace single entries.
struct CONNECT_ENV {
    bool (*pfnIsAdapterReady)();  // the virtual adapter's service runs
    bool (*pfnIsWmiRunning)();
    void (*pfnSleep)(DWORD dwMs);
    int nAdapterChecks;           // 11
    DWORD dwSendRetryMs;          // pause between connect sends while the pipe is missing
};
extern CONNECT_ENV g_connectEnv;
CONNECT_ENV DefaultConnectEnv();
