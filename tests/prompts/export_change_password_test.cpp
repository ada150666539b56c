// The automation client's password change (request 11) in-process against the stand-in
// tunnel program: the verdict from the notification pipe, the time-out, and one change at a
// time; and the count of notification threads that shutdown waits for.
#include "control/change_pwd_result.h"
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

std::vector<std::wstring> g_stored;
void RecordStored(const wchar_t* pszPassword) { g_stored.push_back(pszPassword); }

// The wire carries no id: a verdict that comes after the time-out can only be the change
// that timed out, since no other is sent until it comes or the tunnel session is over.
TEST_F(ExportChangePasswordTest, NoChangeIsSentWhileALateVerdictMayComeAndItStoresOnlyWhatTheServerSet) {
    g_dwExportChangePwdWaitMs = 800;
    g_dwChangePwdSessionEndGraceMs = 300;
    g_stored.clear();
    auto pfnStore = g_pfnStoreAcceptedPassword;
    g_pfnStoreAcceptedPassword = RecordStored;
    Start("");  // the tunnel program takes each change; the verdicts come from the test
    EXPECT_EQ(EXPORT_RET_CHGPWD_FAIL, ExportAPIChangePassword("old1", "new1", "new1")) << "no verdict in time";
    ASSERT_EQ(1u, m_files.Requests(QM_CHANGE_PASSWORD).size());
    std::atomic<int32_t> nSecond{0};
    {
        Background second([&] { nSecond = ExportAPIChangePassword("old1", "new2", "new2"); });
        Sleep(300);
        Notify(QM_PASSWORD_INFO, 16);  // the server set new1
    }
    EXPECT_EQ(EXPORT_RET_CHGPWD_FAIL, nSecond.load()) << "the first change's verdict is not the second's";
    EXPECT_EQ(1u, m_files.Requests(QM_CHANGE_PASSWORD).size()) << "no change while the first's verdict may come";
    EXPECT_EQ(std::vector<std::wstring>{L"new1"}, g_stored) << "the late verdict stores what the server set";
    EXPECT_FALSE(IsChangePasswordBlocked());

    // Answered now: the next change goes out; a refusal stores nothing.
    std::atomic<int32_t> nThird{0};
    {
        Background third([&] { nThird = ExportAPIChangePassword("new1", "new3", "new3"); });
        ASSERT_TRUE(WaitForRequests(QM_CHANGE_PASSWORD, 2));
        Notify(QM_PASSWORD_INFO, 1006);
    }
    EXPECT_EQ(EXPORT_RET_CHGPWD_FAIL, nThird.load());
    EXPECT_EQ(1u, g_stored.size());

    // Given up and never answered: blocked until the session is over, then free again.
    EXPECT_EQ(EXPORT_RET_CHGPWD_FAIL, ExportAPIChangePassword("new1", "new4", "new4"));
    EXPECT_TRUE(IsChangePasswordBlocked());
    NoteTunnelSessionDown(false);
    NoteTunnelSessionDown(true);
    EXPECT_TRUE(IsChangePasswordBlocked()) << "a verdict written before the session ended may still arrive";
    Sleep(400);
    NoteTunnelSessionDown(true);
    EXPECT_FALSE(IsChangePasswordBlocked());
    Notify(QM_PASSWORD_INFO, 16);  // too late for anything: dropped
    EXPECT_EQ(1u, g_stored.size());
    g_pfnStoreAcceptedPassword = pfnStore;
    g_dwChangePwdSessionEndGraceMs = 5000;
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
