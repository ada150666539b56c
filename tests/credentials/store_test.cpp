// Store lookups, the USB-key PIN hand-over and the certificate identity against the real
// CryptoAPI of the Wine prefix, with certificates made here in the user's store "MY".
#include "control/command_line.h"
#include "credentials/cert_info.h"
#include "credentials/cert_store.h"
#include "credentials/side_log.h"
#include "credentials/usbkey_pin.h"
#include "tests/credentials/cred_fixture.h"
#include "res/resource.h"
#include "tests/support/driver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using credtest::CProviderAlias;
using credtest::CSettingsScope;
using credtest::CStoreCert;
using credtest::SideLogMessages;
using corvane::test::ReadFileUtf16;
using corvane::test::TempFolder;

namespace {

const wchar_t kTestProvider[] = L"Corvane Test Provider";

// Prepares the registry for the lookups, which read their mode and search values from there. The
// fingerprint must fit m_bCertFingerPrint, since its size is copied unchecked. Empty fingerprint
// text does not erase a stored one, because SetCertInfo keeps the old value for length 0.
void StoreSettings(DWORD dwDefault, const std::string& thumb, const wchar_t* pszDefaultCSP = nullptr,
                   DWORD dwFile = 0, const wchar_t* pszCSPName = nullptr) {
    CCertSelector selector;
    CCertInfo info = {};
    info.m_dwIsUseDefaultCert = dwDefault;
    info.m_dwIsUseFileCert = dwFile;
    memcpy(info.m_bCertFingerPrint, thumb.data(), thumb.size());
    info.m_dwCertFingerPrintLen = static_cast<DWORD>(thumb.size());
    if (pszCSPName) wcscpy(info.m_szCSPName, pszCSPName);
    ASSERT_EQ(0, selector.SetCertInfo(&info, g_szCertSettingsKey));
    // The default provider name is written straight to the registry, after the record. With a null
    // pointer no such value is written here, and default mode is left to the fixed provider names.
    if (pszDefaultCSP) {
        HKEY hKey = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, g_szCertSettingsKey, 0, KEY_SET_VALUE, &hKey));
        RegSetValueExW(hKey, L"DefaultCSPName", 0, REG_SZ, reinterpret_cast<const BYTE*>(pszDefaultCSP),
                       static_cast<DWORD>((wcslen(pszDefaultCSP) + 1) * sizeof(wchar_t)));
        RegCloseKey(hKey);
    }
}

// Compares the certificates themselves, not the pointers, because a lookup hands out a context of
// its own. A null on either side gives false, so a failed lookup ends as a failed expectation and
// not a crash.
bool SameCert(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a && b && CertCompareCertificate(X509_ASN_ENCODING, a->pCertInfo, b->pCertInfo);
}

// Gives each test its own log folder and settings scope. Members are destroyed in reverse order,
// so the settings scope ends before the folder goes.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSideLogPaths(m_dir.File(L"GMUSBKeyLog.txt").c_str(), m_dir.File(L"USBKeyLog.txt").c_str(),
                        m_dir.File(L"Brackmoor\\Corvane\\Corvane.txt").c_str());
    }
    // Runs after a failed assertion too, and takes the log paths off the temporary folder before
    // m_dir is destroyed.
    void TearDown() override { SetSideLogPaths(nullptr, nullptr, nullptr); }
    std::wstring UsbLog() const { return m_dir.File(L"USBKeyLog.txt"); }
    std::wstring SearchLog() const { return m_dir.File(L"Brackmoor\\Corvane\\Corvane.txt"); }
    TempFolder m_dir;
    CSettingsScope m_settings;
};

}  // namespace

TEST_F(StoreTest, FindsByFingerprint) {
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Fingerprint User");
    ASSERT_TRUE(cert.ok());
    StoreSettings(0, cert.Thumbprint());
    PCCERT_CONTEXT pFound = GetUsbKeyCertContext();
    EXPECT_TRUE(SameCert(pFound, cert.get()));
    // The found context belongs to the caller. It is freed only when there is one, since the
    // expectation above does not stop the test.
    if (pFound) CertFreeCertificateContext(pFound);
    EXPECT_TRUE(IsUsbKeyAvailable());
    EXPECT_EQ(0u, GetSharedCertInfo().m_dwIsUseDefaultCert);  // re-read into the shared record
    EXPECT_EQ(20u, GetSharedCertInfo().m_dwCertFingerPrintLen);

    // A wrong fingerprint of the right length, so the search has to fail on the bytes and not on
    // the length.
    StoreSettings(0, std::string(20, '\x5a'));
    EXPECT_EQ(nullptr, GetUsbKeyCertContext());
    EXPECT_FALSE(IsUsbKeyAvailable());
}

TEST_F(StoreTest, EmptyFingerprintMatchesNothing) {
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Any User");
    ASSERT_TRUE(cert.ok());
    // The zeroed record has fingerprint length 0. It must not be taken as "any certificate", even
    // though a usable one is in the store.
    CCertInfo info = {};
    EXPECT_EQ(nullptr, FindCertByFingerPrint(&info));
    EXPECT_EQ(0, IsFingerPrintCertAvailable(&info));
}

TEST_F(StoreTest, FindsByConfiguredProviderName) {
    // Declared before the certificate that uses this provider name, so it is also destroyed after
    // it.
    CProviderAlias alias(kTestProvider);
    ASSERT_TRUE(alias.ok());
    CStoreCert cert(kTestProvider, L"Provider User");
    ASSERT_TRUE(cert.ok());
    // Default mode with an empty fingerprint leaves the configured provider name as the only thing
    // that can lead to the certificate.
    StoreSettings(1, std::string(), kTestProvider);
    PCCERT_CONTEXT pFound = GetUsbKeyCertContext();
    EXPECT_TRUE(SameCert(pFound, cert.get()));
    if (pFound) CertFreeCertificateContext(pFound);
    EXPECT_TRUE(IsUsbKeyAvailable());
    EXPECT_EQ(nullptr, FindCertByCSPName("corvane test provider"));  // case matters
    EXPECT_EQ(0, IsCSPCertAvailable("No Such Provider"));
}

TEST_F(StoreTest, DefaultModeFallsBackToSecondFixedProvider) {
    CProviderAlias alias(g_szBrackmoorCSPNameW);
    ASSERT_TRUE(alias.ok());
    CStoreCert cert(g_szBrackmoorCSPNameW, L"Brackmoor User");
    ASSERT_TRUE(cert.ok());
    StoreSettings(1, std::string());
    // Shows that the first fixed name finds nothing, so the hit below can only come from the
    // second one.
    EXPECT_EQ(nullptr, FindCertByCSPName(g_szFerrowynCSPNameA));
    PCCERT_CONTEXT pFound = GetUsbKeyCertContext();
    EXPECT_TRUE(SameCert(pFound, cert.get()));
    if (pFound) CertFreeCertificateContext(pFound);
    EXPECT_TRUE(IsUsbKeyAvailable());
}

TEST_F(StoreTest, CertificateWithoutKeyPropertyIsSkippedAndLogged) {
    // The last argument leaves out the key property, which is what HasPrivateKeyInCert looks for.
    CStoreCert bare(MS_ENHANCED_PROV_W, L"No Key User", AT_KEYEXCHANGE, false);
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(HasPrivateKeyInCert(bare.get()));
    CCertInfo info = {};
    std::string thumb = bare.Thumbprint();
    memcpy(info.m_bCertFingerPrint, thumb.data(), 20);
    info.m_dwCertFingerPrintLen = 20;
    // The fingerprint is the certificate's own, so it is the missing key property that makes the
    // result 0. The search by provider name has to pass over the same certificate.
    EXPECT_EQ(0, IsFingerPrintCertAvailable(&info));
    EXPECT_EQ(0, IsCSPCertAvailable("Microsoft Enhanced Cryptographic Provider v1.0"));
    // Several lookups above may log, so one matching line anywhere is enough.
    bool bLogged = false;
    for (const auto& line : SideLogMessages(SearchLog()))
        bLogged |= line == L"CertGetCertificateContextProperty err 80092004";  // CRYPT_E_NOT_FOUND
    EXPECT_TRUE(bLogged);
}

TEST_F(StoreTest, ThumbprintAndKeyTests) {
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Hash User", AT_SIGNATURE);
    ASSERT_TRUE(cert.ok());
    EXPECT_TRUE(HasPrivateKeyInCert(cert.get()));
    BYTE bHash[260];
    DWORD dwLen = sizeof(bHash);
    // The thumbprint comes only from the certificate's properties: ask once so it is set.
    ASSERT_TRUE(CertGetCertificateContextProperty(cert.get(), CERT_SHA1_HASH_PROP_ID, bHash, &dwLen));
    // The length goes in as the buffer size and comes out as the bytes used. The call above left
    // 20 in it, so it is set back to the full size.
    dwLen = sizeof(bHash);
    ASSERT_EQ(0, GetCertSHA1Hash(cert.get(), bHash, &dwLen));
    EXPECT_EQ(20u, dwLen);
    EXPECT_EQ(cert.Thumbprint(), std::string(reinterpret_cast<char*>(bHash), dwLen));
    // Ten bytes cannot hold the 20 of a SHA-1 hash; the result is -3 and not a shortened hash.
    dwLen = 10;
    EXPECT_EQ(-3, GetCertSHA1Hash(cert.get(), bHash, &dwLen));
    // Two empty fingerprints compare as equal, so keeping an empty one from matching is a matter
    // for the lookups. Below, the same bytes with lengths 20 and 19 are different.
    EXPECT_TRUE(CompareFingerPrint(nullptr, 0, nullptr, 0));
    EXPECT_FALSE(CompareFingerPrint(bHash, 20, bHash, 19));
}

TEST_F(StoreTest, SelectorListsUsableCertificates) {
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Listed User");
    CStoreCert bare(MS_ENHANCED_PROV_W, L"Unlisted User", AT_KEYEXCHANGE, false);
    ASSERT_TRUE(cert.ok() && bare.ok());
    CCertSelector selector;
    ASSERT_EQ(0, selector.EnumCertificates(L"MY"));
    const CCertInfo* pEntry = nullptr;
    // The user's store may hold other certificates, so the entry is looked up by name and no total
    // is expected.
    for (const CCertInfo* p : selector.m_lstCertInfo) {
        EXPECT_STRNE(L"Unlisted User", p->m_szCertName);
        if (wcscmp(p->m_szCertName, L"Listed User") == 0) pEntry = p;
    }
    ASSERT_NE(nullptr, pEntry);
    EXPECT_STREQ(MS_ENHANCED_PROV_W, pEntry->m_szCSPName);
    EXPECT_EQ(cert.Thumbprint(), std::string(reinterpret_cast<const char*>(pEntry->m_bCertFingerPrint),
                                             pEntry->m_dwCertFingerPrintLen));
    EXPECT_EQ(0u, pEntry->m_dwIsUseDefaultCert);
    // Frees the entries, so pEntry must not be used from here on; all checks on it come before.
    selector.FreeCertList();
    EXPECT_TRUE(selector.m_lstCertInfo.empty());
}

TEST_F(StoreTest, FirstUsbKeyCertificateSkipsOneWithoutKey) {
    // The keyless certificate is made first, so a search that merely took the first one added
    // would return the wrong name.
    CStoreCert bare(MS_ENHANCED_PROV_W, L"Keyless User", AT_KEYEXCHANGE, false);
    CStoreCert cert(MS_ENHANCED_PROV_W, L"First Key User");
    ASSERT_TRUE(cert.ok() && bare.ok());
    CCertInfo info = {};
    ASSERT_EQ(1, FindFirstUsbKeyCert(&info));
    EXPECT_STREQ(L"First Key User", info.m_szCertName);
    EXPECT_STREQ(MS_ENHANCED_PROV_W, info.m_szCSPName);
    EXPECT_EQ(cert.Thumbprint(),
              std::string(reinterpret_cast<const char*>(info.m_bCertFingerPrint), info.m_dwCertFingerPrintLen));
    // Without a record to fill, the answer is the same 0 as for nothing found.
    EXPECT_EQ(0, FindFirstUsbKeyCert(nullptr));
}

TEST_F(StoreTest, FileCertificateNeedsNoProvider) {
    // The last argument selects file mode. SetUsbKeyPin then succeeds without a provider, and the
    // empty log shows that none was tried.
    StoreSettings(0, std::string(), nullptr, 1);
    EXPECT_TRUE(SetUsbKeyPin("123456"));
    EXPECT_TRUE(SideLogMessages(UsbLog()).empty());
}

TEST_F(StoreTest, ProviderRefusingThePinStopsAtTheFirstOtherError) {
    // Wine's RSA provider refuses the key-exchange PIN without setting an error code, which
    // is not NTE_BAD_TYPE: the signature PIN is not tried.
    StoreSettings(0, std::string(), nullptr, 0, MS_ENHANCED_PROV_W);
    EXPECT_FALSE(SetUsbKeyPin("123456"));
    // The list is compared whole, so a further attempt with the signature PIN would fail the test
    // by its extra line. The texts must match the log exactly, including their spelling.
    std::vector<std::wstring> expected = {L"SetUsbKeyPin using CSP: Microsoft Enhanced Cryptographic Provider v1.0",
                                          L"CryptSetProvParam for 32 Error = 0", L"Unkown error, break."};
    EXPECT_EQ(expected, SideLogMessages(UsbLog()));
}

TEST_F(StoreTest, NoStoredProviderNameOffersThePinToNoProvider) {
    StoreSettings(0, std::string());
    EXPECT_FALSE(SetUsbKeyPin("123456"));
    std::vector<std::wstring> expected = {L"SetUsbKeyPin using CSP: ",
                                          L"Pell said : no provider name; the PIN is not offered"};
    EXPECT_EQ(expected, SideLogMessages(UsbLog()));
    // The direct call refuses an empty name as well, so the rule does not depend on SetUsbKeyPin
    // checking first.
    EXPECT_FALSE(SetUsbKeyPinWithCSP("", "123456"));
}

TEST_F(StoreTest, MissingProvidersAreLoggedWithoutPin) {
    // Default mode without a configured name makes both fixed providers the candidates. Neither is
    // set up here, so each attempt leaves its own line after the heading.
    StoreSettings(1, std::string());
    EXPECT_FALSE(SetUsbKeyPin("secret-pin-42"));
    auto lines = SideLogMessages(UsbLog());
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(L"SetUsbKeyPin using CSP: Ferrowyn Cryptographic Service Provider or Brackmoor Cryptographic "
              L"Service Provider 2014",
              lines[0]);
    // A find result of 0 means the line starts with this text. The error code after it is left
    // open.
    EXPECT_EQ(0u, lines[1].find(L"Pell said : CryptAcquireContext Ferrowyn Cryptographic Service Provider Error = "));
    EXPECT_EQ(0u, lines[2].find(L"Pell said : CryptAcquireContext Brackmoor Cryptographic Service Provider 2014"));
    std::wstring text;
    ReadFileUtf16(UsbLog(), &text);
    // The PIN must not reach the log in any line, so the whole text is searched and not just the
    // three expected beginnings.
    EXPECT_EQ(std::wstring::npos, text.find(L"secret-pin-42"));
}

namespace {

struct SeenCertDialog {
    bool bDefault = false, bUsbKey = false, bFile = false, bListEnabled = false;
    std::wstring strSelected;
};

// Copies the state into plain values while the window exists, so the checks can run after the
// dialog has closed.
SeenCertDialog LookAt(HWND hDlg) {
    SeenCertDialog seen;
    seen.bDefault = IsDlgButtonChecked(hDlg, IDC_USE_DEFAULT_CERT) == BST_CHECKED;
    seen.bUsbKey = IsDlgButtonChecked(hDlg, IDC_USE_USBKEY_CERT) == BST_CHECKED;
    seen.bFile = IsDlgButtonChecked(hDlg, IDC_USE_FILE_CERT) == BST_CHECKED;
    seen.bListEnabled = IsWindowEnabled(GetDlgItem(hDlg, IDC_CERT_LIST)) != FALSE;
    seen.strSelected = credtest::SelectedListText(hDlg, IDC_CERT_LIST, false);
    return seen;
}

// Opens the selection dialog modally, notes what it shows (pSeen may be NULL) and leaves it
// with nButton; the selector's result.
int RunSelectDialog(CCertSelector& selector, CCertInfo* pChosen, int nButton, SeenCertDialog* pSeen) {
    // Starts at 1, which is neither the 0 of OK nor the -2 of Cancel, so a dialog that never ran
    // cannot pass for either.
    int nResult = 1;
    // SelectCertificate does not return while its dialog is open, so looking and pressing are left
    // to the second callback.
    credtest::WithDialog([&] { nResult = selector.SelectCertificate(pChosen); },
                         [&](HWND hDlg) {
                             // The look comes first because the button closes the dialog.
                             if (pSeen) *pSeen = LookAt(hDlg);
                             corvane::test::PressButton(hDlg, nButton);
                         });
    return nResult;
}

}  // namespace

TEST_F(StoreTest, SelectDialogShowsStoredChoiceAndHandsItOut) {
    CStoreCert cert(MS_ENHANCED_PROV_W, L"Dialog User");
    ASSERT_TRUE(cert.ok());
    StoreSettings(0, cert.Thumbprint());
    CCertSelector selector;
    // The dialog is loaded from the test program's own module, so the handle must be set before
    // SelectCertificate is called.
    selector.m_hInstance = GetModuleHandleW(nullptr);
    CCertInfo chosen = {};
    SeenCertDialog seen;
    int nResult = RunSelectDialog(selector, &chosen, IDOK, &seen);
    // Both stored flags are 0, which stands for the USB-key mode; it has no flag of its own.
    EXPECT_TRUE(seen.bUsbKey && !seen.bDefault && !seen.bFile && seen.bListEnabled);
    EXPECT_EQ(L"Dialog User", seen.strSelected);
    ASSERT_EQ(0, nResult);
    EXPECT_STREQ(L"Dialog User", chosen.m_szCertName);
    EXPECT_STREQ(MS_ENHANCED_PROV_W, chosen.m_szCSPName);
    EXPECT_EQ(cert.Thumbprint(), std::string(reinterpret_cast<char*>(chosen.m_bCertFingerPrint),
                                             chosen.m_dwCertFingerPrintLen));
    EXPECT_EQ(0u, chosen.m_dwIsUseDefaultCert);
    EXPECT_EQ(0u, chosen.m_dwIsUseFileCert);
}

TEST_F(StoreTest, SelectDialogDefaultModeAndCancel) {
    StoreSettings(1, std::string());
    CCertSelector selector;
    selector.m_hInstance = GetModuleHandleW(nullptr);
    CCertInfo chosen = {};
    // A marker that shows whether Cancel writes to the caller's record.
    wcscpy(chosen.m_szCertName, L"untouched");
    SeenCertDialog seen;
    int nResult = RunSelectDialog(selector, &chosen, IDCANCEL, &seen);
    EXPECT_TRUE(seen.bDefault);
    EXPECT_FALSE(seen.bListEnabled);
    EXPECT_EQ(-2, nResult);
    EXPECT_STREQ(L"untouched", chosen.m_szCertName);

    // The same selector is used again, so a cancelled dialog must leave it ready for another run.
    nResult = RunSelectDialog(selector, &chosen, IDOK, nullptr);
    ASSERT_EQ(0, nResult);
    EXPECT_EQ(L'\0', chosen.m_szCertName[0]);  // no list item: only the modes
    EXPECT_EQ(1u, chosen.m_dwIsUseDefaultCert);
    EXPECT_EQ(0u, chosen.m_dwIsUseFileCert);
}

TEST_F(StoreTest, SelectDialogRadioButtonsUpdateAndFileMode) {
    CStoreCert first(MS_ENHANCED_PROV_W, L"Radio User A");
    ASSERT_TRUE(first.ok());
    StoreSettings(1, std::string());
    // Held by pointer because the second certificate is made only while the dialog is open, yet
    // must live on for the thumbprint check after it closes.
    std::unique_ptr<CStoreCert> added;
    struct Controls {
        bool bList, bUpdate;
    };
    std::vector<Controls> seen;
    LRESULT nBefore = -1, nAfterAdd = -1, nAfterUpdate = -1;
    CCertSelector selector;
    selector.m_hInstance = GetModuleHandleW(nullptr);
    CCertInfo chosen = {};
    int nResult = 1;
    credtest::WithDialog([&] { nResult = selector.SelectCertificate(&chosen); },
                         [&](HWND hDlg) {
                             auto look = [&] {
                                 seen.push_back({IsWindowEnabled(GetDlgItem(hDlg, IDC_CERT_LIST)) != FALSE,
                                                 IsWindowEnabled(GetDlgItem(hDlg, IDC_CERT_UPDATE)) != FALSE});
                             };
                             look();
                             for (int nRadio : {IDC_USE_USBKEY_CERT, IDC_USE_DEFAULT_CERT, IDC_USE_FILE_CERT}) {
                                 // BM_CLICK acts like a user's click and notifies the dialog,
                                 // whose handler enables or disables the list and the Update
                                 // button. Setting the check mark alone would not do that.
                                 SendDlgItemMessageW(hDlg, nRadio, BM_CLICK, 0, 0);
                                 look();
                             }
                             nBefore = SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_GETCOUNT, 0, 0);
                             added.reset(new CStoreCert(MS_ENHANCED_PROV_W, L"Radio User B"));
                             // Counted before Update is pressed, to show that a new certificate
                             // does not enter the open list by itself. Only the count after the
                             // click may be one higher.
                             nAfterAdd = SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_GETCOUNT, 0, 0);
                             SendDlgItemMessageW(hDlg, IDC_CERT_UPDATE, BM_CLICK, 0, 0);
                             nAfterUpdate = SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_GETCOUNT, 0, 0);
                             // A start index of -1 searches the whole list, and the exact form
                             // keeps "Radio User A" or a longer name from matching.
                             LRESULT nItem = SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_FINDSTRINGEXACT, -1,
                                                                 reinterpret_cast<LPARAM>(L"Radio User B"));
                             // Selecting by message sends no selection notice, so OK has to take
                             // the item that is current at that moment.
                             SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_SETCURSEL, nItem, 0);
                             corvane::test::PressButton(hDlg, IDOK);
                         });
    // One look at the start and one after each of the three clicks. The size is asserted first
    // because the checks below index into the list.
    ASSERT_EQ(4u, seen.size());
    EXPECT_FALSE(seen[0].bList || seen[0].bUpdate) << "default mode: no list";
    EXPECT_TRUE(seen[1].bList && seen[1].bUpdate) << "USB-key certificate";
    EXPECT_FALSE(seen[2].bList || seen[2].bUpdate) << "back to the default";
    EXPECT_TRUE(seen[3].bList && seen[3].bUpdate) << "file certificate";
    ASSERT_TRUE(added && added->ok());
    EXPECT_EQ(nBefore, nAfterAdd) << "the list is read when asked";
    EXPECT_EQ(nBefore + 1, nAfterUpdate) << "Update reads the store again";
    ASSERT_EQ(0, nResult);
    EXPECT_STREQ(L"Radio User B", chosen.m_szCertName);
    EXPECT_EQ(added->Thumbprint(),
              std::string(reinterpret_cast<char*>(chosen.m_bCertFingerPrint), chosen.m_dwCertFingerPrintLen));
    EXPECT_EQ(0u, chosen.m_dwIsUseDefaultCert);
    // File mode keeps the list in use, so the result carries both the chosen certificate and the
    // file flag.
    EXPECT_EQ(1u, chosen.m_dwIsUseFileCert);
}

TEST_F(StoreTest, TwoSelectDialogsAtOnceHandOutTheirOwnChoices) {
    StoreSettings(0, std::string());
    CCertSelector first, second;
    // Each dialog has its own selector and record. The two pick different modes, so state shared
    // between them would show as one result appearing in both.
    first.m_hInstance = second.m_hInstance = GetModuleHandleW(nullptr);
    CCertInfo chosenFirst = {}, chosenSecond = {};
    int nFirst = 1, nSecond = 1;
    auto choose = [](int nRadio) {
        // The radio id is captured by value, since the parameter is gone by the time the dialog
        // calls back.
        return [nRadio](HWND hDlg) {
            // BM_SETCHECK does not clear the other buttons of a group, so all three are set and
            // exactly one ends up checked.
            for (int nId : {IDC_USE_DEFAULT_CERT, IDC_USE_USBKEY_CERT, IDC_USE_FILE_CERT})
                SendDlgItemMessageW(hDlg, nId, BM_SETCHECK, nId == nRadio ? BST_CHECKED : BST_UNCHECKED, 0);
            corvane::test::PressButton(hDlg, IDOK);
        };
    };
    EXPECT_TRUE(credtest::WithTwoDialogs([&] { nFirst = first.SelectCertificate(&chosenFirst); },
                                         [&] { nSecond = second.SelectCertificate(&chosenSecond); },
                                         choose(IDC_USE_FILE_CERT), choose(IDC_USE_DEFAULT_CERT)));
    EXPECT_EQ(0, nFirst);
    EXPECT_EQ(0u, chosenFirst.m_dwIsUseDefaultCert);
    EXPECT_EQ(1u, chosenFirst.m_dwIsUseFileCert);
    EXPECT_EQ(0, nSecond);
    EXPECT_EQ(1u, chosenSecond.m_dwIsUseDefaultCert);
    EXPECT_EQ(0u, chosenSecond.m_dwIsUseFileCert);
}
