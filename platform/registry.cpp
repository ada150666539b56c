/*
 * Reads, writes and deletes registry values, opening a key for each call and closing it through
 * UniqueRegKey on return. ReadString, SetString and DeleteValue carry the text and delete work:
 * the product functions bind them to HKEY_LOCAL_MACHINE and one fixed key, the user functions to
 * HKEY_CURRENT_USER and the caller's subkey. Those return small negative codes, while the general
 * query and set routines return the Windows error and log it. Two converters and a name holder
 * work on text in memory alone.
 */
#include "platform/registry.h"
#include "platform/log.h"
#include "platform/raii.h"
#include <cstring>
#include <cwchar>

using corvane::UniqueRegKey;

const wchar_t g_szProductKey[] = L"Software\\Ferrowyn\\Ferrowyn Corvane";
// Windows runs the commands stored as values of this key when the user logs on.
const wchar_t g_szRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// REG_EXPAND_SZ is accepted as well, but its variables are not expanded. Once the arguments pass
// the first check, a failure leaves an empty text.
LONG ReadRegText(HKEY hKey, const wchar_t* pszValue, wchar_t* pszOut, DWORD nCapacity) {
    if (!pszOut || nCapacity == 0) return ERROR_INVALID_PARAMETER;
    pszOut[0] = 0;
    DWORD dwType = 0;
    // The whole buffer: a stored terminator may take the last unit.
    DWORD cb = nCapacity * sizeof(wchar_t);
    LONG r = RegQueryValueExW(hKey, pszValue, nullptr, &dwType, reinterpret_cast<BYTE*>(pszOut), &cb);
    if (r != ERROR_SUCCESS) {
        pszOut[0] = 0;
        return r;
    }
    if (dwType != REG_SZ && dwType != REG_EXPAND_SZ) {
        pszOut[0] = 0;
        return ERROR_INVALID_DATA;
    }
    // Registry text may be stored with or without its NUL. "abc" with it gives cb = 8 and n = 4,
    // reduced to 3; without it cb = 6 and n is 3 at once.
    DWORD n = cb / sizeof(wchar_t);
    if (n > 0 && pszOut[n - 1] == 0) --n;
    if (n >= nCapacity) {  // stored without a terminator and filling the buffer
        pszOut[0] = 0;
        return ERROR_MORE_DATA;
    }
    pszOut[n] = 0;
    return ERROR_SUCCESS;
}

LONG WriteRegText(HKEY hKey, const wchar_t* pszValue, const wchar_t* pszText) {
    // The size is in bytes and includes the terminator: "abc" gives (3 + 1) * 2 = 8. The text must
    // not be null.
    DWORD cb = static_cast<DWORD>((wcslen(pszText) + 1) * sizeof(wchar_t));
    return RegSetValueExW(hKey, pszValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszText), cb);
}

namespace {

// 0 with the stored size written back, -1 key, -2 value, -3 capacity.
int ReadString(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValue, wchar_t* pszOut,
               int* pnCapacity) {
    if (!pszOut || !pnCapacity) return -4;
    UniqueRegKey key;
    if (RegOpenKeyExW(hRoot, pszSubkey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return -1;
    // Values above REG_TEXT_MAX_BYTES make the query fail and so return -2, however large the
    // caller's buffer is.
    wchar_t szBuffer[REG_TEXT_MAX_BYTES / 2 + 1] = {};
    DWORD dwType = 0;
    DWORD cb = REG_TEXT_MAX_BYTES;
    if (RegQueryValueExW(key.get(), pszValue, nullptr, &dwType, reinterpret_cast<BYTE*>(szBuffer), &cb) !=
            ERROR_SUCCESS ||
        dwType != REG_SZ)
        return -2;
    // Counts the stored terminator when there is one. "abc" stored in 8 bytes gives 4, so the
    // caller needs a capacity of at least 5 and gets 4 written back.
    int nStored = static_cast<int>(cb / sizeof(wchar_t));
    if (*pnCapacity <= nStored) return -3;
    memcpy(pszOut, szBuffer, nStored * sizeof(wchar_t));
    pszOut[nStored] = 0;
    *pnCapacity = nStored;
    return 0;
}

// Creates the key when it is missing, so a first write needs no preparation. All failures, a null
// text included, give -1.
int SetString(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValue, const wchar_t* pszText) {
    if (!pszText) return -1;
    UniqueRegKey key;
    if (RegCreateKeyExW(hRoot, pszSubkey, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr) !=
        ERROR_SUCCESS)
        return -1;
    return WriteRegText(key.get(), pszValue, pszText) == ERROR_SUCCESS ? 0 : -1;
}

// A value that does not exist also gives -1, so the result cannot tell "already gone" from a real
// failure.
int DeleteValue(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValue) {
    UniqueRegKey key;
    if (RegCreateKeyExW(hRoot, pszSubkey, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr) !=
        ERROR_SUCCESS)
        return -1;
    return RegDeleteValueW(key.get(), pszValue) == ERROR_SUCCESS ? 0 : -1;
}

}  // namespace

int ReadProductRegString(const wchar_t* pszValue, wchar_t* pszOut, int* pnCapacity) {
    return ReadString(HKEY_LOCAL_MACHINE, g_szProductKey, pszValue, pszOut, pnCapacity);
}

int WriteProductRegString(const wchar_t* pszValue, const wchar_t* pszText) {
    return SetString(HKEY_LOCAL_MACHINE, g_szProductKey, pszValue, pszText);
}

int DeleteProductRegValue(const wchar_t* pszValue) {
    return DeleteValue(HKEY_LOCAL_MACHINE, g_szProductKey, pszValue);
}

int DeleteProductRegValueEx(const wchar_t* pszValue) { return DeleteProductRegValue(pszValue); }

// The value goes through a local, so the caller's variable keeps its content on failure: -1 for
// the key, -2 for a missing value or another type.
int ReadProductRegDword(const wchar_t* pszValue, DWORD* pdwOut) {
    if (!pdwOut) return -4;
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_szProductKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return -1;
    DWORD dwType = 0, dwValue = 0, cb = sizeof(dwValue);
    if (RegQueryValueExW(key.get(), pszValue, nullptr, &dwType, reinterpret_cast<BYTE*>(&dwValue), &cb) !=
            ERROR_SUCCESS ||
        dwType != REG_DWORD)
        return -2;
    *pdwOut = dwValue;
    return 0;
}

// The codes differ from the read side: -2 means the key, -3 a null pointer or a failed write.
int WriteProductRegDword(const wchar_t* pszValue, const DWORD* pdwValue) {
    if (!pdwValue) return -3;
    UniqueRegKey key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, g_szProductKey, 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS)
        return -2;
    if (RegSetValueExW(key.get(), pszValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(pdwValue),
                       sizeof(DWORD)) != ERROR_SUCCESS)
        return -3;
    return 0;
}

// Folds the separate codes of ReadString into -1; the capacity is written back only on success.
int ReadUserRegString(const wchar_t* pszSubkey, const wchar_t* pszValue, wchar_t* pszOut, int* pnCapacity) {
    return ReadString(HKEY_CURRENT_USER, pszSubkey, pszValue, pszOut, pnCapacity) == 0 ? 0 : -1;
}

int WriteUserRegString(const wchar_t* pszSubkey, const wchar_t* pszValue, const wchar_t* pszText) {
    return SetString(HKEY_CURRENT_USER, pszSubkey, pszValue, pszText);
}

int DeleteUserRegValue(const wchar_t* pszSubkey, const wchar_t* pszValue) {
    return DeleteValue(HKEY_CURRENT_USER, pszSubkey, pszValue);
}

// pdwSize holds the buffer size on entry and the data size on return. A buffer that is too small
// counts as a failure and is logged; the type is passed on only after success.
LONG QueryRegValue(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValue, DWORD* pdwType, BYTE* pData,
                   DWORD* pdwSize) {
    UniqueRegKey key;
    LONG r = RegOpenKeyExW(hRoot, pszSubkey, 0, KEY_QUERY_VALUE, key.put());
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"Error %d in opening subkey %s\n", r, pszSubkey);
        return r;
    }
    DWORD dwType = 0;
    r = RegQueryValueExW(key.get(), pszValue, nullptr, &dwType, pData, pdwSize);
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"Error %d in querying value of %s.\n", r, pszValue);
        return r;
    }
    if (pdwType) *pdwType = dwType;
    return ERROR_SUCCESS;
}

LONG SetRegValue(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValue, DWORD dwType, const BYTE* pData,
                 DWORD dwSize) {
    UniqueRegKey key;
    // Opens without creating, unlike the product and user writers: a missing subkey is an error
    // here.
    LONG r = RegOpenKeyExW(hRoot, pszSubkey, 0, KEY_READ | KEY_SET_VALUE, key.put());
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"Error %d in opening subkey %s\n", r, pszSubkey);
        return r;
    }
    r = RegSetValueExW(key.get(), pszValue, 0, dwType, pData, dwSize);
    if (r != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"Error %d in setting value of %s.\n", r, pszValue);
        LogHexDump("The value is ........", pData, static_cast<int>(dwSize));
        return r;
    }
    return ERROR_SUCCESS;
}

// nLength counts characters, closing NULs included. "a\0b\0\0" with length 5 becomes "a\nb\0\0":
// the NUL at 1 is replaced, and the one at 3 ends the walk because another follows. Stopping one
// short keeps the look-ahead inside the buffer.
int MultiSzToLines(wchar_t* pszText, int nLength) {
    if (!pszText) return 0;
    // Every NUL that separates two strings becomes a line feed; the closing pair stays.
    for (int i = 0; i + 1 < nLength; ++i) {
        if (pszText[i] == 0) {
            if (pszText[i + 1] == 0) break;
            pszText[i] = L'\n';
        }
    }
    return 0;
}

// The reverse step, "a\nb\0\0" back to "a\0b\0\0". It adds no terminators, so the closing pair
// must already be in the buffer.
int LinesToMultiSz(wchar_t* pszText, int nLength) {
    if (!pszText) return 0;
    for (int i = 0; i < nLength; ++i)
        if (pszText[i] == L'\n') pszText[i] = 0;
    return 0;
}

void CNameString::Assign(const wchar_t* pszText) {
    const wchar_t* pszNew = pszText ? pszText : L"";
    // Returning early keeps pointers from an earlier c_str() valid when the text is the same.
    if (m_strText == pszNew) return;
    m_strText = pszNew;
    // Counts the terminator: "abc" gives 4, an empty text 1, which matches the initial value.
    m_nLength = static_cast<int>(m_strText.size()) + 1;
}
