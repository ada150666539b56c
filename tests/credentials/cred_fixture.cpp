/*
 * Prepares and cleans up the registry, certificate store and key containers that the credential
 * tests use, and drives modal dialogs from a second thread. The scope classes make their objects
 * in the constructor and remove them in the destructor; CStoreCert and CProviderAlias report
 * failure through ok(), so a test has to ask before it relies on them. A certificate refers to its
 * key by container and provider name, which is why the container has to outlive it. The dialog
 * helpers return after the threads they started have ended, so callbacks may refer to the caller's
 * locals.
 */
#include "tests/credentials/cred_fixture.h"

#include "credentials/cert_info.h"

#include "tests/support/driver.h"

#include <atomic>
#include <thread>
#include <vector>

namespace credtest {

namespace {

// The registry values that tests may leave behind. A value missing from this list would survive
// into the next test.
const wchar_t* const kValues[] = {L"CertName", L"CSPName", L"CertFingerPrint", L"IsUseDefaultCert",
                                  L"DefaultCSPName", L"IsUseFileCert", L"DevName", L"AppName", L"ConName"};

// Tells the containers of one process apart, while the process id separates concurrent runs: the
// second certificate of process 1234 gets "corvane-test-1234-2".
int g_nContainer = 0;

}  // namespace

CSettingsScope::CSettingsScope() {
    HKEY hKey = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, g_szCertSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr);
    if (hKey) RegCloseKey(hKey);
    RemoveValues();
}

CSettingsScope::~CSettingsScope() { RemoveValues(); }

void CSettingsScope::RemoveValues() {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, g_szCertSettingsKey, 0, KEY_SET_VALUE, &hKey) != ERROR_SUCCESS) return;
    // Deleting a value that does not exist merely fails, so the result is ignored; the key itself
    // stays.
    for (const wchar_t* pszValue : kValues) RegDeleteValueW(hKey, pszValue);
    RegCloseKey(hKey);
}

// Each early return leaves m_pCert null and ok() false. The destructor still runs then, so a
// container made before the failure is removed too.
CStoreCert::CStoreCert(const wchar_t* pszProvider, const wchar_t* pszSubjectCN, DWORD dwKeySpec, bool bKeyInfo)
    : m_strProvider(pszProvider) {
    m_strContainer = L"corvane-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++g_nContainer);
    HCRYPTPROV hProv = 0;
    if (!CryptAcquireContextW(&hProv, m_strContainer.c_str(), pszProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return;
    HCRYPTKEY hKey = 0;
    // The upper 16 bits of the flags carry the key length: 1024 bits, hence the 128-byte
    // signatures that the RSA tests expect.
    BOOL bKey = CryptGenKey(hProv, dwKeySpec, (1024u << 16) | CRYPT_EXPORTABLE, &hKey);
    if (hKey) CryptDestroyKey(hKey);
    // Closing the handle does not remove the container; the signing below opens it again by the
    // names in prov.
    CryptReleaseContext(hProv, 0);
    if (!bKey) return;

    std::wstring subject = L"CN=" + std::wstring(pszSubjectCN);
    BYTE bName[512];
    DWORD cbName = sizeof(bName);
    if (!CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, bName, &cbName, nullptr))
        return;
    CERT_NAME_BLOB name = {cbName, bName};
    CRYPT_KEY_PROV_INFO prov = {};
    prov.pwszContainerName = const_cast<wchar_t*>(m_strContainer.c_str());
    prov.pwszProvName = const_cast<wchar_t*>(pszProvider);
    prov.dwProvType = PROV_RSA_FULL;
    prov.dwKeySpec = dwKeySpec;
    CRYPT_ALGORITHM_IDENTIFIER alg = {};
    alg.pszObjId = const_cast<char*>(szOID_RSA_SHA1RSA);
    // With a provider handle of 0, the key is opened through prov. The null times make the
    // certificate valid from now for one year.
    PCCERT_CONTEXT pSelf = CertCreateSelfSignCertificate(0, &name, 0, &prov, &alg, nullptr, nullptr, nullptr);
    if (!pSelf) return;
    // Null data deletes the property, so nothing links the certificate to its private key any
    // more. It happens before the copy into the store, which therefore lacks the link as well.
    if (!bKeyInfo) CertSetCertificateContextProperty(pSelf, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr);
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (hStore) {
        // Written to the registry at once: other handles of "MY" see it only then.
        CertAddCertificateContextToStore(hStore, pSelf, CERT_STORE_ADD_REPLACE_EXISTING, &m_pCert);
        CertControlStore(hStore, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        CertCloseStore(hStore, 0);
    }
    CertFreeCertificateContext(pSelf);
}

CStoreCert::~CStoreCert() {
    if (m_pCert) {
        HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        if (hStore) {
            // m_pCert belongs to a store handle that was closed long ago, so the same certificate
            // is looked up through the new handle and deleted there.
            PCCERT_CONTEXT pFound = CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                               m_pCert, nullptr);
            if (pFound) CertDeleteCertificateFromStore(pFound);  // frees pFound
            CertControlStore(hStore, 0, CERT_STORE_CTRL_COMMIT, nullptr);
            CertCloseStore(hStore, 0);
        }
        CertFreeCertificateContext(m_pCert);
    }
    HCRYPTPROV hProv = 0;
    // CRYPT_DELETEKEYSET deletes the container and yields no usable handle, so there is nothing to
    // release.
    CryptAcquireContextW(&hProv, m_strContainer.c_str(), m_strProvider.c_str(), PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

std::string CStoreCert::Thumbprint() const {
    BYTE bHash[20];
    DWORD cb = sizeof(bHash);
    // On input cb is the room in bHash, on output the length of the hash.
    if (!m_pCert || !CryptHashCertificate(0, CALG_SHA1, 0, m_pCert->pbCertEncoded, m_pCert->cbCertEncoded, bHash, &cb))
        return std::string();
    return std::string(reinterpret_cast<char*>(bHash), cb);
}

// pszName must not be the name of an installed provider: its values would be overwritten here and
// its key deleted by the destructor.
CProviderAlias::CProviderAlias(const wchar_t* pszName, const wchar_t* pszImage) {
    m_strKey = std::wstring(L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\") + pszName;
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_strKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                        nullptr) != ERROR_SUCCESS)
        return;
    DWORD dwType = PROV_RSA_FULL;
    // The size is in bytes and includes the terminating zero: "rsaenh.dll" has 10 characters, so
    // (10 + 1) * 2 = 22 bytes are written.
    m_bOk = RegSetValueExW(hKey, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(pszImage),
                           static_cast<DWORD>((wcslen(pszImage) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
            RegSetValueExW(hKey, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwType), sizeof(dwType)) ==
                ERROR_SUCCESS;
    RegCloseKey(hKey);
}

CProviderAlias::~CProviderAlias() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_strKey.c_str()); }

void WithDialog(const std::function<void()>& pfnRun, const std::function<void(HWND)>& pfnDriver) {
    std::thread driver([&] {
        HWND hDlg = nullptr;
        // Up to 200 tries 50 ms apart, about 10 seconds. If no dialog appears, pfnDriver is not
        // called and the thread simply ends.
        for (int i = 0; i < 200 && !hDlg; ++i) {
            auto dialogs = corvane::test::FindDialogs(GetCurrentProcessId());
            if (!dialogs.empty()) hDlg = dialogs.front();
            else Sleep(50);
        }
        if (hDlg) pfnDriver(hDlg);
    });
    pfnRun();
    driver.join();
}

bool WithTwoDialogs(const std::function<void()>& pfnFirst, const std::function<void()>& pfnSecond,
                    const std::function<void(HWND)>& pfnLeaveFirst, const std::function<void(HWND)>& pfnLeaveSecond) {
    // The dialog of each thread; the second starts once the first is up, so that only the
    // selection, not the filling of the lists, runs side by side.
    auto dialogOf = [](DWORD dwThread) {
        HWND hFound = nullptr;
        corvane::test::WaitUntil(
            [&] {
                for (HWND h : corvane::test::FindDialogs(GetCurrentProcessId()))
                    if (GetWindowThreadProcessId(h, nullptr) == dwThread) hFound = h;
                return hFound != nullptr;
            },
            10000);
        return hFound;
    };
    std::atomic<DWORD> dwFirst{0}, dwSecond{0};
    // The comma operator stores the thread id before pfnFirst blocks in its modal dialog. The loop
    // below can wait for a nonzero value because no thread has the id 0.
    std::thread first([&] { dwFirst = GetCurrentThreadId(), pfnFirst(); });
    while (!dwFirst) Sleep(1);
    HWND hFirst = dialogOf(dwFirst);
    std::thread second([&] { dwSecond = GetCurrentThreadId(), pfnSecond(); });
    while (!dwSecond) Sleep(1);
    HWND hSecond = dialogOf(dwSecond);
    // A dialog that did not appear makes the result false, but the other one is still closed so
    // that both joins can finish.
    bool bClosed = hFirst && hSecond;
    for (auto [hDlg, pfnLeave] : {std::make_pair(hFirst, &pfnLeaveFirst), std::make_pair(hSecond, &pfnLeaveSecond)}) {
        if (!hDlg) continue;
        (*pfnLeave)(hDlg);
        // A hidden window counts as closed, since EndDialog hides the dialog before its own thread
        // destroys it.
        if (corvane::test::WaitUntil([&] { return !IsWindow(hDlg) || !IsWindowVisible(hDlg); }, 5000)) continue;
        bClosed = false;
        EndDialog(hDlg, IDCANCEL);  // so that its thread returns
        // EndDialog only marks the dialog as ended; the empty message wakes its thread's message
        // loop, which then notices the mark.
        PostMessageW(hDlg, WM_NULL, 0, 0);
    }
    first.join();
    second.join();
    return bClosed;
}

std::wstring SelectedListText(HWND hDlg, int nId, bool bCombo) {
    HWND hCtl = GetDlgItem(hDlg, nId);
    LRESULT nSel = SendMessageW(hCtl, bCombo ? CB_GETCURSEL : LB_GETCURSEL, 0, 0);
    // Without a selection both kinds of control answer -1.
    if (nSel < 0) return std::wstring();
    wchar_t sz[512] = {};
    LRESULT nLen = SendMessageW(hCtl, bCombo ? CB_GETLBTEXTLEN : LB_GETTEXTLEN, nSel, 0);
    // At most 511 characters are accepted, which leaves room for the terminating zero.
    if (nLen < 0 || nLen >= 512) return std::wstring();
    SendMessageW(hCtl, bCombo ? CB_GETLBTEXT : LB_GETTEXT, nSel, reinterpret_cast<LPARAM>(sz));
    return sz;
}

std::vector<std::wstring> SideLogMessages(const std::wstring& szPath) {
    std::wstring text;
    std::vector<std::wstring> out;
    if (!corvane::test::ReadFileUtf16(szPath, &text)) return out;
    size_t start = 0, pos;
    while ((pos = text.find(L"\r\n", start)) != std::wstring::npos) {
        // A line of 40 characters starting at 100 ends at pos 140: the message starts at 127 and
        // has 140 - 100 - 27 = 13 characters. Each line must therefore hold at least 27. Text
        // after the last CRLF is not returned.
        out.push_back(text.substr(start + 27, pos - start - 27));
        start = pos + 2;
    }
    return out;
}

}  // namespace credtest
