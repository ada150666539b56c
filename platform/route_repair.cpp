/*
 * Undoes recorded DNS and route changes, driven by the "IsProxy" flag in the registry.
 * DomainRouteRecoverIfNecessary reads the flag and, when it is 1, works through the DNS records
 * and then the route records, clearing the flag last. Both lists go through DrainRecords, which
 * deletes a record only after it was handled, so an interrupted repair goes on with what is left.
 * DNS records are written back to the interface's key, while route records become a route.exe
 * command run without a window. The program path and the time limit of that command are
 * unsynchronized globals, to be set before a repair starts.
 */
#include "platform/route_repair.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/registry.h"
#include "platform/text.h"
#include <winsock2.h>
#include <shellapi.h>
#include <cwchar>
#include <string>
#include <vector>

using corvane::UniqueHandle;
using corvane::UniqueRegKey;

const wchar_t g_szDomainRouteKey[] = L"SOFTWARE\\Brackmoor\\Brackmoor Corvane\\DomainRoute";
// Ends in a backslash because the interface GUID is appended directly.
const wchar_t g_szTcpipInterfacesKey[] = L"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters\\Interfaces\\";

namespace {

// In this key the value name is the interface GUID and the data its DNS server list.
const wchar_t kDnsSettingKey[] = L"SOFTWARE\\Brackmoor\\Brackmoor Corvane\\DomainRoute\\DnsSetting";
// Here the value name itself is the route's address; the data is not read.
const wchar_t kRouteSettingKey[] = L"SOFTWARE\\Brackmoor\\Brackmoor Corvane\\DomainRoute\\RouteSetting";
const wchar_t kRestoreFile[] = L"C:\\Program Files\\Brackmoor\\Brackmoor Corvane\\Restore.reg";
const wchar_t kInterfacesRegPath[] =
    L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// KEY_SET_VALUE covers deleting values as well as writing them, which the draining loop needs.
constexpr REGSAM kAccess = KEY_READ | KEY_SET_VALUE;  // 0x2001B
// Serves as the smallest name buffer and as the limit for records: names of 260 characters or more
// are dropped unhandled.
constexpr DWORD kValueNameChars = 260;

// Empty means that route.exe of the system folder is used.
wchar_t g_szRouteOverride[MAX_PATH] = L"";
DWORD g_dwRouteTimeoutMs = ROUTE_COMMAND_TIMEOUT_MS;

// A missing key is created empty, so a machine without any records is no error.
LONG CreateKey(const wchar_t* pszPath, UniqueRegKey* pKey) {
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, pszPath, 0, nullptr, 0, kAccess, nullptr, pKey->put(), nullptr);
}

// The whole name of the first value; ERROR_NO_MORE_ITEMS when there is none. The buffer
// follows the longest name the key reports, so that no name ends the walk half read.
LONG FirstValueName(HKEY hKey, std::wstring* pName) {
    pName->clear();
    // The longest name may grow between the size query and the read, so the pair is repeated, but
    // at most four times so that constant changes cannot trap the loop.
    for (int nTry = 0; nTry < 4; ++nTry) {
        DWORD nLongest = 0;
        LONG r = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nLongest,
                                  nullptr, nullptr, nullptr);
        if (r != ERROR_SUCCESS) return r;
        // The reported length excludes the terminator. A longest name of 38 gets the minimum of
        // 260 units, one of 300 gets 302.
        std::vector<wchar_t> name(nLongest + 2 < kValueNameChars ? kValueNameChars : nLongest + 2, 0);
        DWORD nName = static_cast<DWORD>(name.size());
        r = RegEnumValueW(hKey, 0, name.data(), &nName, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_MORE_DATA) continue;  // a longer name arrived meanwhile
        if (r == ERROR_SUCCESS) pName->assign(name.data(), nName < name.size() ? nName : name.size() - 1);
        return r;
    }
    return ERROR_MORE_DATA;
}

// Puts one recorded DNS server list back as the interface's "NameServer". A record that can
// never be applied (not a "{GUID}" name, not a bounded string) is logged and dropped.
LONG ApplyDnsRecord(HKEY hDns, const wchar_t* pszName) {
    DWORD dwType = 0;
    DWORD cb = 0;
    // The first query fetches only type and size, so an oversized or mistyped record is refused
    // before memory is taken for it.
    LONG r = RegQueryValueExW(hDns, pszName, nullptr, &dwType, nullptr, &cb);
    if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
        WriteLog(LOG_ERR, L"RegQueryValueEx failed at ProcessDNSIfProxy, error code = %d", static_cast<int>(r));
        return r;
    }
    if (!IsGuidText(pszName) || dwType != REG_SZ || cb > DNS_RECORD_MAX_BYTES) {
        WriteLog(LOG_ERR, L"Skipped DNS record \"%s\" (type %d, %d bytes): not an interface's server list\n",
                 pszName, static_cast<int>(dwType), static_cast<int>(cb));
        // Success makes DrainRecords delete the record; an error would stop there at every later
        // run and block the records behind it.
        return ERROR_SUCCESS;
    }
    // Two spare units so that the text ends in a NUL whatever the stored data holds.
    std::vector<wchar_t> data(cb / sizeof(wchar_t) + 2, 0);
    DWORD cbRead = cb;
    r = RegQueryValueExW(hDns, pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(data.data()), &cbRead);
    // The record may have changed since the first query. Data that grew fails here, and another
    // type is turned into an error, so the record is kept for the next run.
    if (r != ERROR_SUCCESS || dwType != REG_SZ) {
        if (r == ERROR_SUCCESS) r = ERROR_INVALID_DATA;
        WriteLog(LOG_ERR, L"RegQueryValueEx second time failed at ProcessDNSIfProxy, error code = %d",
                 static_cast<int>(r));
        return r;
    }
    WriteLog(LOG_INFO, L"Get dev_guid = %s...dns_servers = %s\n", pszName, data.data());
    wchar_t szPath[MAX_PATH];
    if (!FormatW(szPath, MAX_PATH, L"%s%s", g_szTcpipInterfacesKey, pszName)) return ERROR_BUFFER_OVERFLOW;
    UniqueRegKey ifKey;
    r = CreateKey(szPath, &ifKey);
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"RegCreateKeyEx second time failed at ProcessDNSIfProxy, error code = %d",
                 static_cast<int>(r));
        return r;
    }
    // Writes the text up to its first NUL, with a size computed anew rather than the recorded one.
    r = WriteRegText(ifKey.get(), L"NameServer", data.data());
    if (r != ERROR_SUCCESS)
        WriteLog(LOG_ERR, L"RegSetValueEx failed at ProcessDNSIfProxy, error code = %d", static_cast<int>(r));
    return r;
}

bool IsHexDigit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// What the address parser reads as a whole: numbers (decimal, octal, hex) and dots. Anything
// else (blanks, trailing text) would be cut off silently by the parser.
bool HasOnlyAddressCharacters(const wchar_t* pszText) {
    if (!*pszText) return false;
    for (const wchar_t* p = pszText; *p; ++p)
        if (!IsHexDigit(*p) && *p != L'.' && *p != L'x' && *p != L'X') return false;
    return true;
}

// Hands every recorded value of the key to handle(hKey, name) and deletes it after; stops at
// the first failure. pszCaller names the operation in the log lines.
template <typename F>
int DrainRecords(const wchar_t* pszKey, const wchar_t* pszCaller, F&& handle) {
    UniqueRegKey key;
    LONG r = CreateKey(pszKey, &key);
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"RegCreateKeyEx failed at %s, error code = %d", pszCaller, static_cast<int>(r));
        return r;
    }
    // Each handled record is deleted, so index 0 is always the next one.
    for (;;) {
        std::wstring name;
        r = FirstValueName(key.get(), &name);
        if (r == ERROR_NO_MORE_ITEMS) return 0;
        if (r != ERROR_SUCCESS) return r;
        // No interface GUID nor IPv4 address is that long: such a record can never be
        // applied, and it must not hold up the records behind it.
        if (name.size() >= kValueNameChars) {
            WriteLog(LOG_ERR, L"Dropped a record of %s with a name of %d characters: %.64s...\n", pszCaller,
                     static_cast<int>(name.size()), name.c_str());
        } else {
            r = handle(key.get(), name.c_str());
            // The failed record and those behind it stay in the key for a later run.
            if (r != ERROR_SUCCESS) return r;
        }
        r = RegDeleteValueW(key.get(), name.c_str());
        // Going on after a failed delete would find the same record at index 0 again, without end.
        if (r != ERROR_SUCCESS) {
            WriteLog(LOG_ERR, L"RegDeleteValue failed at %s, error code = %d", pszCaller, static_cast<int>(r));
            return r;
        }
    }
}

}  // namespace

bool IsGuidText(const wchar_t* pszText) {
    if (!pszText || wcslen(pszText) != 38 || pszText[0] != L'{' || pszText[37] != L'}') return false;
    for (int i = 1; i < 37; ++i) {
        // Dashes follow groups of 8, 4, 4 and 4 digits, counted from index 1 after the brace: 9,
        // 14, 19 and 24. The last 12 digits fill 25 to 36.
        bool bDash = i == 9 || i == 14 || i == 19 || i == 24;
        if (bDash ? pszText[i] != L'-' : !IsHexDigit(pszText[i])) return false;
    }
    return true;
}

void SetRouteProgramPath(const wchar_t* pszPath) {
    // A null or overlong path clears the override, so the system folder's program is used again.
    if (!pszPath || WcsCpyS(g_szRouteOverride, MAX_PATH, pszPath) != 0) g_szRouteOverride[0] = 0;
}

void SetRouteCommandTimeout(DWORD dwTimeoutMs) { g_dwRouteTimeoutMs = dwTimeoutMs; }

bool GetRouteProgramPath(wchar_t* pszPath, int nCapacity) {
    if (!pszPath || nCapacity <= 0) return false;
    if (g_szRouteOverride[0]) return WcsCpyS(pszPath, nCapacity, g_szRouteOverride) == 0;
    wchar_t szSystem[MAX_PATH];
    UINT n = GetSystemDirectoryW(szSystem, MAX_PATH);
    // On a buffer that is too small the call returns the needed size, so a result of MAX_PATH or
    // more means that szSystem holds no path.
    if (n == 0 || n >= MAX_PATH) return false;
    return FormatW(pszPath, nCapacity, L"%s\\route.exe", szSystem);
}

int DomainRouteRecoverIfNecessary() {
    UniqueRegKey key;
    LONG r = CreateKey(g_szDomainRouteKey, &key);
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"RegCreateKeyEx failed at DomainRouteRecoverIfNecessary, error code = %d",
                 static_cast<int>(r));
        return r;
    }
    DWORD dwValue = 0;
    DWORD dwType = 0;
    DWORD cb = sizeof(dwValue);
    LONG rQuery = RegQueryValueExW(key.get(), L"IsProxy", nullptr, &dwType, reinterpret_cast<BYTE*>(&dwValue), &cb);
    if (rQuery != ERROR_SUCCESS && rQuery != ERROR_FILE_NOT_FOUND) {
        WriteLog(LOG_ERR, L"RegQueryValueEx failed at DomainRouteRecoverIfNecessary, error code = %d",
                 static_cast<int>(rQuery));
        return rQuery;
    }
    // A value of another type or size counts as 0, meaning that there is nothing to repair.
    if (rQuery != ERROR_SUCCESS || dwType != REG_DWORD || cb != sizeof(dwValue)) dwValue = 0;
    WriteLog(LOG_INFO, L"Get DomainRoute IsProxy = %d\n", static_cast<int>(dwValue));
    // Returns 0 for a flag that is not 1 and ERROR_FILE_NOT_FOUND for a missing one, so callers
    // can tell the two apart.
    if (dwValue != 1) return rQuery;
    // Routes are not touched when the DNS step fails. The flag then stays 1 and the next call
    // takes up the remaining records.
    if (ProcessDNSIfProxy() != 0 || ProcessRouteIfProxy() != 0) {
        WriteLog(LOG_ERR, L"There is something other error at DomainRouteRecoverIfNecessary");
        return 1;
    }
    // Cleared only after both lists are empty; clearing it earlier would leave records behind that
    // no later run looks at.
    dwValue = 0;
    r = RegSetValueExW(key.get(), L"IsProxy", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof(dwValue));
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"RegSetValueEx failed at DomainRouteRecoverIfNecessary, error code = %d",
                 static_cast<int>(r));
        return r;
    }
    return 0;
}

int ProcessDNSIfProxy() {
    return DrainRecords(kDnsSettingKey, L"ProcessDNSIfProxy", ApplyDnsRecord);
}

int ProcessRouteIfProxy() {
    return DrainRecords(kRouteSettingKey, L"ProcessRouteIfProxy", [](HKEY, const wchar_t* pszName) -> LONG {
        WriteLog(LOG_INFO, L"Get DomainRoute = %s\n", pszName);
        // The route command's own result does not matter: a route that is gone is still done.
        DeleteRoute(pszName);
        return ERROR_SUCCESS;
    });
}

int DeleteRoute(const wchar_t* pszAddress) {
    if (!pszAddress) return -1;
    char szAddress[kValueNameChars * 2];
    ULONG ulAddress = INADDR_NONE;
    if (HasOnlyAddressCharacters(pszAddress) && WideToAnsi(pszAddress, szAddress, sizeof(szAddress)) > 0)
        ulAddress = ntohl(inet_addr(szAddress));
    // Only host addresses: never the default route (0.0.0.0) nor a text that does not parse.
    if (ulAddress == INADDR_NONE || ulAddress == INADDR_ANY) {
        WriteLog(LOG_ERR, L"Skipped route record \"%s\": not an IPv4 host address\n", pszAddress);
        return -1;
    }
    wchar_t szProgram[MAX_PATH];
    if (!GetRouteProgramPath(szProgram, MAX_PATH)) return -1;
    // The 64 extra units hold the quotes, " delete " and at most 15 address characters, 25 in all,
    // plus the terminator.
    wchar_t szCommand[MAX_PATH + 64];
    // The command is made of the parsed numbers, never of the recorded text.
    FormatW(szCommand, MAX_PATH + 64, L"\"%s\" delete %d.%d.%d.%d", szProgram,
            static_cast<int>((ulAddress >> 24) & 0xFF), static_cast<int>((ulAddress >> 16) & 0xFF),
            static_cast<int>((ulAddress >> 8) & 0xFF), static_cast<int>(ulAddress & 0xFF));
    WriteLog(LOG_INFO, L"Command Line: %s\n", szCommand);
    return RunHiddenCommand(szProgram, szCommand, g_dwRouteTimeoutMs);
}

int RunHiddenCommand(const wchar_t* pszProgram, const wchar_t* pszCommandLine, DWORD dwTimeoutMs) {
    try {
        if (!pszProgram || !pszCommandLine) return -1;
        // CreateProcessW may modify the command line in place, so it gets a writable copy with its
        // terminator.
        std::vector<wchar_t> command(pszCommandLine, pszCommandLine + wcslen(pszCommandLine) + 1);
        wchar_t szTemp[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, szTemp);
        // Without a usable temporary folder the null makes the child start in the current
        // directory of this process.
        const wchar_t* pszFolder = (n > 0 && n <= MAX_PATH) ? szTemp : nullptr;
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        // The program is passed apart from the command line, so Windows does not search for it by
        // the first word. No handles are inherited.
        if (!CreateProcessW(pszProgram, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            pszFolder, &si, &pi)) {
            WriteLog(LOG_ERR, L"CreateProcess failed [%d]: %s\n", static_cast<int>(GetLastError()), pszProgram);
            return -2;
        }
        UniqueHandle process(pi.hProcess);
        UniqueHandle thread(pi.hThread);
        // Only the end of the process counts; its exit code is not read, so 0 does not mean that
        // the command succeeded.
        if (WaitForSingleObject(process.get(), dwTimeoutMs) == WAIT_OBJECT_0) return 0;
        WriteLog(LOG_ERR, L"Command did not end within %d ms: %s\n", static_cast<int>(dwTimeoutMs), pszCommandLine);
        // Also reached when the wait itself fails. Termination is only requested, and the function
        // returns without waiting for it to finish.
        TerminateProcess(process.get(), ERROR_TIMEOUT);
        return -3;
    } catch (...) {
        return -1;
    }
}

// ShellExecuteW does not wait for regedit, so 0 means that it was launched, not that the import or
// export is complete.
int RunRegeditForInterfaces(int bImport) {
    wchar_t szRegedit[MAX_PATH];
    UINT n = GetWindowsDirectoryW(szRegedit, MAX_PATH);
    if (n == 0 || n >= MAX_PATH || WcsCatS(szRegedit, MAX_PATH, L"\\regedit.exe") != 0) return -1;
    wchar_t szParams[MAX_PATH * 2];
    if (!FormatW(szParams, MAX_PATH * 2, L"%s \"%s\" \"%s\"", bImport ? L"/s" : L"/e", kRestoreFile,
                 kInterfacesRegPath))
        return -1;
    HINSTANCE h = ShellExecuteW(nullptr, L"open", szRegedit, szParams, nullptr, bImport ? SW_HIDE : SW_SHOW);
    // ShellExecuteW returns a number instead of a real instance handle; values up to 32 are
    // errors.
    return reinterpret_cast<INT_PTR>(h) > 32 ? 0 : -1;
}
