// The requests of the automation client: each record the listener copies out of the view is
// decoded here and answered with one reply code (log-on requests answer later, from their
// own threads or as status codes of the tunnel program).
#pragma once
#include <windows.h>
#include <cstdint>
#include "control/export_api.h"

// Thread entries; each takes ownership of a heap copy of its request (new EXPORT_API_REQUEST).
DWORD WINAPI ProcessLogonThread(LPVOID pRequest);
DWORD WINAPI ProcessLogonWithUKeyThread(LPVOID pRequest);
DWORD WINAPI ProcessSavedLogonThread(LPVOID pRequest);

// 235, 236 or 237.
int32_t ExportAPIChangePassword(const char* pszOld, const char* pszNew, const char* pszConfirm);
// 227 to 234.
int32_t ExportAPISaveLogin(const char* pszAlias, const char* pszHost, uint32_t nPort, const char* pszUser,
                           const char* pszPassword, const char* pszPin, BYTE bRemPassword, BYTE bRemPin,
                           int32_t nLoginMode, BYTE bProxDetect);
// 215 or 216.
int32_t ExportAPIDeleteLogin(const char* pszAlias);
// 0 the login key may log on; -1 locked out (LogonLock.txt written in the export folder).
int CheckLogonLock(const wchar_t* pszUser, const wchar_t* pszHost, const wchar_t* pszPort);

// How long a password change waits for the tunnel program's answer; tests shorten it.
extern DWORD g_dwExportChangePwdWaitMs;  // 30000
