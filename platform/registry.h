// Registry access: the machine-wide product key, text values of current-user keys, and two
// general routines that log their failures.
#pragma once
#include <windows.h>
#include <string>

extern const wchar_t g_szProductKey[];  // HKLM "Software\Ferrowyn\Ferrowyn Corvane"
extern const wchar_t g_szRunKey[];      // HKCU "Software\Microsoft\Windows\CurrentVersion\Run"

constexpr int REG_TEXT_MAX_BYTES = 512;

int ReadProductRegString(const wchar_t* pszValue, wchar_t* pszOut, int* pnCapacity);
int WriteProductRegString(const wchar_t* pszValue, const wchar_t* pszText);
int DeleteProductRegValue(const wchar_t* pszValue);
int DeleteProductRegValueEx(const wchar_t* pszValue);  // forwards to DeleteProductRegValue
int ReadProductRegDword(const wchar_t* pszValue, DWORD* pdwOut);
int WriteProductRegDword(const wchar_t* pszValue, const DWORD* pdwValue);

int ReadUserRegString(const wchar_t* pszSubkey, const wchar_t* pszValue, wchar_t* pszOut, int* pnCapacity);
int WriteUserRegString(const wchar_t* pszSubkey, const wchar_t* pszValue, const wchar_t* pszText);
int DeleteUserRegValue(const wchar_t* pszSubkey, const wchar_t* pszValue);

LONG QueryRegValue(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValue, DWORD* pdwType,
                   BYTE* pData, DWORD* pdwSize);
LONG SetRegValue(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValue, DWORD dwType,
                 const BYTE* pData, DWORD dwSize);

int MultiSzToLines(wchar_t* pszText, int nLength);
int LinesToMultiSz(wchar_t* pszText, int nLength);

// Reads a REG_SZ value into a fixed buffer; the result always ends in a NUL. ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND, ERROR_INVALID_DATA (wrong type) or ERROR_MORE_DATA (does not fit).
LONG ReadRegText(HKEY hKey, const wchar_t* pszValue, wchar_t* pszOut, DWORD nCapacity);
// Writes a REG_SZ value with its terminator.
LONG WriteRegText(HKEY hKey, const wchar_t* pszValue, const wchar_t* pszText);

// An owned copy of a name together with its length plus one, in characters (token names, the
// binding list).
class CNameString {
public:
    CNameString() = default;
    explicit CNameString(const wchar_t* pszName) { Assign(pszName); }
    // Takes a new text (NULL counts as empty); the text held already changes nothing.
    void Assign(const wchar_t* pszText);
    const wchar_t* c_str() const { return m_strText.c_str(); }
    int Length() const { return m_nLength; }

private:
    std::wstring m_strText;
    int m_nLength = 1;
};
