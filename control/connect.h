// The connection request road: each login (command line, login dialog, in-browser control,
// automation client, fail-over) builds a request of its own; StartConnect checks it and
// starts the connect thread with a copy, which sends the reconnect switch, waits for the
// virtual adapter's service, checks WMI, resolves the server and hands it to the tunnel
// program. StartConnect itself never waits on the command pipe.
#pragma once
#include <windows.h>
#include <cstdint>
#include "control/conn_info.h"

// One login is started at a time. Its turn is taken at the request, before anything of the
// request is written anywhere, and goes with the request to its connect thread. It ends when
// the tunnel program, which has the request, reports on it (a state other than disconnected
// in the status poll, or any notification), when the attempt ends (a check refuses it, the
// send fails, Disconnect), and at the latest kLoginReportWaitMs after the request went out
// (a tunnel program that took it and died). Meanwhile every other login is refused and its fields go
// nowhere.
class CLoginTurn {
public:
    CLoginTurn();   // takes the turn when no login is being started
    ~CLoginTurn();  // gives it back unless a connect thread took it
    CLoginTurn(const CLoginTurn&) = delete;
    CLoginTurn& operator=(const CLoginTurn&) = delete;
    bool Owned() const { return m_nId != 0; }
    uint32_t Id() const { return m_nId; }
    void Hand() { m_nId = 0; }  // the connect thread owns it now

private:
    uint32_t m_nId;
};
constexpr DWORD kLoginReportWaitMs = 20000;
constexpr int START_CONNECT_BUSY = -2;  // another login is being started
// The login whose request the tunnel program has is no longer being started (its report
// came, or its attempt ended). A login still before its send keeps its turn.
void EndHandedLoginStart();
bool IsLoginBeingStarted();

// Entry for requests that do not come from the login dialog: derives the login mode from
// the flags, records the pending saved connection and starts the connection.
int ConnectToServerWithUsbKey(const CONN_INFO& request, CLoginTurn* pTurn);
// 0 when the connect thread runs with its own copy of the request (which becomes g_conn,
// the login being made); -1 when it is incomplete or no thread could be made;
// START_CONNECT_BUSY when the turn is not owned.
int StartConnect(const CONN_INFO& request, CLoginTurn* pTurn);
// The current request again (the reconnect after a route error), with a turn of its own.
int StartConnect();
// Thread procedure (parameter: a CONNECT_JOB it owns): the reconnect switch, then the steps;
// its exit code is the result of the steps.
DWORD WINAPI ConnectThread(LPVOID pParam);
// The thread's steps on the calling thread: 0 when the tunnel program took the request,
// 1 for a failure before the send, else the exchange's failure. A turn id given is marked
// handed to the tunnel program right before the send.
int RunConnectSteps(const CONN_INFO* pRequest, uint32_t nTurn = 0);
bool IsWmiServiceRunning();
// [1] + the 588 bytes of the request; retried while the pipe is missing. 0, the exchange's
// failure (its string shown), or -1 for a wrong reply code (string 92 shown).
int SendConnectCommand(const CONN_INFO* pRequest, uint32_t nTurn = 0);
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
