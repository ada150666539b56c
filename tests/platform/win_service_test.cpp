// The service wrapper against the prefix's service manager: the "qmsvc" stand-in (registered
// and started by the prefix hook), the WMI service, a missing service, and the unused
// install/configure/start/stop operations on a throw-away service built from the stand-in.
#include "platform/win_service.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>

namespace {

int QueryStateOf(const wchar_t* pszName) {
    CWinService svc;
    svc.SetNames(pszName, pszName, nullptr);
    return svc.QueryState();
}

}  // namespace

TEST(WinService, RunningServicesReportRunning) {
    EXPECT_EQ(QueryStateOf(L"qmsvc"), SERVICE_RUNNING);
    EXPECT_EQ(QueryStateOf(L"winmgmt"), SERVICE_RUNNING);
}

TEST(WinService, MissingServiceGivesWindowsError) {
    EXPECT_EQ(QueryStateOf(L"corvane_no_such_service"), ERROR_SERVICE_DOES_NOT_EXIST);
    CWinService svc;  // no name at all
    EXPECT_NE(svc.QueryState(), SERVICE_RUNNING);
}

TEST(WinService, SetNamesDefaults) {
    CWinService svc;
    EXPECT_STREQ(svc.GetServiceName(), L"");
    svc.SetNames(L"qmsvc", nullptr, nullptr);
    EXPECT_STREQ(svc.GetServiceName(), L"qmsvc");
    EXPECT_STREQ(svc.GetDisplayName(), L"qmsvc");
    wchar_t szSelf[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szSelf, MAX_PATH);
    EXPECT_STREQ(svc.GetProgramPath(), szSelf);

    // A NULL service name keeps the stored one; explicit names and path are taken as given.
    svc.SetNames(nullptr, L"Shown", L"C:\\x\\y.exe");
    EXPECT_STREQ(svc.GetServiceName(), L"qmsvc");
    EXPECT_STREQ(svc.GetDisplayName(), L"Shown");
    EXPECT_STREQ(svc.GetProgramPath(), L"C:\\x\\y.exe");
}

TEST(WinService, InstallConfigureRemove) {
    const std::wstring exe = corvane::test::TestExeFolder() + L"qmsvc_copy.exe";
    ASSERT_TRUE(corvane::test::FileExists(exe));
    CWinService svc;
    svc.SetNames(L"corvane_test_svc", nullptr, exe.c_str());
    svc.Remove();  // left over from an aborted run
    ASSERT_EQ(svc.Exists(), 0);
    ASSERT_EQ(svc.Install(), 0);
    EXPECT_EQ(svc.Exists(), 1);
    EXPECT_EQ(svc.Install(), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(svc.QueryState(), SERVICE_STOPPED);

    DWORD dwStart = 0;
    ASSERT_EQ(svc.QueryStartType(&dwStart), 1);
    EXPECT_EQ(dwStart, static_cast<DWORD>(SERVICE_AUTO_START));
    ASSERT_EQ(svc.SetDemandStart(), 1);
    ASSERT_EQ(svc.QueryStartType(&dwStart), 1);
    EXPECT_EQ(dwStart, static_cast<DWORD>(SERVICE_DEMAND_START));
    ASSERT_EQ(svc.Disable(), 1);
    ASSERT_EQ(svc.QueryStartType(&dwStart), 1);
    EXPECT_EQ(dwStart, static_cast<DWORD>(SERVICE_DISABLED));
    EXPECT_EQ(svc.Start(), ERROR_SERVICE_DISABLED);
    ASSERT_EQ(svc.SetDemandStart(), 1);

    // Started and stopped through the wrapper; qmsvc itself is never touched, others rely on it.
    ASSERT_EQ(svc.Start(), 0);
    EXPECT_EQ(svc.QueryState(), SERVICE_RUNNING);
    EXPECT_EQ(svc.Start(), 0);  // already running counts as success
    ASSERT_EQ(svc.Stop(), 0);
    EXPECT_EQ(svc.QueryState(), SERVICE_STOPPED);
    EXPECT_EQ(svc.Stop(), 0);  // already stopped

    ASSERT_EQ(svc.Start(), 0);
    EXPECT_EQ(svc.Remove(), 0);  // a running service is stopped first
    EXPECT_EQ(svc.Exists(), 0);
    EXPECT_EQ(svc.QueryState(), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(svc.QueryStartType(&dwStart), 0);
    EXPECT_EQ(svc.Disable(), 0);
}
