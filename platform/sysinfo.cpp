/*
 * Answers questions about the running Windows and the program's own place on disk, asking the
 * system afresh on each call and keeping no state between calls. The folder of the executable is
 * the base for the working directory, the language library and file paths. The version query
 * steers the language choice and the product name; because Windows may report an older version to
 * a program, the name also draws on the numbers held by ntdll. Functions missing from old systems
 * are looked up at run time, with a fallback when they are absent.
 */
#include "platform/sysinfo.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/raii.h"
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace {
bool QueryVersion(OSVERSIONINFOEXW* pInfo) {
    ZeroMemory(pInfo, sizeof(*pInfo));
    // The system reads this size to learn which structure it was given, so it must be set after
    // the zeroing and before the call.
    pInfo->dwOSVersionInfoSize = sizeof(*pInfo);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(pInfo)) != FALSE;
#pragma GCC diagnostic pop
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD wLang, LONG_PTR lParam) {
    // lParam carries the caller's vector through the enumeration. Returning TRUE asks for the next
    // language, so the vector keeps them in the order found, which matters because OldNtUILanguage
    // takes the last.
    reinterpret_cast<std::vector<WORD>*>(lParam)->push_back(wLang);
    return TRUE;
}
}  // namespace

std::wstring GetExeFolder() {
    wchar_t szPath[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    // A path that does not fit is cut and the buffer size is returned, so n equal to MAX_PATH
    // means a truncated name and is refused like a failure.
    if (n == 0 || n >= MAX_PATH) return L"";
    wchar_t* pSlash = wcsrchr(szPath, L'\\');
    if (!pSlash) return L"";
    // Cutting one character after the slash keeps the slash: "C:\App\x.exe" becomes "C:\App\".
    // Callers append a name directly and rely on this.
    pSlash[1] = 0;
    return szPath;
}

int SetCurrentDirToExeDir() {
    std::wstring folder = GetExeFolder();
    if (folder.empty() || !SetCurrentDirectoryW(folder.c_str())) {
        WriteLog(LOG_ERR, L"%s%s\n", L"Cannot set current directory to ", folder.c_str());
        return -1;
    }
    return 0;
}

LANGID OldNtUILanguage(const std::vector<WORD>& versionLangs, ImmReleaseContextFn pfnImmReleaseContext) {
    // With {1033, 1041} the answer is 1041. An empty list or three languages give 0, which
    // GetUILanguage turns into the user's default language.
    if (versionLangs.size() != 1 && versionLangs.size() != 2) return 0;
    LANGID wLang = versionLangs.back();
    // An English system library with a working input-method library is a Hong Kong system.
    if (wLang == 1033 && pfnImmReleaseContext && pfnImmReleaseContext(nullptr, nullptr)) wLang = 3076;
    return wLang;
}

LANGID GetUILanguage() {
    OSVERSIONINFOEXW info;
    if (!QueryVersion(&info)) {
        WriteLog(LOG_ERR, L"Get Windows version failed\n");
        return 0;
    }
    LANGID wLang = 0;
    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        corvane::UniqueRegKey key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Default\\Control Panel\\Desktop\\ResourceLocale", 0,
                          KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
            return GetUserDefaultLangID();
        wchar_t szValue[41] = {};
        // The buffer has 41 characters (82 bytes) but 80 bytes are offered, so the last character
        // stays zero and the text ends even if the stored value has no terminator.
        DWORD dwType = 0, cb = 80;
        if (RegQueryValueExW(key.get(), nullptr, nullptr, &dwType, reinterpret_cast<BYTE*>(szValue), &cb) ==
                ERROR_SUCCESS &&
            dwType == REG_SZ)
            wLang = static_cast<LANGID>(wcstoul(szValue, nullptr, 10));
    } else if (info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion < 5) {
        std::vector<WORD> langs;
        EnumResourceLanguagesW(GetModuleHandleW(L"ntdll.dll"), MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1),
                               CollectLanguage, reinterpret_cast<LONG_PTR>(&langs));
        // pfnRelease points into this library, so imm must stay in scope until OldNtUILanguage has
        // returned.
        corvane::UniqueModule imm(LoadLibraryW(L"imm32.dll"));
        auto pfnRelease = imm ? reinterpret_cast<ImmReleaseContextFn>(
                                    reinterpret_cast<void*>(GetProcAddress(imm.get(), "ImmReleaseContext")))
                              : nullptr;
        wLang = OldNtUILanguage(langs, pfnRelease);
    } else if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        wLang = GetUserDefaultUILanguage();
    } else {
        wLang = GetUserDefaultLangID();
    }
    // A zero from the branches above, such as an unreadable registry value or an unclear language
    // list, ends in the user's default. Only a failed version query makes this function return 0
    // deliberately.
    return wLang ? wLang : GetUserDefaultLangID();
}

HMODULE LoadLanguageDll(LANGID wLangId) {
    // The library is looked for beside the program only, and loaded as data: it holds texts.
    std::wstring folder = GetExeFolder();
    if (folder.empty()) {
        WriteLog(LOG_INFO, L"Get current directory failed\n");
        return nullptr;
    }
    // The full identifier is tried first, then its low ten bits, the primary language: 2052
    // (0x804) looks in "2052\" and then in "4\".
    const unsigned ids[] = {wLangId, static_cast<unsigned>(wLangId & 0x3FF)};
    for (unsigned id : ids) {
        std::wstring path = folder + std::to_wstring(id) + L"\\mui.dll";
        // Loaded as data, the library runs no code, and the handle serves for reading resources,
        // not for GetProcAddress. The caller owns the handle.
        HMODULE h = LoadLibraryExW(path.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        if (h) return h;
    }
    WriteLog(LOG_ERR, L"Load specific language DLL failed\n");
    return nullptr;
}

bool IsVistaOrLater() {
    OSVERSIONINFOEXW info;
    return QueryVersion(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion > 5;
}

// Returns 1 when the path exists at the end and 0 otherwise. For "C:\a\b" with nothing there, the
// call for "C:\a" finds "C:" present and creates "C:\a", then this level creates "b". A path
// without a backslash, or one too long for MAX_PATH, gives 0.
int RecursiveCreateDiretory(const wchar_t* pszPath) {
    if (!pszPath) return 0;
    wchar_t szParent[MAX_PATH] = {};
    if (WcsCpyS(szParent, MAX_PATH, pszPath) != 0) return 0;
    wchar_t* pSlash = wcsrchr(szParent, L'\\');
    if (!pSlash) return 0;
    *pSlash = 0;
    // A drive root ("C:") always counts as existing when the drive does.
    if (GetFileAttributesW(szParent) == INVALID_FILE_ATTRIBUTES) {
        // Two characters or fewer leave no parent to create, as with "Z:" for a missing drive, so
        // the recursion ends here.
        if (wcslen(szParent) <= 2) return 0;
        int r = RecursiveCreateDiretory(szParent);
        if (r != 1) return r;
    }
    if (GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES) return 1;
    return CreateDirectoryW(pszPath, nullptr) ? 1 : 0;
}

const wchar_t* OSProductNameFor(const OSVERSIONINFOEXW& v, WORD wArch, bool bWin10, DWORD dwBuild, bool bServerR2) {
    const bool bWorkstation = v.wProductType == VER_NT_WORKSTATION;
    DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
    // NT 4.0 and Windows 95 share version 4.0; the platform field alone tells them apart.
    if (major == 4 && minor == 0) {
        if (v.dwPlatformId == VER_PLATFORM_WIN32_NT) return L"Microsoft Windows NT 4.0";
        if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return L"Microsoft Windows 95";
        return nullptr;
    }
    if (major == 4 && minor == 10) return L"Microsoft Windows 98";
    if (major == 4 && minor == 90) return L"Microsoft Windows Me";
    if (major == 5 && minor == 0) return L"Microsoft Windows 2000";
    if (major == 5 && minor == 1) return L"Microsoft Windows XP";
    if (major == 5 && minor == 2) {
        // Version 5.2 is shared by the x64 edition of XP and Server 2003, so product type and
        // processor are tested before the server names.
        if (bWorkstation && wArch == PROCESSOR_ARCHITECTURE_AMD64)
            return L"Microsoft Windows XP Professional x64 Edition";
        return bServerR2 ? L"Microsoft Windows Server 2003 R2" : L"Microsoft Windows Server 2003";
    }
    if (major == 6 && minor == 0) return bWorkstation ? L"Microsoft Windows Vista" : L"Microsoft Windows Server 2008";
    if (major == 6 && minor == 1)
        return bWorkstation ? L"Microsoft Windows 7" : L"Microsoft Windows Server 2008 R2";
    // Windows 8 and later may all be reported as 6.2 to a program that declares no support for
    // them, so bWin10 from the true numbers has to separate them.
    if (major == 6 && minor == 2) {
        if (!bWin10) return bWorkstation ? L"Microsoft Windows 8" : L"Microsoft Windows Server 2012";
        if (bWorkstation) return L"Microsoft Windows 10";
        // The builds split the servers that share version 10.0: 14393 gives 2016, 17763 gives
        // 2019, and 20348 falls through to the general name.
        if (dwBuild <= 17622) return L"Microsoft Windows Server 2016";
        if (dwBuild <= 17763) return L"Microsoft Windows Server 2019";
        return L"Microsoft Windows Server";
    }
    return L"Microsoft Windows";
}

// pszName is left untouched when a step fails or no name is known, so the caller should put a
// default text in it first.
void GetOSProductName(wchar_t* pszName, int nCapacity) {
    HMODULE hNtdll = LoadLibraryW(L"ntdll.dll");
    if (!hNtdll) {
        WriteLog(LOG_ERR, L"LoadLibrary ntdll.dll error\n");
        return;
    }
    using RtlGetNtVersionNumbersFn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
    auto pfn = reinterpret_cast<RtlGetNtVersionNumbersFn>(
        reinterpret_cast<void*>(GetProcAddress(hNtdll, "RtlGetNtVersionNumbers")));
    DWORD major = 0, minor = 0, build = 0;
    // These numbers do not depend on what the program declares. If the export is missing they stay
    // 0, and the name rests on QueryVersion alone.
    if (pfn) pfn(&major, &minor, &build);
    FreeLibrary(hNtdll);
    if (major == 6 && minor == 3) {
        WcsCpyS(pszName, nCapacity, L"Microsoft Windows 8.1");
        return;
    }
    bool bWin10 = major == 10 && minor == 0;
    // The high bits of the build number hold flags: 0xF0004A61 becomes 0x4A61, which is 19041.
    DWORD dwBuild = build & 0xFFFF;
    SYSTEM_INFO si;
    GetNativeSystemInfoSafe(&si);
    OSVERSIONINFOEXW v;
    if (!QueryVersion(&v)) {
        WriteLog(LOG_ERR, L"Failed to obtain Operating System Version information");
        return;
    }
    const bool bServerR2 = GetSystemMetrics(SM_SERVERR2) != 0;
    if (const wchar_t* psz = OSProductNameFor(v, si.wProcessorArchitecture, bWin10, dwBuild, bServerR2))
        WcsCpyS(pszName, nCapacity, psz);
}

void GetMacAddressByIp(DWORD dwIp, wchar_t* pszOut, int nCapacity) {
    // The first call offers room for one adapter. On overflow the system writes the needed size
    // into cb, and the second call uses the enlarged buffer.
    ULONG cb = sizeof(IP_ADAPTER_INFO);
    std::vector<BYTE> buf(cb);
    DWORD r = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &cb);
    if (r == ERROR_BUFFER_OVERFLOW) {
        buf.resize(cb);
        r = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &cb);
    }
    if (r != NO_ERROR) return;
    in_addr addr;
    addr.s_addr = dwIp;
    char szWanted[16] = {};
    inet_ntop(AF_INET, &addr, szWanted, sizeof(szWanted));
    // An adapter can carry several addresses, hence the inner loop. Without a match, or after a
    // failed query, pszOut is not written.
    for (auto* p = reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()); p; p = p->Next) {
        for (IP_ADDR_STRING* a = &p->IpAddressList; a; a = a->Next) {
            if (strncmp(a->IpAddress.String, szWanted, sizeof(a->IpAddress.String)) == 0) {
                // The text takes 17 characters, so pszOut needs room for 18 with the terminator.
                FormatW(pszOut, nCapacity, L"%02X:%02X:%02X:%02X:%02X:%02X", p->Address[0], p->Address[1],
                        p->Address[2], p->Address[3], p->Address[4], p->Address[5]);
                return;
            }
        }
    }
}

void GetNativeSystemInfoSafe(SYSTEM_INFO* pInfo) {
    using Fn = void(WINAPI*)(SYSTEM_INFO*);
    // Kernel32 is mapped in the process already, so its handle is borrowed and not freed. Where
    // the export is absent, GetSystemInfo fills the structure.
    auto pfn = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "GetNativeSystemInfo")));
    if (pfn)
        pfn(pInfo);
    else
        GetSystemInfo(pInfo);
}

int GetOSBits() {
    SYSTEM_INFO si;
    // The native query matters for a 32-bit program on x64 Windows: GetSystemInfo would describe
    // the emulated x86 processor and the answer would be 32.
    GetNativeSystemInfoSafe(&si);
    return (si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
            si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64)
               ? 64
               : 32;
}

// pszPath must hold MAX_PATH characters. A null file name yields the folder itself. A joined path
// of 259 characters still fits; at 260 the result is null and pszPath stays empty.
wchar_t* GetExeFolderFilePath(const wchar_t* pszFileName, wchar_t* pszPath) {
    pszPath[0] = 0;
    std::wstring folder = GetExeFolder();
    if (folder.empty()) return nullptr;
    std::wstring full = folder + (pszFileName ? pszFileName : L"");
    if (full.size() > MAX_PATH - 1) return nullptr;
    WcsCpyS(pszPath, MAX_PATH, full.c_str());
    return pszPath;
}
