// The two-step verification prompt: opened by code 123 (with or without a prompt text) over
// the notification pipe, the code sent on the command pipe, verdicts handed over as the
// dispatcher does.
#include "res/resource.h"
#include "tests/prompts/prompt_fixture.h"
#include "ui/login_dialog.h"
#include "ui/two_step_verify.h"

namespace prompts {
namespace {

// Drives the two-step verification dialog through a scripted login and checks what it sends, what
// it shows and the result it ends with. A test opens the prompt with a scenario, types a code,
// presses OK and waits for the request before handing in a verdict with Notify. The dialog then
// either stays open for another code or ends, and ExpectEnded checks its result. The text on the
// login dialog tells whether the login attempt goes on or has been given up.
class TwoStepTest : public PromptFixture {
protected:
    HWND Open(const std::string& scenario) {
        StartWithLogin(scenario);
        return WaitForPrompt(L"two-step verification");
    }
    // The prompt sits in a global object, so it is cleared before the login starts; text left
    // there by an earlier test cannot reach this dialog. The byte count covers just the
    // terminator.
    HWND OpenWithoutPrompt() {
        g_objTwoStepVrfy.SetPrompt(L"", sizeof(wchar_t));
        return Open("at 200 async event 21 123\n");
    }
    // A disabled code edit is taken as the sign of a pending verdict. A destroyed dialog also
    // reads as waiting, because IsWindowEnabled gives FALSE for a missing control.
    static bool Waiting(HWND hDlg) { return !IsWindowEnabled(GetDlgItem(hDlg, IDC_TWOSTEP_CODE)); }
};

TEST_F(TwoStepTest, PromptIsShownWrongCodeMayBeRetriedAndAcceptedCodeEndsWithOne) {
    HWND hDlg = Open("at 200 async two-step-prompt 123 Enter the code from your app\n");
    ASSERT_NE(hDlg, nullptr);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(hDlg, IDC_TWOSTEP_PROMPT)));
    EXPECT_EQ(ItemText(hDlg, IDC_TWOSTEP_PROMPT), L"Enter the code from your app");
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(hDlg, IDC_TWOSTEP_MESSAGE)));

    TypeInto(hDlg, IDC_TWOSTEP_CODE, L"654321");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitForRequests(QM_TWO_STEP_VERIFY, 1));
    // The payload is the code in single-byte characters plus a terminating zero: seven bytes for
    // six digits.
    EXPECT_EQ(RequestHex(m_files, QM_TWO_STEP_VERIFY)[0], HexOf("654321") + "00");
    ASSERT_TRUE(WaitUntil([&] { return Waiting(hDlg); }, 5000));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDOK)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDCANCEL))) << "a verdict that never comes can be cancelled";
    EXPECT_EQ(corvane::test::GetWindowTextOf(hDlg), L"two-step verification") << "the dialog is served meanwhile";

    Notify(QM_TWO_STEP_VERIFY, IDS_TWO_STEP_WRONG_CODE);
    // The verdict is handled asynchronously, so the edit becoming enabled again is awaited before
    // the message and the emptied field are read.
    ASSERT_TRUE(WaitUntil([&] { return !Waiting(hDlg); }, 5000));
    EXPECT_EQ(ItemText(hDlg, IDC_TWOSTEP_MESSAGE), StringOf(IDS_TWO_STEP_WRONG_CODE));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(hDlg, IDC_TWOSTEP_MESSAGE)));
    EXPECT_EQ(ItemText(hDlg, IDC_TWOSTEP_CODE), L"");

    TypeInto(hDlg, IDC_TWOSTEP_CODE, L"111111");
    corvane::test::PressButton(hDlg, IDOK);
    // The count is cumulative: the first, rejected code is request one and this retry is request
    // two.
    ASSERT_TRUE(WaitForRequests(QM_TWO_STEP_VERIFY, 2));
    Notify(QM_TWO_STEP_VERIFY, 124);
    ExpectEnded(hDlg, L"Two-step verification", 1);
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGGING_IN)) << "the login goes on";
}

TEST_F(TwoStepTest, WithoutPromptTextThePromptControlIsHidden) {
    HWND hDlg = OpenWithoutPrompt();
    ASSERT_NE(hDlg, nullptr);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(hDlg, IDC_TWOSTEP_PROMPT)));
}

TEST_F(TwoStepTest, CodeEditTakesThirtyTwoCharacters) {
    HWND hDlg = OpenWithoutPrompt();
    ASSERT_NE(hDlg, nullptr);
    // Of the 33 characters typed, the 32 sevens stay and the final 8 is dropped.
    TypeInto(hDlg, IDC_TWOSTEP_CODE, std::wstring(32, L'7') + L"8");
    EXPECT_EQ(ItemText(hDlg, IDC_TWOSTEP_CODE), std::wstring(32, L'7'));
}

TEST_F(TwoStepTest, EmptyCodeSendsNothingAndLeavesTheControlsEnabled) {
    HWND hDlg = OpenWithoutPrompt();
    ASSERT_NE(hDlg, nullptr);
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitUntil([&] { return ItemText(hDlg, IDC_TWOSTEP_MESSAGE) == StringOf(IDS_CODE_REQUIRED); }, 5000));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(hDlg, IDC_TWOSTEP_MESSAGE)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDC_TWOSTEP_CODE)));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDOK)));
    // An absent request can only be shown by giving it time to arrive.
    Sleep(300);
    EXPECT_TRUE(m_files.Requests(QM_TWO_STEP_VERIFY).empty());
}

TEST_F(TwoStepTest, RequiredFieldReminderGoesOnInput) {
    HWND hDlg = OpenWithoutPrompt();
    ASSERT_NE(hDlg, nullptr);
    HWND hMessage = GetDlgItem(hDlg, IDC_TWOSTEP_MESSAGE);
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(hMessage) != FALSE; }, 5000));
    EXPECT_EQ(ItemText(hDlg, IDC_TWOSTEP_MESSAGE), StringOf(IDS_CODE_REQUIRED));
    TypeInto(hDlg, IDC_TWOSTEP_CODE, L"4");
    EXPECT_FALSE(IsWindowVisible(hMessage));
    EXPECT_EQ(ItemText(hDlg, IDC_TWOSTEP_CODE), L"4");
}

TEST_F(TwoStepTest, IdleLogoutEndsTheDialogWithZeroAndReturnsTheLoginToIdle) {
    HWND hDlg = OpenWithoutPrompt();
    ASSERT_NE(hDlg, nullptr);
    Notify(QM_TWO_STEP_VERIFY, IDS_IDLE_LOGOUT);
    ExpectEnded(hDlg, L"Two-step verification", 0);
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN)) << "the login attempt has ended";
    EXPECT_TRUE(m_login->IsEnabled(IDC_USERNAME));
    // Puts the login back into its logging-in state by hand, so that a reset caused by the second
    // verdict would show in the text.
    SetLoginDialogState(g_hLoginDlg, FALSE);
    Notify(QM_TWO_STEP_VERIFY, IDS_IDLE_LOGOUT);  // no dialog: the login is not touched
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGGING_IN));
}

TEST_F(TwoStepTest, OtherVerdictEndsWithOneAndReturnsTheLoginToIdle) {
    HWND hDlg = OpenWithoutPrompt();
    ASSERT_NE(hDlg, nullptr);
    TypeInto(hDlg, IDC_TWOSTEP_CODE, L"1");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitForRequests(QM_TWO_STEP_VERIFY, 1));
    Notify(QM_TWO_STEP_VERIFY, IDS_TWO_STEP_LIMIT);
    // An accepted code also ends with 1, so the login text checked next is what tells the two
    // outcomes apart.
    ExpectEnded(hDlg, L"Two-step verification", 1);
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
}

TEST_F(TwoStepTest, CancelWhileAwaitingTheVerdictDisconnects) {
    HWND hDlg = OpenWithoutPrompt();
    ASSERT_NE(hDlg, nullptr);
    TypeInto(hDlg, IDC_TWOSTEP_CODE, L"1");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitForRequests(QM_TWO_STEP_VERIFY, 1));
    ASSERT_TRUE(WaitUntil([&] { return Waiting(hDlg); }, 5000));
    corvane::test::PressButton(hDlg, IDCANCEL);
    ExpectEnded(hDlg, L"Two-step verification", IDCANCEL);
    EXPECT_TRUE(WaitForRequests(QM_DISCONNECT, 1));
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
    Notify(QM_TWO_STEP_VERIFY, 124);  // a late verdict finds no dialog
}

TEST_F(TwoStepTest, TheWholeExchangeRunsOverBothPipes) {
    // The second script line answers the code request with verdict 124, so the test itself never
    // calls Notify.
    HWND hDlg = Open("at 200 async two-step-prompt 123 Code?\non 21 after 100 event 21 124\n");
    ASSERT_NE(hDlg, nullptr);
    TypeInto(hDlg, IDC_TWOSTEP_CODE, L"99");
    corvane::test::PressButton(hDlg, IDOK);
    ExpectEnded(hDlg, L"Two-step verification", 1);
}

TEST(TwoStepPrompt, IsKeptWithinItsCapacity) {
    CTwoStepVrfy obj;
    std::wstring longText(300, L'p');
    // The count is in bytes and includes the terminator; of 300 characters 255 are kept.
    obj.SetPrompt(longText.c_str(), (longText.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(std::wstring(obj.m_szPrompt), std::wstring(255, L'p'));
    obj.SetPrompt(L"abcdef", 3 * sizeof(wchar_t));  // the byte count bounds the copy
    EXPECT_STREQ(obj.m_szPrompt, L"abc");
    // A null text clears the prompt even with a nonzero count.
    obj.SetPrompt(nullptr, 10);
    EXPECT_STREQ(obj.m_szPrompt, L"");
}

}  // namespace
}  // namespace prompts
