// The program's log: one time-stamped UTF-16 line per call, appended to log.txt in the
// common application-data folder and kept in a ring of the last 250 lines for the Log window.
#pragma once
#include <windows.h>
#include <cstdio>

constexpr DWORD LOG_EMERG = 0;
constexpr DWORD LOG_ALERT = 1;
constexpr DWORD LOG_CRIT = 2;
constexpr DWORD LOG_ERR = 3;
constexpr DWORD LOG_WARNING = 4;
constexpr DWORD LOG_NOTICE = 5;
constexpr DWORD LOG_INFO = 6;
constexpr DWORD LOG_DEBUG = 7;

constexpr int LOG_LINE_MAX = 1024;               // characters of one formatted line
constexpr int LOG_RING_MAX = 250;                // lines kept in memory
constexpr long long LOG_ROTATE_SIZE = 0x1E00000; // 30 MiB

struct LOG_LINE {
    wchar_t* pszText;     // owned copy, zero-terminated
    int nLength;          // characters without the terminator
    LOG_LINE* pNext;
    LOG_LINE** ppPrev;    // address of the previous node's next field, or of the head
};

extern CRITICAL_SECTION g_csLog;
extern LOG_LINE* g_pLogHead;
extern LOG_LINE** g_ppLogTail;
extern int g_nLogLines;
extern wchar_t g_szLogFileName[MAX_PATH];
extern const wchar_t g_szEmpty[];

void InitLog(const wchar_t* pszFileName);
void WriteLog(DWORD dwLevel, const wchar_t* pszFormat, ...);
int WriteLine(const wchar_t* pszLine);
int OpenLogFile(FILE** ppFile, const wchar_t* pszPath);
long long GetLogFileSize(const wchar_t* pszPath);
void AddLogLine(const wchar_t* pszLine);
wchar_t* GetLogLines();  // caller frees with free()
void ClearLogLines();
void LogHexDump(const char* pszTitle, const void* pData, int nLength);

// The folder of log.txt: "<common application data>\Ferrowyn\Ferrowyn Corvane".
bool GetLogFolder(wchar_t* pszFolder, int nCapacity);

// The access list of the log folders: SYSTEM and Administrators full control, Users read,
// nothing inherited (the common folder lets every user create entries).
extern const wchar_t g_szLogFolderSddl[];
// A descriptor with that access list; freed with LocalFree. NULL when it cannot be made.
PSECURITY_DESCRIPTOR CreateLogFolderDescriptor();
// "<base>\Ferrowyn\Ferrowyn Corvane" into pszFolder, each level made with that access list
// when missing. False when a level cannot be made, or is a reparse point or no directory.
bool PrepareLogFolder(const wchar_t* pszBase, wchar_t* pszFolder, int nCapacity);
