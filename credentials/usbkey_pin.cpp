/*
 * Hands a USB key's PIN to its cryptographic provider so that later key use need not ask for it.
 * The stored settings decide which provider gets it, and with a file certificate the calls succeed
 * without touching one. Each step is written to the USB key log, but the PIN is not.
 */
#include "credentials/usbkey_pin.h"

#include "credentials/cert_info.h"
#include "credentials/cert_store.h"
#include "credentials/side_log.h"
#include "platform/text.h"

#include <wincrypt.h>

namespace {

// No key container is opened, and the provider may not show a window; it must fail instead.
constexpr DWORD kSilentVerify = CRYPT_VERIFYCONTEXT | CRYPT_SILENT;

// Releases the provider on every way out; a handle still 0 was never acquired and is skipped.
class CProvContext {
public:
    ~CProvContext() {
        if (m_hProv) CryptReleaseContext(m_hProv, 0);
    }
    HCRYPTPROV* put() { return &m_hProv; }
    HCRYPTPROV get() const { return m_hProv; }
private:
    HCRYPTPROV m_hProv = 0;
};

}  // namespace

BOOL SetCSPPin(const wchar_t* pszCSPName, const char* pszPin) {
    if (!pszCSPName || !pszPin) return FALSE;
    // An empty name would be the system's default provider, which is not the key's.
    if (!pszCSPName[0]) {
        LogToFile(GetUSBKeyLogPath(), L"Pell said : no provider name; the PIN is not offered");
        return FALSE;
    }
    CProvContext prov;
    if (!CryptAcquireContextW(prov.put(), nullptr, pszCSPName, PROV_RSA_FULL, kSilentVerify)) {
        LogToFile(GetUSBKeyLogPath(), L"Pell said : CryptAcquireContext %s Error = %x", pszCSPName, GetLastError());
        return FALSE;
    }
    const DWORD kParams[2] = {PP_KEYEXCHANGE_PIN, PP_SIGNATURE_PIN};
    // The first parameter accepted ends the loop with TRUE. Only NTE_BAD_TYPE, a parameter the
    // provider does not know, leads on to the second; any other error stops, so a refused PIN is
    // not offered twice.
    for (DWORD dwParam : kParams) {
        if (CryptSetProvParam(prov.get(), dwParam, reinterpret_cast<const BYTE*>(pszPin), 0)) {
            LogToFile(GetUSBKeyLogPath(), L"CryptSetProvParam success");
            return TRUE;
        }
        // Saved at once, because the file calls made while logging can change the last error.
        DWORD dwError = GetLastError();
        LogToFile(GetUSBKeyLogPath(), L"CryptSetProvParam for %d Error = %x", dwParam, dwError);
        if (dwError != static_cast<DWORD>(NTE_BAD_TYPE)) {
            LogToFile(GetUSBKeyLogPath(), L"Unkown error, break.");
            break;
        }
    }
    return FALSE;
}

// TRUE means that the PIN was accepted or that a file certificate makes it unnecessary.
BOOL SetUsbKeyPin(const char* pszPin) {
    try {
        CCertSelector selector;
        CCertInfo info = {};
        selector.GetCertInfo(&info, g_szCertSettingsKey);
        if (info.m_dwIsUseFileCert == 1) return TRUE;
        BOOL bResult = FALSE;
        // A named default provider is used alone. With a default certificate but no name, two
        // known providers are tried in turn, the second only if the first fails. Otherwise the
        // chosen certificate's own provider is used.
        if (info.m_dwIsUseDefaultCert != 0 && info.m_szDefaultCSPName[0]) {
            LogToFile(GetUSBKeyLogPath(), L"SetUsbKeyPin using CSP: %s", info.m_szDefaultCSPName);
            bResult = SetCSPPin(info.m_szDefaultCSPName, pszPin);
        } else if (info.m_dwIsUseDefaultCert != 0) {
            LogToFile(GetUSBKeyLogPath(), L"SetUsbKeyPin using CSP: %s or %s", g_szFerrowynCSPNameW,
                      g_szBrackmoorCSPNameW);
            bResult = SetCSPPin(g_szFerrowynCSPNameW, pszPin);
            if (!bResult) bResult = SetCSPPin(g_szBrackmoorCSPNameW, pszPin);
        } else {
            LogToFile(GetUSBKeyLogPath(), L"SetUsbKeyPin using CSP: %s", info.m_szCSPName);
            bResult = SetCSPPin(info.m_szCSPName, pszPin);
        }
        if (bResult) LogToFile(GetUSBKeyLogPath(), L"Pell said : CryptSetProvParam OK!");
        return bResult;
    } catch (...) {
        return FALSE;
    }
}

// Takes the provider from the caller instead of the settings, which are reloaded only to see
// whether a file certificate is in use.
BOOL SetUsbKeyPinWithCSP(const char* pszCSPName, const char* pszPin) {
    try {
        if (!pszCSPName || !pszPin) return FALSE;
        const CCertInfo info = ReloadCertInfo();
        LogToFile(GetUSBKeyLogPath(), L"g_objCertInfo.m_dwIsUseFileCert = %d", info.m_dwIsUseFileCert);
        if (info.m_dwIsUseFileCert == 1) return TRUE;
        wchar_t szName[260];
        // An empty name, or one that does not convert, is refused before any provider is opened.
        if (!pszCSPName[0] || AnsiToWide(pszCSPName, szName, 260) <= 0) return FALSE;
        LogToFile(GetUSBKeyLogPath(), L"Pell said : CSP Name = %s", szName);
        CProvContext prov;
        if (!CryptAcquireContextW(prov.put(), nullptr, szName, PROV_RSA_FULL, kSilentVerify)) {
            LogToFile(GetUSBKeyLogPath(), L"Pell said : CryptAcquireContext Error = %x", GetLastError());
            return FALSE;
        }
        // Only the key-exchange PIN is set here, with no second try for the signature PIN as in
        // SetCSPPin.
        if (CryptSetProvParam(prov.get(), PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pszPin), 0)) {
            LogToFile(GetUSBKeyLogPath(), L"Pell said : CryptSetProvParam OK!");
            return TRUE;
        }
        LogToFile(GetUSBKeyLogPath(), L"Pell said : CryptSetProvParam Error = %x", GetLastError());
        return FALSE;
    } catch (...) {
        return FALSE;
    }
}
