// Shared pieces of the credential tests: the settings key, store certificates with keys in
// provider containers, and providers registered under extra names.
#pragma once
#include <windows.h>
#include <wincrypt.h>

#include <functional>
#include <string>
#include <vector>

namespace credtest {

// Makes the per-user settings key and removes the certificate and token values, so each
// test starts from "nothing stored"; removes them again when it ends.
class CSettingsScope {
public:
    CSettingsScope();
    ~CSettingsScope();
    CSettingsScope(const CSettingsScope&) = delete;
    CSettingsScope& operator=(const CSettingsScope&) = delete;
    static void RemoveValues();
};

// A self-signed certificate whose RSA key lies in a container of the named provider, added
// to the current user's store "MY". Removed with its container by the destructor.
class CStoreCert {
public:
    CStoreCert(const wchar_t* pszProvider, const wchar_t* pszSubjectCN, DWORD dwKeySpec = AT_KEYEXCHANGE,
               bool bKeyInfo = true);
    ~CStoreCert();
    CStoreCert(const CStoreCert&) = delete;
    CStoreCert& operator=(const CStoreCert&) = delete;
    bool ok() const { return m_pCert != nullptr; }
    PCCERT_CONTEXT get() const { return m_pCert; }  // the copy in the store
    // 20-byte SHA-1 thumbprint.
    std::string Thumbprint() const;
private:
    std::wstring m_strProvider, m_strContainer;
    PCCERT_CONTEXT m_pCert = nullptr;
};

// Registers pszName as another name of Wine's RSA provider (rsaenh.dll) for the test's run.
class CProviderAlias {
public:
    explicit CProviderAlias(const wchar_t* pszName, const wchar_t* pszImage = L"rsaenh.dll");
    ~CProviderAlias();
    bool ok() const { return m_bOk; }
private:
    std::wstring m_strKey;
    bool m_bOk = false;
};

// Runs pfnDriver on another thread with the first dialog that this process shows, while
// pfnRun (which opens the dialog modally) runs on the calling thread.
void WithDialog(const std::function<void()>& pfnRun, const std::function<void(HWND)>& pfnDriver);

// Runs pfnFirst and pfnSecond (each opens one dialog modally) on two threads of their own,
// the second once the first dialog is up, then, with both open, leaves the first with pfnLeaveFirst and,
// once it has closed, the second with pfnLeaveSecond. True when each dialog closed by its
// own button; a dialog still open after that is ended so that its thread returns.
bool WithTwoDialogs(const std::function<void()>& pfnFirst, const std::function<void()>& pfnSecond,
                    const std::function<void(HWND)>& pfnLeaveFirst, const std::function<void(HWND)>& pfnLeaveSecond);

// Text of a dialog control's selected list box or combo box item; "" when none.
std::wstring SelectedListText(HWND hDlg, int nId, bool bCombo);

// The messages of a side log (UTF-16, CRLF lines), each without its 27-character time
// stamp; empty when the file cannot be read.
std::vector<std::wstring> SideLogMessages(const std::wstring& szPath);

}  // namespace credtest
