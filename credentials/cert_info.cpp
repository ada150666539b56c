#include "credentials/cert_info.h"

#include "credentials/side_log.h"
#include "platform/raii.h"
#include "platform/registry.h"

#include <cwchar>

using corvane::CritSecLock;
using corvane::UniqueRegKey;

const wchar_t g_szCertSettingsKey[] = L"Software\\Ferrowyn\\Ferrowyn Corvane";

namespace {

// Only through the accessors below.
CCertInfo g_objCertInfo = {};
CGMCertInfo g_objGMCertInfo = {};

// One lock for both records and their registry round trips; made on first use and kept for
// the life of the process (threads may still read at exit).
CRITICAL_SECTION& SettingsLock() {
    static CRITICAL_SECTION& s_cs = corvane::NewProcessLock();
    return s_cs;
}

// A missing value leaves the field as it was; a value that does not fit leaves it empty.
template <size_t N>
void ReadTextField(HKEY hKey, const wchar_t* pszValue, wchar_t (&szField)[N]) {
    // Read into a local buffer first, so a failed read cannot leave half a value in the field. N
    // comes from the array itself and is 260 for the fields read here.
    wchar_t szText[N];
    LONG r = ReadRegText(hKey, pszValue, szText, N);
    if (r == ERROR_SUCCESS)
        wmemcpy(szField, szText, N);
    else if (r == ERROR_MORE_DATA)
        szField[0] = 0;
}

void ReadDwordField(HKEY hKey, const wchar_t* pszValue, DWORD* pdw) {
    DWORD dwType = 0, dwValue = 0, dwSize = sizeof(dwValue);
    // Type and size must both match; otherwise the field keeps its value, which is 0 in a record
    // cleared by ReloadShared.
    if (RegQueryValueExW(hKey, pszValue, nullptr, &dwType, reinterpret_cast<BYTE*>(&dwValue), &dwSize) ==
            ERROR_SUCCESS &&
        dwType == REG_DWORD && dwSize == sizeof(DWORD))
        *pdw = dwValue;
}

void ReadFingerPrint(HKEY hKey, CCertInfo* pInfo) {
    BYTE bBuffer[sizeof(pInfo->m_bCertFingerPrint)];
    DWORD dwType = 0, dwSize = sizeof(bBuffer);
    // All or nothing: a value of another type or longer than 260 bytes changes neither the bytes
    // nor the length, so the two stay in step. A SHA-1 thumbprint arrives with length 20, and only
    // that many bytes of the array count.
    if (RegQueryValueExW(hKey, L"CertFingerPrint", nullptr, &dwType, bBuffer, &dwSize) != ERROR_SUCCESS ||
        dwType != REG_BINARY || dwSize > sizeof(bBuffer))
        return;
    memcpy(pInfo->m_bCertFingerPrint, bBuffer, dwSize);
    pInfo->m_dwCertFingerPrintLen = dwSize;
}

LONG WriteDword(HKEY hKey, const wchar_t* pszValue, DWORD dwValue) {
    return RegSetValueExW(hKey, pszValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof(DWORD));
}

}  // namespace

int CCertSelector::GetCertInfo(CCertInfo* pInfo, const wchar_t* pszKeyPath) {
    try {
        if (!pInfo || !pszKeyPath) return -1;
        UniqueRegKey hive;
        // Opens the hive of the user the calling thread acts for, which under impersonation is not
        // the user of the process.
        if (RegOpenCurrentUser(KEY_QUERY_VALUE, hive.put()) != ERROR_SUCCESS) return -9;
        UniqueRegKey key;
        if (RegOpenKeyExW(hive.get(), pszKeyPath, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return -2;
        // The results of single values are not reported: 0 means only that the key was opened. A
        // caller that wants no leftovers must pass a cleared record, as ReloadShared does.
        ReadTextField(key.get(), L"CertName", pInfo->m_szCertName);
        ReadTextField(key.get(), L"CSPName", pInfo->m_szCSPName);
        ReadFingerPrint(key.get(), pInfo);
        ReadDwordField(key.get(), L"IsUseDefaultCert", &pInfo->m_dwIsUseDefaultCert);
        ReadTextField(key.get(), L"DefaultCSPName", pInfo->m_szDefaultCSPName);
        ReadDwordField(key.get(), L"IsUseFileCert", &pInfo->m_dwIsUseFileCert);
        return 0;
    } catch (...) {
        return -1;
    }
}

int CCertSelector::SetCertInfo(const CCertInfo* pInfo, const wchar_t* pszKeyPath) {
    try {
        if (!pInfo || !pszKeyPath) return -1;
        UniqueRegKey key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, pszKeyPath, 0, KEY_WRITE, key.put()) != ERROR_SUCCESS) return -2;
        // Records cross threads and dialogs: never trust their terminators.
        if (wmemchr(pInfo->m_szCertName, 0, 260) == nullptr || wmemchr(pInfo->m_szCSPName, 0, 260) == nullptr)
            return -1;
        // An empty name is skipped, so the value already stored stays; the same goes for a
        // fingerprint of length 0. Writing stops at the first failure, and the values before it
        // remain written.
        if (pInfo->m_szCertName[0] && WriteRegText(key.get(), L"CertName", pInfo->m_szCertName) != ERROR_SUCCESS)
            return -3;
        if (pInfo->m_szCSPName[0] && WriteRegText(key.get(), L"CSPName", pInfo->m_szCSPName) != ERROR_SUCCESS)
            return -4;
        DWORD dwLen = pInfo->m_dwCertFingerPrintLen;
        // Checked before the length serves as a byte count, or the write could read past the
        // array.
        if (dwLen > sizeof(pInfo->m_bCertFingerPrint)) return -5;
        if (dwLen && RegSetValueExW(key.get(), L"CertFingerPrint", 0, REG_BINARY, pInfo->m_bCertFingerPrint, dwLen) !=
                         ERROR_SUCCESS)
            return -5;
        if (WriteDword(key.get(), L"IsUseDefaultCert", pInfo->m_dwIsUseDefaultCert) != ERROR_SUCCESS) return -6;
        if (WriteDword(key.get(), L"IsUseFileCert", pInfo->m_dwIsUseFileCert) != ERROR_SUCCESS) return -7;
        return 0;
    } catch (...) {
        return -1;
    }
}

int CGMCertSelector::GetGMCertInfo(CGMCertInfo* pInfo, const wchar_t* pszKeyPath) {
    try {
        if (!pInfo || !pszKeyPath) return -1;
        UniqueRegKey hive;
        LONG r = RegOpenCurrentUser(KEY_QUERY_VALUE, hive.put());
        if (r != ERROR_SUCCESS) {
            LogToFile(GetGMUSBKeyLogPath(), L"Error: GetGMCertInfo ... RegOpenCurrentUser failed, Code = %x", r);
            return -6;
        }
        UniqueRegKey key;
        r = RegOpenKeyExW(hive.get(), pszKeyPath, 0, KEY_QUERY_VALUE, key.put());
        if (r != ERROR_SUCCESS) {
            LogToFile(GetGMUSBKeyLogPath(), L"Error: GetGMCertInfo ... RegOpenKeyEx failed, Code = %x", r);
            return -2;
        }
        // Only these three names are stored. The two certificate common names of the record are
        // not read here, so they come back empty from a reload.
        ReadTextField(key.get(), L"DevName", pInfo->m_szDevName);
        ReadTextField(key.get(), L"AppName", pInfo->m_szAppName);
        ReadTextField(key.get(), L"ConName", pInfo->m_szConName);
        return 0;
    } catch (...) {
        return -1;
    }
}

int CGMCertSelector::SetGMCertInfo(const CGMCertInfo* pInfo, const wchar_t* pszKeyPath) {
    try {
        if (!pInfo || !pszKeyPath) return -1;
        // All three terminators are checked before the key is opened, so a malformed record
        // changes nothing in the registry.
        if (!wmemchr(pInfo->m_szDevName, 0, 260) || !wmemchr(pInfo->m_szAppName, 0, 260) ||
            !wmemchr(pInfo->m_szConName, 0, 260))
            return -1;
        UniqueRegKey key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, pszKeyPath, 0, KEY_WRITE, key.put()) != ERROR_SUCCESS) return -2;
        // As in SetCertInfo, empty names are skipped and earlier writes are not undone by a later
        // failure.
        if (pInfo->m_szDevName[0] && WriteRegText(key.get(), L"DevName", pInfo->m_szDevName) != ERROR_SUCCESS)
            return -3;
        if (pInfo->m_szAppName[0] && WriteRegText(key.get(), L"AppName", pInfo->m_szAppName) != ERROR_SUCCESS)
            return -4;
        if (pInfo->m_szConName[0] && WriteRegText(key.get(), L"ConName", pInfo->m_szConName) != ERROR_SUCCESS)
            return -5;
        return 0;
    } catch (...) {
        return -1;
    }
}

namespace {

// Both shared records are copied, replaced, reloaded and saved whole under the one lock.
template <typename Info>
Info CopyShared(const Info& shared) {
    CritSecLock lock(SettingsLock());
    // The returned copy is made before the lock's destructor runs, so no other thread can change
    // the record halfway through.
    return shared;
}

template <typename Info>
void ReplaceShared(Info* pShared, const Info& info) {
    CritSecLock lock(SettingsLock());
    *pShared = info;
}

template <typename Selector, typename Info>
Info ReloadShared(Info* pShared, int (Selector::*pfnGet)(Info*, const wchar_t*)) {
    // Starts from zeros, and the getter's result is not passed on: when the key cannot be opened,
    // both the shared record and the returned copy are empty.
    Info info = {};
    // Held across the registry read as well; otherwise a save finishing in between would be
    // overwritten in memory by the older values.
    CritSecLock lock(SettingsLock());
    (Selector().*pfnGet)(&info, g_szCertSettingsKey);
    *pShared = info;
    return info;
}

template <typename Selector, typename Info>
int SaveShared(Info* pShared, const Info& info, int (Selector::*pfnSet)(const Info*, const wchar_t*)) {
    // Memory is replaced before the registry is written, and stays replaced when the write fails.
    // The returned code is then the only sign that the choice will not survive the next reload.
    CritSecLock lock(SettingsLock());
    *pShared = info;
    return (Selector().*pfnSet)(&info, g_szCertSettingsKey);
}

}  // namespace

CCertInfo GetSharedCertInfo() { return CopyShared(g_objCertInfo); }

void SetSharedCertInfo(const CCertInfo& info) { ReplaceShared(&g_objCertInfo, info); }

// The member pointer selects the getter, and the template makes a temporary selector for the call,
// so no dialog's selector is involved.
CCertInfo ReloadCertInfo() { return ReloadShared(&g_objCertInfo, &CCertSelector::GetCertInfo); }

int SaveCertInfo(const CCertInfo& info) { return SaveShared(&g_objCertInfo, info, &CCertSelector::SetCertInfo); }

CGMCertInfo GetSharedGMCertInfo() { return CopyShared(g_objGMCertInfo); }

void SetSharedGMCertInfo(const CGMCertInfo& info) { ReplaceShared(&g_objGMCertInfo, info); }

CGMCertInfo ReloadGMCertInfo() { return ReloadShared(&g_objGMCertInfo, &CGMCertSelector::GetGMCertInfo); }

int SaveGMCertInfo(const CGMCertInfo& info) {
    return SaveShared(&g_objGMCertInfo, info, &CGMCertSelector::SetGMCertInfo);
}
