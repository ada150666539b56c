#include "platform/portal_url.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include <shellapi.h>
#include <cstring>

char g_szUrl[256] = "";
char g_szUrlTitleEn[128] = "";
char g_szUrlTitleZh[128] = "";
BYTE g_bUrlMenuShown = 0;

namespace {
void StartInternetExplorer(const wchar_t* pszQuotedUrl) {
    ShellExecuteW(nullptr, L"open", L"iexplore.exe", pszQuotedUrl, nullptr, SW_SHOWNORMAL);
}
}  // namespace

void (*g_pfnStartBrowser)(const wchar_t*) = StartInternetExplorer;

namespace {
void ConvertTitle(const char* pszStart, size_t nLength, char* pszOut) {
    char szUtf8[128] = {};
    // Input beyond 127 bytes is cut. The ANSI result gets a larger buffer and is cut at 127 as
    // well, so that it fits the 128-byte title.
    memcpy(szUtf8, pszStart, nLength < sizeof(szUtf8) - 1 ? nLength : sizeof(szUtf8) - 1);
    char szAnsi[260] = {};
    Utf8ToAnsi(szUtf8, szAnsi, sizeof(szAnsi));
    szAnsi[127] = 0;
    StrCpyS(pszOut, 128, szAnsi);
}
}  // namespace

int ParseUrlTitle(const char* pszText) {
    memset(g_szUrlTitleEn, 0, sizeof(g_szUrlTitleEn));
    memset(g_szUrlTitleZh, 0, sizeof(g_szUrlTitleZh));
    g_bUrlMenuShown = 0;
    if (!pszText) return -1;
    const char* pszEn = strstr(pszText, "en=$");
    const char* pszZhSep = strstr(pszText, "&zh=$");
    if (!pszEn || !pszZhSep) return -1;
    const char* pszEnText = pszEn + 4;
    // In "en=$Home&zh=$X" the text starts at 4 and the separator is at 8, so 4 bytes are taken. An
    // empty English title is left blank and is no error.
    if (pszZhSep > pszEnText) ConvertTitle(pszEnText, pszZhSep - pszEnText, g_szUrlTitleEn);
    const char* pszZh = strstr(pszText, "zh=$");
    if (!pszZh) return -1;
    ConvertTitle(pszZh + 4, strlen(pszZh + 4), g_szUrlTitleZh);
    return 0;
}

bool OpenWebAddress(const char* pszAnsiUrl, size_t nMax) {
    if (!IsSafeWebUrl(pszAnsiUrl, nMax)) {
        WriteLog(LOG_ERR, L"Refused to open an address that is not a web address\n");
        return false;
    }
    wchar_t szWide[300] = {};
    if (AnsiToWide(pszAnsiUrl, szWide, 298) == 0) return false;
    // The quotes keep the address a single argument of the browser's command line.
    wchar_t szQuoted[304] = {};
    if (!FormatW(szQuoted, 304, L"\"%s\"", szWide)) return false;
    g_pfnStartBrowser(szQuoted);
    return true;
}

namespace {
// The address is written on a notification thread and opened from others (code 13, the tray).
CRITICAL_SECTION& PortalUrlLock() {
    static CRITICAL_SECTION& s_cs = corvane::NewProcessLock();
    return s_cs;
}
}  // namespace

void SetPortalUrl(const char* pszUrl) {
    corvane::CritSecLock lock(PortalUrlLock());
    memset(g_szUrl, 0, sizeof(g_szUrl));
    StrCpyS(g_szUrl, sizeof(g_szUrl), pszUrl ? pszUrl : "");
}

void OpenUrlInBrowser() {
    char szUrl[sizeof(g_szUrl)] = {};
    {
        corvane::CritSecLock lock(PortalUrlLock());
        memcpy(szUrl, g_szUrl, sizeof(szUrl) - 1);
    }
    OpenWebAddress(szUrl, sizeof(szUrl));
}
