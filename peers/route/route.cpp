// "route" stand-in. Appends its arguments (the command line after the program name) as one
// UTF-8 line to the file named by ROUTE_LOG. ROUTE_SLEEP_MS makes it sleep first (to test the
// caller's time limit); ROUTE_EXIT gives its exit code (default 0).
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <share.h>

namespace {

// The command line after the program name, which may be quoted.
const wchar_t* SkipProgramName(const wchar_t* p) {
    if (*p == L'"') {
        ++p;
        while (*p && *p != L'"') ++p;
        if (*p) ++p;
    } else {
        while (*p && *p != L' ' && *p != L'\t') ++p;
    }
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

DWORD EnvNumber(const wchar_t* pszName, DWORD dwDefault) {
    wchar_t sz[32];
    DWORD n = GetEnvironmentVariableW(pszName, sz, 32);
    if (n == 0 || n >= 32) return dwDefault;
    return static_cast<DWORD>(wcstoul(sz, nullptr, 10));
}

}  // namespace

int wmain() {
    DWORD dwSleep = EnvNumber(L"ROUTE_SLEEP_MS", 0);
    if (dwSleep) Sleep(dwSleep);
    wchar_t szLog[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"ROUTE_LOG", szLog, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
        const wchar_t* pszArgs = SkipProgramName(GetCommandLineW());
        char szLine[4096];
        int cb = WideCharToMultiByte(CP_UTF8, 0, pszArgs, -1, szLine, sizeof(szLine) - 2, nullptr, nullptr);
        if (cb > 0) {
            // Several callers may append at once; open for append and retry while shared.
            for (int i = 0; i < 50; ++i) {
                FILE* f = _wfsopen(szLog, L"ab", _SH_DENYWR);
                if (f) {
                    fprintf(f, "%s\n", szLine);
                    fclose(f);
                    break;
                }
                Sleep(20);
            }
        }
    }
    return static_cast<int>(EnvNumber(L"ROUTE_EXIT", 0));
}
