// The token PIN prompt: opened by code 29 over the notification pipe, the new PIN checked
// and sent on the command pipe, the verdict handed over as the dispatcher does.
#include "res/resource.h"
#include "tests/prompts/prompt_fixture.h"
#include "ui/login_dialog.h"
#include "ui/rsa_pin.h"

namespace prompts {
namespace {

// Cuts the prompt's wait for a verdict to 1.5 s, so that the time-out test is quick; tests that
// hand in a verdict after sending a PIN must do so within that time.
class RsaPinTest : public PromptFixture {
protected:
    void SetUp() override {
        PromptFixture::SetUp();
        g_objRsaPinUI.m_dwWaitMs = 1500;
    }
    void TearDown() override {
        // The base closes an open prompt first; the shared g_objRsaPinUI gets its normal wait back
        // only after that.
        PromptFixture::TearDown();
        g_objRsaPinUI.m_dwWaitMs = 30000;
    }
    // Returns null when no prompt appears in time, so each caller asserts on the handle before
    // using it. A failed ASSERT inside Start leaves only Start, and the wait below still runs.
    HWND Open() {
        StartWithLogin("at 200 async event 14 29\n");
        return WaitForPrompt(L"PIN Configuration");
    }
    static void Enter(HWND hDlg, const std::wstring& pin, const std::wstring& confirm) {
        SetDlgItemTextW(hDlg, IDC_RSAPIN_PIN, L"");
        SetDlgItemTextW(hDlg, IDC_RSAPIN_CONFIRM, L"");
        TypeInto(hDlg, IDC_RSAPIN_PIN, pin);
        TypeInto(hDlg, IDC_RSAPIN_CONFIRM, confirm);
        corvane::test::PressButton(hDlg, IDC_RSAPIN_OK);
    }
    // Only the emptied password and Login usable, caption "Logging in".
    void ExpectPinState() const {
        EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGGING_IN));
        for (int nId : {IDC_SAVED_CONNECTION, IDC_SERVER, IDC_PORT, IDC_USERNAME, IDC_PIN, IDC_MODE})
            EXPECT_FALSE(m_login->IsEnabled(nId)) << nId;
        EXPECT_TRUE(m_login->IsEnabled(IDC_PASSWORD));
        EXPECT_TRUE(m_login->IsEnabled(IDOK));
        // LoginWindow filled this field with "secret", so an empty text shows that the switch
        // cleared it.
        EXPECT_EQ(m_login->Text(IDC_PASSWORD), L"");
    }
};

TEST_F(RsaPinTest, FourDigitPinIsSentAndAcceptanceSwitchesTheLogin) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    // Takes the login out of its "logging in" state, so that the state checked at the end comes
    // from the accepted PIN and is not left over from the fixture.
    SetLoginDialogState(g_hLoginDlg, TRUE);
    Enter(hDlg, L"1234", L"1234");
    ASSERT_TRUE(WaitForRequests(QM_RSA_PIN, 1));
    EXPECT_EQ(RequestHex(m_files, QM_RSA_PIN)[0], "3132333400") << "0D, the digits, 00: 6 bytes";
    // Handed in only once the request is recorded: by then the dialog has sent the PIN and awaits
    // the verdict.
    Notify(QM_RSA_PIN_STATUS, 0);
    EXPECT_EQ(AnswerMessageBox(), StringOf(IDS_RSA_PIN_SET));
    ExpectEnded(hDlg, L"PIN Configuration", IDC_RSAPIN_OK);
    ExpectPinState();
}

struct RefusalCase {
    const wchar_t* pszPin;
    const wchar_t* pszConfirm;
    UINT uMessage;
};

class RsaPinRefusalTest : public RsaPinTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RsaPinRefusalTest, IsShownOwnedByTheDialogAndNothingIsSent) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    Enter(hDlg, GetParam().pszPin, GetParam().pszConfirm);
    HWND hOwner = nullptr;
    EXPECT_EQ(AnswerMessageBox(10000, &hOwner), StringOf(GetParam().uMessage));
    EXPECT_EQ(hOwner, hDlg);
    // The box is gone, but the click handler that showed it may still be running; once the
    // dialog's thread serves messages again, a closed dialog or a sent PIN would show.
    Sync(hDlg);
    EXPECT_TRUE(IsWindow(hDlg));
    EXPECT_TRUE(m_files.Requests(QM_RSA_PIN).empty());
}

// The second PIN is long enough but holds a letter, and gets the length message too. The empty PIN
// is also too short, so its own message shows that emptiness is tested first.
INSTANTIATE_TEST_SUITE_P(Pins, RsaPinRefusalTest,
                         ::testing::Values(RefusalCase{L"123", L"123", IDS_RSA_PIN_LENGTH},
                                           RefusalCase{L"12a45", L"12a45", IDS_RSA_PIN_LENGTH},
                                           RefusalCase{L"1234", L"1235", IDS_RSA_PIN_MISMATCH},
                                           RefusalCase{L"", L"", IDS_RSA_PIN_REQUIRED}));

TEST(RsaPinCheck, AcceptsFourToEightDigitsOnly) {
    for (const wchar_t* p : {L"1234", L"12345678", L"0000"}) EXPECT_TRUE(CRsaPinUI::IsValidPin(p)) << p;
    // Three and nine digits lie just outside the range of four to eight. The escaped characters
    // are U+FF11 to U+FF14, full-width digits, which must not pass as ASCII ones.
    for (const wchar_t* p : {L"", L"123", L"123456789", L"12 4", L"\xFF11\xFF12\xFF13\xFF14", L"abcd"})
        EXPECT_FALSE(CRsaPinUI::IsValidPin(p));
    EXPECT_FALSE(CRsaPinUI::IsValidPin(nullptr));
}

TEST_F(RsaPinTest, LoginPinStateSwitchesBothWays) {
    m_login.reset(new LoginWindow());
    SetLoginDialogPinState(nullptr, FALSE);  // no login dialog: nothing
    SetLoginDialogPinState(g_hLoginDlg, FALSE);
    ExpectPinState();
    SetLoginDialogPinState(g_hLoginDlg, TRUE);
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
    for (int nId : {IDC_SAVED_CONNECTION, IDC_SERVER, IDC_PORT, IDC_USERNAME, IDC_PASSWORD, IDC_PIN, IDC_MODE, IDOK})
        EXPECT_TRUE(m_login->IsEnabled(nId)) << nId;
}

TEST_F(RsaPinTest, NinthCharacterCannotBeTyped) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    TypeInto(hDlg, IDC_RSAPIN_PIN, L"123456789");
    TypeInto(hDlg, IDC_RSAPIN_CONFIRM, L"987654321");
    EXPECT_EQ(ItemText(hDlg, IDC_RSAPIN_PIN), L"12345678");
    EXPECT_EQ(ItemText(hDlg, IDC_RSAPIN_CONFIRM), L"98765432");
}

TEST_F(RsaPinTest, RefusedPinEndsTheDialogWithFailure) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    Enter(hDlg, L"87654321", L"87654321");
    ASSERT_TRUE(WaitForRequests(QM_RSA_PIN, 1));
    Notify(QM_RSA_PIN_STATUS, IDS_RSA_PIN_FAILED);
    EXPECT_EQ(AnswerMessageBox(), StringOf(IDS_RSA_PIN_FAILED));
    // The dialog ends with the same result as after success; the box and the login's return to
    // idle tell the two apart.
    ExpectEnded(hDlg, L"PIN Configuration", IDC_RSAPIN_OK);
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN)) << "the login attempt has ended";
    EXPECT_TRUE(m_login->IsEnabled(IDC_USERNAME));
}

TEST_F(RsaPinTest, NoAnswerShowsTheTimeOutAndKeepsTheDialog) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    Enter(hDlg, L"1234", L"1234");
    HWND hOwner = nullptr;
    EXPECT_EQ(AnswerMessageBox(10000, &hOwner), StringOf(IDS_RSA_PIN_TIMEOUT));
    EXPECT_EQ(hOwner, hDlg);
    Sync(hDlg);
    EXPECT_TRUE(IsWindow(hDlg));
}

TEST_F(RsaPinTest, OtherVerdictReturnsTheLoginToIdle) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    Enter(hDlg, L"1234", L"1234");
    ASSERT_TRUE(WaitForRequests(QM_RSA_PIN, 1));
    // A code without a case of its own becomes the dialog's result unchanged, here 55.
    Notify(QM_RSA_PIN_STATUS, 55);
    ExpectEnded(hDlg, L"PIN Configuration", 55);
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
    EXPECT_TRUE(m_login->IsEnabled(IDC_USERNAME));
}

TEST_F(RsaPinTest, NextTokenCodeModeWithoutDialogSwitchesTheLogin) {
    StartWithLogin("");
    {
        // The box holds its caller until OK is pressed, so Notify runs in the background while
        // this thread answers it.
        Background run([] { Notify(QM_RSA_PIN_STATUS, 28); });
        EXPECT_EQ(AnswerMessageBox(), StringOf(IDS_RSA_NEXT_TOKENCODE));
    }
    ExpectPinState();
}

TEST_F(RsaPinTest, TunnelTimeOutClosesTheDialogWithZero) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    // This is the id of the message shown for the dialog's own time-out, but coming from the
    // tunnel program it closes the dialog with 0 instead of keeping it open.
    Notify(QM_RSA_PIN_STATUS, IDS_RSA_PIN_TIMEOUT);
    ExpectEnded(hDlg, L"PIN Configuration", 0);
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
}

TEST_F(RsaPinTest, CancelDisconnects) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    corvane::test::PressButton(hDlg, IDC_RSAPIN_CANCEL);
    ExpectEnded(hDlg, L"PIN Configuration", IDC_RSAPIN_CANCEL);
    EXPECT_TRUE(WaitForRequests(QM_DISCONNECT, 1));
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
}

}  // namespace
}  // namespace prompts
