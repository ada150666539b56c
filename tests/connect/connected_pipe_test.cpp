// Status 13 from several notification connections at once, over the real notification pipe
// from the stand-in tunnel program: the connected login is stored once.
#include "config/xml_config.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/notify_pipe.h"
#include "tests/config/store_fixture.h"
#include "tests/connect/connect_support.h"
#include "ui/login_dialog.h"
#include <gtest/gtest.h>

// Twelve reports of one login must leave one saved user, both in the file and in memory; storing
// per report would leave more.
TEST(ConnectedOverThePipe, SimultaneousReportsStoreTheConnectionOnce) {
    corvane::test::TempFolder dir;
    const std::wstring path = dir.File(L"CorvaneConfig.xml");
    ASSERT_TRUE(g_objXMLConfig.Load(path.c_str()));
    cfgtest::SetPasswordLogin("10.0.0.1");
    USER_INFO pending = cfgtest::MakeUser(L"alice@10.0.0.1:443", L"alice", L"10.0.0.1", L"443");
    // Set before the reports arrive, since the pending record is what a connected status stores.
    BuildPendingUserInfo(nullptr, &pending);

    const int kReports = 12;
    std::string scenario;
    // The equal time and async make the reports overlap instead of following each other.
    for (int i = 0; i < kReports; ++i) scenario += "at 300 async status 13\n";
    skeleton::StandInFiles files;
    ASSERT_TRUE(files.WriteScenario(scenario));
    ASSERT_TRUE(StartNotifyPipeServer());
    corvane::test::Process standin;
    ASSERT_TRUE(skeleton::StartStandIn(&standin, files, corvane::test::TestExeFolder() + L"Vantor.exe"));
    // A reply for each report shows that the server has answered them all before it is stopped and
    // the file is read.
    EXPECT_TRUE(road::WaitUntil([&] { return road::NotifyReplies(files).size() == kReports; }, 30000));
    StopNotifyPipeServer();
    standin.Terminate();
    standin.Wait(5000);
    ClearPendingUserInfo();

    cfgtest::ParsedFile file(path);
    EXPECT_EQ(1, file.Count(L"/CORVANECONFIG/LOGININFO/USERINFO/USER"));
    EXPECT_EQ(L"alice@10.0.0.1:443", file.Text(L"/CORVANECONFIG/LOGININFO/CURRENTUSER"));
    EXPECT_EQ(1, g_objXMLConfig.GetUserCount());
    g_conn = CONN_INFO();
}
