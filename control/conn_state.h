// The connection state and the small values that several threads share, each behind a
// critical section of its own; the statistics of g_tunnelStatus are read without a lock.
#pragma once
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
