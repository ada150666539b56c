// The connection state and the small values that several threads share, each behind a
// critical section of its own; the state and statistics of g_tunnelStatus share one.
#pragma once
#include "control/conn_info.h"
#include "control/tunnel_status.h"
#include <windows.h>
#include <cstdint>

extern CRITICAL_SECTION g_csConnState;
extern CRITICAL_SECTION g_csWebLoginResult;
extern CRITICAL_SECTION g_csUserName;
extern CRITICAL_SECTION g_csUsbKeyAttached;
extern CRITICAL_SECTION g_csPipeOpen;  // command_pipe.h

extern int32_t g_bUsbKeyAttached;
extern int32_t g_nWebLoginResult;

// Creates the five shared critical sections in their fixed order, once per process (later
// calls do nothing). They are never deleted: worker threads may enter them until the end.
void CreateSharedLocks();

int32_t GetConnState();
void SetConnState(int32_t nState);
int32_t GetUsbKeyAttached();
void SetUsbKeyAttached(int32_t nFlag);
int32_t GetWebLoginResult();
void SetWebLoginResult(int32_t nCode);
// Copies the user name of g_conn into the caller's buffer under the lock; false (and an
// empty text) when it does not fit.
bool GetConnUserName(char* pszOut, size_t nCapacity);
// At most 63 bytes are kept; a longer text is cut at the field's end.
void SetConnUserName(const char* pszUser);
// g_conn is the request of the login being made (or made last). It is written whole when a
// login is taken and read as a copy, both under the user name's lock: a connect thread works
// on a record of its own and never reads it.
void GetConnRequest(CONN_INFO* pOut);
void SetConnRequest(const CONN_INFO& conn);
int32_t GetConnAuthType();

// The tunnel program's report of the status poll: statistics and state in one step. A state
// other than disconnected ends the start of the login it was handed.
void StoreTunnelStatus(const INQUERY_REPLY& status);
// A copy of the statistics and the state taken in one step.
TUNNEL_STATUS GetTunnelStatus();
// Compression unknown until the next poll (after Connect or Disconnect).
void SetCompressionUnknown();

uint32_t GetServerIP();
uint32_t GetClientIP();
double GetConnectedSeconds();
uint32_t GetPacketsSent();
uint32_t GetPacketsRecv();
uint32_t GetBytesSent();
uint32_t GetBytesRecv();
uint16_t GetCipherId();
uint16_t GetHashId();
uint16_t GetProtocolId();

// Addresses, packet counters and the time connected cleared, state disconnected; the byte
// counters, the cipher suite and the compression values stay.
void ResetConnStatus();
