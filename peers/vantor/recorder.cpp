/*
 * Appends timestamped lines to the record file and formats bytes as hex for them. InitRecorder
 * must run before the first Record, as it sets up the lock and the path. Record opens and closes
 * the file for every line, so nothing is buffered between events; without a usable path it does
 * nothing.
 */
#include "peers/vantor/recorder.h"
#include <cstdio>

namespace vantor {

namespace {

CRITICAL_SECTION g_cs;
wchar_t g_szPath[MAX_PATH] = L"";

unsigned long long NowMs() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    // FILETIME counts 100 ns steps from 1601; the subtraction moves the start to 1970 and 10000
    // steps make a millisecond.
    return (t.QuadPart - 116444736000000000ULL) / 10000ULL;
}

}  // namespace

void InitRecorder() {
    InitializeCriticalSection(&g_cs);
    DWORD n = GetEnvironmentVariableW(L"VANTOR_RECORD", g_szPath, MAX_PATH);
    // A path that is missing or too long for the buffer switches recording off.
    if (n == 0 || n >= MAX_PATH) g_szPath[0] = 0;
}

void Record(const char* pszKind, const std::string& text) {
    if (!g_szPath[0]) return;
    char szTime[32];
    snprintf(szTime, sizeof(szTime), "%llu ", NowMs());
    std::string line = std::string(szTime) + pszKind + " " + text + "\r\n";
    EnterCriticalSection(&g_cs);
    // With append access alone, each write goes to the current end of the file, also when other
    // processes write to it. The lock only orders the threads of this process.
    HANDLE h = CreateFileW(g_szPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD dw = 0;
        WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &dw, nullptr);
        CloseHandle(h);
    }
    LeaveCriticalSection(&g_cs);
}

std::string HexText(const uint8_t* pData, size_t nLength) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < nLength; ++i) {
        s += kHex[pData[i] >> 4];
        s += kHex[pData[i] & 15];
    }
    return s.empty() ? "-" : s;
}

// "req <code> <hex of the bytes after the code, or ->"
void RecordRequest(const uint8_t* pData, size_t nLength) {
    if (nLength == 0) {
        Record("req", "empty -");
        return;
    }
    // A request of just the code byte passes length 0 and is recorded with "-".
    Record("req", std::to_string(pData[0]) + " " + HexText(pData + 1, nLength - 1));
}

}  // namespace vantor
