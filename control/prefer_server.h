// Preferred (proximity) servers: the tunnel program announces addresses during a connection
// with proximity detection on; the front end stores them with the current saved connection
// and tries them one after another on a worker thread, moving on at each reachability
// failure, and finally goes back to the server the login was made to.
#pragma once
#include <windows.h>
#include <cstdint>
#include "control/connect.h"
#include <string>
#include <vector>

struct PREFER_SERV_IP {
    int32_t bTried;
    char szIP[50];    // dotted IPv4 address
    char szPort[50];  // decimal port
};

// The list and its open flag are guarded by a lock of their own here; other code reads them
// only through the functions below.
extern std::vector<PREFER_SERV_IP> g_vecPreferServIP;
extern BYTE g_bPreferListOpen;        // a list is being received
extern BYTE g_bProcessProxIP;         // the worker is searching through the list
extern BYTE g_bNotProcessProxIP;      // the search is over; further offers are only logged
extern BYTE g_bPreferListTried;       // the stored list was used for this connection attempt
extern BYTE g_bPreferThreadStarted;   // a worker was started; code 13 then stores nothing
extern HANDLE g_hPreferIPEvent;       // auto-reset event of the worker; NULL when none runs
extern int32_t g_nProxDetectMode;     // 1: detection on whatever the saved connection says
// Where the search began; written and read with the list's lock.
extern wchar_t g_szOrigAlias[260];
extern wchar_t g_szOrigServer[256];
extern wchar_t g_szOrigPort[256];

// Proximity detection: the current saved connection's PROXDETECT is "1", or g_nProxDetectMode is 1.
bool IsProxDetectOn();

// Collects one offered address (both in network byte order); address 0 ends the list. 0.
int AddPreferServIPandPort(uint32_t dwAddress, uint32_t dwPort);
// Begins a search through g_vecPreferServIP. 1 when the worker was started (and
// g_bProcessProxIP set), else 0.
int ProcessPreferServIP(bool bFromStoredList);
DWORD WINAPI PreferIPThread(LPVOID pParam);
// One step of the search. True when a connection attempt was started or the search ended;
// false when the address could not be used (the worker then moves on at once).
bool ConnectNextPreferIP();
// The host of g_conn is that address (network order), or resolves to it first.
bool IsProxIP(uint32_t dwAddress);
// Appends the current saved connection's stored list; true when an address was added.
bool LoadSavedPreferIPs();

// "address:port" into a record; false for a text without ":" or with a part too long.
bool ParsePreferEntry(const std::wstring& szEntry, PREFER_SERV_IP* pOut);
// Status codes that say the server could not be reached: only these move a search on or
// start one from the stored list. Credential failures never do (they would resend the
// password or PIN to every preferred server).
bool IsReachabilityFailure(int32_t nCode);

// The connection starter the worker uses (StartConnect; tests replace it): the request of a
// new attempt of its own and the turn the worker took for it.
using PreferStartConnectFn = int (*)(const CONN_INFO& request, CLoginTurn* pTurn);
extern PreferStartConnectFn g_pfnPreferStartConnect;
