// Corvane.exe under Wine while the stand-in tunnel program stops answering, or is killed
// and cannot be started again: the main window answers all along, and the tray follows the
// tunnel program once it answers again. The figures of the responsiveness table and the
// idle CPU against a polling window come from the disabled test below.
#include "control/command_pipe.h"
#include "platform/process_control.h"
#include "control/startup.h"
#include "control/messages.h"
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include "tests/connect/probe.h"
#include "tests/skeleton/app_folder.h"
#include <gtest/gtest.h>
#include <tlhelp32.h>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

using corvane::test::Process;

const wchar_t kQuietArgs[] = L"-h 127.0.0.1 -p 443 -u alice -s pw -d -q";
const wchar_t kConnectedTip[] = L"Tray tip: Ferrowyn Corvane - Connected";
const wchar_t kDisconnectedTip[] = L"Tray tip: Ferrowyn Corvane - Disconnected";

using road::Probe;

class Responsiveness : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(skeleton::MakeAppFolder(m_files, &m_app)); }
    void TearDown() override {
        m_corvane.Terminate();
        MoveFileW((m_app + L"\\Vantor.off").c_str(), (m_app + L"\\Vantor.exe").c_str());
        skeleton::EndTunnelProgramsOf(m_app);
    }
    HWND Start(const std::string& scenario) {
        EXPECT_TRUE(m_files.WriteScenario(scenario));
        m_nLogFrom = road::ReadLogText().size();
        EXPECT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", kQuietArgs, m_files.Env(), m_app));
        return corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000);
    }
    // The log of this run from the given place on; the next line of the text from *pAt on
    // (moving *pAt past it), waiting up to the time.
    bool WaitForLog(const wchar_t* pszText, size_t* pAt, DWORD dwTimeoutMs) {
        return road::WaitUntil(
            [&] {
                std::wstring log = road::ReadLogText();
                const std::wstring mark = L"[" + std::to_wstring(m_corvane.Pid()) + L":";
                for (size_t at = log.find(pszText, std::max(*pAt, m_nLogFrom)); at != std::wstring::npos;
                     at = log.find(pszText, at + 1)) {
                    const size_t nLine = log.rfind(L'\n', at);
                    const size_t nFrom = nLine == std::wstring::npos ? 0 : nLine;
                    if (log.find(mark, nFrom) < at) {
                        *pAt = at + 1;
                        return true;
                    }
                }
                return false;
            },
            dwTimeoutMs);
    }
    void KillTunnelProgram(bool bRestartable) {
        skeleton::EndTunnelProgramsOf(m_app);
        if (!bRestartable) ASSERT_TRUE(MoveFileW((m_app + L"\\Vantor.exe").c_str(), (m_app + L"\\Vantor.off").c_str()));
    }
    void RestoreTunnelProgram() {
        ASSERT_TRUE(MoveFileW((m_app + L"\\Vantor.off").c_str(), (m_app + L"\\Vantor.exe").c_str()));
    }

    skeleton::StandInFiles m_files;
    std::wstring m_app;
    Process m_corvane;
    size_t m_nLogFrom = 0;
};

struct OutageCase {
    const char* pszName;
    const char* pszScenario;
    bool bKill;  // killed and not restartable (else the scenario mutes it)
};

class Outage : public Responsiveness, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(Outage, MainWindowAnswersAndTheTrayFollowsTheTunnelProgramAgain) {
    const OutageCase& c = GetParam();
    HWND hMain = Start(c.pszScenario);
    ASSERT_NE(nullptr, hMain);
    size_t nAt = 0;
    ASSERT_TRUE(WaitForLog(kConnectedTip, &nAt, 20000)) << "the tray shows the connection";
    Probe probe(hMain, 500);
    if (c.bKill) ASSERT_NO_FATAL_FAILURE(KillTunnelProgram(false));
    ASSERT_TRUE(WaitForLog(kDisconnectedTip, &nAt, 30000)) << "a tunnel program that does not answer counts as gone";
    if (c.bKill) {
        // At least two rounds of five open tries and a restart that fails.
        size_t nRestart = nAt;
        ASSERT_TRUE(WaitForLog(L"Named pipe is badly repaired", &nRestart, 20000));
        ASSERT_TRUE(WaitForLog(L"Named pipe is badly repaired", &nRestart, 20000));
        ASSERT_NO_FATAL_FAILURE(RestoreTunnelProgram());
    }
    EXPECT_TRUE(WaitForLog(kConnectedTip, &nAt, 40000)) << "the tray changes state once the tunnel program answers";
    probe.Stop();
    EXPECT_EQ(0, probe.Missed()) << "longest answer " << probe.Longest() << " ms";
    EXPECT_LT(probe.Longest(), 500u);
}

INSTANTIATE_TEST_SUITE_P(
    TunnelProgram, Outage,
    ::testing::Values(OutageCase{"stops_answering", "state 4\nat 6000 mute\nat 16000 unmute\n", false},
                      OutageCase{"killed_not_restartable", "state 4\n", true}),
    [](const ::testing::TestParamInfo<OutageCase>& i) { return std::string(i.param.pszName); });

// Exit's wait for the disconnected state runs with the window answering, and ends also
// when the tunnel program takes every request and answers none.
TEST_F(Responsiveness, ExitEndsWithinItsWaitWhilePollsHang) {
    HWND hMain = Start("state 4\nat 7000 mute\n");
    ASSERT_NE(nullptr, hMain);
    size_t nAt = 0;
    ASSERT_TRUE(WaitForLog(kConnectedTip, &nAt, 20000));
    Sleep(8000);  // muted now: every poll hangs until its time-out
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_EXIT));
    const ULONGLONG ullStart = GetTickCount64();
    int nMissed = 0;
    while (m_corvane.IsRunning() && GetTickCount64() - ullStart < 40000) {
        DWORD_PTR dwResult = 0;
        if (!SendMessageTimeoutW(hMain, WM_NULL, 0, 0, SMTO_NORMAL, 500, &dwResult) && IsWindow(hMain)) ++nMissed;
        Sleep(50);
    }
    DWORD dwExit = 1;
    EXPECT_TRUE(m_corvane.Wait(1000, &dwExit)) << "Exit ended within the wait's bound";
    EXPECT_EQ(0u, dwExit);
    EXPECT_EQ(0, nMissed) << "the main window answered while Exit waited";
}

int ThreadsOf(DWORD dwPid) {
    HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 e = {};
    e.dwSize = sizeof(e);
    int n = 0;
    for (BOOL ok = Thread32First(hSnap, &e); ok; ok = Thread32Next(hSnap, &e))
        if (e.th32OwnerProcessID == dwPid) ++n;
    CloseHandle(hSnap);
    return n;
}

// Bad replies to every poll, for a long run: nothing that a reply starts is left behind (the
// polls themselves never started threads; this keeps it so).
TEST_F(Responsiveness, ThreadsStayFlatUnderARunOfBadReplies) {
    HWND hMain = Start("state 4\nfuzz 3 7\n");
    ASSERT_NE(nullptr, hMain);
    Sleep(5000);
    const int nStart = ThreadsOf(m_corvane.Pid());
    ASSERT_GT(nStart, 0);
    int nMost = nStart;
    std::string counts;
    for (int i = 0; i < 6; ++i) {
        Sleep(5000);
        const int n = ThreadsOf(m_corvane.Pid());
        counts += std::to_string(n) + " ";
        nMost = std::max(nMost, n);
    }
    EXPECT_TRUE(m_corvane.IsRunning());
    EXPECT_LE(nMost, nStart + 2) << "threads at start " << nStart << ", then every 5 s: " << counts;
    EXPECT_GT(m_files.Requests(QM_INQUERY).size(), 20u) << "the polls went on";
}

// Bad reports of every kind, again and again: the boxes and prompts they raise hold
// notification threads, and a second run of the same reports adds none.
TEST_F(Responsiveness, ThreadsStayFlatUnderRepeatedReports) {
    std::string scenario = "state 4\n";
    const char* kinds[] = {"event 14 28", "status 1044", "event 10 26", "event 21 123", "event 14 29",
                           "info 10 hello", "status 94", "event 10 1028", "event 21 1048", "event 14 1035"};
    const int kPerRun = 30;
    for (int i = 0; i < 2 * kPerRun; ++i)
        scenario += "at " + std::to_string(3000 + i * 300 + (i >= kPerRun ? 6000 : 0)) + " async " + kinds[i % 10] + "\n";
    HWND hMain = Start(scenario);
    ASSERT_NE(nullptr, hMain);
    Sleep(3000 + kPerRun * 300 + 3000);
    const int nAfterFirst = ThreadsOf(m_corvane.Pid());
    Sleep(kPerRun * 300 + 6000);
    const int nAfterSecond = ThreadsOf(m_corvane.Pid());
    EXPECT_LE(nAfterSecond, nAfterFirst) << "after the first run " << nAfterFirst << ", after the second " << nAfterSecond;
    EXPECT_LE(nAfterFirst, 16) << "the first run: boxes and prompts of ten kinds";
    DWORD_PTR dwResult = 0;
    EXPECT_NE(0, SendMessageTimeoutW(hMain, WM_NULL, 0, 0, SMTO_NORMAL, 500, &dwResult));
}

// The open loop's sleeps and the restart run outside g_csPipeOpen: while one caller retries a
// missing pipe, the lock is free for everyone else.
TEST(PipeOpenLock, IsNotHeldWhileACallerRetriesAMissingPipe) {
    KillProcessByName(VANTOR_EXE_NAME);
    std::atomic<bool> bDone{false};
    std::thread caller([&] {
        BYTE request[1] = {QM_INQUERY}, reply[PIPE_BUFFER_SIZE];
        DWORD dwReply = sizeof(reply);
        SendAndRecv(request, sizeof(request), reply, &dwReply, PIPE_TIMEOUT_MS);
        bDone = true;
    });
    Sleep(1500);  // in its one-second sleeps between the open tries
    ASSERT_FALSE(bDone.load());
    const bool bFree = TryEnterCriticalSection(&g_csPipeOpen) != FALSE;
    if (bFree) LeaveCriticalSection(&g_csPipeOpen);
    EXPECT_TRUE(bFree);
    caller.join();
    KillProcessByName(VANTOR_EXE_NAME);  // the one the caller restarted
}

// ---- Figures (run by hand: --gtest_also_run_disabled_tests) --------------------------------

double CpuSeconds(HANDLE hProcess) {
    FILETIME c, e, k, u;
    if (!GetProcessTimes(hProcess, &c, &e, &k, &u)) return 0.0;
    auto f = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 1e7; };
    return f(k) + f(u);
}

struct FigureCase {
    const char* pszName;
    const char* pszScenario;
    int nKill;  // 0 none, 1 killed (restartable), 2 killed and not restartable
    DWORD dwSpanMs;
};

TEST_F(Responsiveness, DISABLED_FiguresOfTheTable) {
    const FigureCase cases[] = {
        {"answering", "state 4\n", 0, 30000},
        {"killed (restarted by the poll)", "state 4\n", 1, 30000},
        {"killed and cannot be restarted", "state 4\n", 2, 30000},
        {"accepts and never answers", "state 4\nat 4000 mute\n", 0, 30000},
        {"the same, pipe busy (one instance)", "state 4\ninstances 1\nat 4000 mute\n", 0, 48000},
    };
    for (const FigureCase& c : cases) {
        HWND hMain = Start(c.pszScenario);
        ASSERT_NE(nullptr, hMain);
        size_t nAt = 0;
        ASSERT_TRUE(WaitForLog(kConnectedTip, &nAt, 20000));
        Sleep(5000 - 0);  // past the mute of the scenario
        Probe probe(hMain, 10000);
        if (c.nKill) KillTunnelProgram(c.nKill == 1);
        Sleep(c.dwSpanMs);
        probe.Stop();
        printf("| %s | %llu ms | %.1f%% of %lu s |\n", c.pszName, probe.Longest(), 100.0 * probe.Unresponsive(),
               c.dwSpanMs / 1000);
        m_corvane.Terminate();
        m_corvane.Wait(5000);
        MoveFileW((m_app + L"\\Vantor.off").c_str(), (m_app + L"\\Vantor.exe").c_str());
        skeleton::EndTunnelProgramsOf(m_app);
    }
}

// Idle CPU of the program against a window that only polls once a second (the floor), and
// one that also sets its tray icon each tick.
TEST_F(Responsiveness, DISABLED_IdleCpuAgainstThePollingFloor) {
    const DWORD kSpanMs = 60000;
    HWND hMain = Start("state 4\n");
    ASSERT_NE(nullptr, hMain);
    size_t nAt = 0;
    ASSERT_TRUE(WaitForLog(kConnectedTip, &nAt, 20000));
    Sleep(3000);
    const std::wstring floorExe = corvane::test::TestExeFolder() + L"poll_floor.exe";
    double figures[3] = {};
    {
        const double dBefore = CpuSeconds(m_corvane.Handle());
        Sleep(kSpanMs);
        figures[0] = CpuSeconds(m_corvane.Handle()) - dBefore;
    }
    m_corvane.Terminate();
    m_corvane.Wait(5000);
    for (int nMode = 0; nMode < 2; ++nMode) {
        Process floor;
        ASSERT_TRUE(floor.Start(floorExe, nMode ? L"icon" : L"", m_files.Env(), m_app));
        Sleep(3000);
        const double dBefore = CpuSeconds(floor.Handle());
        Sleep(kSpanMs);
        figures[1 + nMode] = CpuSeconds(floor.Handle()) - dBefore;
        floor.Terminate();
        floor.Wait(5000);
    }
    printf("idle CPU over %lu s: program %.3f s, polling floor %.3f s, floor with icon %.3f s\n", kSpanMs / 1000,
           figures[0], figures[1], figures[2]);
    printf("program / floor = %.2f, floor with icon / floor = %.2f\n", figures[0] / figures[1], figures[2] / figures[1]);
}

}  // namespace
