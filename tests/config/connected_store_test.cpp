// The saved connection of a login in progress and its storing on the connected state, with
// several threads at once: the notification threads that report status 13 and read the
// pending connection, and the threads that replace it.
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include "config/xml_config.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/export_api.h"
#include "control/export_requests.h"
#include "control/messages.h"
#include "control/status_handler.h"
#include "tests/config/store_fixture.h"
#include "tests/support/driver.h"
#include "ui/login_dialog.h"

using namespace cfgtest;
using corvane::test::TempFolder;

namespace {

// Runs the pending connection and its storing under contention. One test lets several threads
// report the connected state for the same pending record and counts the USER entries in the file;
// the other replaces the record constantly while a reader looks for mixed copies. Both work on
// process-wide state, so the pending record is cleared at the end, and the shared locks must exist
// before any test runs.
const wchar_t kUser[] = L"/CORVANECONFIG/LOGININFO/USERINFO/USER";
const int s_nLocks = (CreateSharedLocks(), 0);  // the connection state's locks, as start-up makes them

// Runs fn on n threads that all start at once.
template <typename F>
void RunTogether(int n, F fn) {
    // Manual reset: one SetEvent releases every waiting thread, and one that arrives late passes
    // straight through.
    HANDLE hGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            WaitForSingleObject(hGo, INFINITE);
            fn(i);
        });
    // Gives the threads time to reach the wait, which makes them overlap more; the result does not
    // depend on it.
    Sleep(20);
    SetEvent(hGo);
    for (std::thread& t : threads) t.join();
    CloseHandle(hGo);
}

// Adds the password and proxy fields to IsSameUserInfo, because the two test records differ there
// too and a mix could show up in them.
bool SameRecord(const USER_INFO& a, const USER_INFO& b) {
    return IsSameUserInfo(a, b) && wcscmp(a.szPassword, b.szPassword) == 0 &&
           wcscmp(a.szProxDetect, b.szProxDetect) == 0 && a.vecProxServer == b.vecProxServer;
}

}  // namespace

TEST(ConnectedStore, ConcurrentConnectedReportsStoreEachConnectionOnce) {
    TempFolder dir;
    const std::wstring path = dir.File(L"CorvaneConfig.xml");
    ASSERT_TRUE(g_objXMLConfig.Load(path.c_str()));
    SetPasswordLogin("10.0.0.1");
    const int kRounds = 8, kThreads = 6;
    for (int r = 0; r < kRounds; ++r) {
        // A new alias per round makes a new connection, so 8 rounds must leave 8 entries, the last
        // being alice7.
        std::wstring alias = L"alice" + std::to_wstring(r) + L"@10.0.0.1:443";
        USER_INFO pending = MakeUser(alias.c_str(), L"alice", L"10.0.0.1", L"443");
        BuildPendingUserInfo(nullptr, &pending);
        RunTogether(kThreads, [](int) {
            STATUS_MESSAGE msg;
            msg.nCode = QM_ERR_CONNECTED;
            ProcessTunnelStatus(msg);
        });
    }
    ClearPendingUserInfo();
    ParsedFile file(path);
    EXPECT_EQ(kRounds, file.Count(kUser)) << "one USER per connection";
    // A second object reads the file afresh, so disk and memory are compared independently.
    CXMLConfig reread;
    ASSERT_TRUE(reread.Load(path.c_str()));
    EXPECT_EQ(kRounds, reread.GetUserCount());
    EXPECT_EQ(kRounds, g_objXMLConfig.GetUserCount());
    EXPECT_EQ(L"alice7@10.0.0.1:443", file.Text(L"/CORVANECONFIG/LOGININFO/CURRENTUSER"));
}

TEST(ConnectedStore, PendingConnectionIsReadWholeWhileOtherThreadsReplaceIt) {
    USER_INFO a = MakeUser(L"alice@a.example.com:1", L"alice", L"a.example.com", L"1");
    USER_INFO b = MakeUser(L"bob@b.example.com:2", L"bob", L"b.example.com", L"2");
    CopyUserField(a.szPassword, L"first secret");
    CopyUserField(b.szProxDetect, L"1");
    b.vecProxServer = {L"1.1.1.1:1", L"2.2.2.2:2"};
    BuildPendingUserInfo(nullptr, &a);
    std::atomic<bool> bStop{false};
    std::atomic<int> nTorn{0}, nRead{0};
    std::thread reader([&] {
        while (!bStop) {
            USER_INFO p;
            if (!GetPendingUserInfo(&p)) continue;
            ++nRead;
            if (!SameRecord(p, a) && !SameRecord(p, b)) ++nTorn;
        }
    });
    RunTogether(2, [&](int nWriter) {
        // The writers start on opposite records: at i = 0 writer 0 stores b and writer 1 stores a.
        for (int i = 0; i < 5000; ++i) BuildPendingUserInfo(nullptr, (i + nWriter) % 2 ? &a : &b);
    });
    bStop = true;
    reader.join();
    // Without at least one read, a count of zero mixed records would prove nothing.
    EXPECT_GT(nRead.load(), 0);
    EXPECT_EQ(0, nTorn.load()) << "a reader saw a record while it was being replaced";
    ClearPendingUserInfo();
    EXPECT_FALSE(GetPendingUserInfo(nullptr));
}

// A delete while connected reports come in (delete, connected report, end of delete): the
// report never finds the connection half deleted and writes its USER back. Whatever order
// they take, the running store and the file hold the same connections.
TEST(ConnectedStore, DeleteAndConnectedReportsLeaveStoreAndFileAgreeing) {
    TempFolder dir;
    const std::wstring path = dir.File(L"CorvaneConfig.xml");
    ASSERT_TRUE(g_objXMLConfig.Load(path.c_str()));
    SetPasswordLogin("10.0.0.2");
    const int kRounds = 30, kReporters = 3, kReportsEach = 4;
    std::vector<std::wstring> aliases;
    for (int r = 0; r < kRounds; ++r) {
        const std::wstring alias = L"del" + std::to_wstring(r) + L"@10.0.0.2:443";
        aliases.push_back(alias);
        USER_INFO saved = MakeUser(alias.c_str(), L"alice", L"10.0.0.2", L"443");
        ASSERT_TRUE(g_objXMLConfig.AddUserIfNew(saved));
        BuildPendingUserInfo(nullptr, &saved);
        std::atomic<int> nReports{0};
        std::vector<std::thread> reporters;
        for (int i = 0; i < kReporters; ++i)
            reporters.emplace_back([&] {
                // The store step of a connected report (status 13), several close together.
                for (int n = 0; n < kReportsEach; ++n) {
                    USER_INFO pending;
                    if (GetPendingUserInfo(&pending)) SaveConnectedUserInfo(&pending, nullptr);
                    ++nReports;
                }
            });
        while (nReports == 0) SwitchToThread();
        const std::string narrow = corvane::test::Narrow(alias);
        EXPECT_EQ(EXPORT_RET_DELETE_OK, ExportAPIDeleteLogin(narrow.c_str()));
        for (std::thread& t : reporters) t.join();
        ClearPendingUserInfo();
    }
    CXMLConfig fromFile;
    ASSERT_TRUE(fromFile.Load(path.c_str()));
    for (const std::wstring& alias : aliases)
        EXPECT_EQ(fromFile.FindUser(alias.c_str()), g_objXMLConfig.FindUser(alias.c_str()))
            << corvane::test::Narrow(alias) << ": the file and the running program disagree";
    EXPECT_EQ(fromFile.GetUserCount(), g_objXMLConfig.GetUserCount());
    EXPECT_EQ(ParsedFile(path).Count(kUser), g_objXMLConfig.GetUserCount());
}

// The connected report comes exactly between the delete's save and the end of the delete: it
// runs on another thread from the store's save observer and is given half a second. A delete
// in one step holds the store until it is over, so the report can only come before or after.
TEST(ConnectedStore, AConnectedReportDuringADeleteDoesNotBringTheConnectionBack) {
    TempFolder dir;
    const std::wstring path = dir.File(L"CorvaneConfig.xml");
    ASSERT_TRUE(g_objXMLConfig.Load(path.c_str()));
    SetPasswordLogin("10.0.0.2");
    const wchar_t kAlias[] = L"between@10.0.0.2:443";
    USER_INFO saved = MakeUser(kAlias, L"alice", L"10.0.0.2", L"443");
    ASSERT_TRUE(g_objXMLConfig.AddUserIfNew(saved));
    BuildPendingUserInfo(nullptr, &saved);

    struct Between {
        std::atomic<bool> bArmed{true};
        std::thread report;
        HANDLE hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    } between;
    g_objXMLConfig.SetSavedObserver(
        [](void* pContext) {
            auto* p = static_cast<Between*>(pContext);
            if (!p->bArmed.exchange(false)) return;
            p->report = std::thread([p] {
                USER_INFO pending;
                if (GetPendingUserInfo(&pending)) SaveConnectedUserInfo(&pending, nullptr);
                SetEvent(p->hDone);
            });
            WaitForSingleObject(p->hDone, 500);
        },
        &between);
    EXPECT_EQ(EXPORT_RET_DELETE_OK, ExportAPIDeleteLogin(corvane::test::Narrow(kAlias).c_str()));
    ASSERT_FALSE(between.bArmed) << "the delete saved";
    between.report.join();
    g_objXMLConfig.SetSavedObserver(nullptr, nullptr);
    CloseHandle(between.hDone);
    ClearPendingUserInfo();

    CXMLConfig fromFile;
    ASSERT_TRUE(fromFile.Load(path.c_str()));
    EXPECT_EQ(fromFile.FindUser(kAlias), g_objXMLConfig.FindUser(kAlias)) << "the file and the running program disagree";
    EXPECT_EQ(ParsedFile(path).Count(kUser), g_objXMLConfig.GetUserCount());
}
