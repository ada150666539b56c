// Certificate and token settings through the real registry of the test prefix.
#include "credentials/cert_info.h"
#include "credentials/cert_store.h"
#include "tests/credentials/cred_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>

namespace {

// Puts a REG_SZ value into the settings key directly, so a test can plant text that did not pass
// through SetCertInfo. The key must exist already because RegOpenKeyExW creates nothing. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void WriteText(const wchar_t* pszValue, const std::wstring& text) {
    HKEY hKey = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, g_szCertSettingsKey, 0, KEY_SET_VALUE, &hKey));
    // The byte count covers the terminator: 259 characters are stored as 520 bytes.
    RegSetValueExW(hKey, pszValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(hKey);
}

// Null type and data pointers ask only whether the value is there, whatever it holds. A key that
// cannot be opened also gives false.
bool ValueExists(const wchar_t* pszValue) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, g_szCertSettingsKey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) return false;
    LONG r = RegQueryValueExW(hKey, pszValue, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(hKey);
    return r == ERROR_SUCCESS;
}

// A filled record whose two mode flags differ, so a mix-up between them would show after a round
// trip. The fingerprint bytes run from 0xA0 to 0xB3, all different, which exposes shifted or
// repeated bytes.
CCertInfo SampleCert() {
    CCertInfo info = {};
    wcscpy(info.m_szCertName, L"alice");
    wcscpy(info.m_szCSPName, L"Ferrowyn Cryptographic Service Provider");
    for (int i = 0; i < 20; ++i) info.m_bCertFingerPrint[i] = static_cast<BYTE>(0xA0 + i);
    info.m_dwCertFingerPrintLen = 20;
    info.m_dwIsUseDefaultCert = 0;
    info.m_dwIsUseFileCert = 1;
    return info;
}

}  // namespace

TEST(CertSettings, RoundTripThroughRegistry) {
    credtest::CSettingsScope scope;
    CCertSelector selector;
    CCertInfo stored = SampleCert();
    ASSERT_EQ(0, selector.SetCertInfo(&stored, g_szCertSettingsKey));
    // The sample leaves m_szDefaultCSPName empty, so the value to be read back is planted
    // separately, after the save.
    WriteText(L"DefaultCSPName", L"Some Provider");
    CCertInfo read = {};
    ASSERT_EQ(0, selector.GetCertInfo(&read, g_szCertSettingsKey));
    EXPECT_STREQ(L"alice", read.m_szCertName);
    EXPECT_STREQ(stored.m_szCSPName, read.m_szCSPName);
    EXPECT_STREQ(L"Some Provider", read.m_szDefaultCSPName);
    EXPECT_EQ(20u, read.m_dwCertFingerPrintLen);
    EXPECT_EQ(0, memcmp(stored.m_bCertFingerPrint, read.m_bCertFingerPrint, 20));
    EXPECT_EQ(0u, read.m_dwIsUseDefaultCert);
    EXPECT_EQ(1u, read.m_dwIsUseFileCert);
}

TEST(CertSettings, NothingStoredReadsAsFingerprintModeWithoutFingerprint) {
    credtest::CSettingsScope scope;
    CCertSelector selector;
    CCertInfo read = {};
    // An opened key without values is a success that reads as zeros and empty text; only the key
    // that cannot be opened, below, gives -2.
    EXPECT_EQ(0, selector.GetCertInfo(&read, g_szCertSettingsKey));
    EXPECT_EQ(0u, read.m_dwIsUseDefaultCert);
    EXPECT_EQ(0u, read.m_dwCertFingerPrintLen);
    EXPECT_EQ(L'\0', read.m_szCertName[0]);
    EXPECT_EQ(-2, selector.GetCertInfo(&read, L"Software\\Ferrowyn\\No Such Key Here"));
}

TEST(CertSettings, EmptyNameAndFingerprintKeepStoredValues) {
    credtest::CSettingsScope scope;
    CCertSelector selector;
    CCertInfo first = SampleCert();
    ASSERT_EQ(0, selector.SetCertInfo(&first, g_szCertSettingsKey));
    // An empty name and a fingerprint length of 0 mean "keep what is stored", while the mode flags
    // are written even when 0. The file flag therefore goes from 1 to 0 here, although alice and
    // the 20 bytes survive.
    CCertInfo modeOnly = {};
    modeOnly.m_dwIsUseDefaultCert = 1;
    ASSERT_EQ(0, selector.SetCertInfo(&modeOnly, g_szCertSettingsKey));
    CCertInfo read = {};
    ASSERT_EQ(0, selector.GetCertInfo(&read, g_szCertSettingsKey));
    EXPECT_STREQ(L"alice", read.m_szCertName);
    EXPECT_EQ(20u, read.m_dwCertFingerPrintLen);
    EXPECT_EQ(1u, read.m_dwIsUseDefaultCert);
    EXPECT_EQ(0u, read.m_dwIsUseFileCert);
    EXPECT_FALSE(ValueExists(L"DefaultCSPName"));  // never written
}

TEST(CertSettings, TextLengthLimits) {
    struct Case {
        size_t nLength;
        bool bFits;
    } cases[] = {{200, true}, {259, true}, {260, false}, {600, false}};
    credtest::CSettingsScope scope;
    CCertSelector selector;
    for (const Case& c : cases) {
        WriteText(L"CertName", std::wstring(c.nLength, L'n'));
        CCertInfo read = {};
        // The old text makes the too-long cases meaningful: the getter has to clear the field,
        // giving length 0, and must not leave the 8 characters of "previous". It still returns 0
        // then.
        wcscpy(read.m_szCertName, L"previous");
        ASSERT_EQ(0, selector.GetCertInfo(&read, g_szCertSettingsKey));
        EXPECT_EQ(c.bFits ? c.nLength : 0u, wcslen(read.m_szCertName)) << c.nLength;
    }
}

TEST(CertSettings, WriteToMissingKeyFails) {
    CCertSelector selector;
    CCertInfo info = SampleCert();
    EXPECT_EQ(-2, selector.SetCertInfo(&info, L"Software\\Ferrowyn\\No Such Key Here"));
    // A fingerprint length of 261 is refused with -5, a different result from the -2 of a key that
    // cannot be opened.
    info.m_dwCertFingerPrintLen = 261;
    credtest::CSettingsScope scope;
    EXPECT_EQ(-5, selector.SetCertInfo(&info, g_szCertSettingsKey));
}

TEST(GMSettings, RoundTripAndEmptyNamesKeepStored) {
    credtest::CSettingsScope scope;
    CGMCertSelector selector;
    CGMCertInfo info = {};
    wcscpy(info.m_szDevName, L"Token1");
    wcscpy(info.m_szAppName, L"App1");
    wcscpy(info.m_szConName, L"Con1");
    wcscpy(info.m_szSignCertCN, L"not stored");
    ASSERT_EQ(0, selector.SetGMCertInfo(&info, g_szCertSettingsKey));
    // Only the application name is set, so the second save must replace App1 and leave Token1 and
    // Con1 as the first save stored them.
    CGMCertInfo partial = {};
    wcscpy(partial.m_szAppName, L"App2");
    ASSERT_EQ(0, selector.SetGMCertInfo(&partial, g_szCertSettingsKey));
    CGMCertInfo read = {};
    ASSERT_EQ(0, selector.GetGMCertInfo(&read, g_szCertSettingsKey));
    EXPECT_STREQ(L"Token1", read.m_szDevName);
    EXPECT_STREQ(L"App2", read.m_szAppName);
    EXPECT_STREQ(L"Con1", read.m_szConName);
    EXPECT_EQ(L'\0', read.m_szSignCertCN[0]);
    EXPECT_EQ(-2, selector.SetGMCertInfo(&info, L"Software\\Ferrowyn\\No Such Key Here"));
}

namespace {

// One thread runs the lookups (each re-reads the settings), another reads the shared record,
// while this one stores new choices as Options and Login Mode do: every choice must be in
// the registry and in the shared record after its save, and no reader may see a record
// half cleared (bad() is true for one).
template <typename Info>
void StressSaves(Info (*makeChoice)(int), int (*save)(const Info&), Info (*shared)(), void (*lookup)(),
                 bool (*bad)(const Info&), int (*storedName)(const Info&)) {
    // The first save comes before the threads start, so the reader does not meet a record that was
    // never filled and count it as half cleared.
    save(makeChoice(0));
    std::atomic<bool> done{false};
    std::atomic<int> nHalfCleared{0};
    std::thread lookups([&] {
        while (!done) lookup();
    });
    std::thread reader([&] {
        while (!done)
            if (bad(shared())) ++nHalfCleared;
    });
    // Only this thread touches nLost, so a plain int is enough; nHalfCleared is raised by the
    // reader and has to be atomic. Losses are counted, not asserted, because leaving the function
    // with unjoined threads would end the process.
    int nLost = 0;
    for (int i = 0; i < 200; ++i) {
        Info choice = makeChoice(i);
        save(choice);
        // storedName compares the registry with the record it is given and returns the number in
        // the name, or -1 when they differ. For i = 7 both "choice 7" in the registry and a result
        // of 7 are needed.
        if (storedName(choice) != i) ++nLost;
        // A lookup that read the registry before the save could put the older choice back into the
        // shared record afterwards; this check would then find a name that differs from the
        // registry.
        if (bad(shared()) || storedName(shared()) != i) ++nLost;
    }
    // The flag must be set before the joins, since both loops run until they see it.
    done = true;
    lookups.join();
    reader.join();
    EXPECT_EQ(0, nLost);
    EXPECT_EQ(0, nHalfCleared.load());
}

// Takes the number after the first space, so "token 12" gives 12. A name without a space gives -1,
// which matches no round of the loop.
int NumberIn(const wchar_t* pszName) {
    const wchar_t* pszDigits = wcschr(pszName, L' ');
    return pszDigits ? _wtoi(pszDigits + 1) : -1;
}

}  // namespace

TEST(CertSettings, ConcurrentLookupsLoseNoSavedChoice) {
    credtest::CSettingsScope scope;
    StressSaves<CCertInfo>(
        [](int i) {
            CCertInfo info = SampleCert();
            wcscpy(info.m_szCertName, (L"choice " + std::to_wstring(i)).c_str());
            return info;
        },
        SaveCertInfo, GetSharedCertInfo,
        [] {
            IsUsbKeyAvailable();
            // The caller owns the returned context, so each pass frees it.
            if (PCCERT_CONTEXT pCert = GetUsbKeyCertContext()) CertFreeCertificateContext(pCert);
        },
        [](const CCertInfo& info) { return info.m_dwIsUseFileCert != 1 || !info.m_szCertName[0]; },
        [](const CCertInfo& info) {
            // A local selector and record keep this check on the registry alone, apart from the
            // shared record.
            CCertInfo stored = {};
            CCertSelector().GetCertInfo(&stored, g_szCertSettingsKey);
            return wcscmp(stored.m_szCertName, info.m_szCertName) == 0 ? NumberIn(info.m_szCertName) : -1;
        });
}

TEST(GMSettings, ConcurrentLookupsLoseNoSavedChoice) {
    credtest::CSettingsScope scope;
    StressSaves<CGMCertInfo>(
        [](int i) {
            CGMCertInfo info = {};
            wcscpy(info.m_szDevName, (L"token " + std::to_wstring(i)).c_str());
            wcscpy(info.m_szAppName, L"App1");
            wcscpy(info.m_szConName, L"Con1");
            return info;
        },
        SaveGMCertInfo, GetSharedGMCertInfo,
        [] {
            // The user name is not examined; the call is made for the settings read it causes.
            char szUser[65] = {};
            GetGMCertUserName(szUser);
        },
        [](const CGMCertInfo& info) { return !info.m_szDevName[0] || !info.m_szConName[0]; },
        [](const CGMCertInfo& info) {
            CGMCertInfo stored = {};
            CGMCertSelector().GetGMCertInfo(&stored, g_szCertSettingsKey);
            return wcscmp(stored.m_szDevName, info.m_szDevName) == 0 ? NumberIn(info.m_szDevName) : -1;
        });
}
