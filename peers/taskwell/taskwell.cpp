// Taskwell.dll stand-in. Each call appends one UTF-8 line to the file named by TASKWELL_LOG
// ("CreateKOVRATask <path>", "RemoveKOVRATask", "IsKOVRATaskExist"). The task is a file:
// TASKWELL_STATE, or TASKWELL_LOG + ".task"; it holds the program path given to the create
// call. TASKWELL_MODE=lie makes IsKOVRATaskExist return 1 without touching the byte;
// TASKWELL_MODE=fail makes it return 0. The .def files decide what is exported.
#include <windows.h>
#include <cstdio>
#include <share.h>
#include <string>

namespace {

std::wstring Env(const wchar_t* pszName) {
    wchar_t sz[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(pszName, sz, MAX_PATH);
    return (n > 0 && n < MAX_PATH) ? std::wstring(sz, n) : std::wstring();
}

std::wstring StatePath() {
    std::wstring s = Env(L"TASKWELL_STATE");
    if (!s.empty()) return s;
    s = Env(L"TASKWELL_LOG");
    return s.empty() ? s : s + L".task";
}

void Record(const wchar_t* pszCall, const wchar_t* pszArg) {
    std::wstring log = Env(L"TASKWELL_LOG");
    if (log.empty()) return;
    std::wstring line = pszCall;
    if (pszArg) line += std::wstring(L" ") + pszArg;
    char szLine[2048];
    if (WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, szLine, sizeof(szLine), nullptr, nullptr) <= 0) return;
    FILE* f = _wfsopen(log.c_str(), L"ab", _SH_DENYWR);
    if (!f) return;
    fprintf(f, "%s\n", szLine);
    fclose(f);
}

}  // namespace

extern "C" {

int __stdcall CreateKOVRATask(const wchar_t* pszProgram) {
    Record(L"CreateKOVRATask", pszProgram ? pszProgram : L"(null)");
    std::wstring state = StatePath();
    if (state.empty() || !pszProgram) return 0;
    FILE* f = _wfsopen(state.c_str(), L"wb", _SH_DENYWR);
    if (!f) return 0;
    fwrite(pszProgram, sizeof(wchar_t), wcslen(pszProgram), f);
    fclose(f);
    return 1;
}

int __stdcall RemoveKOVRATask() {
    Record(L"RemoveKOVRATask", nullptr);
    std::wstring state = StatePath();
    if (state.empty()) return 0;
    DeleteFileW(state.c_str());
    return 1;
}

BYTE __stdcall IsKOVRATaskExist(BYTE* pbExists) {
    Record(L"IsKOVRATaskExist", nullptr);
    std::wstring mode = Env(L"TASKWELL_MODE");
    if (mode == L"fail") return 0;
    if (mode == L"lie") return 1;
    if (!pbExists) return 0;
    std::wstring state = StatePath();
    *pbExists = (!state.empty() && GetFileAttributesW(state.c_str()) != INVALID_FILE_ATTRIBUTES) ? 1 : 0;
    return 1;
}

}  // extern "C"
