// The certificate-and-PIN step of a command-line or in-browser certificate login: the Select
// Certificate dialog, then the USB Key PIN dialog whose PIN the stand-in provider
// (usbkey_csp.dll beside the test program, registered under the fixed name) accepts or refuses.
#include "control/command_line.h"
#include "control/conn_info.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "credentials/cert_store.h"
#include "credentials/side_log.h"
#include "res/resource.h"
#include "tests/credentials/cred_fixture.h"
#include "tests/support/driver.h"

#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <string>

using corvane::test::TestExeFolder;
using corvane::test::WaitUntil;

namespace {

// A dialog of this process with the caption that is not a message box; NULL on timeout.
HWND WaitForDialog(const std::wstring& caption) {
    // The lambda below writes the handle while WaitUntil polls, so a dialog that opens late is
    // still found; after 10 seconds without a match it stays null.
    HWND hFound = nullptr;
    WaitUntil(
        [&] {
            // The text of a system message box has the control id 0xFFFF, so a window with such a
            // control is passed over even if its caption matches.
            for (HWND h : corvane::test::FindDialogs(GetCurrentProcessId()))
                if (!GetDlgItem(h, 0xFFFF) && corvane::test::GetWindowTextOf(h) == caption) hFound = h;
            return hFound != nullptr;
        },
        10000);
    return hFound;
}

// The buffer is zeroed first, so an id without a string gives an empty result and not garbage.
std::wstring StringOf(UINT uId) {
    wchar_t sz[256] = {};
    LoadStringW(GetModuleHandleW(nullptr), uId, sz, ARRAYSIZE(sz));
    return sz;
}

// The next message box: its text and owner, after pressing OK.
std::wstring AnswerBox(HWND* phOwner) {
    HWND hBox = corvane::test::WaitForMessageBox(GetCurrentProcessId(), 10000);
    // A timeout gives an empty text, which then fails the caller's comparison with the expected
    // resource string.
    if (!hBox) return L"";
    // The owner has to be read before OK is pressed, since the box is gone afterwards.
    if (phOwner) *phOwner = GetWindow(hBox, GW_OWNER);
    std::wstring text = corvane::test::GetMessageBoxText(hBox);
    corvane::test::PressButton(hBox, IDOK);
    // Waiting for the box to go lets the caller look at the dialog behind it after the box has
    // been left.
    WaitUntil([&] { return !IsWindow(hBox); }, 5000);
    return text;
}

class CertPinStep : public ::testing::Test {
protected:
    void SetUp() override {
        g_hInstance = g_hResInstance = GetModuleHandleW(nullptr);
        SetSideLogPaths(nullptr, m_dir.File(L"USBKeyLog.txt").c_str(), nullptr);
        SetEnvironmentVariableW(L"CORVANE_CSP_SCRIPT", L"sig:246810");
        CCertSelector selector;
        CCertInfo info = {};
        info.m_dwIsUseDefaultCert = 1;
        ASSERT_EQ(0, selector.SetCertInfo(&info, g_szCertSettingsKey));
        m_request = CONN_INFO();
        strcpy(m_request.pin, "cmdline-pin");
    }
    void TearDown() override {
        SetSideLogPaths(nullptr, nullptr, nullptr);
        SetEnvironmentVariableW(L"CORVANE_CSP_SCRIPT", nullptr);
    }
    // SelectCertAndGetPin on this thread while the driver answers its dialogs.
    int Run(const std::function<void()>& driver) {
        int nResult = -1;
        std::atomic<bool> bDone{false};
        {
            corvane::test::Background answer([&] {
                driver();
                // A dialog the driver did not expect is cancelled, so that a fault fails the test
                // instead of hanging it.
                if (WaitUntil([&] { return bDone.load(); }, 3000)) return;
                ADD_FAILURE() << "a dialog was left open";
                while (!bDone)
                    for (HWND h : corvane::test::FindDialogs(GetCurrentProcessId()))
                        PostMessageW(h, WM_COMMAND, IDCANCEL, 0);
            });
            nResult = SelectCertAndGetPin(&m_request);
            bDone = true;
        }
        return nResult;
    }
    static void Choose(int nRadio, int nButton) {
        HWND hDlg = WaitForDialog(L"Select Certificate");
        ASSERT_NE(nullptr, hDlg);
        if (nRadio) SendDlgItemMessageW(hDlg, nRadio, BM_CLICK, 0, 0);
        corvane::test::PressButton(hDlg, nButton);
    }
    static DWORD StoredValue(const wchar_t* pszName) {
        DWORD dw = 0xFFFFFFFF, cb = sizeof(dw);
        RegGetValueW(HKEY_CURRENT_USER, g_szCertSettingsKey, pszName, RRF_RT_REG_DWORD, nullptr, &dw, &cb);
        return dw;
    }

    CONN_INFO m_request;  // the login's own request
    credtest::CSettingsScope m_settings;
    // The path is a temporary string; that suffices because the constructor writes it to the
    // registry and keeps no pointer to it.
    credtest::CProviderAlias m_alias{g_szFerrowynCSPNameW, (TestExeFolder() + L"usbkey_csp.dll").c_str()};
    corvane::test::TempFolder m_dir;
};

}  // namespace

TEST_F(CertPinStep, CancelledSelectionEndsTheStep) {
    EXPECT_EQ(0, Run([] { Choose(0, IDCANCEL); }));
    EXPECT_STREQ("cmdline-pin", m_request.pin);
}

TEST_F(CertPinStep, FileCertificateKeepsTheCommandLinePinAndAsksNoPin) {
    EXPECT_EQ(1, Run([] { Choose(IDC_USE_FILE_CERT, IDOK); }));
    EXPECT_STREQ("cmdline-pin", m_request.pin);
    EXPECT_TRUE(corvane::test::FindDialogs(GetCurrentProcessId()).empty()) << "no PIN dialog";
    EXPECT_EQ(1u, StoredValue(L"IsUseFileCert")) << "the choice is stored";
    EXPECT_EQ(0u, StoredValue(L"IsUseDefaultCert"));
}

TEST_F(CertPinStep, EmptyPinIsRefusedInTheDialogThenTheAcceptedPinReplacesTheCommandLinePin) {
    ASSERT_TRUE(m_alias.ok());
    std::wstring empty;
    HWND hOwner = nullptr, hPinDlg = nullptr;
    bool bStillOpen = false;
    EXPECT_EQ(1, Run([&] {
        Choose(IDC_USE_DEFAULT_CERT, IDOK);
        hPinDlg = WaitForDialog(L"USB Key PIN");
        if (!hPinDlg) return;
        EXPECT_TRUE(GetWindowLongW(hPinDlg, GWL_EXSTYLE) & WS_EX_TOPMOST);
        EXPECT_EQ(127, SendDlgItemMessageW(hPinDlg, IDC_USBKEY_PIN, EM_GETLIMITTEXT, 0, 0))
            << "no more than the PIN field holds can be typed";
        PostMessageW(hPinDlg, WM_COMMAND, IDOK, 0);
        empty = AnswerBox(&hOwner);
        bStillOpen = IsWindow(hPinDlg) != FALSE;
        SetDlgItemTextW(hPinDlg, IDC_USBKEY_PIN, L"246810");
        corvane::test::PressButton(hPinDlg, IDOK);
    }));
    EXPECT_EQ(StringOf(IDS_PIN_EMPTY), empty);
    EXPECT_EQ(hPinDlg, hOwner) << "the box belongs to the PIN dialog";
    EXPECT_TRUE(bStillOpen);
    EXPECT_STREQ("246810", m_request.pin);
}

TEST_F(CertPinStep, RefusedPinShowsItsTextAndEndsTheStep) {
    ASSERT_TRUE(m_alias.ok());
    std::wstring text;
    EXPECT_EQ(0, Run([&] {
        Choose(0, IDOK);
        HWND hPinDlg = WaitForDialog(L"USB Key PIN");
        if (!hPinDlg) return;
        SetDlgItemTextW(hPinDlg, IDC_USBKEY_PIN, L"999999");
        corvane::test::PressButton(hPinDlg, IDOK);
        text = AnswerBox(nullptr);
    }));
    EXPECT_EQ(StringOf(IDS_USBKEY_PIN_INVALID), text);
    EXPECT_STREQ("cmdline-pin", m_request.pin);
}

TEST_F(CertPinStep, CancelledPinDialogEndsTheStep) {
    EXPECT_EQ(0, Run([] {
        Choose(0, IDOK);
        HWND hPinDlg = WaitForDialog(L"USB Key PIN");
        if (hPinDlg) corvane::test::PressButton(hPinDlg, IDCANCEL);
    }));
    EXPECT_STREQ("cmdline-pin", m_request.pin);
}
