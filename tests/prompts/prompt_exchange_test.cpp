// The prompts' requests and Change Password's change go out on threads of their own: while
// the tunnel program holds the reply back, the dialog answers at once and its controls rest.
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "res/resource.h"
#include "tests/prompts/prompt_fixture.h"
#include "ui/change_password.h"
#include "ui/dialog_procs.h"

namespace prompts {
namespace {

struct ExchangeCase {
    const char* pszName;
    const char* pszOpen;   // the scenario lines that raise the prompt ("" for Change Password)
    const wchar_t* pszCaption;
    int nCode;             // the request held back
    std::vector<std::pair<int, std::wstring>> fields;
    int nOk;               // the button that sends
};

class PromptExchange : public PromptFixture, public ::testing::WithParamInterface<ExchangeCase> {
protected:
    void SetUp() override {
        PromptFixture::SetUp();
        g_dwChangePwdWaitMs = 500;
    }
    void TearDown() override {
        // A prompt is cancelled; Change Password, whose change went out, times out.
        if (m_hDlg && IsWindow(m_hDlg)) PostMessageW(m_hDlg, WM_COMMAND, IDCANCEL, 0);
        if (m_run) AnswerMessageBox(8000);
        if (m_hDlg) WaitForPromptGone(m_hDlg, 5000);
        g_dwChangePwdWaitMs = 30000;
        m_run.reset();
        PromptFixture::TearDown();
        g_conn = CONN_INFO();
    }
    HWND m_hDlg = nullptr;
    std::unique_ptr<Background> m_run;
};

TEST_P(PromptExchange, DialogAnswersAndRestsWhileItsRequestIsHeldBack) {
    const ExchangeCase& c = GetParam();
    const std::string hold = "delay " + std::to_string(c.nCode) + " 1500\n";
    if (c.pszOpen[0]) {
        StartWithLogin(c.pszOpen + hold);
    } else {
        g_conn.authtype = AUTH_PASSWORD;
        SetConnUserName("alice");
        Start(hold);
        m_run.reset(new Background([] {
            DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_CHANGE_PASSWORD), nullptr, corvane::ChangePasswordProc, 0);
        }));
    }
    m_hDlg = WaitForPrompt(c.pszCaption);
    ASSERT_NE(nullptr, m_hDlg);
    for (const auto& f : c.fields) TypeInto(m_hDlg, f.first, f.second);
    corvane::test::PressButton(m_hDlg, c.nOk);
    ASSERT_TRUE(WaitForRequests(c.nCode, 1));
    DWORD_PTR dwResult = 0;
    EXPECT_NE(0, SendMessageTimeoutW(m_hDlg, WM_NULL, 0, 0, SMTO_NORMAL, 500, &dwResult))
        << "the dialog's thread does not wait on the command pipe";
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_hDlg, c.nOk))) << "no second request meanwhile";
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, PromptExchange,
    ::testing::Values(
        ExchangeCase{"sms", "at 200 async event 10 26\n", L"SMS Auth", QM_SMS_AUTH_CODE, {{IDC_SMS_CODE, L"123456"}}, IDOK},
        ExchangeCase{"rsa_pin", "at 200 async event 14 29\n", L"PIN Configuration", QM_RSA_PIN,
                     {{IDC_RSAPIN_PIN, L"1234"}, {IDC_RSAPIN_CONFIRM, L"1234"}}, IDC_RSAPIN_OK},
        ExchangeCase{"two_step", "at 200 async event 21 123\n", L"two-step verification", QM_TWO_STEP_VERIFY,
                     {{IDC_TWOSTEP_CODE, L"654321"}}, IDOK},
        ExchangeCase{"change_password", "", L"Change Password", QM_CHANGE_PASSWORD,
                     {{IDC_CHPWD_CURRENT, L"old1"}, {IDC_CHPWD_NEW, L"new1"}, {IDC_CHPWD_CONFIRM, L"new1"}},
                     IDC_CHPWD_OK}),
    [](const ::testing::TestParamInfo<ExchangeCase>& i) { return std::string(i.param.pszName); });

}  // namespace
}  // namespace prompts
