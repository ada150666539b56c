// Measures the front end's own work against the floor the platform sets for the same job,
// interleaved in one process after a warm-up, and prints each median and the ratio
// ours / floor (1.0 is the floor; higher is slower). Not a test: nothing is asserted.
//   frontend_bench [samples, default 7]
// Cases:
//   SendAndRecv QM_INQUERY      against the bare exchange with the same stand-in tunnel program
//                               plus the steps every exchange must take (overlapped handle,
//                               the server's process id checked, message mode, overlapped
//                               write and read), and against the bare blocking round trip
//   one log line (WriteLog)     against what each line must do with the file: open it for
//                               appending, lock, write, unlock, close
//   LoadXMLConfig, n connections against the stream load of the same file into a document
//                               made once (the store's own parse, the parser reading the file
//                               as it goes), and against a new document loading the file by
//                               path; then the store's CXMLConfig::Load alone (LoadXMLConfig
//                               less its two log lines and the reconnect hand-off) against the
//                               stream load, and against the load the store makes to keep the
//                               bytes (the file read whole into memory, then parsed)
//   alias checks, n connections the list's alias checks of a load (one add and one lookup per
//                               connection), in microseconds per connection
//   add of a saved connection   (SaveConnectedUserInfo) against one plain save of the store, and
//                               against one plain save plus the protection of one password
//   launch to first poll, n     Corvane.exe started on a file of n connections until the first
//                               status request reaches the tunnel program it started, against a
//                               program that starts the tunnel program, loads the same file into a
//                               new document and polls on a 1 s timer
#include "config/config_loader.h"
#include "config/user_info.h"
#include "config/xml_config.h"
#include "config/xml_dom.h"
#include "control/command_line.h"
#include "control/command_pipe.h"
#include "control/conn_state.h"
#include "control/messages.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "ui/login_dialog.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Op = std::function<bool()>;

int g_samples = 7;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per operation over one sample of n operations; negative when one failed.
double TimeOf(const Op& op, int n) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (!op()) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / n;
}

struct Side {
    const char* name;
    Op op;
};

// Median of the samples of each side, the sides taking turns after a warm-up; the first side
// is ours, each further one a floor that it is set against.
void Compare(const char* what, int nPerSample, const std::vector<Side>& sides, int nSamples = g_samples) {
    for (const Side& side : sides) TimeOf(side.op, 1);
    std::vector<std::vector<double>> times(sides.size());
    for (int i = 0; i < nSamples; ++i) {
        for (size_t k = 0; k < sides.size(); ++k) {
            const double d = TimeOf(sides[k].op, nPerSample);
            if (d < 0) {
                printf("%-32s failed (%s)\n", what, sides[k].name);
                fflush(stdout);
                return;
            }
            times[k].push_back(d);
        }
    }
    const double dOurs = Median(times[0]);
    printf("%-32s ours %9.1f us", what, dOurs * 1e6);
    for (size_t k = 1; k < sides.size(); ++k) {
        const double dFloor = Median(times[k]);
        printf("  | %s %9.1f us ratio %.2f", sides[k].name, dFloor * 1e6, dOurs / dFloor);
    }
    printf("\n");
    fflush(stdout);
}

void Compare(const char* what, int nPerSample, const Op& ours, const char* floorName, const Op& floor,
             int nSamples = g_samples) {
    Compare(what, nPerSample, {{"ours", ours}, {floorName, floor}}, nSamples);
}

// ---- Command pipe ------------------------------------------------------------------------

bool WaitForCommandPipe() {
    for (int i = 0; i < 200; ++i) {
        if (WaitNamedPipeW(VANTOR_PIPE_NAME, 50)) return true;
        Sleep(25);
    }
    return false;
}

bool OursInquery() {
    BYTE request[1] = {QM_INQUERY};
    BYTE reply[PIPE_BUFFER_SIZE];
    DWORD dwReply = sizeof(reply);
    const int nResult = SendAndRecv(request, sizeof(request), reply, &dwReply, PIPE_TIMEOUT_MS);
    if (nResult != 0) fprintf(stderr, "SendAndRecv: %d\n", nResult);
    return nResult == 0 && reply[0] == QM_INQUERY;
}

// The stand-in makes its next instance only after a client took the last one: a bare open
// can find no pipe for a moment, and is tried again as SendAndRecv would.
HANDLE OpenPipeRetrying(DWORD dwFlags) {
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    for (int nTry = 0; nTry < 100 && hPipe == INVALID_HANDLE_VALUE; ++nTry) {
        hPipe = CreateFileW(VANTOR_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, dwFlags, nullptr);
        if (hPipe == INVALID_HANDLE_VALUE && !WaitNamedPipeW(VANTOR_PIPE_NAME, 50)) Sleep(1);
    }
    return hPipe;
}

bool RawInquery() {
    HANDLE hPipe = OpenPipeRetrying(0);
    if (hPipe == INVALID_HANDLE_VALUE) return false;
    BYTE request[1] = {QM_INQUERY};
    BYTE reply[PIPE_BUFFER_SIZE];
    DWORD dwDone = 0;
    bool bOk = WriteFile(hPipe, request, sizeof(request), &dwDone, nullptr) && dwDone == sizeof(request) &&
               ReadFile(hPipe, reply, sizeof(reply), &dwDone, nullptr) && dwDone > 0 && reply[0] == QM_INQUERY;
    CloseHandle(hPipe);
    return bOk;
}

// One overlapped write or read, waited for up to the time-out.
bool Overlapped(HANDLE hPipe, HANDLE hEvent, bool bWrite, void* pBuffer, DWORD dwLength, DWORD* pdwDone) {
    OVERLAPPED ov = {};
    ov.hEvent = hEvent;
    BOOL bStarted = bWrite ? WriteFile(hPipe, pBuffer, dwLength, nullptr, &ov)
                           : ReadFile(hPipe, pBuffer, dwLength, nullptr, &ov);
    if (!bStarted) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(hEvent, PIPE_TIMEOUT_MS) != WAIT_OBJECT_0) {
            CancelIoEx(hPipe, &ov);
            GetOverlappedResult(hPipe, &ov, pdwDone, TRUE);
            return false;
        }
    }
    return GetOverlappedResult(hPipe, &ov, pdwDone, FALSE) != FALSE;
}

// The bare exchange with what SendAndRecv cannot leave out: an overlapped handle that does
// not lend the server our identity, the server's process id checked against the tunnel
// program it started, message read mode, and an overlapped write and read with a time-out
// (on one event made once).
bool MustDoInquery(DWORD dwServerPid) {
    static HANDLE s_hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE hPipe = OpenPipeRetrying(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
    if (hPipe == INVALID_HANDLE_VALUE) return false;
    ULONG ulPid = 0;
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    BYTE request[1] = {QM_INQUERY};
    BYTE reply[PIPE_BUFFER_SIZE];
    DWORD dwDone = 0;
    bool bOk = GetNamedPipeServerProcessId(hPipe, &ulPid) && ulPid == dwServerPid &&
               SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr) &&
               Overlapped(hPipe, s_hEvent, true, request, sizeof(request), &dwDone) && dwDone == sizeof(request) &&
               Overlapped(hPipe, s_hEvent, false, reply, sizeof(reply), &dwDone) && dwDone > 0 &&
               reply[0] == QM_INQUERY;
    CloseHandle(hPipe);
    return bOk;
}

// The process id of the pipe's server, as the stand-in serves it now.
DWORD CommandPipeServerPid() {
    HANDLE hPipe = OpenPipeRetrying(0);
    if (hPipe == INVALID_HANDLE_VALUE) return 0;
    ULONG ulPid = 0;
    if (!GetNamedPipeServerProcessId(hPipe, &ulPid)) ulPid = 0;
    BYTE request[1] = {QM_INQUERY};
    BYTE reply[PIPE_BUFFER_SIZE];
    DWORD dwDone = 0;
    if (WriteFile(hPipe, request, sizeof(request), &dwDone, nullptr))
        ReadFile(hPipe, reply, sizeof(reply), &dwDone, nullptr);
    CloseHandle(hPipe);
    return ulPid;
}

void BenchCommandPipe() {
    RestartVantor();
    if (!WaitForCommandPipe()) {
        fprintf(stderr, "the stand-in tunnel program did not come up\n");
        return;
    }
    const DWORD dwServerPid = CommandPipeServerPid();
    if (dwServerPid == 0) {
        fprintf(stderr, "cannot tell the stand-in's process id\n");
        return;
    }
    // The cheapest case and the noisiest: more samples.
    Compare("SendAndRecv QM_INQUERY", 50,
            {{"ours", OursInquery},
             {"exchange + must-do steps", [=] { return MustDoInquery(dwServerPid); }},
             {"bare round trip", RawInquery}},
            g_samples * 3);
    KillProcessByName(VANTOR_EXE_NAME);
}

// ---- Configuration -----------------------------------------------------------------------

std::wstring TempFile(const wchar_t* pszName) {
    wchar_t szFolder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szFolder);
    return std::wstring(szFolder) + L"corvane-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" + pszName;
}

bool WriteUtf8(const std::wstring& path, const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0], n, nullptr, nullptr);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD dwDone = 0;
    bool bOk = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &dwDone, nullptr) && dwDone == bytes.size();
    CloseHandle(h);
    return bOk;
}

// A configuration file with n saved connections, each with a remembered password, in the
// layout that the store writes.
bool WriteConfig(const std::wstring& path, int n) {
    std::wstring xml = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CORVANECONFIG>\n\t<CONFIGVERS>1.0</CONFIGVERS>\n"
                       L"\t<LOGININFO>\n\t\t<USERINFO>";
    for (int i = 0; i < n; ++i) {
        const std::wstring user = L"user" + std::to_wstring(i);
        const std::wstring host = L"10.0." + std::to_wstring(i / 250) + L"." + std::to_wstring(i % 250 + 1);
        wchar_t szProtected[PROTECTED_TEXT_LEN] = {};
        if (!EncryptPassword((L"password-" + std::to_wstring(i)).c_str(), szProtected, PROTECTED_TEXT_LEN)) return false;
        const wchar_t* pszIndent = L"\n\t\t\t\t";
        xml += L"\n\t\t\t<USER>";
        auto child = [&](const wchar_t* pszName, const std::wstring& text) {
            xml += pszIndent;
            xml += std::wstring(L"<") + pszName + L">" + text + L"</" + pszName + L">";
        };
        child(L"ALIASID", user + L"@" + host + L":443");
        child(L"NAME", user);
        child(L"HOST", host);
        child(L"PORT", L"443");
        child(L"PASSWORD", szProtected);
        child(L"REMPASSWORD", L"1");
        child(L"USBKEY", L"");
        child(L"REMPINWORD", L"0");
        child(L"LOGINMODE", L"0");
        child(L"ISCURRENT", i == 0 ? L"1" : L"0");
        child(L"PROXDETECT", L"0");
        child(L"FORGOTPASSWORDURL", L"");
        xml += L"\n\t\t\t</USER>";
    }
    xml += L"\n\t\t</USERINFO>\n\t\t<CURRENTUSER>user0@10.0.0.1:443</CURRENTUSER>\n\t\t<AUTOLOGIN>0</AUTOLOGIN>\n"
           L"\t\t<RECONNECT>1</RECONNECT>\n\t</LOGININFO>\n</CORVANECONFIG>\n";
    return WriteUtf8(path, xml);
}

bool UseConfigPath(const std::wstring& path) {
    memset(g_szXmlLocation, 0, sizeof(g_szXmlLocation));
    if (WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, g_szXmlLocation, sizeof(g_szXmlLocation) - 1, nullptr,
                            nullptr) == 0)
        return false;
    g_bXmlLocation = 1;
    return true;
}

bool DomLoad(const std::wstring& path) {
    corvane::ComPtr<IXMLDOMDocument> doc;
    if (FAILED(corvane::xmldom::CreateDomDocument(doc.put())) || !doc) return false;
    doc->put_async(VARIANT_FALSE);
    VARIANT file;
    VariantInit(&file);
    file.vt = VT_BSTR;
    file.bstrVal = SysAllocString(path.c_str());
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    HRESULT hr = doc->load(file, &bLoaded);
    VariantClear(&file);
    return SUCCEEDED(hr) && bLoaded == VARIANT_TRUE;
}

// The parse that the store itself makes: a read stream on the file into a document that
// lives for the whole run.
bool StreamLoad(IXMLDOMDocument* pDoc, const std::wstring& path) {
    return corvane::xmldom::LoadDocument(pDoc, path.c_str()) == corvane::xmldom::LoadResult::Loaded;
}

// The load as the store makes it, to keep the bytes that a failed save returns to: the file
// read whole into memory, then parsed from there.
bool KeptLoad(IXMLDOMDocument* pDoc, const std::wstring& path) {
    corvane::ComPtr<IStream> bytes;
    return corvane::xmldom::LoadDocument(pDoc, path.c_str(), &bytes) == corvane::xmldom::LoadResult::Loaded;
}

// What every line must do with the log file: open it for appending (it may have been moved or
// removed since the last line), take the append lock, write, unlock and close.
bool LogFloorLine(const std::wstring& path) {
    static const wchar_t kLine[] = L"2027.01.01 00:00:00 LOG_NOTICE [1:1]: frontend_bench: one log line\r\n";
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED ov = {};
    ov.Offset = 0xFFFFFFFE;
    ov.OffsetHigh = 0x7FFFFFFF;
    DWORD dwDone = 0;
    const bool bOk = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) &&
                     WriteFile(h, kLine, sizeof(kLine) - sizeof(wchar_t), &dwDone, nullptr) &&
                     UnlockFileEx(h, 0, 1, 0, &ov);
    CloseHandle(h);
    return bOk;
}

void BenchConfigLoad() {
    // LoadXMLConfig writes two lines to the log: their cost is part of its fixed cost.
    wchar_t szFolder[MAX_PATH] = {};
    if (GetLogFolder(szFolder, MAX_PATH)) {
        WriteLog(LOG_NOTICE, L"frontend_bench: the log folder is made\n");
        const std::wstring floorPath = std::wstring(szFolder) + L"\\frontend-bench-floor.txt";
        Compare("one log line (WriteLog)", 10, [] { WriteLog(LOG_NOTICE, L"frontend_bench: one log line"); return true; },
                "open + lock + write + unlock + close", [&] { return LogFloorLine(floorPath); });
        DeleteFileW(floorPath.c_str());
    }
    corvane::ComPtr<IXMLDOMDocument> reused;
    if (FAILED(corvane::xmldom::CreateDomDocument(reused.put())) || !reused) {
        fprintf(stderr, "cannot create a DOM document\n");
        return;
    }
    for (int n : {1, 16, 128, 512, 2048}) {
        const std::wstring path = TempFile((L"load-" + std::to_wstring(n) + L".xml").c_str());
        if (!WriteConfig(path, n) || !UseConfigPath(path)) {
            fprintf(stderr, "cannot write %d connections\n", n);
            continue;
        }
        char what[64];
        snprintf(what, sizeof(what), "LoadXMLConfig, %d connections", n);
        const int nPerSample = n >= 512 ? 1 : n >= 128 ? 3 : 10;
        Compare(what, nPerSample,
                {{"ours", [] { return LoadXMLConfig() == 0; }},
                 {"stream load, reused document", [&] { return StreamLoad(reused.get(), path); }},
                 {"new document by path", [&] { return DomLoad(path); }}});
        // The store's own part, without the log lines and the reconnect hand-off around it.
        snprintf(what, sizeof(what), "  CXMLConfig::Load, %d", n);
        Compare(what, nPerSample,
                {{"ours", [&] { return g_objXMLConfig.Load(path.c_str()); }},
                 {"stream load, reused document", [&] { return StreamLoad(reused.get(), path); }},
                 {"read whole, then parse", [&] { return KeptLoad(reused.get(), path); }}});
        if (n > 1 && g_objXMLConfig.GetUserCount() != n) fprintf(stderr, "  (loaded %d connections)\n",
                                                                 g_objXMLConfig.GetUserCount());
        DeleteFileW(path.c_str());
    }
}

// The alias checks of a load on their own: each record is added (the list refuses a known
// alias) after a lookup of its alias, as the reader does.
void BenchAliasChecks() {
    for (int n : {512, 2048}) {
        std::vector<std::wstring> aliases;
        for (int i = 0; i < n; ++i)
            aliases.push_back(L"user" + std::to_wstring(i) + L"@10.0." + std::to_wstring(i / 250) + L"." +
                              std::to_wstring(i % 250 + 1) + L":443");
        std::vector<double> samples;
        for (int s = 0; s < g_samples; ++s) {
            CUserInfoList list;
            std::vector<USER_INFO*> records;
            for (const std::wstring& alias : aliases) {
                records.push_back(new USER_INFO());
                CopyUserField(records.back()->szAliasId, alias.c_str());
            }
            const auto start = Clock::now();
            for (USER_INFO* p : records)
                if (list.Find(p->szAliasId) || !list.Add(p)) delete p;
            samples.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        const double d = Median(samples);
        printf("%-32s %9.1f us in all, %.3f us per connection\n",
               ("alias checks, " + std::to_string(n) + " connections").c_str(), d * 1e6, d * 1e6 / n);
        fflush(stdout);
    }
}

// Each add saves a connection of a new name into a store of 16.
void BenchAddConnection() {
    const std::wstring path = TempFile(L"add.xml");
    if (!WriteConfig(path, 16) || !UseConfigPath(path) || LoadXMLConfig() != 0) {
        fprintf(stderr, "cannot prepare the store\n");
        return;
    }
    int nNext = 0;
    auto add = [&] {
        USER_INFO pending;
        const std::wstring name = L"new" + std::to_wstring(nNext++);
        CopyUserField(pending.szName, name.c_str());
        CopyUserField(pending.szHost, L"192.168.1.1");
        CopyUserField(pending.szPort, L"443");
        CopyUserField(pending.szAliasId, (name + L"@192.168.1.1:443").c_str());
        CopyUserField(pending.szPassword, L"secret");
        CopyUserField(pending.szRemPassword, L"1");
        CopyUserField(pending.szRemPinWord, L"0");
        CopyUserField(pending.szLoginMode, L"0");
        CopyUserField(pending.szProxDetect, L"0");
        SaveConnectedUserInfo(&pending);
        return g_objXMLConfig.FindUser(pending.szAliasId);
    };
    // Each add protects the remembered password once: under Wine that weighs as much as a save.
    auto saveAndProtect = [] {
        wchar_t szProtected[PROTECTED_TEXT_LEN];
        return g_objXMLConfig.Save() && EncryptPassword(L"secret", szProtected, PROTECTED_TEXT_LEN);
    };
    Compare("add of a saved connection", 5,
            {{"ours", add},
             {"one plain save", [] { return g_objXMLConfig.Save(); }},
             {"save + protect a password", saveAndProtect}});
    DeleteFileW(path.c_str());
    DeleteFileW((path + L".new").c_str());
}


// ---- Launch ------------------------------------------------------------------------------

// Milliseconds since 1970: the stand-in's clock for its record.
ULONGLONG NowMs() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    return (t.QuadPart - 116444736000000000ULL) / 10000;
}

// The time of the first status request ("<ms> req 3 ...") in the stand-in's record, 0 while
// there is none.
ULONGLONG FirstInqueryMs(const std::wstring& record) {
    HANDLE h = CreateFileW(record.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    std::string text;
    char buffer[4096];
    DWORD dwRead = 0;
    while (ReadFile(h, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead > 0) text.append(buffer, dwRead);
    CloseHandle(h);
    for (size_t nAt = 0; nAt < text.size();) {
        size_t nEnd = text.find('\n', nAt);
        if (nEnd == std::string::npos) break;  // a line still being written
        const std::string line = text.substr(nAt, nEnd - nAt);
        const size_t nKind = line.find(' ');
        if (nKind != std::string::npos && line.compare(nKind, 7, " req 3 ") == 0)
            return strtoull(line.c_str(), nullptr, 10);
        nAt = nEnd + 1;
    }
    return 0;
}

std::wstring BenchFolder() {
    wchar_t szPath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring path(szPath);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Seconds from starting the program to the first status request the tunnel program it
// started receives; negative when none came within 10 s. The program and its tunnel program
// are ended afterwards.
double LaunchToFirstPoll(const std::wstring& exe, const std::wstring& arguments, const std::wstring& record) {
    DeleteFileW(record.c_str());
    SetEnvironmentVariableW(L"VANTOR_RECORD", record.c_str());
    std::wstring command = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    const ULONGLONG ullStart = NowMs();
    if (!CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, BenchFolder().c_str(), &si,
                        &pi))
        return -1;
    CloseHandle(pi.hThread);
    ULONGLONG ullFirst = 0;
    for (int i = 0; i < 2000 && !ullFirst; ++i) {
        Sleep(5);
        ullFirst = FirstInqueryMs(record);
    }
    Sleep(100);  // the exchange of that request ends before its client does
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    KillProcessByName(VANTOR_EXE_NAME);
    SetEnvironmentVariableW(L"VANTOR_RECORD", nullptr);
    // The next launch must not find the ended tunnel program's pipe still there.
    for (int i = 0; i < 500 && (WaitNamedPipeW(VANTOR_PIPE_NAME, 0) || GetLastError() != ERROR_FILE_NOT_FOUND); ++i)
        Sleep(10);
    return ullFirst ? static_cast<double>(ullFirst - ullStart) / 1000.0 : -1;
}

// Corvane.exe with the file against the floor program that loads it and polls on a 1 s timer.
void BenchLaunch() {
    const std::wstring folder = BenchFolder();
    const std::wstring record = TempFile(L"launch-record.txt");
    KillProcessByName(VANTOR_EXE_NAME);
    for (int n : {512, 2048}) {
        const std::wstring path = TempFile((L"launch-" + std::to_wstring(n) + L".xml").c_str());
        if (!WriteConfig(path, n)) {
            fprintf(stderr, "cannot write %d connections\n", n);
            continue;
        }
        const std::wstring quoted = L"\"" + path + L"\"";
        const std::wstring corvane = folder + L"Corvane.exe", floorExe = folder + L"poll_floor.exe";
        // A warm-up of each side: the first launches of a session pay for Wine's own start.
        LaunchToFirstPoll(corvane, L"x " + quoted, record);
        LaunchToFirstPoll(floorExe, L"start " + quoted, record);
        std::vector<double> ours, floor;
        for (int i = 0; i < g_samples; ++i) {
            ours.push_back(LaunchToFirstPoll(corvane, L"x " + quoted, record));
            floor.push_back(LaunchToFirstPoll(floorExe, L"start " + quoted, record));
        }
        char what[64];
        snprintf(what, sizeof(what), "launch to first poll, %d", n);
        if (*std::min_element(ours.begin(), ours.end()) < 0 || *std::min_element(floor.begin(), floor.end()) < 0) {
            printf("%-32s failed (no status request came)\n", what);
        } else {
            const double dOurs = Median(ours), dFloor = Median(floor);
            printf("%-32s ours %9.1f ms  | 1 s timer window loading the file %9.1f ms ratio %.2f\n", what,
                   dOurs * 1e3, dFloor * 1e3, dOurs / dFloor);
        }
        fflush(stdout);
        DeleteFileW(path.c_str());
    }
    DeleteFileW(record.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_samples = atoi(argv[1]);
    if (g_samples <= 0) {
        fprintf(stderr, "usage: frontend_bench [samples]\n");
        return 2;
    }
    CreateSharedLocks();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    InitLog(nullptr);
    BenchCommandPipe();
    BenchConfigLoad();
    BenchAliasChecks();
    BenchAddConnection();
    BenchLaunch();
    return 0;
}
