// Repair of DNS and route settings that a tunnel left behind. The tunnel program records what
// it changed under HKLM "SOFTWARE\Brackmoor\Brackmoor Corvane\DomainRoute" and sets "IsProxy"
// to 1; the repair puts the DNS servers back, deletes the host routes and clears the flag.
// It must run only once the single-instance mutex is held, so that a running tunnel's
// settings are never undone.
#pragma once
#include <windows.h>

extern const wchar_t g_szDomainRouteKey[];     // HKLM "SOFTWARE\Brackmoor\Brackmoor Corvane\DomainRoute"
extern const wchar_t g_szTcpipInterfacesKey[]; // HKLM "SYSTEM\...\Tcpip\Parameters\Interfaces\"

constexpr DWORD ROUTE_COMMAND_TIMEOUT_MS = 30000;
constexpr DWORD DNS_RECORD_MAX_BYTES = 2048;  // a recorded server list larger than this is refused

// 0 when the flag was 0 or every record was applied; ERROR_FILE_NOT_FOUND when the flag is
// missing; another Windows error when the key could not be opened or read or the flag not
// cleared; 1 when a record could not be applied (the flag then stays 1).
int DomainRouteRecoverIfNecessary();
// 0, or the Windows error of the failing step.
int ProcessDNSIfProxy();
int ProcessRouteIfProxy();
// Runs "<system folder>\route.exe delete a.b.c.d" for an IPv4 address text; 0 when it ran,
// -1 (logged) when the text is not a host address, else RunHiddenCommand's result.
int DeleteRoute(const wchar_t* pszAddress);
// Starts pszProgram (full path) with the command line, without a window, in the temporary
// folder, and waits at most dwTimeoutMs: 0 ended, -2 not started, -3 timed out (ended by
// force), -1 internal fault.
int RunHiddenCommand(const wchar_t* pszProgram, const wchar_t* pszCommandLine, DWORD dwTimeoutMs);
// Unused by the program: silent import (bImport) or export of the TCP/IP interface settings.
int RunRegeditForInterfaces(int bImport);

// True for the 38-character "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" form.
bool IsGuidText(const wchar_t* pszText);

// Test seams: the route program (NULL = the system folder's route.exe) and the wait limit.
void SetRouteProgramPath(const wchar_t* pszPath);
void SetRouteCommandTimeout(DWORD dwTimeoutMs);
// The route program in use; false when the path cannot be formed.
bool GetRouteProgramPath(wchar_t* pszPath, int nCapacity);
