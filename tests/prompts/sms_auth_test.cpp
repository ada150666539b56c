// The SMS verification prompt: opened by the tunnel program's code 26 over the notification
// pipe, answered on the command pipe, results handed over as the dispatcher does.
#include "res/resource.h"
#include "tests/prompts/prompt_fixture.h"
#include "ui/login_dialog.h"
#include "ui/sms_auth.h"

namespace prompts {
namespace {

// Ends with a line break so that Open can add more scenario lines behind it.
const char kOpenSms[] = "at 200 async event 10 26\n";

// Cuts the wait for an answer to 1.5 s and sets the timer period to 3600000 ms, one hour, so that
// the count-down moves only when Tick is called. A test that needs another period sets it after
// SetUp and before Open.
class SmsAuthTest : public PromptFixture {
protected:
    void SetUp() override {
        PromptFixture::SetUp();
        g_objSmsAuth.m_dwWaitMs = 1500;
        g_objSmsAuth.m_uTickMs = 3600000;  // ticks are given by hand
    }
    void TearDown() override {
        PromptFixture::TearDown();
        g_objSmsAuth.m_dwWaitMs = 30000;
        g_objSmsAuth.m_uTickMs = 1000;
    }
    HWND Open(const std::string& extra = "") {
        StartWithLogin(kOpenSms + extra);
        return WaitForPrompt(L"SMS Auth");
    }
    // A click handled before this returns.
    static void Click(HWND hDlg, int nId) {
        SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(nId, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hDlg, nId)));
    }
    static void Tick(HWND hDlg, int n = 1) {
        // Calls the timer procedure directly on the test's thread instead of waiting for WM_TIMER,
        // so n calls count n seconds down, however little real time passes.
        for (int i = 0; i < n; ++i) CSmsAuth::StartCountDownProc(hDlg, WM_TIMER, SMS_COUNTDOWN_TIMER, 0);
    }
};

// One dialog goes through two attempts. The wrong code leaves it open with the field emptied, so
// the second code is typed into an empty field. Each verdict is handed in only after its request
// has been recorded; the requests add up, hence the wait for 2 the second time.
TEST_F(SmsAuthTest, WrongCodeKeepsTheDialogThenAcceptedCodeEndsItWithOne) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(hDlg, IDC_SMS_MESSAGE)));
    TypeInto(hDlg, IDC_SMS_CODE, L"123456");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitForRequests(QM_SMS_AUTH_CODE, 1));
    // The code's characters as single bytes and a closing 00; the leading request code is not part
    // of this text.
    EXPECT_EQ(RequestHex(m_files, QM_SMS_AUTH_CODE)[0], HexOf("123456") + "00");
    Notify(QM_SMS_AUTH, IDS_SMS_WRONG_CODE);
    ASSERT_TRUE(WaitUntil([&] { return ItemText(hDlg, IDC_SMS_MESSAGE) == StringOf(IDS_SMS_WRONG_CODE); }, 5000));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(hDlg, IDC_SMS_MESSAGE)));
    EXPECT_EQ(ItemText(hDlg, IDC_SMS_CODE), L"");
    EXPECT_NE(GetLogText().find(L"Ceritificate sms auth code error!"), std::wstring::npos);

    TypeInto(hDlg, IDC_SMS_CODE, L"654321");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitForRequests(QM_SMS_AUTH_CODE, 2));
    Notify(QM_SMS_AUTH, 25);
    ExpectEnded(hDlg, L"SMS Auth", 1);
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGGING_IN)) << "the login goes on";
}

TEST_F(SmsAuthTest, TheWholeExchangeRunsOverBothPipes) {
    HWND hDlg = Open("on 11 after 100 event 10 25\n");
    ASSERT_NE(hDlg, nullptr);
    TypeInto(hDlg, IDC_SMS_CODE, L"42");
    corvane::test::PressButton(hDlg, IDOK);
    ExpectEnded(hDlg, L"SMS Auth", 1);
}

TEST_F(SmsAuthTest, EmptyCodeSendsNothing) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitUntil([&] { return ItemText(hDlg, IDC_SMS_MESSAGE) == StringOf(IDS_CODE_REQUIRED); }, 5000));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(hDlg, IDC_SMS_MESSAGE)));
    // That nothing was sent cannot be waited for, so a stray request gets 300 ms to be recorded.
    Sleep(300);
    EXPECT_TRUE(m_files.Requests(QM_SMS_AUTH_CODE).empty());
}

TEST_F(SmsAuthTest, CodeEditTakesEightCharacters) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    TypeInto(hDlg, IDC_SMS_CODE, L"123456789");
    EXPECT_EQ(ItemText(hDlg, IDC_SMS_CODE), L"12345678");
}

TEST_F(SmsAuthTest, NoAnswerShowsTheTimeOutAndKeepsTheDialog) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    TypeInto(hDlg, IDC_SMS_CODE, L"1111");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitUntil([&] { return ItemText(hDlg, IDC_SMS_MESSAGE) == StringOf(IDS_SMS_TIMEOUT); }, 8000));
    EXPECT_TRUE(IsWindow(hDlg));
}

TEST_F(SmsAuthTest, ClicksDuringTheWaitAreNotReplayedAfterIt) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    HWND hCode = GetDlgItem(hDlg, IDC_SMS_CODE);
    TypeInto(hDlg, IDC_SMS_CODE, L"123456");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitForRequests(QM_SMS_AUTH_CODE, 1));
    // The user clicks Verify and Reapply again while the answer is awaited; a mark posted
    // behind the clicks shows when the dialog has taken them.
    corvane::test::PressButton(hDlg, IDOK);
    corvane::test::PressButton(hDlg, IDC_SMS_REAPPLY);
    corvane::test::PressButton(hDlg, IDOK);
    // The usual limit is 8, so a 7 can only come from this message. Posted messages are taken in
    // order, so once 7 is read back the three clicks before it have been taken too.
    PostMessageW(hCode, EM_SETLIMITTEXT, 7, 0);
    EXPECT_TRUE(WaitUntil([&] { return SendMessageW(hCode, EM_GETLIMITTEXT, 0, 0) == 7; }, 10000));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDOK))) << "Verify rests while the answer is awaited";
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDCANCEL))) << "Cancel stays usable";
    // No answer comes: the time-out is shown and nothing more is sent.
    ASSERT_TRUE(WaitUntil([&] { return ItemText(hDlg, IDC_SMS_MESSAGE) == StringOf(IDS_SMS_TIMEOUT); }, 10000));
    // Lets the handler that showed the time-out return before the requests are counted and the
    // button is checked.
    Sync(hDlg);
    EXPECT_EQ(m_files.Requests(QM_SMS_AUTH_CODE).size(), 1u);
    EXPECT_TRUE(m_files.Requests(QM_SMS_REAPPLY).empty());
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDOK)));
    EXPECT_EQ(ItemText(hDlg, IDC_SMS_CODE), L"123456") << "the code can be sent again";
}

struct VerdictCase {
    int32_t nCode;
    int nEnd;
};

class SmsVerdictTest : public SmsAuthTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(SmsVerdictTest, VerifyFailuresEndTheDialogAndReturnTheLoginToIdle) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    TypeInto(hDlg, IDC_SMS_CODE, L"1");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(WaitForRequests(QM_SMS_AUTH_CODE, 1));
    Notify(QM_SMS_AUTH, GetParam().nCode);
    EXPECT_TRUE(WaitForPromptGone(hDlg));
    EXPECT_TRUE(Ended(L"SMS Auth", GetParam().nEnd));
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
}

// The two message ids end the dialog with 1, and an unlisted code ends it with its own value. Only
// the low 16 bits of that value are kept: 0x10002 gives 0x0002, so 2. IDS_SMS_TIMEOUT closes the
// dialog when it arrives as a verdict, whereas the dialog's own time-out keeps it open.
INSTANTIATE_TEST_SUITE_P(Codes, SmsVerdictTest,
                         ::testing::Values(VerdictCase{IDS_SMS_RETRY_LIMIT, 1}, VerdictCase{IDS_SMS_TIMEOUT, 1},
                                           VerdictCase{77, 77}, VerdictCase{0x10002, 2}));

struct CountDownCase {
    LANGID wLang;
    const wchar_t* pszFirst;
    const wchar_t* pszLast;
};

class SmsCountDownTest : public SmsAuthTest, public ::testing::WithParamInterface<CountDownCase> {};

TEST_P(SmsCountDownTest, ReapplyIsOfferedAfterSixtyOneTicks) {
    // Set before the prompt opens; the fixture's SetUp puts 1033 back for the next test.
    g_wUILangId = GetParam().wLang;
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    HWND hReapply = GetDlgItem(hDlg, IDC_SMS_REAPPLY);
    EXPECT_FALSE(IsWindowEnabled(hReapply));
    Tick(hDlg);
    EXPECT_EQ(corvane::test::GetWindowTextOf(hReapply), StringOf(IDS_REAPPLY) + GetParam().pszFirst);
    // The first tick showed 59, so 59 more bring it to 0 with the button still disabled. The tick
    // after that, the 61st, enables it, drops the suffix and resets the counter for the next
    // round.
    Tick(hDlg, 59);
    EXPECT_EQ(corvane::test::GetWindowTextOf(hReapply), StringOf(IDS_REAPPLY) + GetParam().pszLast);
    EXPECT_FALSE(IsWindowEnabled(hReapply));
    Tick(hDlg);
    EXPECT_TRUE(IsWindowEnabled(hReapply));
    EXPECT_EQ(corvane::test::GetWindowTextOf(hReapply), StringOf(IDS_REAPPLY));
    EXPECT_EQ(g_nSmsCountDown, SMS_COUNTDOWN_SECONDS);
}

// The literals are split after \xFF08 because a hexadecimal escape takes every hex digit that
// follows: unsplit, the 59 or the 0 would become part of it.
INSTANTIATE_TEST_SUITE_P(Languages, SmsCountDownTest,
                         ::testing::Values(CountDownCase{1033, L"(59s)", L"(0s)"},
                                           CountDownCase{2052, L"\xFF08" L"59\x79D2\xFF09", L"\xFF08" L"0\x79D2\xFF09"}));

TEST_F(SmsAuthTest, TimerOfTheDialogCountsDown) {
    g_objSmsAuth.m_uTickMs = 10;
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(GetDlgItem(hDlg, IDC_SMS_REAPPLY)) != FALSE; }, 10000));
    EXPECT_EQ(ItemText(hDlg, IDC_SMS_REAPPLY), StringOf(IDS_REAPPLY));
}

TEST_F(SmsAuthTest, ClosingAndOpeningAgainStartsTheCountDownFromSixty) {
    // The added line asks for the prompt a second time at 1500, which leaves time to close the
    // first.
    HWND hDlg = Open("at 1500 async event 10 26\n");
    ASSERT_NE(hDlg, nullptr);
    // Leaves the counter at 55; if it carried over, the next tick would show 54 and not 59.
    Tick(hDlg, 5);
    g_objSmsAuth.CloseSmsAuthDialog(0);
    ASSERT_TRUE(WaitForPromptGone(hDlg));
    HWND hAgain = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (hAgain = WaitForPrompt(L"SMS Auth", 100)) != nullptr && hAgain != hDlg; }, 5000));
    Tick(hAgain);
    EXPECT_EQ(ItemText(hAgain, IDC_SMS_REAPPLY), StringOf(IDS_REAPPLY) + L"(59s)");
}

TEST_F(SmsAuthTest, ReapplyAnsweredWithNewCodeShowsTheHint) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    Tick(hDlg, 61);
    ASSERT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDC_SMS_REAPPLY)));
    corvane::test::PressButton(hDlg, IDC_SMS_REAPPLY);
    ASSERT_TRUE(WaitForRequests(QM_SMS_REAPPLY, 1));
    EXPECT_EQ(RequestHex(m_files, QM_SMS_REAPPLY)[0], "-") << "the single code byte";
    Notify(QM_SMS_AUTH, 27);
    ASSERT_TRUE(WaitUntil([&] { return ItemText(hDlg, IDC_SMS_MESSAGE) == StringOf(IDS_SMS_CODE_REAPPLIED); }, 5000));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, IDC_SMS_REAPPLY))) << "the count-down runs again";
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGGING_IN));
}

TEST_F(SmsAuthTest, ReapplyOverTheLimitEmptiesTheLoginPasswordAndEndsWithReapply) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    Tick(hDlg, 61);
    corvane::test::PressButton(hDlg, IDC_SMS_REAPPLY);
    ASSERT_TRUE(WaitForRequests(QM_SMS_REAPPLY, 1));
    Notify(QM_SMS_AUTH, IDS_SMS_REAPPLY_LIMIT);
    // The result is the id of the Reapply button, unlike the 1 with which the retry limit ends the
    // dialog.
    ExpectEnded(hDlg, L"SMS Auth", IDC_SMS_REAPPLY);
    EXPECT_EQ(m_login->Text(IDC_PASSWORD), L"");
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
    EXPECT_TRUE(m_login->IsEnabled(IDC_USERNAME));
}

TEST_F(SmsAuthTest, IdleLogoutClosesTheDialogWithZero) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    // Comes with no code sent: this notice must close a dialog that is not waiting for an answer.
    Notify(QM_SMS_AUTH, IDS_SMS_IDLE_LOGOUT);
    ExpectEnded(hDlg, L"SMS Auth", 0);
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
    Notify(QM_SMS_AUTH, IDS_SMS_IDLE_LOGOUT);  // no dialog: nothing happens
}

TEST_F(SmsAuthTest, CancelDisconnectsAndReturnsTheLoginToIdle) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    corvane::test::PressButton(hDlg, IDCANCEL);
    ExpectEnded(hDlg, L"SMS Auth", IDCANCEL);
    // The request may be recorded after the dialog has closed, so it is waited for.
    EXPECT_TRUE(WaitForRequests(QM_DISCONNECT, 1));
    EXPECT_EQ(m_login->Text(0), StringOf(IDS_LOGIN));
}

TEST_F(SmsAuthTest, HelpToggleShowsAndHidesTheHelpText) {
    HWND hDlg = Open();
    ASSERT_NE(hDlg, nullptr);
    HWND hHelp = GetDlgItem(hDlg, IDC_SMS_HELP_TEXT);
    EXPECT_FALSE(IsWindowVisible(hHelp));
    EXPECT_EQ(ItemText(hDlg, IDC_SMS_HELP_TOGGLE), L">>>");
    Click(hDlg, IDC_SMS_HELP_TOGGLE);
    EXPECT_TRUE(IsWindowVisible(hHelp));
    EXPECT_EQ(ItemText(hDlg, IDC_SMS_HELP_TOGGLE), L"<<<");
    EXPECT_EQ(ItemText(hDlg, IDC_SMS_HELP_LABEL), StringOf(IDS_LESS_HELP));
    Click(hDlg, IDC_SMS_HELP_TOGGLE);
    EXPECT_FALSE(IsWindowVisible(hHelp));
    EXPECT_EQ(ItemText(hDlg, IDC_SMS_HELP_LABEL), StringOf(IDS_MORE_HELP));
}

TEST_F(SmsAuthTest, WrongEchoIsReportedAndTooLongCodesAreNotSent) {
    Start("echo 12 99\n");
    int nResult = 0;
    std::wstring text;
    {
        // The call stops at its error box until OK is pressed, so it runs in the background;
        // nResult is read only after the block has ended.
        Background run([&] { nResult = g_objSmsAuth.ApplySmsAuthCode(); });
        text = AnswerMessageBox();
    }
    EXPECT_EQ(text, StringOf(IDS_ERROR_COMMAND));
    EXPECT_EQ(nResult, -1);
    EXPECT_NE(GetLogText().find(L"Sms Auth Error command"), std::wstring::npos);
    EXPECT_EQ(g_objSmsAuth.SendSmsAuthCodeToVantor(std::string(4095, '1').c_str()), -3);
    EXPECT_TRUE(m_files.Requests(QM_SMS_AUTH_CODE).empty());
}

}  // namespace
}  // namespace prompts
