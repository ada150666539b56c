#include "control/update_check.h"

#include "config/xml_config.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/main_window.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/raii.h"
#include "platform/registry.h"
#include "platform/secret.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "res/resource.h"
#include <shellapi.h>
#include <softpub.h>
#include <wintrust.h>
#include <vector>

namespace {

const wchar_t kUpdaterExe[] = L"Relivo.exe";
const wchar_t kDefaultConfigFile[] = L"kovra.xml";
const wchar_t kDefaultLocalFile[] = L"kovra.exe";
const wchar_t kDefaultVersion[] = L"1.0.1.0000";
constexpr int kCheckFailed = 4;
constexpr size_t kMaxAddressLen = 511;

std::wstring ReadProductText(const wchar_t* pszValue, const wchar_t* pszDefault, int nCapacity = 512) {
    // One character more than the size given to the registry call, and zeroed, so a value that
    // fills nCapacity still ends in a terminator. A failed read and an empty value both give the
    // default.
    std::vector<wchar_t> buffer(static_cast<size_t>(nCapacity) + 1, 0);
    int nSize = nCapacity;
    if (ReadProductRegString(pszValue, buffer.data(), &nSize) != 0 || !buffer[0]) return pszDefault ? pszDefault : L"";
    return buffer.data();
}

std::wstring TempFolder() {
    wchar_t szTemp[MAX_PATH] = {};
    DWORD n = GetTempPathW(MAX_PATH, szTemp);
    // When the buffer is too small GetTempPathW returns the size it needs, so a result of MAX_PATH
    // or more means that no path was written.
    return (n && n < MAX_PATH) ? szTemp : L"";
}

// Base64 of the UTF-16 bytes of a text, on one line.
std::wstring EncodeUtf16Base64(const std::wstring& text) {
    const BYTE* pData = reinterpret_cast<const BYTE*>(text.c_str());
    const int nBytes = static_cast<int>(text.size() * sizeof(wchar_t));
    // Base64Encode writes no terminator and sets nOut to the letters written. The two UTF-16
    // characters of "ab" are 4 bytes and give the 8 letters "YQBiAA==".
    std::vector<char> out(static_cast<size_t>(Base64EncodeLength(nBytes, BASE64_NO_CRLF)) + 1, 0);
    int nOut = static_cast<int>(out.size());
    if (!Base64Encode(pData, nBytes, out.data(), &nOut, BASE64_NO_CRLF)) return L"";
    std::wstring wide(out.data(), out.data() + (nOut < static_cast<int>(out.size()) ? nOut : 0));
    SecureZeroMemory(out.data(), out.size());
    return wide;
}

// The Base64 letters that would end or split the user information of an address.
std::wstring PercentEncodeUserInfo(const std::wstring& text) {
    // Base64 consists of letters, digits and these three signs, so nothing else needs escaping:
    // "YQBiAA==" becomes "YQBiAA%3D%3D".
    std::wstring out;
    for (wchar_t ch : text) {
        if (ch == L'+')
            out += L"%2B";
        else if (ch == L'/')
            out += L"%2F";
        else if (ch == L'=')
            out += L"%3D";
        else
            out += ch;
    }
    return out;
}

// The address of mode 2; empty (and *pbMissing) when a part of it is missing, empty alone
// when it does not fit.
std::wstring BuildMode2Url(bool* pbMissing) {
    *pbMissing = true;
    const std::wstring configFile = ReadProductText(L"RelivoConfigFile", kDefaultConfigFile);
    USER_INFO current;
    if (!g_objXMLConfig.GetCurrentUser(&current)) return L"";
    wchar_t szCredential[256] = {};
    corvane::ScopedWipe<decltype(szCredential)> wipe(szCredential);
    if (g_bSessionCookie)
        Utf8ToWide(g_szSessionCookie, szCredential, ARRAYSIZE(szCredential));
    else {
        CONN_INFO conn;
        corvane::ScopedWipe<CONN_INFO> wipeConn(conn);
        GetConnRequest(&conn);
        conn.password[sizeof(conn.password) - 1] = 0;
        AnsiToWide(conn.password, szCredential, ARRAYSIZE(szCredential));
    }
    if (!current.szHost[0] || !current.szName[0] || !current.szPort[0] || !szCredential[0]) return L"";
    *pbMissing = false;
    std::wstring url;
    if (!BuildRelivoAddress(current.szName, szCredential, current.szHost, current.szPort, configFile.c_str(), &url)) {
        WriteLog(LOG_ERR, L"CheckForNewVersion: the update address does not fit; no check\n");
        return L"";
    }
    WriteLog(LOG_DEBUG, L"CheckForNewVersion szRelivoUrl = https://%s:%s/%s", current.szHost, current.szPort,
             configFile.c_str());
    return url;
}

// Starts the updater from the program's folder with the temporary folder as its current
// directory and waits for it; kCheckFailed when it cannot be started.
int RunUpdater(const wchar_t* pszVerb, const wchar_t* pszUrl, const wchar_t* pszLocalFile, const wchar_t* pszVersion,
               const wchar_t* pszKind, size_t nMaxLine, const wchar_t* pszStartError) {
    const std::wstring folder = GetExeFolder();
    const std::wstring exe = folder + kUpdaterExe;
    std::vector<wchar_t> line(nMaxLine + 1, 0);
    if (!BuildUpdaterCommandLine(folder.c_str(), pszVerb, pszUrl, pszLocalFile, pszVersion, pszKind, line.data(),
                                 line.size())) {
        WriteLog(LOG_ERR, L"Update check: refused an unsafe or overlong updater command line\n");
        return kCheckFailed;
    }
    const std::wstring temp = TempFolder();
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // The program is named by its full path in the first argument, so Windows does not search for
    // it. The command line must be a writable buffer because CreateProcessW may change it. Without
    // a temporary folder the child inherits the current directory.
    const BOOL bStarted = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                         temp.empty() ? nullptr : temp.c_str(), &si, &pi);
    // The child has its own copy of the command line by now. SecureZeroMemory does not touch the
    // last error, so GetLastError below still reports why CreateProcessW failed.
    SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    if (!bStarted) {
        wchar_t szText[128] = {};
        FormatW(szText, ARRAYSIZE(szText), pszStartError, static_cast<int>(GetLastError()));
        ShowLastErrorBox(szText);
        return kCheckFailed;
    }
    corvane::UniqueHandle hProcess(pi.hProcess), hThread(pi.hThread);
    // There is no timeout: the calling thread stands still as long as the updater runs, so this
    // must not be called on a thread that has to keep handling window messages.
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD dwExit = kCheckFailed;
    if (!GetExitCodeProcess(pi.hProcess, &dwExit)) dwExit = kCheckFailed;
    return static_cast<int>(dwExit);
}

void OfferUpdate(const std::wstring& url, const std::wstring& localFile, const std::wstring& version) {
    wchar_t szAsk[512] = {};
    LoadStringW(g_hResInstance, IDS_ASK_UPDATE_NOW, szAsk, ARRAYSIZE(szAsk));
    // Closing the box or choosing Cancel leaves everything as it was; the connection is touched
    // only after the files have been fetched.
    if (MessageBoxW(nullptr, szAsk, g_szProductTitle, MB_ICONINFORMATION | MB_OKCANCEL) != IDOK) return;
    const int nResult = UpdateFiles(url.c_str(), localFile.c_str(), version.c_str());
    if (nResult != 3) {
        WriteLog(LOG_ERR, L"Update files failed, error code = %d\n", nResult);
        return;
    }
    // SendMessageW returns only after the main window has handled the command, so the disconnect
    // request is processed before the pause and before Vantor.exe is ended. The main window's
    // thread must therefore be free to handle messages.
    SendMessageW(g_hMainWnd, WM_COMMAND, IDM_DISCONNECT, 0);
    SleepEx(1000, TRUE);
    KillProcessByName(L"Vantor.exe");
    RunUpdatePackage();
    SendMessageW(g_hMainWnd, WM_COMMAND, IDM_EXIT, 0);
}

using PFN_WIN_VERIFY_TRUST = LONG(WINAPI*)(HWND, GUID*, LPVOID);

}  // namespace

bool IsSafeUpdaterArgument(const wchar_t* pszText) {
    if (!pszText || !pszText[0]) return false;
    // The updater's arguments are separated by blanks, so a version such as "1.0 beta" would
    // arrive as two words and shift the fields after it. The first comparison covers the blank and
    // all control characters below it.
    for (const wchar_t* p = pszText; *p; ++p)
        if (*p <= L' ' || *p == L'"' || *p == 0x7F) return false;
    return true;
}

bool BuildUpdaterCommandLine(const wchar_t* pszExeFolder, const wchar_t* pszVerb, const wchar_t* pszUrl,
                             const wchar_t* pszLocalFile, const wchar_t* pszVersion, const wchar_t* pszKind,
                             wchar_t* pszOut, size_t nCapacity) {
    // The folder is the one field placed inside quotes, so it may contain blanks, but a quote in
    // it would end the program path early.
    if (!pszExeFolder || wcschr(pszExeFolder, L'"')) return false;
    for (const wchar_t* psz : {pszVerb, pszUrl, pszLocalFile, pszVersion, pszKind})
        if (!IsSafeUpdaterArgument(psz)) return false;
    // The installer name must stay a bare file name inside the temporary folder.
    if (wcspbrk(pszLocalFile, L"\\/:")) return false;
    // The credential travels inside the address of mode 2 only, never as a word of its own.
    return FormatW(pszOut, nCapacity, L"\"%s%s\" %s %s %s %s %s -", pszExeFolder, kUpdaterExe, pszVerb, pszUrl,
                   pszLocalFile, pszVersion, pszKind);
}

bool BuildRelivoAddress(const wchar_t* pszUser, const wchar_t* pszCredential, const wchar_t* pszHost,
                        const wchar_t* pszPort, const wchar_t* pszFile, std::wstring* pOut) {
    // Cleared before the inputs are read, so pOut must not own any of the texts passed in. It
    // stays empty on each failure.
    pOut->clear();
    if (!pszUser || !pszCredential || !pszHost || !pszPort || !pszFile) return false;
    std::wstring user = PercentEncodeUserInfo(EncodeUtf16Base64(pszUser));
    std::wstring credential = PercentEncodeUserInfo(EncodeUtf16Base64(pszCredential));
    // Room for 511 characters and the terminator. Encoding uses this up quickly: a credential of
    // 32 characters is 64 bytes and becomes 88 Base64 letters, and each escaped sign then takes
    // three.
    std::vector<wchar_t> url(kMaxAddressLen + 1, 0);
    const bool bFits = !user.empty() && !credential.empty() &&
                       FormatW(url.data(), url.size(), L"https://%s:%s@%s:%s/%s", user.c_str(), credential.c_str(),
                               pszHost, pszPort, pszFile);
    if (bFits) pOut->assign(url.data());
    // With an empty text the size is 0 and nothing is written. The copy in pOut remains, and
    // wiping it is up to the caller.
    SecureZeroMemory(&credential[0], credential.size() * sizeof(wchar_t));
    SecureZeroMemory(url.data(), url.size() * sizeof(wchar_t));
    return bFits;
}

HANDLE OpenInstallerForRun(const wchar_t* pszPath) {
    HANDLE h = CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null; it is turned into
    // null so that a plain test of the handle works. The open also fails while another process
    // holds the file open for writing.
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

const wchar_t* UpdaterLoginKind(bool bSessionCookie, int32_t nAuthType) {
    // A session cookie outranks the authentication type: with the flag set, even AUTH_PASSWORD
    // gives "cookie".
    if (bSessionCookie || nAuthType == AUTH_COOKIE || nAuthType == AUTH_CERT) return L"cookie";
    if (nAuthType == AUTH_PASSWORD) return L"password";
    return nullptr;
}

int CheckUpdate(const wchar_t* pszUrl, const wchar_t* pszLocalFile, const wchar_t* pszVersion) {
    const wchar_t* pszKind = UpdaterLoginKind(g_bSessionCookie != 0, GetConnAuthType());
    if (!pszKind) {
        ShowLastErrorBox(L"CheckForNewVersion Invalid authentication type for Relivo");
        return kCheckFailed;
    }
    return RunUpdater(L"check", pszUrl, pszLocalFile, pszVersion, pszKind, 511, L"CreateProcess failed (%d).\n");
}

int UpdateFiles(const wchar_t* pszUrl, const wchar_t* pszLocalFile, const wchar_t* pszVersion) {
    const wchar_t* pszKind = UpdaterLoginKind(false, GetConnAuthType());
    if (!pszKind) return kCheckFailed;
    return RunUpdater(L"update", pszUrl, pszLocalFile, pszVersion, pszKind, 259,
                      L"UpdateFiles CreateProcess failed (%d).\n");
}

DWORD WINAPI CheckForNewVersion(LPVOID pParam) {
    // The mode is read through this pointer after the wait as well, so the integer must outlive
    // the wait; a local variable of the function that creates the thread may be gone by then.
    const int32_t* pnMode = static_cast<const int32_t*>(pParam);
    if (!pnMode) return 1;
    WaitForSingleObject(g_hRelivoHandle, INFINITE);
    std::wstring url = ReadProductText(L"RelivoUrl", L"", 511);
    // Mode 1 without a configured address is a normal end. Mode 2 replaces the registry address,
    // and any other value keeps it.
    if (*pnMode == 1 && url.empty()) return 0;
    if (*pnMode == 2) {
        bool bMissing = true;
        url = BuildMode2Url(&bMissing);
        if (bMissing) return 1;
    }
    const std::wstring localFile = ReadProductText(L"RelivoLocalFile", kDefaultLocalFile);
    const std::wstring version = ReadProductText(L"ProductVer", kDefaultVersion);
    if (url.empty()) return 0;
    // The cases are the updater's exit codes, with 4 also standing for an updater that could not
    // be run. A code without a case ends the check silently.
    switch (CheckUpdate(url.c_str(), localFile.c_str(), version.c_str())) {
    case 1: WriteLog(LOG_INFO, L"No new version exists"); break;
    case 4: WriteLog(LOG_ERR, L"Check update failed.\n"); break;
    case 2:
        WriteLog(LOG_INFO, L"New version exists");
        OfferUpdate(url, localFile, version);
        break;
    default: break;
    }
    // Wiped only now because OfferUpdate passes the same address on to UpdateFiles.
    SecureZeroMemory(&url[0], url.size() * sizeof(wchar_t));
    return 0;
}

bool IsAuthenticodeSigned(const wchar_t* pszPath, HANDLE hFile) {
    // The search is limited to the system folder, so a wintrust.dll lying beside the program is
    // not loaded.
    corvane::UniqueModule hWintrust(LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!hWintrust) return false;
    auto pfnVerify = reinterpret_cast<PFN_WIN_VERIFY_TRUST>(GetProcAddress(hWintrust.get(), "WinVerifyTrust"));
    if (!pfnVerify) return false;
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = pszPath;
    // The handle stays the caller's. When it is null, WinVerifyTrust opens the file by its path.
    file.hFile = hFile;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window tells WinVerifyTrust that there is no interactive user.
    const LONG lResult = pfnVerify(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    // The verify call leaves state data behind that only a second call with the same structure
    // releases, whatever the verdict was. The verdict is already in lResult, so this call cannot
    // change it.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    pfnVerify(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    return lResult == ERROR_SUCCESS;
}

int32_t RunUpdatePackage() {
    const std::wstring localFile = ReadProductText(L"RelivoLocalFile", kDefaultLocalFile);
    wchar_t szPath[MAX_PATH] = {};
    std::wstring temp = TempFolder();
    // The format below adds its own backslash, so the one at the end of the temporary path is
    // dropped.
    if (!temp.empty() && temp.back() == L'\\') temp.pop_back();
    if (wcspbrk(localFile.c_str(), L"\\/:") || !FormatW(szPath, ARRAYSIZE(szPath), L"%s\\%s", temp.c_str(),
                                                        localFile.c_str()))
        return -1;
    // A downloaded program runs only with a signature that Windows trusts. The file stays
    // open without write or delete sharing from the check until it has been started, so the
    // program started is the one that was checked.
    corvane::UniqueHandle hFile(OpenInstallerForRun(szPath));
    if (!hFile || !IsAuthenticodeSigned(szPath, hFile.get())) {
        WriteLog(LOG_ERR, L"Update package %s is not validly signed; not started\n", szPath);
        return -1;
    }
    // From Vista on, "runas" makes Windows ask for elevation; a refusal there makes the start fail
    // and gives -2.
    const wchar_t* pszVerb = IsVistaOrLater() ? L"runas" : L"open";
    const HINSTANCE h = ShellExecuteW(nullptr, pszVerb, szPath, nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecuteW returns a number dressed as a handle: values above 32 mean success, the others
    // are error codes.
    return reinterpret_cast<INT_PTR>(h) > 32 ? 0 : -2;
}

DWORD GetFileVersionText(const wchar_t* pszPath, wchar_t* pszOut, size_t nCapacity) {
    DWORD dwHandle = 0;
    const DWORD dwSize = GetFileVersionInfoSizeW(pszPath, &dwHandle);
    if (!dwSize) return GetLastError();
    std::vector<BYTE> data(dwSize);
    if (!GetFileVersionInfoW(pszPath, 0, dwSize, data.data())) return GetLastError();
    VS_FIXEDFILEINFO* pInfo = nullptr;
    UINT uLen = 0;
    // The root block holds the fixed version data. pInfo points into data, so it is valid only
    // while that vector lives.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&pInfo), &uLen) || uLen < sizeof(*pInfo))
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    FormatW(pszOut, nCapacity, L"%u.%u.%u.%u", HIWORD(pInfo->dwFileVersionMS), LOWORD(pInfo->dwFileVersionMS),
            HIWORD(pInfo->dwFileVersionLS), LOWORD(pInfo->dwFileVersionLS));
    return 0;
}

int CompareFileVersion(const wchar_t* pszLocalFile, const wchar_t* pszVersion) {
    std::wstring temp = TempFolder();
    // Joined without a separator because GetTempPathW ends its path with a backslash.
    const std::wstring path = temp + pszLocalFile;
    if (!FileExists(path.c_str())) return 1;
    wchar_t szVersion[64] = {};
    if (GetFileVersionText(path.c_str(), szVersion, ARRAYSIZE(szVersion)) != 0) return 4;
    return _wcsicmp(szVersion, pszVersion) < 0 ? 2 : 1;
}
