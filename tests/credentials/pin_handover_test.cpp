// The USB-key PIN hand-over to a stand-in provider (usbkey_csp.dll beside the test program)
// registered under the fixed provider names.
#include "credentials/cert_info.h"
#include "credentials/cert_store.h"
#include "credentials/side_log.h"
#include "credentials/usbkey_pin.h"
#include "tests/credentials/cred_fixture.h"
#include "tests/support/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using credtest::SideLogMessages;
using corvane::test::ReadFileUtf16;
using corvane::test::TempFolder;
using corvane::test::TestExeFolder;

namespace {

class PinHandover : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the USB key log is redirected, to a file in this test's own folder, so the messages
        // read back come from this test alone.
        SetSideLogPaths(nullptr, m_dir.File(L"USBKeyLog.txt").c_str(), nullptr);
        CCertSelector selector;
        CCertInfo info = {};
        info.m_dwIsUseDefaultCert = 1;
        ASSERT_EQ(0, selector.SetCertInfo(&info, g_szCertSettingsKey));
    }
    void TearDown() override {
        SetSideLogPaths(nullptr, nullptr, nullptr);
        SetEnvironmentVariableW(L"CORVANE_CSP_SCRIPT", nullptr);
    }
    std::wstring Log() const { return m_dir.File(L"USBKeyLog.txt"); }
    // Members are built in this order before SetUp runs, so the settings scope and the provider
    // alias are in place when SetCertInfo stores its data. They go in reverse after TearDown, when
    // the log path no longer points into the folder.
    credtest::CSettingsScope m_settings;
    credtest::CProviderAlias m_alias{g_szFerrowynCSPNameW, (TestExeFolder() + L"usbkey_csp.dll").c_str()};
    TempFolder m_dir;
};

const wchar_t kUsing[] =
    L"SetUsbKeyPin using CSP: Ferrowyn Cryptographic Service Provider or Brackmoor Cryptographic Service Provider 2014";

}  // namespace

TEST_F(PinHandover, SignaturePinOnlyProvider) {
    ASSERT_TRUE(m_alias.ok());
    SetEnvironmentVariableW(L"CORVANE_CSP_SCRIPT", L"sig:246810");
    EXPECT_TRUE(SetUsbKeyPin("246810"));
    // The refusal of parameter 32 is logged but does not end the hand-over: the next attempt, with
    // the signature PIN, succeeds and decides the result.
    std::vector<std::wstring> expected = {kUsing, L"CryptSetProvParam for 32 Error = 8009000a",
                                          L"CryptSetProvParam success", L"Pell said : CryptSetProvParam OK!"};
    EXPECT_EQ(expected, SideLogMessages(Log()));
}

TEST_F(PinHandover, WrongPinBreaksAndTriesTheSecondProvider) {
    ASSERT_TRUE(m_alias.ok());
    SetEnvironmentVariableW(L"CORVANE_CSP_SCRIPT", L"both:246810");
    EXPECT_FALSE(SetUsbKeyPin("999999"));
    auto lines = SideLogMessages(Log());
    // Four lines show that a wrong PIN is presented once. After that error the first provider is
    // given up without trying the signature PIN, and the second cannot be acquired, as the fixture
    // registers only the first name.
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ(L"CryptSetProvParam for 32 Error = 8010006b", lines[1]);
    EXPECT_EQ(L"Unkown error, break.", lines[2]);
    EXPECT_EQ(0u, lines[3].find(L"Pell said : CryptAcquireContext Brackmoor Cryptographic Service Provider 2014 "
                                L"Error"));
    std::wstring text;
    ReadFileUtf16(Log(), &text);
    // The rejected PIN must not appear anywhere in the log.
    EXPECT_EQ(std::wstring::npos, text.find(L"999999"));
}

TEST_F(PinHandover, OlderHandOverSetsKeyExchangePinOnly) {
    ASSERT_TRUE(m_alias.ok());
    SetEnvironmentVariableW(L"CORVANE_CSP_SCRIPT", L"kx:246810");
    EXPECT_TRUE(SetUsbKeyPinWithCSP(g_szFerrowynCSPNameA, "246810"));
    SetEnvironmentVariableW(L"CORVANE_CSP_SCRIPT", L"sig:246810");
    // Unlike SetUsbKeyPin, this call has no second attempt with the signature PIN, so the script
    // that succeeded there fails here.
    EXPECT_FALSE(SetUsbKeyPinWithCSP(g_szFerrowynCSPNameA, "246810"));
    // Both calls write to the same log, three lines each, and differ in the last one.
    std::vector<std::wstring> expected = {
        L"g_objCertInfo.m_dwIsUseFileCert = 0", L"Pell said : CSP Name = Ferrowyn Cryptographic Service Provider",
        L"Pell said : CryptSetProvParam OK!",   L"g_objCertInfo.m_dwIsUseFileCert = 0",
        L"Pell said : CSP Name = Ferrowyn Cryptographic Service Provider",
        L"Pell said : CryptSetProvParam Error = 8009000a"};
    EXPECT_EQ(expected, SideLogMessages(Log()));
}
