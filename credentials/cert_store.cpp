/*
 * Finds the configured client certificate in the current user's store "MY" and tests whether it
 * has a private key. GetUsbKeyCertContext and IsUsbKeyAvailable reload the settings and then
 * choose the search: by thumbprint when default mode is off, otherwise by provider name. Both
 * searches walk the store through CUserStore, and the first returns a context that the caller must
 * free while the second frees it and reports a flag. The lookups turn exceptions into a null,
 * false or error result.
 */
#include "credentials/cert_store.h"

#include "credentials/cert_info.h"
#include "credentials/side_log.h"
#include "platform/text.h"

#include <cstring>
#include <vector>

const char g_szFerrowynCSPNameA[] = "Ferrowyn Cryptographic Service Provider";
const char g_szBrackmoorCSPNameA[] = "Brackmoor Cryptographic Service Provider 2014";
const wchar_t g_szFerrowynCSPNameW[] = L"Ferrowyn Cryptographic Service Provider";
const wchar_t g_szBrackmoorCSPNameW[] = L"Brackmoor Cryptographic Service Provider 2014";

namespace {

constexpr DWORD kProvInfoCapacity = 8208;
constexpr int kCSPNameCapacity = 1024;

// Closes the store on every way out of a lookup. Copying is deleted because two owners would close
// the same handle twice. Closing with flags 0 leaves a returned certificate context usable until
// its holder frees it.
class CUserStore {
public:
    CUserStore()
        : m_hStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY")) {}
    ~CUserStore() {
        if (m_hStore) CertCloseStore(m_hStore, 0);
    }
    CUserStore(const CUserStore&) = delete;
    CUserStore& operator=(const CUserStore&) = delete;
    HCERTSTORE get() const { return m_hStore; }
private:
    HCERTSTORE m_hStore;
};

// The lookup by provider name: the first certificate of that provider decides.
PCCERT_CONTEXT FindFirstOfProvider(HCERTSTORE hStore, const char* pszCSPName, bool bLog) {
    PCCERT_CONTEXT pCert = nullptr;
    char szName[kCSPNameCapacity];
    while ((pCert = CertEnumCertificatesInStore(hStore, pCert)) != nullptr) {
        DWORD dwError = 0;
        if (!GetCertCSPNameA(pCert, szName, kCSPNameCapacity, &dwError)) {
            // dwError stays 0 when the property was read but names no provider, so that case is
            // passed over without a log line.
            if (bLog && dwError)
                LogToFile(GetCertSearchLogPath(), L"CertGetCertificateContextProperty err %x", dwError);
            continue;
        }
        if (strcmp(szName, pszCSPName) != 0) continue;
        // If the first match fails the key test, the search ends with null, even when a later
        // certificate of the same provider would pass.
        if (HasPrivateKeyInCert(pCert)) return pCert;
        if (bLog) LogToFile(GetCertSearchLogPath(), L"HasPrivateKeyInCert err");
        // Leaving the loop early means that no further enumeration call will release this context,
        // so it is freed by hand.
        CertFreeCertificateContext(pCert);
        return nullptr;
    }
    return nullptr;
}

bool HasDisplayName(PCCERT_CONTEXT pCert) {
    wchar_t szName[259];
    return CertGetNameStringW(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, szName, 259) > 1;
}

// Returns the first certificate that has the stored thumbprint and passes the key test.
// FindCertByFingerPrint also asks for a display name; IsFingerPrintCertAvailable does not.
PCCERT_CONTEXT FindFingerPrint(HCERTSTORE hStore, const CCertInfo* pInfo, bool bNeedName) {
    PCCERT_CONTEXT pCert = nullptr;
    DWORD dwWanted = pInfo->m_dwCertFingerPrintLen;
    // The length comes from the settings, and a value above the array size would let the
    // comparison read past m_bCertFingerPrint.
    if (dwWanted > sizeof(pInfo->m_bCertFingerPrint)) return nullptr;
    while ((pCert = CertEnumCertificatesInStore(hStore, pCert)) != nullptr) {
        if (bNeedName && !HasDisplayName(pCert)) continue;
        if (!HasPrivateKeyInCert(pCert)) continue;
        BYTE bHash[260];
        DWORD dwLen = sizeof(bHash);
        if (GetCertSHA1Hash(pCert, bHash, &dwLen) == 0 &&
            CompareFingerPrint(bHash, dwLen, pInfo->m_bCertFingerPrint, dwWanted))
            return pCert;
    }
    return nullptr;
}

bool DefaultProviderA(const CCertInfo& info, char* pszOut, int nCapacity) {
    return info.m_szDefaultCSPName[0] && WideToAnsi(info.m_szDefaultCSPName, pszOut, nCapacity) > 0;
}

}  // namespace

// An error code of 0 with a false result means that the provider name was missing or could not be
// converted, not that the property read failed.
bool GetCertCSPNameA(PCCERT_CONTEXT pCert, char* pszOut, int nCapacity, DWORD* pdwError) {
    if (pdwError) *pdwError = 0;
    std::vector<BYTE> buffer(kProvInfoCapacity);
    DWORD cb = kProvInfoCapacity;
    if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb)) {
        if (pdwError) *pdwError = GetLastError();
        return false;
    }
    auto* pProv = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (!pProv->pwszProvName || !pProv->pwszProvName[0]) return false;
    return WideToAnsi(pProv->pwszProvName, pszOut, nCapacity) > 0;
}

bool CompareFingerPrint(const BYTE* pA, DWORD dwLenA, const BYTE* pB, DWORD dwLenB) {
    try {
        if (dwLenA != dwLenB) return false;
        // Two empty values count as equal, and memcmp is then not called.
        return dwLenA == 0 || memcmp(pA, pB, dwLenA) == 0;
    } catch (...) {
        return false;
    }
}

// Tries to open the key and judges by the error. A failure other than CRYPT_E_NO_KEY_PROPERTY
// still counts as having a key: NTE_BAD_KEYSET, for instance, gives true. So true does not promise
// that the key can be used now.
bool HasPrivateKeyInCert(PCCERT_CONTEXT pCert) {
    try {
        if (!pCert) return false;
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
        DWORD dwKeySpec = 0;
        BOOL bCallerFree = FALSE;
        if (!CryptAcquireCertificatePrivateKey(pCert, 0, nullptr, &hProv, &dwKeySpec, &bCallerFree))
            return GetLastError() != static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY);
        // Without bCallerFree the handle is not ours to release.
        if (bCallerFree && hProv) CryptReleaseContext(hProv, 0);
        return true;
    } catch (...) {
        return false;
    }
}

// *pdwLength is the buffer's capacity on entry and the hash length on success. From
// FindFingerPrint it goes in as 260 and comes back as 20; a capacity of 16 would give -3. On
// failure it keeps its old value.
int GetCertSHA1Hash(PCCERT_CONTEXT pCert, BYTE* pBuffer, DWORD* pdwLength) {
    try {
        if (!pCert || !pBuffer || !pdwLength) return -1;
        DWORD dwProp = 0;
        while ((dwProp = CertEnumCertificateContextProperties(pCert, dwProp)) != 0) {
            if (dwProp != CERT_SHA1_HASH_PROP_ID) continue;
            DWORD cb = 0;
            if (!CertGetCertificateContextProperty(pCert, dwProp, nullptr, &cb)) continue;
            if (cb > *pdwLength) return -3;
            if (!CertGetCertificateContextProperty(pCert, dwProp, pBuffer, &cb)) return -4;
            *pdwLength = cb;
            return 0;
        }
        return -2;
    } catch (...) {
        return -1;
    }
}

// The name must match exactly, including case, as strcmp compares it.
PCCERT_CONTEXT FindCertByCSPName(const char* pszCSPName) {
    try {
        if (!pszCSPName) return nullptr;
        CUserStore store;
        if (!store.get()) return nullptr;
        return FindFirstOfProvider(store.get(), pszCSPName, false);
    } catch (...) {
        return nullptr;
    }
}

// Runs the same search as FindCertByCSPName, but with logging, and gives 1 or 0 in place of the
// context.
int IsCSPCertAvailable(const char* pszCSPName) {
    try {
        if (!pszCSPName) return 0;
        CUserStore store;
        if (!store.get()) {
            LogToFile(GetCertSearchLogPath(), L"CertOpenStore err %d", GetLastError());
            return 0;
        }
        PCCERT_CONTEXT pCert = FindFirstOfProvider(store.get(), pszCSPName, true);
        if (!pCert) return 0;
        CertFreeCertificateContext(pCert);
        return 1;
    } catch (...) {
        return 0;
    }
}

PCCERT_CONTEXT FindCertByFingerPrint(const CCertInfo* pInfo) {
    try {
        if (!pInfo) return nullptr;
        CUserStore store;
        if (!store.get()) return nullptr;
        return FindFingerPrint(store.get(), pInfo, true);
    } catch (...) {
        return nullptr;
    }
}

int IsFingerPrintCertAvailable(const CCertInfo* pInfo) {
    try {
        if (!pInfo) return 0;
        CUserStore store;
        if (!store.get()) return 0;
        PCCERT_CONTEXT pCert = FindFingerPrint(store.get(), pInfo, false);
        if (!pCert) return 0;
        CertFreeCertificateContext(pCert);
        return 1;
    } catch (...) {
        return 0;
    }
}

// A configured provider name is binding: if it cannot be converted or has no certificate, the
// result is null and the two built-in names are not tried. They are searched in order when no name
// is configured.
PCCERT_CONTEXT GetUsbKeyCertContext() {
    const CCertInfo info = ReloadCertInfo();
    if (info.m_dwIsUseDefaultCert == 0) return FindCertByFingerPrint(&info);
    char szProvider[kCSPNameCapacity];
    if (info.m_szDefaultCSPName[0])
        return DefaultProviderA(info, szProvider, kCSPNameCapacity) ? FindCertByCSPName(szProvider) : nullptr;
    PCCERT_CONTEXT pCert = FindCertByCSPName(g_szFerrowynCSPNameA);
    return pCert ? pCert : FindCertByCSPName(g_szBrackmoorCSPNameA);
}

// Takes the same branches as GetUsbKeyCertContext, so a change to the choice of search belongs in
// both.
BOOL IsUsbKeyAvailable() {
    const CCertInfo info = ReloadCertInfo();
    if (info.m_dwIsUseDefaultCert == 0) return IsFingerPrintCertAvailable(&info);
    char szProvider[kCSPNameCapacity];
    if (info.m_szDefaultCSPName[0])
        return DefaultProviderA(info, szProvider, kCSPNameCapacity) ? IsCSPCertAvailable(szProvider) : 0;
    return IsCSPCertAvailable(g_szFerrowynCSPNameA) || IsCSPCertAvailable(g_szBrackmoorCSPNameA);
}
