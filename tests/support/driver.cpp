/*
 * Drives programs under test from the outside: finds their windows, sends them commands, starts
 * and ends child processes, and handles temporary folders, whole files and pipe messages. Window
 * searches go through Collect, and the waiting functions repeat a search until it succeeds or the
 * time is up. Process owns one process handle and TempFolder one directory, and both clean up in
 * their destructors. Failures come back as false, null or an empty result.
 */
#include "tests/support/driver.h"
#include <cwchar>
#include <map>

namespace corvane {
namespace test {

const wchar_t kMainWindowName[] = L"Ferrowyn Corvane";

namespace {

// The deadline is checked between sleeps, so a wait can overrun: with a timeout of 120 the looks
// come at about 0, 50, 100 and 150 ms, and the last one gives up.
constexpr DWORD kPollMs = 50;
constexpr UINT kMessageBoxTextId = 0xFFFF;

// Filter and result of one enumeration, handed to the callback through its LPARAM. A null string
// or a zero pid leaves that test out. The strings are borrowed and must outlive the enumeration.
struct WindowQuery {
    const wchar_t* pszClass;
    const wchar_t* pszTitle;
    DWORD dwPid;
    bool bVisibleOnly;
    std::vector<HWND> found;
};

// Returns TRUE for windows that fail a test as well, since FALSE would end the enumeration.
BOOL CALLBACK CollectWindow(HWND hWnd, LPARAM lParam) {
    auto* q = reinterpret_cast<WindowQuery*>(lParam);
    DWORD dwPid = 0;
    GetWindowThreadProcessId(hWnd, &dwPid);
    if (q->dwPid && dwPid != q->dwPid) return TRUE;
    if (q->bVisibleOnly && !IsWindowVisible(hWnd)) return TRUE;
    wchar_t szText[256];
    if (q->pszClass) {
        if (!GetClassNameW(hWnd, szText, 256) || wcscmp(szText, q->pszClass) != 0) return TRUE;
    }
    if (q->pszTitle) {
        // Emptied because the result of the next call is not checked: if it wrote nothing, the
        // class name read above would be compared as the title. Titles are cut to 255 characters,
        // so a longer pszTitle cannot match.
        szText[0] = 0;
        GetWindowTextW(hWnd, szText, 256);
        if (wcscmp(szText, q->pszTitle) != 0) return TRUE;
    }
    q->found.push_back(hWnd);
    return TRUE;
}

std::vector<HWND> Collect(const wchar_t* pszClass, const wchar_t* pszTitle, DWORD dwPid, bool bVisible) {
    WindowQuery q{pszClass, pszTitle, dwPid, bVisible, {}};
    EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&q));
    return q.found;
}

// The current environment with the changes applied, as a sorted block of "name=value\0".
std::vector<wchar_t> BuildEnvironment(const EnvVars& env) {
    // Upper-case keys make names that differ only in case share one entry: a change for "path"
    // replaces the inherited "Path=...". The map's order also gives the sorting of the block.
    std::map<std::wstring, std::wstring> vars;  // upper-case name -> "name=value"
    wchar_t* pBlock = GetEnvironmentStringsW();
    for (const wchar_t* p = pBlock; p && *p; p += wcslen(p) + 1) {
        std::wstring entry(p);
        // Searching from index 1 splits "=C:=C:\dir" at index 3, giving the key "=C:"; from index
        // 0 the key would be empty and such entries would overwrite one another.
        size_t eq = entry.find(L'=', 1);  // "=C:=C:\" style entries start with '='
        if (eq == std::wstring::npos) continue;
        std::wstring key = entry.substr(0, eq);
        CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
        vars[key] = entry;
    }
    if (pBlock) FreeEnvironmentStringsW(pBlock);
    for (const auto& kv : env) {
        std::wstring key = kv.first;
        CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
        if (kv.second.empty())
            vars.erase(key);
        else
            vars[key] = kv.first + L"=" + kv.second;
    }
    std::vector<wchar_t> block;
    for (const auto& kv : vars) {
        block.insert(block.end(), kv.second.begin(), kv.second.end());
        block.push_back(0);
    }
    // CreateProcessW gets no length and finds the end of the block by this extra zero after the
    // last string's own.
    block.push_back(0);
    return block;
}

}  // namespace

// Looks at least once, even with a timeout of 0. Hidden windows count too, which WaitForMainWindow
// depends on.
HWND WaitForWindow(const wchar_t* pszClass, const wchar_t* pszTitle, DWORD dwPid, DWORD dwTimeoutMs) {
    DWORD dwStart = GetTickCount();
    for (;;) {
        std::vector<HWND> found = Collect(pszClass, pszTitle, dwPid, false);
        if (!found.empty()) return found.front();
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // it is 0x20, or 32 ms.
        if (GetTickCount() - dwStart >= dwTimeoutMs) return nullptr;
        Sleep(kPollMs);
    }
}

HWND WaitForMainWindow(DWORD dwPid, DWORD dwTimeoutMs) {
    return WaitForWindow(kMainWindowName, kMainWindowName, dwPid, dwTimeoutMs);
}

// Returns once the message is queued, so a command that opens a modal dialog does not hold up the
// caller; true says nothing about how it was handled.
bool PostCommand(HWND hWnd, WORD wId) {
    return PostMessageW(hWnd, WM_COMMAND, MAKEWPARAM(wId, 0), 0) != FALSE;
}

// False does not prove that the command had no effect: a window still busy with it at the timeout
// carries on.
bool SendCommand(HWND hWnd, WORD wId, DWORD dwTimeoutMs, LRESULT* pResult) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(hWnd, WM_COMMAND, MAKEWPARAM(wId, 0), 0, SMTO_NORMAL, dwTimeoutMs, &result))
        return false;
    if (pResult) *pResult = static_cast<LRESULT>(result);
    return true;
}

// WM_GETTEXT also reads controls of another process, which GetWindowTextW cannot do. An empty
// result means either no text or no answer within 5 s; longer text is cut to 4095 characters.
std::wstring GetWindowTextOf(HWND hWnd) {
    wchar_t szText[4096] = {};
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(hWnd, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(szText), SMTO_NORMAL, 5000, &n))
        return std::wstring();
    szText[4095] = 0;
    return szText;
}

// Message boxes share this system dialog class, so they are in the result as well.
std::vector<HWND> FindDialogs(DWORD dwPid) { return Collect(L"#32770", nullptr, dwPid, true); }

std::vector<HWND> FindMessageBoxes(DWORD dwPid) {
    std::vector<HWND> boxes;
    for (HWND h : FindDialogs(dwPid))
        if (GetDlgItem(h, kMessageBoxTextId)) boxes.push_back(h);
    return boxes;
}

HWND WaitForMessageBox(DWORD dwPid, DWORD dwTimeoutMs) {
    DWORD dwStart = GetTickCount();
    for (;;) {
        std::vector<HWND> boxes = FindMessageBoxes(dwPid);
        if (!boxes.empty()) return boxes.front();
        if (GetTickCount() - dwStart >= dwTimeoutMs) return nullptr;
        Sleep(kPollMs);
    }
}

std::wstring GetMessageBoxText(HWND hBox) {
    HWND hText = GetDlgItem(hBox, kMessageBoxTextId);
    return hText ? GetWindowTextOf(hText) : std::wstring();
}

// The message is posted, so the dialog may still be open on return; for a message box,
// WaitForNoMessageBox waits until it has gone.
bool PressButton(HWND hDialog, int nButtonId) {
    HWND hButton = GetDlgItem(hDialog, nButtonId);
    if (!hButton) return false;
    // BN_CLICKED through the dialog's own command path, as a click on the button would do.
    return PostMessageW(hDialog, WM_COMMAND, MAKEWPARAM(nButtonId, BN_CLICKED),
                        reinterpret_cast<LPARAM>(hButton)) != FALSE;
}

// True at once when no box has appeared yet, so wait for the expected box first.
bool WaitForNoMessageBox(DWORD dwPid, DWORD dwTimeoutMs) {
    DWORD dwStart = GetTickCount();
    while (!FindMessageBoxes(dwPid).empty()) {
        if (GetTickCount() - dwStart >= dwTimeoutMs) return false;
        Sleep(kPollMs);
    }
    return true;
}

Process::~Process() {
    if (IsRunning()) Terminate();
    Close();
}

// The source is emptied so that its destructor neither ends nor closes the process that now
// belongs to this object.
Process::Process(Process&& o) noexcept : m_hProcess(o.m_hProcess), m_dwPid(o.m_dwPid) {
    o.m_hProcess = nullptr;
    o.m_dwPid = 0;
}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        if (IsRunning()) Terminate();
        Close();
        // Close has emptied this object, so the swap leaves the source empty.
        std::swap(m_hProcess, o.m_hProcess);
        std::swap(m_dwPid, o.m_dwPid);
    }
    return *this;
}

// Only drops the handle and does not end the program; callers that want it ended call Terminate
// first, which needs the handle.
void Process::Close() {
    if (m_hProcess) CloseHandle(m_hProcess);
    m_hProcess = nullptr;
    m_dwPid = 0;
}

// An object can be started again: the earlier program is ended first, and after a failed start the
// object holds no process. The arguments are appended as they are, so the caller quotes those with
// blanks.
bool Process::Start(const std::wstring& szProgram, const std::wstring& szArguments, const EnvVars& env,
                    const std::wstring& szFolder) {
    if (IsRunning()) Terminate();
    Close();
    std::wstring szCommand = L"\"" + szProgram + L"\"";
    if (!szArguments.empty()) szCommand += L" " + szArguments;
    // CreateProcessW may write into the command line, so it gets a modifiable, zero-terminated
    // copy.
    std::vector<wchar_t> command(szCommand.begin(), szCommand.end());
    command.push_back(0);
    std::vector<wchar_t> block = BuildEnvironment(env);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // Without CREATE_UNICODE_ENVIRONMENT the wide block would be read as ANSI text. Handles of the
    // test process are not inherited.
    if (!CreateProcessW(szProgram.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                        block.data(), szFolder.empty() ? nullptr : szFolder.c_str(), &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    m_hProcess = pi.hProcess;
    m_dwPid = pi.dwProcessId;
    return true;
}

// Also false when nothing was started. The handle stays open, so the exit code can be asked for
// again; on false *pdwExitCode is not written.
bool Process::Wait(DWORD dwTimeoutMs, DWORD* pdwExitCode) {
    if (!m_hProcess || WaitForSingleObject(m_hProcess, dwTimeoutMs) != WAIT_OBJECT_0) return false;
    DWORD dwCode = 0;
    GetExitCodeProcess(m_hProcess, &dwCode);
    if (pdwExitCode) *pdwExitCode = dwCode;
    return true;
}

// Asks the handle rather than the exit code, because a program may itself exit with 259, the value
// of STILL_ACTIVE.
bool Process::IsRunning() const {
    return m_hProcess && WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT;
}

void Process::Terminate(UINT uExitCode) {
    if (!m_hProcess) return;
    TerminateProcess(m_hProcess, uExitCode);
    // TerminateProcess only begins the end; the wait lets the program's files and pipes be
    // released before the test goes on.
    WaitForSingleObject(m_hProcess, 5000);
}

bool RunProgram(const std::wstring& szProgram, const std::wstring& szArguments, const EnvVars& env,
                DWORD dwTimeoutMs, DWORD* pdwExitCode, const std::wstring& szFolder) {
    Process p;
    if (!p.Start(szProgram, szArguments, env, szFolder)) return false;
    if (p.Wait(dwTimeoutMs, pdwExitCode)) return true;
    p.Terminate();
    return false;
}

// For "C:\t\a.exe" the last separator is at index 4 and the result is "C:\t\". A path that does
// not fit the buffer gives "".
std::wstring TestExeFolder() {
    wchar_t szPath[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    std::wstring s(szPath, n);
    size_t slash = s.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : s.substr(0, slash + 1);
}

TempFolder::TempFolder() {
    wchar_t szTemp[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH, szTemp);
    if (n == 0 || n >= MAX_PATH) return;
    static LONG s_nCounter = 0;
    for (int i = 0; i < 100; ++i) {
        wchar_t szName[64];
        _snwprintf(szName, 64, L"corvane-test-%lu-%lu-%ld", GetCurrentProcessId(), GetTickCount(),
                   InterlockedIncrement(&s_nCounter));
        szName[63] = 0;
        std::wstring path = std::wstring(szTemp) + szName;
        // Fails for a name that already exists, so a folder left from elsewhere is never taken
        // over; the next try gets a new counter value.
        if (CreateDirectoryW(path.c_str(), nullptr)) {
            m_szPath = path;
            return;
        }
    }
}

TempFolder::~TempFolder() {
    // The check matters: with an empty path RemoveFolderTree would search "\*", the root of the
    // current drive.
    if (!m_szPath.empty()) RemoveFolderTree(m_szPath);
}

std::wstring TempFolder::File(const std::wstring& szName) const { return m_szPath + L"\\" + szName; }

bool TempFolder::Copy(const std::wstring& szSource, const std::wstring& szName) const {
    if (m_szPath.empty()) return false;
    std::wstring name = szName;
    if (name.empty()) {
        size_t slash = szSource.find_last_of(L"\\/");
        name = slash == std::wstring::npos ? szSource : szSource.substr(slash + 1);
    }
    return CopyFileW(szSource.c_str(), File(name).c_str(), FALSE) != FALSE;
}

bool FileExists(const std::wstring& szPath) {
    DWORD dwAttr = GetFileAttributesW(szPath.c_str());
    return dwAttr != INVALID_FILE_ATTRIBUTES && !(dwAttr & FILE_ATTRIBUTE_DIRECTORY);
}

// Works depth first, as RemoveDirectoryW takes only empty folders. Failures on single children are
// not reported by themselves, but what is left makes the last call fail.
bool RemoveFolderTree(const std::wstring& szPath) {
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW((szPath + L"\\*").c_str(), &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
            std::wstring child = szPath + L"\\" + fd.cFileName;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveFolderTree(child);
            } else {
                // DeleteFileW refuses read-only files, so the attributes are reset first.
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(hFind, &fd));
        // Must come before the removal, since an open search handle keeps the folder in use.
        FindClose(hFind);
    }
    return RemoveDirectoryW(szPath.c_str()) != FALSE;
}

// Needs a handle opened for synchronous use. In message read mode a reply longer than nReplyMax
// makes ReadFile fail, so it gives false, not a cut reply.
bool PipeRoundTrip(HANDLE hPipe, const std::vector<BYTE>& request, std::vector<BYTE>* pReply, size_t nReplyMax) {
    DWORD dw = 0;
    if (!WriteFile(hPipe, request.data(), static_cast<DWORD>(request.size()), &dw, nullptr)) return false;
    pReply->assign(nReplyMax, 0);
    if (!ReadFile(hPipe, pReply->data(), static_cast<DWORD>(pReply->size()), &dw, nullptr)) return false;
    pReply->resize(dw);
    return true;
}

bool ReadFileBytes(const std::wstring& szPath, std::vector<BYTE>* pData) {
    if (!pData) return false;
    pData->clear();
    // Sharing read, write and delete allows reading a file that another program still holds open
    // for writing, such as a log.
    HANDLE h = CreateFileW(szPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size = {};
    // The limit of 1 GiB keeps the size within the DWORD that ReadFile takes.
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart < 0x40000000;
    if (ok) {
        pData->resize(static_cast<size_t>(size.QuadPart));
        DWORD nRead = 0;
        // An empty file succeeds without a read; a short read counts as failure, and the partial
        // data is cleared below.
        ok = pData->empty() || (ReadFile(h, pData->data(), static_cast<DWORD>(pData->size()), &nRead, nullptr) &&
                                nRead == pData->size());
    }
    CloseHandle(h);
    if (!ok) pData->clear();
    return ok;
}

bool ReadFileUtf16(const std::wstring& szPath, std::wstring* pText) {
    if (!pText) return false;
    std::vector<BYTE> data;
    if (!ReadFileBytes(szPath, &data)) return false;
    size_t nUnits = data.size() / 2;
    // The bytes FF FE 41 00 0A make two units; the first is the mark, so the text is "A" and the
    // odd 0A is dropped.
    size_t nStart = (nUnits > 0 && data[0] == 0xFF && data[1] == 0xFE) ? 1 : 0;
    pText->assign(nUnits - nStart, L'\0');
    if (nUnits > nStart) memcpy(&(*pText)[0], data.data() + nStart * 2, (nUnits - nStart) * 2);
    return true;
}

bool ReadFileAnsi(const std::wstring& szPath, std::string* pText) {
    if (!pText) return false;
    std::vector<BYTE> data;
    if (!ReadFileBytes(szPath, &data)) return false;
    pText->assign(data.begin(), data.end());
    return true;
}

// Replaces an existing file; a size of 0 leaves an empty one.
bool WriteFileBytes(const std::wstring& szPath, const void* pData, size_t nSize) {
    HANDLE h = CreateFileW(szPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD nWritten = 0;
    bool ok = nSize == 0 || (WriteFile(h, pData, static_cast<DWORD>(nSize), &nWritten, nullptr) && nWritten == nSize);
    CloseHandle(h);
    return ok;
}

std::wstring GetEnv(const wchar_t* pszName) {
    // Holds the longest value Windows allows, 32767 characters, and its terminator. A variable set
    // to an empty value reads the same as an unset one.
    wchar_t szValue[32768];
    DWORD n = GetEnvironmentVariableW(pszName, szValue, 32768);
    if (n == 0 || n >= 32768) return std::wstring();
    return std::wstring(szValue, n);
}

}  // namespace test
}  // namespace corvane
