// The service wrapper against the prefix's service manager: the "qmsvc" stand-in (registered
// and started by the prefix preparation), the WMI service, a missing service, the unused
// install/configure/start/stop operations on a throw-away service built from the stand-in,
// and the adapter-service check through qmsvc stopped, starting and unregistered.
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/win_service.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <vector>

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

namespace {

// The service manager's own view of qmsvc, for driving it into each state.
class QmsvcControl {
public:
    QmsvcControl() : m_hScm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
    ~QmsvcControl() {
        if (m_hScm) CloseServiceHandle(m_hScm);
    }
    bool ok() const { return m_hScm != nullptr; }
    DWORD State() {
        SC_HANDLE h = OpenServiceW(m_hScm, L"qmsvc", SERVICE_QUERY_STATUS);
        if (!h) return 0;
        SERVICE_STATUS st = {};
        BOOL ok = QueryServiceStatus(h, &st);
        CloseServiceHandle(h);
        return ok ? st.dwCurrentState : 0;
    }
    bool Stop() {
        SC_HANDLE h = OpenServiceW(m_hScm, L"qmsvc", SERVICE_STOP | SERVICE_QUERY_STATUS);
        if (!h) return false;
        SERVICE_STATUS st = {};
        ControlService(h, SERVICE_CONTROL_STOP, &st);
        CloseServiceHandle(h);
        return corvane::test::WaitUntil([&] { return State() == SERVICE_STOPPED; }, 10000);
    }
    bool Start(std::vector<const wchar_t*> args = {}) {
        SC_HANDLE h = OpenServiceW(m_hScm, L"qmsvc", SERVICE_START);
        if (!h) return false;
        BOOL ok = StartServiceW(h, static_cast<DWORD>(args.size()), args.empty() ? nullptr : args.data());
        CloseServiceHandle(h);
        return ok != FALSE;
    }
    std::wstring BinaryPath() {
        SC_HANDLE h = OpenServiceW(m_hScm, L"qmsvc", SERVICE_QUERY_CONFIG);
        if (!h) return L"";
        DWORD cb = 0;
        QueryServiceConfigW(h, nullptr, 0, &cb);
        std::vector<BYTE> buf(cb ? cb : 1);
        std::wstring path;
        if (QueryServiceConfigW(h, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), cb, &cb))
            path = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data())->lpBinaryPathName;
        CloseServiceHandle(h);
        return path;
    }
    bool Delete() {
        SC_HANDLE h = OpenServiceW(m_hScm, L"qmsvc", DELETE);
        if (!h) return false;
        BOOL ok = DeleteService(h);
        CloseServiceHandle(h);
        return ok && corvane::test::WaitUntil([&] { return State() == 0; }, 10000);
    }
    bool Create(const std::wstring& path) {
        SC_HANDLE h = CreateServiceW(m_hScm, L"qmsvc", L"qmsvc", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        if (h) CloseServiceHandle(h);
        return h != nullptr;
    }

private:
    SC_HANDLE m_hScm;
};

// IsServiceDriveReady's answer and whether it logged the matching line.
bool ReadyAndLogged() {
    ClearLogLines();
    const bool bReady = IsServiceDriveReady();
    const std::wstring log = corvane::test::GetLogText();
    EXPECT_NE(log.find(bReady ? L"qmsvc is Ready!" : L"qmsvc is Not Ready!"), std::wstring::npos) << bReady;
    return bReady;
}

}  // namespace

// The adapter service counts as ready only while the service manager reports it running:
// not while stopped, not while it is still starting, not when it is not registered.
TEST(AdapterService, ReadyExactlyWhenTheServiceRuns) {
    InitLog(nullptr);
    QmsvcControl qmsvc;
    ASSERT_TRUE(qmsvc.ok());
    ASSERT_TRUE(corvane::test::EnsureServiceRunning(L"qmsvc", 10000));
    const std::wstring path = qmsvc.BinaryPath();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(ReadyAndLogged()) << "running";

    ASSERT_TRUE(qmsvc.Stop());
    EXPECT_FALSE(ReadyAndLogged()) << "stopped";

    ASSERT_TRUE(qmsvc.Start({L"qmsvc", L"pending", L"4000"}));
    ASSERT_TRUE(corvane::test::WaitUntil([&] { return qmsvc.State() == SERVICE_START_PENDING; }, 3000))
        << qmsvc.State();
    EXPECT_FALSE(ReadyAndLogged()) << "still starting";
    EXPECT_TRUE(corvane::test::WaitUntil([&] { return qmsvc.State() == SERVICE_RUNNING; }, 15000));
    EXPECT_TRUE(ReadyAndLogged()) << "running after the start";

    ASSERT_TRUE(qmsvc.Stop());
    ASSERT_TRUE(qmsvc.Delete());
    EXPECT_FALSE(ReadyAndLogged()) << "not registered";
    ASSERT_TRUE(qmsvc.Create(path)) << "qmsvc could not be registered again";
    EXPECT_TRUE(corvane::test::EnsureServiceRunning(L"qmsvc", 10000));
    EXPECT_TRUE(ReadyAndLogged());
}
