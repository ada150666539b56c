// Diagnostics files for the automation client, which cannot look at the windows: what the
// Network Information pages, the Log window, the tray menu, a saved connection and the login
// dialog show, written into the export folder as UTF-16LE text with a byte-order mark.
// The folder is never created here; a missing folder leaves the files absent.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include "control/tunnel_status.h"

struct USER_INFO;

// Reads a text value with a limit of 260 bytes; true when read and terminated.
bool QueryRegSzValue(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValue, wchar_t* pszOut);
// Creates or empties the file, then BOM and the text without terminator. Silent on failure.
void WriteUnicodeTextFile(const wchar_t* pszPath, const wchar_t* pszText);
// "<export folder>\<name>"; false when it does not fit 259 characters.
bool BuildExportFilePath(const wchar_t* pszName, wchar_t* pszOut, size_t nCapacity);
void WriteExportFile(const wchar_t* pszName, const wchar_t* pszText);

int32_t ExportNetworkInfo();  // 247 or 246
int ExportStatisticsInfo(const wchar_t* pszPath);  // 0, or -1 (the file then says so)
int ExportInterfaceInfo(const wchar_t* pszPath);
int ExportRouteInfo(const wchar_t* pszPath);
int32_t ExportPassword(const char* pszPassword);  // 249 or 248
int32_t ExportLogWndInfo();                        // 243 or 242
int32_t ClearLogWindow();                          // 241 or 240
int32_t ExportMenuInfo();                          // 239 or 238
int32_t ExportLoginInfo(const char* pszAlias);     // 220 or 219
int32_t ExportLogonUI();                           // 218 or 217
DWORD WINAPI ExportLogonUIThread(LPVOID pParam);

// ---- Pure builders (the texts of the files) ----------------------------------------------
void BuildStatisticsText(const TUNNEL_STATUS& status, int32_t nState, std::wstring* pText);
void BuildLoginInfoText(const USER_INFO& user, std::wstring* pText);
// The state's text from the string table (1129, 1130, 1131, 1147, 1149, else 1132).
std::wstring LoadStateText(int32_t nState);
