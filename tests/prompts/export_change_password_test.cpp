// The automation client's password change (request 11) in-process against the stand-in
// tunnel program: the verdict from the notification pipe, the time-out, and one change at a
// time; and the count of notification threads that shutdown waits for.
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/export_requests.h"
#include "tests/prompts/prompt_fixture.h"
#include <atomic>

namespace prompts {
namespace {

class ExportChangePasswordTest : public PromptFixture {
protected:
    void SetUp() override {
        PromptFixture::SetUp();
        g_dwExportChangePwdWaitMs = 1500;
        g_bChangePwdEnabled = 1;
        g_conn = CONN_INFO();
        g_conn.authtype = AUTH_PASSWORD;
        SetConnUserName("alice");
    }
    void TearDown() override {
        PromptFixture::TearDown();
        g_dwExportChangePwdWaitMs = 30000;
        g_bChangePwdEnabled = 0;
        g_conn = CONN_INFO();
    }
};

struct VerdictCase {
    const char* pszName;
    bool bEnabled;
    const char* pszScenario;
    int32_t nReply;
    size_t nSent;
};

class ExportChangePasswordVerdict : public ExportChangePasswordTest,
                                    public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(ExportChangePasswordVerdict, AnswersWithTheVerdict) {
    const VerdictCase& c = GetParam();
    g_bChangePwdEnabled = c.bEnabled ? 1 : 0;
    Start(c.pszScenario);
    EXPECT_EQ(c.nReply, ExportAPIChangePassword("old1", "new1", "new1"));
    Sleep(300);
    EXPECT_EQ(c.nSent, m_files.Requests(QM_CHANGE_PASSWORD).size());
}

INSTANTIATE_TEST_SUITE_P(
    Results, ExportChangePasswordVerdict,
    ::testing::Values(VerdictCase{"changed", true, "on 9 after 200 password-info 16\n", EXPORT_RET_CHGPWD_OK, 1},
                      VerdictCase{"wrong_current", true, "on 9 after 200 password-info 1006\n",
                                  EXPORT_RET_CHGPWD_FAIL, 1},
                      VerdictCase{"no_verdict_times_out", true, "", EXPORT_RET_CHGPWD_FAIL, 1},
                      VerdictCase{"not_offered", false, "", EXPORT_RET_CHGPWD_UNAVAILABLE, 0}),
    [](const ::testing::TestParamInfo<VerdictCase>& i) { return std::string(i.param.pszName); });

TEST_F(ExportChangePasswordTest, SecondChangeWhileOneIsInFlightIsRefusedAndNotSent) {
    g_dwExportChangePwdWaitMs = 4000;
    Start("on 9 after 2500 password-info 16\n");
    std::atomic<int32_t> nFirst{0};
    {
        Background first([&] { nFirst = ExportAPIChangePassword("old1", "new1", "new1"); });
        ASSERT_TRUE(WaitForRequests(QM_CHANGE_PASSWORD, 1));
        EXPECT_EQ(EXPORT_RET_CHGPWD_FAIL, ExportAPIChangePassword("old2", "new2", "new2"));
    }
    EXPECT_EQ(EXPORT_RET_CHGPWD_OK, nFirst.load()) << "the change in flight still gets its verdict";
    EXPECT_EQ(1u, m_files.Requests(QM_CHANGE_PASSWORD).size());
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"another password change is in progress"));
}

// Shutdown waits for the notification threads before it closes the automation view they write
// status codes into: a thread held by a status box is still counted, and then no longer.
using NotifyThreads = PromptFixture;

TEST_F(NotifyThreads, AreCountedUntilTheyEnd) {
    Start("at 300 status 94\n");
    EXPECT_TRUE(WaitUntil([] { return !WaitForNotifyClients(0); }, 8000)) << "a client thread runs";
    EXPECT_FALSE(AnswerMessageBox().empty()) << "the status box";
    StopNotifyPipeServer();
    EXPECT_TRUE(WaitForNotifyClients(5000));
}

}  // namespace
}  // namespace prompts
