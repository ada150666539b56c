/*
 * Finds, ends and starts programs by file name, accepting a process as the program's own only when
 * its image is the file in the program folder. GetProgramFolderFile builds the expected path,
 * ForEachProcessNamed walks a process snapshot and SameImage confirms each candidate.
 * CreateVantorProcess leaves the handle and id of the copy it started in shared state under
 * s_startedLock, by which IsProgramFolderProcess knows that copy without opening it. RestartVantor
 * chains ending and starting; IsServiceDriveReady just asks for a service's state.
 */
#include "platform/process_control.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "platform/win_service.h"
#include <tlhelp32.h>
#include <mutex>
#include <string>
#include <vector>

using corvane::UniqueHandle;

namespace {

// The copy this program started last. Its handle stays open, so that its process id cannot
// be given to another process while it is held.
std::mutex s_startedLock;
UniqueHandle s_startedProcess;
DWORD s_dwStartedPid = 0;

// Takes over the handle, so the caller must not close it. Handle and id change under one lock, so
// IsStartedVantor cannot see the id of one process with the handle of another.
void KeepStartedProcess(HANDLE hProcess) {
    std::lock_guard<std::mutex> lock(s_startedLock);
    s_startedProcess.reset(hProcess);
    s_dwStartedPid = GetProcessId(hProcess);
}

// Opened for its identity only: any sharing, no access to the data.
UniqueHandle OpenForIdentity(const wchar_t* pszPath) {
    HANDLE h = CreateFileW(pszPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// The same path text names the same file; otherwise the files themselves are compared, so
// that a folder reached through a link, a mapped drive or a short name still matches.
bool SameImage(HANDLE hProcess, const wchar_t* pszExpected) {
    wchar_t szImage[MAX_PATH * 2] = {};
    DWORD dwSize = ARRAYSIZE(szImage);
    if (!QueryFullProcessImageNameW(hProcess, 0, szImage, &dwSize)) return false;
    if (_wcsicmp(szImage, pszExpected) == 0) return true;
    UniqueHandle image = OpenForIdentity(szImage);
    UniqueHandle expected = OpenForIdentity(pszExpected);
    return image && expected && IsSameFile(image.get(), expected.get());
}

// Processes of the snapshot that carry the file name; the walk is over when it returns.
template <typename Fn>
bool ForEachProcessNamed(const wchar_t* pszExeName, Fn fn) {
    // fn returns false to stop the walk. The result is false only when no snapshot could be taken;
    // finding no match still gives true.
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, pszExeName) == 0 && !fn(entry.th32ProcessID)) break;
    }
    return true;
}

void WaitForAll(const std::vector<UniqueHandle>& handles, DWORD dwBoundMs) {
    // One bound is shared by all handles. With 5000 ms and a first process that takes 4000, the
    // second gets 1000; once the time is up, the rest are only checked with a wait of 0.
    ULONGLONG ullEnd = GetTickCount64() + dwBoundMs;
    for (const UniqueHandle& h : handles) {
        ULONGLONG now = GetTickCount64();
        DWORD dwLeft = now >= ullEnd ? 0 : static_cast<DWORD>(ullEnd - now);
        if (WaitForSingleObject(h.get(), dwLeft) != WAIT_OBJECT_0)
            WriteLog(LOG_WARNING, L"An ended process did not exit in time\n");
    }
}

// The file that a command line names: its first (possibly quoted) token.
std::wstring FirstToken(const wchar_t* psz) {
    while (*psz == L' ' || *psz == L'\t') ++psz;
    // An empty result means refusal: for a quote that is not closed, or for anything but blanks
    // after the token. "x.exe" in quotes gives x.exe, while x.exe -a gives nothing.
    std::wstring token;
    if (*psz == L'"') {
        for (++psz; *psz && *psz != L'"'; ++psz) token += *psz;
        if (*psz != L'"') return L"";
        ++psz;
    } else {
        for (; *psz && *psz != L' ' && *psz != L'\t'; ++psz) token += *psz;
    }
    while (*psz == L' ' || *psz == L'\t') ++psz;
    return *psz ? L"" : token;  // arguments are not passed on
}

bool NamesProgramFolderVantor(const wchar_t* pszCommandLine, const wchar_t* pszFullPath) {
    std::wstring token = FirstToken(pszCommandLine);
    return _wcsicmp(token.c_str(), VANTOR_EXE_NAME) == 0 || _wcsicmp(token.c_str(), pszFullPath) == 0;
}

}  // namespace

bool GetProgramFolderFile(const wchar_t* pszName, wchar_t* pszPath, size_t nCapacity) {
    if (!pszPath || nCapacity == 0) return false;
    pszPath[0] = 0;
    std::wstring folder = GetExeFolder();
    if (folder.empty() || !pszName) return false;
    // Joined without a separator, so the folder text has to end in one. The path needs one more
    // character for its terminator: a capacity of 260 takes at most 259.
    std::wstring full = folder + pszName;
    if (full.size() + 1 > nCapacity) return false;
    return WcsCpyS(pszPath, nCapacity, full.c_str()) == 0;
}

bool IsSameFile(HANDLE hA, HANDLE hB) {
    BY_HANDLE_FILE_INFORMATION a = {}, b = {};
    if (!GetFileInformationByHandle(hA, &a) || !GetFileInformationByHandle(hB, &b)) return false;
    // Volume serial number and 64-bit file index together identify a file. Both handles must be
    // open during the comparison, as an index can be reused once its file is gone.
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool IsStartedVantor(DWORD dwProcessId) {
    std::lock_guard<std::mutex> lock(s_startedLock);
    // Compares ids only and does not tell whether that process still runs.
    return dwProcessId != 0 && s_startedProcess && dwProcessId == s_dwStartedPid;
}

bool IsProgramFolderProcess(DWORD dwProcessId, const wchar_t* pszExeName) {
    if (pszExeName && _wcsicmp(pszExeName, VANTOR_EXE_NAME) == 0 && IsStartedVantor(dwProcessId)) return true;
    wchar_t szExpected[MAX_PATH] = {};
    if (!GetProgramFolderFile(pszExeName, szExpected, MAX_PATH)) return false;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId));
    return process && SameImage(process.get(), szExpected);
}

int KillProcessByName(const wchar_t* pszExeName) {
    try {
        wchar_t szExpected[MAX_PATH] = {};
        if (!pszExeName || !GetProgramFolderFile(pszExeName, szExpected, MAX_PATH)) return 0;
        std::vector<UniqueHandle> ended;
        // This process may carry the same name and lie in the same folder, so it is left out of
        // the walk by its id.
        const DWORD dwSelf = GetCurrentProcessId();
        bool bWalked = ForEachProcessNamed(pszExeName, [&](DWORD dwPid) {
            if (dwPid == dwSelf) return true;
            UniqueHandle process(
                OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid));
            // A copy that lies elsewhere is not ours to end.
            if (process && SameImage(process.get(), szExpected) && TerminateProcess(process.get(), 0))
                ended.push_back(std::move(process));
            return true;
        });
        // -2 means no snapshot and -1 an exception; 0 also covers the case that nothing was found
        // or ended. TerminateProcess returns before the process is gone, hence the wait on the
        // kept handles.
        if (!bWalked) return -2;
        WaitForAll(ended, KILL_WAIT_MS);
        return 0;
    } catch (...) {
        return -1;
    }
}

int IsProcessRunning(const wchar_t* pszExeName) {
    try {
        if (!pszExeName) return 0;
        bool bFound = false;
        // The walk stops at the first match. A failed snapshot looks the same as no match and
        // gives 0.
        ForEachProcessNamed(pszExeName, [&](DWORD dwPid) {
            bFound = IsProgramFolderProcess(dwPid, pszExeName);
            return !bFound;
        });
        return bFound ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int CreateVantorProcess(const wchar_t* pszCommandLine) {
    try {
        wchar_t szPath[MAX_PATH] = {};
        // Room for the quotes around the path within the Windows path limit.
        bool bOk = pszCommandLine && GetProgramFolderFile(VANTOR_EXE_NAME, szPath, MAX_PATH - 2) &&
                   NamesProgramFolderVantor(pszCommandLine, szPath);
        // The path has at most 257 characters here, so two quotes and the terminator make 260.
        // CreateProcessW needs a writable command line, and the text passed is rebuilt from
        // szPath, not taken from the caller.
        wchar_t szCommand[MAX_PATH + 2] = {};
        bOk = bOk && FormatW(szCommand, ARRAYSIZE(szCommand), L"\"%s\"", szPath);
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!bOk || !CreateProcessW(szPath, szCommand, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            WriteLog(LOG_ERR, L"Create Vantor Process failed\n");
            return -2;
        }
        CloseHandle(pi.hThread);
        KeepStartedProcess(pi.hProcess);
        WriteLog(LOG_INFO, L"Create Vantor Process ...\n");
        return 0;
    } catch (...) {
        return -1;
    }
}

int RestartVantor() {
    try {
        // The result is not looked at: a start is tried even if nothing was running or the ending
        // failed.
        KillProcessByName(VANTOR_EXE_NAME);
        return CreateVantorProcess(VANTOR_EXE_NAME);
    } catch (...) {
        return -1;
    }
}

bool IsServiceDriveReady() {
    CWinService service;
    service.SetNames(L"qmsvc", L"qmsvc", nullptr);
    // Only SERVICE_RUNNING counts, so a service that is still starting is reported as not ready.
    if (service.QueryState() == SERVICE_RUNNING) {
        WriteLog(LOG_DEBUG, L"qmsvc is Ready!\n");
        return true;
    }
    WriteLog(LOG_DEBUG, L"qmsvc is Not Ready!\n");
    return false;
}
