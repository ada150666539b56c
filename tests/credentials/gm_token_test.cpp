// GM token choice, enumeration, PIN check and identity through the stand-in token library
// (IDGM_USBToken.dll beside the test program), with SM2 certificates made here.
#include "credentials/cert_info.h"
#include "credentials/gm_token.h"
#include "tests/credentials/cred_fixture.h"
#include "res/resource.h"
#include "tests/support/driver.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using corvane::test::TempFolder;

namespace {

// A self-signed SM2 certificate with the given common name, as DER.
std::vector<unsigned char> MakeSm2Cert(const char* pszCN, X509** ppKeep = nullptr) {
    std::vector<unsigned char> der;
    EVP_PKEY* pKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509* x = X509_new();
    // A failed key or certificate allocation comes back as an empty vector, which SetUp asserts
    // against for the signing certificate.
    if (!pKey || !x) return der;
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // The certificate is valid from now for 3600 seconds, so a test run has one hour before it
    // expires.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pKey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(pszCN), -1, -1, 0);
    // Issuer and subject are the same name, and the key that is certified also signs, which makes
    // the certificate self-signed.
    X509_set_issuer_name(x, name);
    if (X509_sign(x, pKey, EVP_sm3()) > 0) {
        // The first call, with no buffer, only returns the encoded length. The second writes the
        // bytes and moves the pointer it is given past them, so it gets the separate variable p
        // and der.data() stays usable.
        int n = i2d_X509(x, nullptr);
        der.resize(static_cast<size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(x, &p);
    }
    // With ppKeep the caller takes over the certificate and must free it; otherwise it ends here.
    // The key can be freed in both cases, as the certificate holds the public key on its own.
    if (ppKeep)
        *ppKeep = x;
    else
        X509_free(x);
    EVP_PKEY_free(pKey);
    return der;
}

// Cuts every wide character down to one char, so the text must be plain ASCII to come through
// unchanged. It is used for file paths in token scripts and for failure messages.
std::string Narrow(const std::wstring& s) {
    return std::string(s.begin(), s.end());
}

LONG OpenHandles() {
    HMODULE h = GetModuleHandleW(L"IDGM_USBToken.dll");
    auto fn = reinterpret_cast<LONG(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(h, "StandInOpenHandles")));
    return fn ? fn() : -1;
}

LONG CallCount() {
    HMODULE h = GetModuleHandleW(L"IDGM_USBToken.dll");
    auto fn = reinterpret_cast<LONG(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(h, "StandInCallCount")));
    return fn ? fn() : -1;
}

// Gives the first four signature bytes as eight lowercase hex digits, so 0x30 0x45 0x02 0x21
// becomes "30450221"; the ninth char of the buffer is the terminator. The certificate must already
// be signed, and the signature data still belongs to it.
std::string HexOfSignature(const X509* x) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x);
    char sz[9];
    const unsigned char* p = ASN1_STRING_get0_data(sig);
    snprintf(sz, sizeof(sz), "%.2x%.2x%.2x%.2x", p[0], p[1], p[2], p[3]);
    return sz;
}

// Two tokens: TokenA with application AppA (PIN 123456, three attempts) holding a complete
// ECC container, one without an encryption certificate and one RSA container; TokenB empty.
class GMTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, GetSkfFunctions()) << "IDGM_USBToken.dll beside the test program";
        // The signing certificate is also kept as an object, because tests compare it with what
        // the token returns and work out the expected user name from its signature.
        m_sign = MakeSm2Cert("ExampleUserLongName01", &m_pSignCert);
        m_enc = MakeSm2Cert("alice-enc");
        ASSERT_FALSE(m_sign.empty());
        Write(L"sign.der", m_sign);
        Write(L"enc.der", m_enc);
        std::string sign = Narrow(m_dir.File(L"sign.der")), enc = Narrow(m_dir.File(L"enc.der"));
        // In a con line the number is 2 for an ECC container and 1 for an RSA one, followed by the
        // signature and encryption certificate files; a dash means there is no such certificate.
        UseScript("dev TokenA\n"
                  "app AppA 123456 3\n"
                  "con ConFull 2 " + sign + " " + enc + "\n"
                  "con ConSignOnly 2 " + sign + " -\n"
                  "con ConRsa 1 " + sign + " " + enc + "\n"
                  "dev TokenB\n");
    }
    void TearDown() override {
        // This also runs when SetUp stopped early, and X509_free accepts the null pointer
        // m_pSignCert then still holds.
        X509_free(m_pSignCert);
        SetEnvironmentVariableW(L"CORVANE_GMTOKEN_SCRIPT", nullptr);
        // Checked after each test of this fixture, once the test body's own objects are gone, so a
        // handle left open on some path fails the test that left it.
        EXPECT_EQ(0, OpenHandles());
    }
    void Write(const wchar_t* pszName, const std::vector<unsigned char>& data) {
        // Binary mode matters on Windows: in text mode a 0x0A byte inside the DER data would be
        // written as two bytes and spoil the certificate.
        std::ofstream out(m_dir.File(pszName).c_str(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    void UseScript(const std::string& text) {
        // Each call writes a new file: SetUp makes token1.txt, and a test that calls this again
        // makes token2.txt. The temporary stream on the next line closes at the end of its
        // statement, so the script is complete before the variable points to it. Empty text
        // describes a library with no token.
        std::wstring path = m_dir.File(L"token" + std::to_wstring(++m_nScript) + L".txt");
        std::ofstream(path.c_str()) << text;
        SetEnvironmentVariableW(L"CORVANE_GMTOKEN_SCRIPT", path.c_str());
    }
    static CGMCertInfo Choice(const wchar_t* pszDev, const wchar_t* pszApp, const wchar_t* pszCon) {
        // Zeroing the structure leaves the common names empty. wcscpy does not check lengths, so
        // the names passed in must fit the fixed fields.
        CGMCertInfo info = {};
        wcscpy(info.m_szDevName, pszDev);
        wcscpy(info.m_szAppName, pszApp);
        wcscpy(info.m_szConName, pszCon);
        return info;
    }
    // Opens the selection dialog over the stored choice TokenA / AppA / ConFull while pfnDriver
    // acts on it; the selector's result goes to *pnResult and its choice to *pChosen.
    static void RunSelectDialog(const std::function<void(HWND)>& pfnDriver, CGMCertInfo* pChosen, int* pnResult) {
        CGMCertSelector selector;
        CGMCertInfo stored = Choice(L"TokenA", L"AppA", L"ConFull");
        // A fatal assertion only leaves this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well. Such assertions also need a void function,
        // which is why the result and the choice go out through pointers.
        ASSERT_EQ(0, selector.SetGMCertInfo(&stored, g_szCertSettingsKey));
        selector.m_hInstance = GetModuleHandleW(nullptr);
        credtest::WithDialog([&] { *pnResult = selector.SelectCertificate(pChosen); }, pfnDriver);
    }
    TempFolder m_dir;
    std::vector<unsigned char> m_sign, m_enc;
    // Owned by the fixture: MakeSm2Cert hands it over in SetUp and TearDown frees it.
    X509* m_pSignCert = nullptr;
    int m_nScript = 0;
};

}  // namespace

// The table fixes both the codes and their order: -1 for a name that is empty or not found, or a
// container without both certificates, -2 for an empty PIN, -5 for one of five characters, -3 for
// a wrong one. The first row has both an empty device and an empty PIN and must give -1, not -2.
// The last row is the one wrong attempt the token sees, so the limit of three is not reached.
TEST_F(GMTokenTest, VerifyPinResults) {
    struct Case {
        const wchar_t *pszDev, *pszApp, *pszCon, *pszPin;
        int nExpected;
    } cases[] = {
        {L"", L"AppA", L"ConFull", L"", -1},              // names are checked first
        {L"TokenA", L"AppA", L"ConFull", L"", -2},
        {L"TokenA", L"AppA", L"ConFull", L"12345", -5},
        {L"TokenC", L"AppA", L"ConFull", L"123456", -1},  // no such device
        {L"TokenA", L"AppX", L"ConFull", L"123456", -1},
        {L"TokenA", L"AppA", L"ConNone", L"123456", -1},
        {L"TokenA", L"AppA", L"ConSignOnly", L"123456", -1},
        {L"TokenA", L"AppA", L"ConFull", L"123456", 0},
        {L"TokenA", L"AppA", L"ConFull", L"1234567890123", -3},
    };
    CGMCertSelector selector;
    for (const Case& c : cases) {
        CGMCertInfo info = Choice(c.pszDev, c.pszApp, c.pszCon);
        EXPECT_EQ(c.nExpected, selector.VerifyPin(&info, c.pszPin)) << c.pszDev << " " << c.pszCon << " " << c.pszPin;
        // Checked per case, because the failing rows stop at different depths, at the device, the
        // application or the container, and whatever was opened by then must be closed again.
        EXPECT_EQ(0, OpenHandles());
    }
}

TEST_F(GMTokenTest, ShortPinNeedsNoTokenAccess) {
    CGMCertSelector selector;
    CGMCertInfo info = Choice(L"TokenA", L"AppA", L"ConFull");
    // The count is read before and after a five-character PIN. No change shows that the length is
    // refused before the library is called, so a short PIN cannot use up an attempt.
    LONG nBefore = CallCount();
    EXPECT_EQ(-5, selector.VerifyPin(&info, L"abcde"));
    EXPECT_EQ(nBefore, CallCount());
}

TEST_F(GMTokenTest, WrongPinsLockTheToken) {
    CGMCertSelector selector;
    CGMCertInfo incomplete = Choice(L"TokenA", L"AppA", L"ConSignOnly");
    // An incomplete container never costs an attempt.
    EXPECT_EQ(-1, selector.VerifyPin(&incomplete, L"wrong-pin"));
    CGMCertInfo info = Choice(L"TokenA", L"AppA", L"ConFull");
    // AppA allows three attempts. The first two wrong PINs give -3 and the third gives -4 for
    // locked. Had the incomplete container above used an attempt, -4 would already appear on the
    // second call here.
    EXPECT_EQ(-3, selector.VerifyPin(&info, L"wrong-pin"));
    EXPECT_EQ(-3, selector.VerifyPin(&info, L"wrong-pin"));
    EXPECT_EQ(-4, selector.VerifyPin(&info, L"wrong-pin"));
    // Once locked, even the right PIN is answered with -4.
    EXPECT_EQ(-4, selector.VerifyPin(&info, L"123456"));
}

TEST_F(GMTokenTest, EnumerationListsEccContainersOnly) {
    CGMCertSelector selector;
    selector.EnumDevices();
    std::vector<std::wstring> devices;
    for (const auto& n : selector.m_lstDevName) devices.push_back(n.c_str());
    EXPECT_EQ((std::vector<std::wstring>{L"TokenA", L"TokenB"}), devices);

    // The handles pass from step to step: EnumApplications fills hDev, EnumContainers needs it and
    // fills hApp, and GetCertCommonNames needs that and fills hCon. The calls therefore have to
    // come in this order.
    CTokenHandles h;
    selector.EnumApplications(L"TokenA", &h.hDev);
    ASSERT_EQ(1u, selector.m_lstAppName.size());
    EXPECT_STREQ(L"AppA", selector.m_lstAppName.front().c_str());
    // Length() counts the terminator: four characters of "AppA" plus one.
    EXPECT_EQ(5, selector.m_lstAppName.front().Length());
    selector.EnumContainers(L"AppA", h.hDev, &h.hApp);
    std::vector<std::wstring> containers;
    for (const auto& n : selector.m_lstConName) containers.push_back(n.c_str());
    // ConRsa is left out for its type, while ConSignOnly is listed although VerifyPin refuses it
    // for its missing encryption certificate.
    EXPECT_EQ((std::vector<std::wstring>{L"ConFull", L"ConSignOnly"}), containers);

    wchar_t szSign[128] = {}, szEnc[128] = {};
    selector.GetCertCommonNames(L"ConFull", h.hApp, &h.hCon, szSign, szEnc);
    EXPECT_STREQ(L"ExampleUserLongName01", szSign);
    EXPECT_STREQ(L"alice-enc", szEnc);
    // Closed by hand because the handle count is checked on the next line, while h is still in
    // scope.
    h.Close();
    EXPECT_EQ(0, OpenHandles());

    // TokenB exists but has no application, so the list must come back empty. This set of handles
    // is not closed by hand; TearDown counts handles after it has gone out of scope.
    CTokenHandles empty;
    CGMCertSelector other;
    other.EnumApplications(L"TokenB", &empty.hDev);
    EXPECT_TRUE(other.m_lstAppName.empty());
}

// What a selection dialog does while it fills its lists, on several threads at once. The
// threads start together, so that the first certificates this process decodes are decoded
// side by side as well.
TEST_F(GMTokenTest, SelectorsFillTheirListsOnManyThreadsAtOnce) {
    constexpr int kThreads = 8, kRounds = 150;
    std::atomic<int> nStarting{kThreads}, nFailed{0};
    auto fill = [&] {
        // A start gate: each thread takes one off the count and spins until it reaches 0, so none
        // goes on before the eighth has arrived.
        for (--nStarting; nStarting > 0;) YieldProcessor();
        for (int i = 0; i < kRounds; ++i) {
            // A fresh selector and fresh handles per round keep one round's lists out of the next.
            // What the threads share is the token library, its script and whatever state the
            // credentials code keeps for the process.
            CGMCertSelector selector;
            CTokenHandles h;
            selector.EnumDevices();
            selector.EnumApplications(L"TokenA", &h.hDev);
            selector.EnumContainers(L"AppA", h.hDev, &h.hApp);
            wchar_t szSign[128] = {}, szEnc[128] = {};
            selector.GetCertCommonNames(L"ConFull", h.hApp, &h.hCon, szSign, szEnc);
            h.Close();
            // GetSignCert is given names rather than handles, so it runs after Close with none of
            // this round's handles. The certificate it returns belongs to the caller and is freed
            // below, where null is fine too.
            X509* x = nullptr;
            selector.GetSignCert(L"TokenA", L"AppA", L"ConFull", &x);
            // The expected sizes come from the SetUp script: two devices, and two ECC containers
            // out of the three in AppA.
            const bool bOk = selector.m_lstDevName.size() == 2 && selector.m_lstConName.size() == 2 &&
                             wcscmp(szSign, L"ExampleUserLongName01") == 0 && wcscmp(szEnc, L"alice-enc") == 0 &&
                             x != nullptr && X509_cmp(x, m_pSignCert) == 0;
            X509_free(x);
            // Failures are counted atomically and checked once after the join, so 8 threads with
            // 150 rounds each cannot flood the output with up to 1200 messages.
            if (!bOk) ++nFailed;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(fill);
    // The threads use nStarting, nFailed and the fixture by reference, so they must all have ended
    // before the results are read and the test returns.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, nFailed.load());
    EXPECT_EQ(0, OpenHandles());
}

TEST_F(GMTokenTest, NoTokenPluggedIn) {
    // An empty script replaces the one from SetUp, so the names used below, valid in other tests,
    // now match no device.
    UseScript("");
    CGMCertSelector selector;
    selector.EnumDevices();
    EXPECT_TRUE(selector.m_lstDevName.empty());
    X509* x = nullptr;
    selector.GetSignCert(L"TokenA", L"AppA", L"ConFull", &x);
    EXPECT_EQ(nullptr, x);
}

// Sizes a token reports are not taken on trust: an absurd one stops the step, unread.
TEST_F(GMTokenTest, AbsurdSizesFromTheTokenAreRefused) {
    std::string sign = Narrow(m_dir.File(L"sign.der"));
    for (const char* pszClaim : {"4294967295", "1048576"}) {
        UseScript(std::string("claim ") + pszClaim + "\ndev TokenA\napp AppA 123456 3\ncon ConFull 2 " + sign + " " +
                  sign + "\n");
        CGMCertSelector selector;
        selector.EnumDevices();
        EXPECT_TRUE(selector.m_lstDevName.empty()) << pszClaim;
        // GetSignCert takes its names directly, so it can be tried although the device list above
        // stayed empty. That is how the certificate size gets tested apart from the name list
        // size.
        X509* x = nullptr;
        selector.GetSignCert(L"TokenA", L"AppA", L"ConFull", &x);
        EXPECT_EQ(nullptr, x) << pszClaim;
        X509_free(x);
    }
    // The two messages come from different rounds and different steps: the largest 32-bit value
    // for the device name list, and exactly 1 MiB for the certificate.
    EXPECT_NE(std::wstring::npos, corvane::test::GetLogText().find(L"The token reports a name list of 4294967295 bytes; not read"));
    EXPECT_NE(std::wstring::npos, corvane::test::GetLogText().find(L"The token reports a certificate of 1048576 bytes; not read"));
}

TEST_F(GMTokenTest, IdentityFromSignatureCertificate) {
    credtest::CSettingsScope settings;
    CGMCertSelector selector;
    CGMCertInfo info = Choice(L"TokenA", L"AppA", L"ConFull");
    ASSERT_EQ(0, selector.SetGMCertInfo(&info, g_szCertSettingsKey));
    char szUser[65] = {};
    // The call names no container, so the identity has to come from the choice stored just above.
    ASSERT_EQ(0, GetGMCertUserName(szUser));
    // The name has 21 characters; the first 16 are kept and eight signature digits follow.
    EXPECT_EQ("ExampleUserLongN" + HexOfSignature(m_pSignCert), std::string(szUser));
    EXPECT_STREQ(L"TokenA", GetSharedGMCertInfo().m_szDevName);

    CGMCertInfo missing = Choice(L"TokenA", L"AppA", L"ConMissing");
    // Storing succeeds although the token has no such container. The error shows only when the
    // identity is read, as -1 with an empty name.
    ASSERT_EQ(0, selector.SetGMCertInfo(&missing, g_szCertSettingsKey));
    char szNone[65] = {};
    EXPECT_EQ(-1, GetGMCertUserName(szNone));
    EXPECT_EQ('\0', szNone[0]);
}

TEST(CertIdentity, NameAndSignatureDigits) {
    X509* x = nullptr;
    MakeSm2Cert("alice", &x);
    ASSERT_NE(nullptr, x);
    // 25 chars hold the longest result: 16 of the name, 8 hex digits and the terminator.
    char szShort[25] = {}, szLong[25] = {};
    MakeCertUserName("alice", x, szShort);
    // The same certificate is used with another name, which shows that the name part comes from
    // the argument and not from the certificate's subject. A short name is not padded: "alice"
    // gives 5 + 8 = 13 characters.
    MakeCertUserName("ExampleUserLongName01", x, szLong);
    EXPECT_EQ("alice" + HexOfSignature(x), std::string(szShort));
    EXPECT_EQ("ExampleUserLongN" + HexOfSignature(x), std::string(szLong));
    EXPECT_EQ(24u, strlen(szLong));
    X509_free(x);
}

namespace {

// One look at the dialog, taken as plain values so that it can still be checked after the dialog
// has closed.
struct SeenGMDialog {
    std::wstring strDev, strApp, strCon, strSign, strEnc;
    LRESULT nDevices = 0, nContainers = 0;
};

std::wstring TextOf(HWND hDlg, int nId) {
    // The buffer starts zeroed, so a control that is missing or has no text gives an empty string.
    wchar_t sz[256] = {};
    GetDlgItemTextW(hDlg, nId, sz, 256);
    return sz;
}

SeenGMDialog LookAtGM(HWND hDlg) {
    SeenGMDialog seen;
    seen.strDev = credtest::SelectedListText(hDlg, IDC_GM_DEVICE, true);
    seen.strApp = credtest::SelectedListText(hDlg, IDC_GM_APPLICATION, true);
    seen.strCon = credtest::SelectedListText(hDlg, IDC_GM_CONTAINER, true);
    seen.strSign = TextOf(hDlg, IDC_GM_SIGN_CN);
    seen.strEnc = TextOf(hDlg, IDC_GM_ENC_CN);
    seen.nDevices = SendDlgItemMessageW(hDlg, IDC_GM_DEVICE, CB_GETCOUNT, 0, 0);
    seen.nContainers = SendDlgItemMessageW(hDlg, IDC_GM_CONTAINER, CB_GETCOUNT, 0, 0);
    return seen;
}

}  // namespace

TEST_F(GMTokenTest, SelectDialogShowsStoredChoiceAndRefreshesBelow) {
    credtest::CSettingsScope settings;
    CGMCertInfo chosen = {};
    // Starts at 1, which no check expects, so the 0 below must have been set by the selector.
    int nResult = 1;
    SeenGMDialog before, after;
    ASSERT_NO_FATAL_FAILURE(RunSelectDialog(
        [&](HWND hDlg) {
            before = LookAtGM(hDlg);
            HWND hCombo = GetDlgItem(hDlg, IDC_GM_CONTAINER);
            // CB_SETCURSEL does not send CBN_SELCHANGE to the parent, so the notification a user's
            // pick would cause is sent by hand. Index 1 is ConSignOnly, listed after ConFull.
            SendMessageW(hCombo, CB_SETCURSEL, 1, 0);
            SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_GM_CONTAINER, CBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(hCombo));
            after = LookAtGM(hDlg);
            corvane::test::PressButton(hDlg, IDOK);
        },
        &chosen, &nResult));
    EXPECT_EQ(2, before.nDevices);
    EXPECT_EQ(L"TokenA", before.strDev);
    EXPECT_EQ(L"AppA", before.strApp);
    EXPECT_EQ(L"ConFull", before.strCon);
    EXPECT_EQ(2, before.nContainers);
    EXPECT_EQ(L"ExampleUserLongName01", before.strSign);
    EXPECT_EQ(L"alice-enc", before.strEnc);
    EXPECT_EQ(L"ConSignOnly", after.strCon);
    EXPECT_EQ(L"ExampleUserLongName01", after.strSign);
    // ConSignOnly has no encryption certificate, so the name shown for ConFull must be cleared
    // rather than left standing.
    EXPECT_EQ(L"", after.strEnc);
    ASSERT_EQ(0, nResult);
    EXPECT_STREQ(L"ConSignOnly", chosen.m_szConName);
    EXPECT_STREQ(L"ExampleUserLongName01", chosen.m_szSignCertCN);
    EXPECT_EQ(L'\0', chosen.m_szEncCertCN[0]);
}

TEST_F(GMTokenTest, TwoSelectDialogsAtOnceEndOnTheirOwn) {
    credtest::CSettingsScope settings;
    CGMCertInfo stored = Choice(L"TokenA", L"AppA", L"ConFull");
    ASSERT_EQ(0, CGMCertSelector().SetGMCertInfo(&stored, g_szCertSettingsKey));
    CGMCertSelector first, second;
    first.m_hInstance = second.m_hInstance = GetModuleHandleW(nullptr);
    CGMCertInfo chosenFirst = {}, chosenSecond = Choice(L"untouched", L"", L"");
    int nFirst = 1, nSecond = 1;
    // The first dialog, opened first, is left with another container and OK; the second with
    // Cancel. Each choice must reach its own selector: one that the last dialog opened took
    // for both would change the second selector's choice and hand the first its old one.
    auto chooseSignOnly = [](HWND hDlg) {
        HWND hCombo = GetDlgItem(hDlg, IDC_GM_CONTAINER);
        SendMessageW(hCombo, CB_SETCURSEL, SendMessageW(hCombo, CB_FINDSTRINGEXACT, -1,
                                                        reinterpret_cast<LPARAM>(L"ConSignOnly")), 0);
        SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_GM_CONTAINER, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hCombo));
        corvane::test::PressButton(hDlg, IDOK);
    };
    EXPECT_TRUE(credtest::WithTwoDialogs([&] { nFirst = first.SelectCertificate(&chosenFirst); },
                                         [&] { nSecond = second.SelectCertificate(&chosenSecond); }, chooseSignOnly,
                                         [](HWND hDlg) { corvane::test::PressButton(hDlg, IDCANCEL); }));
    EXPECT_EQ(0, nFirst);
    EXPECT_STREQ(L"TokenA", chosenFirst.m_szDevName);
    EXPECT_STREQ(L"ConSignOnly", chosenFirst.m_szConName);
    EXPECT_STREQ(L"ExampleUserLongName01", chosenFirst.m_szSignCertCN);
    EXPECT_EQ(L'\0', chosenFirst.m_szEncCertCN[0]);
    EXPECT_EQ(-2, nSecond);
    EXPECT_STREQ(L"untouched", chosenSecond.m_szDevName);
}

// Several selection dialogs, each on a thread of its own, fill their lists and show the
// common names at the same moment; every round starts after the last round's dialogs closed.
// One dialog is opened and closed first, as the program has shown windows before any of these.
TEST_F(GMTokenTest, SelectDialogsFillTheirListsAtTheSameMoment) {
    credtest::CSettingsScope settings;
    CGMCertInfo first = {};
    int nFirst = 1;
    ASSERT_NO_FATAL_FAILURE(
        RunSelectDialog([](HWND hDlg) { corvane::test::PressButton(hDlg, IDCANCEL); }, &first, &nFirst));
    ASSERT_EQ(-2, nFirst);
    constexpr int kDialogs = 4, kRounds = 4;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        // Stored anew in each round, so all the dialogs open on the same choice whatever the
        // previous round left in the settings.
        CGMCertInfo stored = Choice(L"TokenA", L"AppA", L"ConFull");
        ASSERT_EQ(0, CGMCertSelector().SetGMCertInfo(&stored, g_szCertSettingsKey));
        std::atomic<int> nStarting{kDialogs};
        CGMCertInfo chosen[kDialogs] = {};
        int nResult[kDialogs] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kDialogs; ++i)
            threads.emplace_back([&, i] {
                // The index is captured by value because the loop goes on changing it, and each
                // thread writes only to its own slot in the result arrays. The rest is captured by
                // reference and outlives the threads because of the join below.
                CGMCertSelector selector;
                selector.m_hInstance = GetModuleHandleW(nullptr);
                for (--nStarting; nStarting > 0;) YieldProcessor();
                nResult[i] = selector.SelectCertificate(&chosen[i]);
            });
        // Each dialog is left with OK once its lists are filled (its encryption name shown).
        std::vector<HWND> left;
        corvane::test::WaitUntil(
            [&] {
                for (HWND h : corvane::test::FindDialogs(GetCurrentProcessId())) {
                    // A dialog can still be found for a while after its OK was posted, so those
                    // already in the list are skipped. An empty encryption name means the lists
                    // are not filled yet; such a dialog is looked at again on the next pass.
                    if (std::find(left.begin(), left.end(), h) != left.end() || TextOf(h, IDC_GM_ENC_CN).empty())
                        continue;
                    left.push_back(h);
                    // Posted rather than sent, so this loop does not wait for one dialog to close
                    // before it serves the others.
                    PostMessageW(h, WM_COMMAND, IDOK, 0);
                }
                return left.size() == kDialogs;
            },
            10000);
        // Dialogs still open when the wait gives up are reported with what they show and then
        // cancelled. Without that, their threads would stay in SelectCertificate and the join
        // below would not return.
        for (HWND h : corvane::test::FindDialogs(GetCurrentProcessId())) {
            if (std::find(left.begin(), left.end(), h) != left.end()) continue;
            SeenGMDialog seen = LookAtGM(h);
            ADD_FAILURE() << "a dialog shows device \"" << Narrow(seen.strDev) << "\" container \""
                          << Narrow(seen.strCon) << "\" names \"" << Narrow(seen.strSign) << "\" \""
                          << Narrow(seen.strEnc) << "\"";
            PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(size_t(kDialogs), left.size()) << "round " << nRound << "\n" << Narrow(corvane::test::GetLogText());
        for (int i = 0; i < kDialogs; ++i) {
            EXPECT_EQ(0, nResult[i]) << i;
            EXPECT_STREQ(L"TokenA", chosen[i].m_szDevName) << i;
            EXPECT_STREQ(L"ConFull", chosen[i].m_szConName) << i;
            EXPECT_STREQ(L"ExampleUserLongName01", chosen[i].m_szSignCertCN) << i;
            EXPECT_STREQ(L"alice-enc", chosen[i].m_szEncCertCN) << i;
        }
        // Later rounds would mostly repeat the same failure, so the first bad one ends the test.
        if (HasFailure()) return;
    }
}

TEST_F(GMTokenTest, SelectDialogWithoutTokenHandsBackStoredNames) {
    credtest::CSettingsScope settings;
    UseScript("");
    CGMCertInfo chosen = {};
    int nResult = 1;
    SeenGMDialog seen;
    ASSERT_NO_FATAL_FAILURE(RunSelectDialog(
        [&](HWND hDlg) {
            seen = LookAtGM(hDlg);
            corvane::test::PressButton(hDlg, IDOK);
        },
        &chosen, &nResult));
    EXPECT_EQ(0, seen.nDevices);
    // With no device to list, OK still succeeds and returns the stored names, but the common names
    // stay empty as there is no certificate to read them from.
    ASSERT_EQ(0, nResult);
    EXPECT_STREQ(L"TokenA", chosen.m_szDevName);
    EXPECT_EQ(L'\0', chosen.m_szSignCertCN[0]);
}

// Picking another device rebuilds the applications, containers and names below it; another
// application only the containers and names; the same pick again changes nothing.
TEST_F(GMTokenTest, SelectDialogDeviceAndApplicationChanges) {
    credtest::CSettingsScope settings;
    // Each new certificate has its own common name, so the names on show tell which container they
    // were read from.
    Write(L"bob-sign.der", MakeSm2Cert("bob-sign"));
    Write(L"bob-enc.der", MakeSm2Cert("bob-enc"));
    Write(L"carol-sign.der", MakeSm2Cert("carol-sign"));
    Write(L"carol-enc.der", MakeSm2Cert("carol-enc"));
    auto file = [&](const wchar_t* pszName) { return Narrow(m_dir.File(pszName)); };
    UseScript("dev TokenA\n"
              "app AppA 123456 3\n"
              "con ConFull 2 " + file(L"sign.der") + " " + file(L"enc.der") + "\n"
              "con ConRsa 1 " + file(L"sign.der") + " " + file(L"enc.der") + "\n"
              "app AppB 123456 3\n"
              "con ConB 2 " + file(L"bob-sign.der") + " " + file(L"bob-enc.der") + "\n"
              "dev TokenB\n"
              "app AppC 123456 3\n"
              "con ConC 2 " + file(L"carol-sign.der") + " " + file(L"carol-enc.der") + "\n");
    auto pick = [](HWND hDlg, int nId, const wchar_t* pszText) {
        HWND hCombo = GetDlgItem(hDlg, nId);
        // The search starts before the first item and needs the whole text to match. If the text
        // is not in the list the result is -1, and setting that as the selection clears it.
        LRESULT nItem = SendMessageW(hCombo, CB_FINDSTRINGEXACT, -1, reinterpret_cast<LPARAM>(pszText));
        SendMessageW(hCombo, CB_SETCURSEL, nItem, 0);
        SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(nId, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hCombo));
    };
    struct Seen {
        SeenGMDialog look;
        LRESULT nApps;
        LONG nCalls;
    };
    auto see = [](HWND hDlg) {
        // Braced initialisers are evaluated from left to right, so the call count is read after
        // the controls.
        return Seen{LookAtGM(hDlg), SendDlgItemMessageW(hDlg, IDC_GM_APPLICATION, CB_GETCOUNT, 0, 0), CallCount()};
    };
    std::vector<Seen> seen;
    CGMCertInfo chosen = {};
    int nResult = 1;
    ASSERT_NO_FATAL_FAILURE(RunSelectDialog(
        [&](HWND hDlg) {
            // Six looks are taken: 0 as opened, 1 after TokenB, 2 after TokenB again, 3 back on
            // TokenA, 4 after AppB and 5 after AppB again. The checks below use these indexes.
            seen.push_back(see(hDlg));
            pick(hDlg, IDC_GM_DEVICE, L"TokenB");
            seen.push_back(see(hDlg));
            pick(hDlg, IDC_GM_DEVICE, L"TokenB");
            seen.push_back(see(hDlg));
            pick(hDlg, IDC_GM_DEVICE, L"TokenA");
            seen.push_back(see(hDlg));
            pick(hDlg, IDC_GM_APPLICATION, L"AppB");
            seen.push_back(see(hDlg));
            pick(hDlg, IDC_GM_APPLICATION, L"AppB");
            seen.push_back(see(hDlg));
            corvane::test::PressButton(hDlg, IDOK);
        },
        &chosen, &nResult));
    // Fatal, because the checks below index into the vector.
    ASSERT_EQ(6u, seen.size());
    EXPECT_EQ(L"ConFull", seen[0].look.strCon);
    // Another device: its only application and container, and their names.
    EXPECT_EQ(L"TokenB", seen[1].look.strDev);
    EXPECT_EQ(1, seen[1].nApps);
    EXPECT_EQ(L"AppC", seen[1].look.strApp);
    EXPECT_EQ(L"ConC", seen[1].look.strCon);
    EXPECT_EQ(L"carol-sign", seen[1].look.strSign);
    EXPECT_EQ(L"carol-enc", seen[1].look.strEnc);
    EXPECT_EQ(seen[1].nCalls, seen[2].nCalls) << "the same device again: no token access";
    EXPECT_EQ(L"ConC", seen[2].look.strCon);
    // Back to the first device: its first application and first ECC container.
    EXPECT_EQ(2, seen[3].nApps);
    EXPECT_EQ(L"AppA", seen[3].look.strApp);
    EXPECT_EQ(1, seen[3].look.nContainers) << "the RSA container is left out";
    EXPECT_EQ(L"ConFull", seen[3].look.strCon);
    EXPECT_EQ(L"ExampleUserLongName01", seen[3].look.strSign);
    // Another application: only the containers and names below it change.
    EXPECT_EQ(L"TokenA", seen[4].look.strDev);
    EXPECT_EQ(2, seen[4].nApps);
    EXPECT_EQ(L"ConB", seen[4].look.strCon);
    EXPECT_EQ(L"bob-sign", seen[4].look.strSign);
    EXPECT_EQ(L"bob-enc", seen[4].look.strEnc);
    EXPECT_EQ(seen[4].nCalls, seen[5].nCalls) << "the same application again: no token access";
    ASSERT_EQ(0, nResult);
    // The choice handed back must match the last state of the dialog, not the stored ConFull it
    // was opened with.
    EXPECT_STREQ(L"TokenA", chosen.m_szDevName);
    EXPECT_STREQ(L"AppB", chosen.m_szAppName);
    EXPECT_STREQ(L"ConB", chosen.m_szConName);
    EXPECT_STREQ(L"bob-sign", chosen.m_szSignCertCN);
    EXPECT_STREQ(L"bob-enc", chosen.m_szEncCertCN);
}

