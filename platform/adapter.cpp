/*
 * Finds the virtual network adapter in the registry by its component id and leads from its GUID to
 * the interface index, and from a GUID to a connection name. It also reads and writes the TCP/IP
 * bind list as text with one entry per line. The functions don't share one failure value: some
 * return -1, GetAdapterIndexByName returns 0, and others pass on the Windows error code, so
 * callers must test each by its own rule.
 */
#include "platform/adapter.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/registry.h"
#include "platform/text.h"
#include <iphlpapi.h>
#include <cstring>
#include <cwchar>
#include <vector>

using corvane::UniqueRegKey;

const wchar_t g_szNetClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Compared exactly, including case, with each subkey's ComponentId.
const wchar_t g_szVirtualAdapterComponentId[] = L"qmsvc";

namespace {

const wchar_t kNetworkKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
const wchar_t kTcpipLinkageKey[] = L"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Linkage";

// Includes the terminator, so names of up to 31 characters fit.
constexpr DWORD kSubkeyNameChars = 32;
constexpr DWORD kIdChars = 128;  // 256 bytes
constexpr int kDevicePathChars = 256;

// A REG_SZ value of at most nCapacity - 1 characters, always NUL-terminated. Any other type
// gives ERROR_INVALID_DATA.
LONG ReadStringValue(HKEY hKey, const wchar_t* pszValue, wchar_t* pszOut, DWORD nCapacity) {
    pszOut[0] = 0;
    DWORD dwType = 0;
    // One character is held back, because registry strings may be stored without a terminator. A
    // capacity of 129 allows 256 bytes of data.
    DWORD cb = (nCapacity - 1) * sizeof(wchar_t);
    LONG r = RegQueryValueExW(hKey, pszValue, nullptr, &dwType, reinterpret_cast<BYTE*>(pszOut), &cb);
    if (r != ERROR_SUCCESS) {
        pszOut[0] = 0;
        return r;
    }
    // The query has already filled the buffer by now, so it is emptied again before the type is
    // rejected.
    if (dwType != REG_SZ) {
        pszOut[0] = 0;
        return ERROR_INVALID_DATA;
    }
    // cb now holds the bytes read. "qmsvc" stored with its terminator is 12 bytes and this writes
    // index 6; without it, 10 bytes and index 5. The highest possible index is nCapacity - 1.
    pszOut[cb / sizeof(wchar_t)] = 0;
    return ERROR_SUCCESS;
}

// The NetCfgInstanceId of one subkey of the class key, when its component id is ours.
bool ReadMatchingGuid(const wchar_t* pszSubkey, wchar_t* pszGuid, int nCapacity) {
    wchar_t szPath[kDevicePathChars + 1];
    if (!FormatW(szPath, kDevicePathChars + 1, L"%s\\%s", g_szNetClassKey, pszSubkey)) return false;
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, szPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
    wchar_t szValue[kIdChars + 1];
    // Other adapters are the normal case here, so a mismatch isn't logged; a matching adapter
    // without a readable GUID is.
    if (ReadStringValue(key.get(), L"ComponentId", szValue, kIdChars + 1) != ERROR_SUCCESS ||
        wcscmp(szValue, g_szVirtualAdapterComponentId) != 0)
        return false;
    LONG r = ReadStringValue(key.get(), L"NetCfgInstanceId", szValue, kIdChars + 1);
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"Can not query NetCfgInstanceId: %s (%d)\n", szPath, static_cast<int>(r));
        return false;
    }
    // Cuts the GUID to the capacity and terminates it. This is the only write to pszGuid, so a
    // later subkey that fails leaves an earlier match in place.
    lstrcpynW(pszGuid, szValue, nCapacity);
    return true;
}

}  // namespace

// Returns 0 when an adapter was found and -1 otherwise; without a match pszGuid is left as it was.
int GetVirtualAdapterGuid(wchar_t* pszGuid, int nCapacity) {
    if (!pszGuid || nCapacity <= 0) return -1;
    UniqueRegKey classKey;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szNetClassKey, 0, KEY_READ, classKey.put());
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"Error open registry: %s (%d)\n", g_szNetClassKey, static_cast<int>(r));
        return -1;
    }
    // Becomes 0 at the first match and stays so, even if the walk later ends with an error, since
    // the result of the walk isn't used.
    int nResult = -1;
    // Keep walking: the last matching subkey wins.
    WalkSubkeyNames(classKey.get(), g_szNetClassKey, kSubkeyNameChars, [&](const wchar_t* pszName) {
        if (ReadMatchingGuid(pszName, pszGuid, nCapacity)) nResult = 0;
    });
    return nResult;
}

// Calls visit for each subkey name in index order. The name is valid only during the call, as the
// next round overwrites the buffer. The callback shouldn't add or delete subkeys, which would
// shift the indexes.
LONG WalkSubkeyNames(HKEY hKey, const wchar_t* pszKeyPath, DWORD nNameChars,
                     const std::function<void(const wchar_t*)>& visit) {
    std::vector<wchar_t> name(nNameChars ? nNameChars : 1, 0);
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExW replaces the size with the length of the name, so it must be set back to
        // the full capacity each round.
        DWORD nName = static_cast<DWORD>(name.size());
        LONG r = RegEnumKeyExW(hKey, i, name.data(), &nName, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (r == ERROR_SUCCESS) {
            visit(name.data());
            continue;
        }
        WriteLog(LOG_ERR, L"Error, enumerate key %s, index %d (%d)\n", pszKeyPath, static_cast<int>(i),
                 static_cast<int>(r));
        // Only a name too long for the buffer is passed over; any other error would come
        // back at every further index (a deleted key), so the walk ends.
        if (r != ERROR_MORE_DATA) return r;
    }
}

// Builds the device name under which the IP helper knows the adapter, such as \DEVICE\TCPIP_{...}
// with the GUID in braces, and asks for its index. Returns -1 on failure.
int GetAdapterIndexByGuid(const wchar_t* pszGuid) {
    if (!pszGuid) return -1;
    wchar_t szDevice[kDevicePathChars];
    FormatW(szDevice, kDevicePathChars, L"\\DEVICE\\TCPIP_%s", pszGuid);
    ULONG nIndex = 0;
    DWORD dwErr = GetAdapterIndex(szDevice, &nIndex);
    if (dwErr != NO_ERROR) {
        WriteLog(LOG_ERR, L"Could not get adapter index for %s[%ld]\n", szDevice, static_cast<long>(dwErr));
        return -1;
    }
    return static_cast<int>(nIndex);
}

// The index comes back through pnIndex, which may be null; the return value only tells success. If
// the GUID isn't found, *pnIndex is untouched, but if the index lookup fails it receives -1.
int GetVirtualAdapterIndex(int* pnIndex) {
    wchar_t szGuid[kDevicePathChars];
    if (GetVirtualAdapterGuid(szGuid, kDevicePathChars) != 0) {
        WriteLog(LOG_ERR, L"Get adapter name failed\n");
        return -1;
    }
    int nIndex = GetAdapterIndexByGuid(szGuid);
    if (pnIndex) *pnIndex = nIndex;
    if (nIndex == -1) {
        WriteLog(LOG_ERR, L"Get interface index failed\n");
        return -1;
    }
    return 0;
}

// Returns 0 when there is no such adapter or a call fails. The adapter list holds 8-bit names, so
// the wanted name is converted once and compared as such.
int GetAdapterIndexByName(const wchar_t* pszAdapterName) {
    if (!pszAdapterName) return 0;
    char szName[256];
    if (WideToAnsi(pszAdapterName, szName, sizeof(szName)) <= 0) return 0;
    ULONG cb = 0;
    DWORD dwErr = GetAdaptersInfo(nullptr, &cb);
    // The call without a buffer is meant to fail with this error and report the needed size. Any
    // other result leaves no list to search.
    if (dwErr != ERROR_BUFFER_OVERFLOW) {
        WriteLog(LOG_ERR, L"GetAdaptersInfo #1 failed [%d]", static_cast<int>(dwErr));
        return 0;
    }
    std::vector<BYTE> buffer(cb);
    auto* pInfo = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    // If the list has grown since the size was asked for, this call fails and the function gives
    // up without another try.
    dwErr = GetAdaptersInfo(pInfo, &cb);
    if (dwErr != NO_ERROR) {
        WriteLog(LOG_ERR, L"GetAdaptersInfo #2 failed [%d] ", static_cast<int>(dwErr));
        return 0;
    }
    // The Next pointers lead into the same buffer, so it has to outlive the walk.
    for (IP_ADAPTER_INFO* p = pInfo; p; p = p->Next) {
        p->AdapterName[sizeof(p->AdapterName) - 1] = 0;
        if (strcmp(p->AdapterName, szName) == 0) return static_cast<int>(p->Index);
    }
    return 0;
}

LONG GetConnectionName(const wchar_t* pszGuid, wchar_t* pszName, DWORD cbName) {
    if (!pszGuid || !pszName || cbName < sizeof(wchar_t)) return ERROR_INVALID_PARAMETER;
    wchar_t szPath[MAX_PATH];
    if (!FormatW(szPath, MAX_PATH, L"%s\\%s\\Connection", kNetworkKey, pszGuid)) return ERROR_BUFFER_OVERFLOW;
    UniqueRegKey key;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, szPath, 0, KEY_READ, key.put());
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"Error open registry [%ld]: %s\n", static_cast<long>(r), szPath);
        return r;
    }
    // cbName counts bytes while ReadStringValue takes characters: 512 bytes give 256 characters,
    // one of them for the terminator.
    r = ReadStringValue(key.get(), L"Name", pszName, cbName / sizeof(wchar_t));
    if (r != ERROR_SUCCESS)
        WriteLog(LOG_ERR, L"Can not query name, or type not matching [%ld]: %s\n", static_cast<long>(r), szPath);
    return r;
}

// Returns 0 with the text assigned, a positive Windows error when the query fails, or -1 for a
// null target or an exception. *pText is assigned only after the list was read and converted.
int ReadTcpipBindList(CNameString* pText) {
    if (!pText) return -1;
    try {
        std::vector<wchar_t> buffer(514 + 2, 0);
        DWORD dwType = 0;
        // The buffer has 516 characters but the query is offered just 512 of them, so the zeros
        // behind the data survive.
        DWORD cb = 1024;
        LONG r = QueryRegValue(HKEY_LOCAL_MACHINE, kTcpipLinkageKey, L"Bind", &dwType,
                               reinterpret_cast<BYTE*>(buffer.data()), &cb);
        if (r == ERROR_MORE_DATA) {
            // cb now holds the needed size in bytes. With 3000 bytes the buffer gets 1504
            // characters and the retry may fill 1502 of them, which again leaves two zeros at the
            // end.
            buffer.assign(cb / 2 + 2 + 2, 0);
            DWORD cbRetry = static_cast<DWORD>((cb / 2 + 2) * sizeof(wchar_t));
            r = QueryRegValue(HKEY_LOCAL_MACHINE, kTcpipLinkageKey, L"Bind", &dwType,
                              reinterpret_cast<BYTE*>(buffer.data()), &cbRetry);
        }
        if (r != ERROR_SUCCESS) return static_cast<int>(r);
        // The buffer holds two spare NULs past the data, so the list always ends; what follows
        // its closing double NUL is not part of it.
        MultiSzToLines(buffer.data(), static_cast<int>(buffer.size()));
        pText->Assign(buffer.data());
        return 0;
    } catch (...) {
        return -1;
    }
}

// The reverse of ReadTcpipBindList: each newline becomes the NUL that ends an entry.
int WriteTcpipBindList(const wchar_t* pszText) {
    if (!pszText) return -1;
    try {
        size_t nLength = wcslen(pszText);
        // The two extra zeros end the last entry and the list. "a\nb" becomes a, NUL, b, NUL, NUL:
        // 5 characters, stored as 10 bytes.
        std::vector<wchar_t> buffer(nLength + 2, 0);
        for (size_t i = 0; i < nLength; ++i) buffer[i] = pszText[i] == L'\n' ? 0 : pszText[i];
        return static_cast<int>(SetRegValue(HKEY_LOCAL_MACHINE, kTcpipLinkageKey, L"Bind", REG_MULTI_SZ,
                                            reinterpret_cast<const BYTE*>(buffer.data()),
                                            static_cast<DWORD>(buffer.size() * sizeof(wchar_t))));
    } catch (...) {
        return -1;
    }
}
