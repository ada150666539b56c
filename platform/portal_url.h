// The portal address and the two-language title of its menu item, announced by the tunnel
// program; the notification handler fills them and the tray menu shows them.
#pragma once
#include <windows.h>

extern char g_szUrl[256];          // ANSI code page
extern char g_szUrlTitleEn[128];
extern char g_szUrlTitleZh[128];
extern BYTE g_bUrlMenuShown;

// "en=$<English>&zh=$<Chinese>" in UTF-8; 0, or -1 when a marker is missing.
int ParseUrlTitle(const char* pszText);
// The notification handler's writer of g_szUrl, under the address's lock (a longer text is
// refused by the caller first).
void SetPortalUrl(const char* pszUrl);
// Opens a copy of g_szUrl in Internet Explorer; an address that is not a plain web address is refused.
void OpenUrlInBrowser();
// Hands a web address to the browser, quoted; false (and a log line) when it is refused.
bool OpenWebAddress(const char* pszAnsiUrl, size_t nMax);
// Starts Internet Explorer with the quoted address; tests put a recorder in its place.
extern void (*g_pfnStartBrowser)(const wchar_t* pszQuotedUrl);
