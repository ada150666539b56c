// Corvane.exe under Wine beside the stand-in tunnel program, in a folder whose path has a
// blank: the tray icon and its tooltip, the once-a-second status poll, the log file, the
// single-instance check, and Exit.
#include "platform/log.h"
#include "res/resource.h"
#include "tests/skeleton/app_folder.h"
#include "tests/skeleton/standin.h"
#include <gtest/gtest.h>
#include <regex>
#include <sstream>

namespace {

using corvane::test::Process;

std::wstring LogFilePath() {
    wchar_t szFolder[MAX_PATH] = {};
    if (!GetLogFolder(szFolder, MAX_PATH)) return L"";
    return std::wstring(szFolder) + L"\\log.txt";
}

// The lines that one process wrote, in order.
std::vector<std::wstring> LinesOfProcess(const std::wstring& log, DWORD dwPid) {
    std::vector<std::wstring> lines;
    // The blank, the bracket and the colon fence the number in, so process 123 does not pick up
    // the lines of 1234 or 5123.
    const std::wstring tag = L" [" + std::to_wstring(dwPid) + L":";
    std::wistringstream in(log);
    std::wstring line;
    while (std::getline(in, line)) {
        // getline takes away the line feed only. The carriage return has to go too, or the
        // patterns that end in $ would not match.
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        if (line.find(tag) != std::wstring::npos) lines.push_back(line);
    }
    return lines;
}

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& what) {
    for (const std::wstring& l : lines)
        if (l.find(what) != std::wstring::npos) return true;
    return false;
}

// m_app is the folder with both programs, m_log the log file and m_corvane the copy that TearDown
// ends. A test that starts another copy keeps it in a Process of its own.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT that fails inside MakeAppFolder leaves only that function; the wrapper makes
        // it stop SetUp as well.
        ASSERT_NO_FATAL_FAILURE(skeleton::MakeAppFolder(m_files, &m_app));
        m_log = LogFilePath();
        ASSERT_FALSE(m_log.empty());
        // The tests look at the first lines and count lines, so text from an earlier run must not
        // remain. It does not matter if there was no file to delete.
        DeleteFileW(m_log.c_str());
    }

    void TearDown() override {
        // Corvane goes first: while it runs it can start a new tunnel program in place of one that
        // was ended.
        m_corvane.Terminate();
        skeleton::EndTunnelProgramsOf(m_app);
    }

    // The environment from m_files reaches the tunnel program through Corvane, and that is how its
    // records land in this test's folder.
    void StartCorvane(Process* p, const std::wstring& args = L"") {
        ASSERT_TRUE(p->Start(m_app + L"\\Corvane.exe", args, m_files.Env(), m_app));
    }

    // Pid of the stand-in that Corvane started (from its start line).
    DWORD TunnelPid() const {
        // The line reads like 1234 "path", and stoul stops at the blank. The first start line
        // wins, so after a restart this is still the earlier process; without a start line the
        // result is 0.
        for (const skeleton::RecordLine& r : m_files.Lines())
            if (r.kind == "start") return static_cast<DWORD>(std::stoul(r.rest));
        return 0;
    }

    skeleton::StandInFiles m_files;
    std::wstring m_app;
    std::wstring m_log;
    Process m_corvane;
};

TEST_F(EndToEndTest, RunsInTheTrayPollsEverySecondAndExits) {
    StartCorvane(&m_corvane);
    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000);
    ASSERT_NE(hMain, nullptr) << "hidden main window \"Ferrowyn Corvane\"";
    EXPECT_FALSE(IsWindowVisible(hMain));
    ASSERT_TRUE(m_files.WaitFor("pipe", 10000));
    const DWORD dwTunnel = TunnelPid();
    ASSERT_NE(dwTunnel, 0u);
    // The path is expected in quotes: unquoted, the blank in the folder's name would split the
    // command line.
    const std::string expectedStart = std::to_string(dwTunnel) + " \"" + skeleton::Narrow(m_app) + "\\Vantor.exe\"";
    EXPECT_EQ(m_files.Lines()[0].rest, expectedStart);

    // About one status poll a second.
    ASSERT_TRUE(m_files.WaitFor("req", 10000));
    // 3 is the code of the status request. Counting starts after the first request, so start-up
    // time does not enter into the rate.
    const size_t nBefore = m_files.Requests(3).size();
    Sleep(4500);
    const size_t nPolls = m_files.Requests(3).size() - nBefore;
    // 4.5 s at one poll a second gives 4 or 5; one more on either side allows for timer drift.
    EXPECT_GE(nPolls, 3u);
    EXPECT_LE(nPolls, 6u);

    // The log: UTF-16LE without byte-order mark, CR LF line ends, the run's first lines.
    std::vector<BYTE> bytes;
    ASSERT_TRUE(corvane::test::ReadFileBytes(m_log, &bytes));
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_FALSE(bytes[0] == 0xFF && bytes[1] == 0xFE) << "no byte-order mark";
    EXPECT_EQ(bytes.size() % 2, 0u);
    // wchar_t has two bytes on Windows, so half the byte count is the number of characters.
    std::wstring log(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] == L'\n') {
            ASSERT_TRUE(i > 0 && log[i - 1] == L'\r') << "line feed without carriage return at " << i;
        }
    }
    // The last line has to be complete, too; the loop above looks only at line feeds that are
    // there.
    ASSERT_TRUE(log.size() >= 2 && log.substr(log.size() - 2) == L"\r\n");
    std::vector<std::wstring> lines = LinesOfProcess(log, m_corvane.Pid());
    ASSERT_GE(lines.size(), 2u);
    // The whole line has to match, from the date to the three dots: "2024.01.31 08:05:09 LOG_DEBUG
    // [12:34]: Start _tWinMain..." would pass.
    const std::wregex first(L"^\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2} LOG_DEBUG \\[\\d+:\\d+\\]: Start _tWinMain\\.\\.\\.$");
    EXPECT_TRUE(std::regex_match(lines[0], first)) << skeleton::Narrow(lines[0]);
    // Other tests may set the machine-wide version meanwhile, so any version counts.
    const std::wregex second(L"^.* LOG_DEBUG \\[\\d+:\\d+\\]: The local product version is \\d+\\.\\d+\\.\\d+\\.\\d+$");
    EXPECT_TRUE(std::regex_match(lines[1], second)) << skeleton::Narrow(lines[1]);
    EXPECT_TRUE(Contains(lines, L"Tray icon added")) << "Shell_NotifyIcon took the icon";
    EXPECT_TRUE(Contains(lines, L"Tray tip: Ferrowyn Corvane - Disconnected"));
    EXPECT_TRUE(Contains(lines, L"Corvane started"));

    // Exit: the program and its tunnel program are gone.
    HANDLE hTunnel = OpenProcess(SYNCHRONIZE, FALSE, dwTunnel);
    ASSERT_NE(hTunnel, nullptr);
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_EXIT));
    DWORD dwExit = 1;
    EXPECT_TRUE(m_corvane.Wait(20000, &dwExit));
    EXPECT_EQ(dwExit, 0u);
    EXPECT_EQ(WaitForSingleObject(hTunnel, 5000), WAIT_OBJECT_0);
    CloseHandle(hTunnel);
    EXPECT_TRUE(skeleton::ProcessesWithImage(m_app + L"\\Vantor.exe").empty());
    EXPECT_GE(m_files.Requests(2).size(), 1u) << "Exit disconnects";
}

TEST_F(EndToEndTest, SecondStartShowsAlreadyStartedAndLeavesTheFirstCopy) {
    StartCorvane(&m_corvane);
    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000);
    ASSERT_NE(hMain, nullptr);
    ASSERT_TRUE(m_files.WaitFor("pipe", 10000));
    const DWORD dwTunnel = TunnelPid();

    Process second;
    StartCorvane(&second);
    HWND hBox = corvane::test::WaitForMessageBox(second.Pid(), 20000);
    ASSERT_NE(hBox, nullptr) << "string 93 in a message box";
    wchar_t szClass[32] = {};
    GetClassNameW(hBox, szClass, 32);
    // #32770 is the window class Windows uses for dialogs, message boxes included.
    EXPECT_STREQ(szClass, L"#32770");
    EXPECT_EQ(corvane::test::GetMessageBoxText(hBox), L"The application has already been started");
    EXPECT_EQ(corvane::test::GetWindowTextOf(hBox), L"Ferrowyn Corvane");
    EXPECT_TRUE(corvane::test::PressButton(hBox, IDOK));
    DWORD dwExit = 1;
    EXPECT_TRUE(second.Wait(10000, &dwExit));
    EXPECT_EQ(dwExit, 0u);

    EXPECT_TRUE(m_corvane.IsRunning());
    EXPECT_EQ(m_files.Count("start"), 1u) << "the running copy's tunnel program is not restarted";
    HANDLE hTunnel = OpenProcess(SYNCHRONIZE, FALSE, dwTunnel);
    ASSERT_NE(hTunnel, nullptr);
    // A wait of 0 ms only asks for the state: WAIT_TIMEOUT means the process has not ended.
    EXPECT_EQ(WaitForSingleObject(hTunnel, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "tunnel program still runs";
    const size_t nPolls = m_files.Requests(3).size();
    // Longer than one poll interval, so a first copy that still works adds at least one request.
    Sleep(1500);
    EXPECT_GT(m_files.Requests(3).size(), nPolls) << "the first copy still polls";

    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_EXIT));
    EXPECT_TRUE(m_corvane.Wait(20000, &dwExit));
    EXPECT_EQ(WaitForSingleObject(hTunnel, 5000), WAIT_OBJECT_0);
    CloseHandle(hTunnel);
}

TEST_F(EndToEndTest, UnknownSingleArgumentEndsAfterRestartingAndEndingTheTunnelProgram) {
    // Lower case matters: "Pell" selects automation mode in the test after this one, while "pell"
    // is just an unknown argument.
    StartCorvane(&m_corvane, L"pell");
    DWORD dwExit = 1;
    ASSERT_TRUE(m_corvane.Wait(20000, &dwExit));
    EXPECT_EQ(dwExit, 0u);
    EXPECT_TRUE(skeleton::ProcessesWithImage(m_app + L"\\Vantor.exe").empty()) << "the tunnel program was ended";
    std::wstring log;
    ASSERT_TRUE(corvane::test::ReadFileUtf16(m_log, &log));
    const std::vector<std::wstring> lines = LinesOfProcess(log, m_corvane.Pid());
    // The log has to show both the start of the program and that of the tunnel program; an empty
    // process list alone would also fit a run that started nothing.
    EXPECT_TRUE(Contains(lines, L"Start _tWinMain..."));
    EXPECT_TRUE(Contains(lines, L"Create Vantor Process ...")) << "the tunnel program was started";
    EXPECT_FALSE(Contains(lines, L"Corvane started")) << "no main window ran";
}

TEST_F(EndToEndTest, AutomationModeRunsTheTrayWithoutAnAutomationClient) {
    StartCorvane(&m_corvane, L"Pell");
    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000);
    ASSERT_NE(hMain, nullptr);
    ASSERT_TRUE(m_files.WaitFor("req", 10000));
    // Every one of the 40 tries to open the automation channel failed before the window ran.
    std::wstring log;
    ASSERT_TRUE(corvane::test::ReadFileUtf16(m_log, &log));
    size_t nTries = 0;
    const std::wstring failed = L"Pell said : Open shareMemory failed";
    // Counts over the whole log, not only this process's lines; SetUp deleted the file, so the
    // count begins with this run.
    for (size_t at = log.find(failed); at != std::wstring::npos; at = log.find(failed, at + 1)) ++nTries;
    EXPECT_EQ(nTries, 40u);
    EXPECT_EQ(log.find(L"Pell said : Open shareMemory succeed!"), std::wstring::npos);
    EXPECT_TRUE(Contains(LinesOfProcess(log, m_corvane.Pid()), L"Corvane started"));
    // In automation mode neither the start nor a Connect command opens the login dialog.
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_CONNECT));
    // Here the full 3 s without a window is the good outcome.
    EXPECT_EQ(corvane::test::WaitForWindow(L"#32770", nullptr, m_corvane.Pid(), 3000), nullptr)
        << "no login dialog and no message box in automation mode";
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_EXIT));
    DWORD dwExit = 1;
    EXPECT_TRUE(m_corvane.Wait(20000, &dwExit));
    EXPECT_EQ(dwExit, 0u);
}

// At start-up the tunnel program has only just been started when the configuration hands
// on the reconnect switch; the switch still reaches it, and the log tells when it did.
TEST_F(EndToEndTest, TheReconnectSwitchReachesTheTunnelProgramAtStartUp) {
    // The path is handed over in quotes, so a blank in the temporary folder's path does not split
    // the argument.
    const std::wstring config = m_files.Folder().File(L"CorvaneConfig.xml");
    StartCorvane(&m_corvane, L"config \"" + config + L"\"");
    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000);
    ASSERT_NE(hMain, nullptr);
    bool bSent = false;
    // Up to 150 looks 100 ms apart, about 15 s, ending as soon as the request is recorded.
    for (int i = 0; i < 150 && !bSent; ++i) {
        bSent = !m_files.Requests(17).empty();
        if (!bSent) Sleep(100);
    }
    ASSERT_TRUE(bSent) << "the tunnel program records req 17";
    EXPECT_EQ(m_files.Requests(17)[0].rest, "17 0100") << "a new configuration has the switch on";
    std::wstring log;
    // The tunnel program records the request before Corvane has its reply and writes the log line,
    // so the log is read again for up to about 5 s.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(corvane::test::ReadFileUtf16(m_log, &log));
        if (Contains(LinesOfProcess(log, m_corvane.Pid()), L"Set the Reconnect Status = 1...in Profile")) break;
        Sleep(100);
    }
    const std::vector<std::wstring> lines = LinesOfProcess(log, m_corvane.Pid());
    size_t nSet = 0;
    // The comparison adds 1 for a line that contains the text and 0 for one that does not.
    for (const std::wstring& l : lines) nSet += l.find(L"Set the Reconnect Status") != std::wstring::npos;
    EXPECT_EQ(nSet, 1u) << "logged once, when it was taken";
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_EXIT));
    DWORD dwExit = 1;
    EXPECT_TRUE(m_corvane.Wait(20000, &dwExit));
}

}  // namespace

// A menu command whose dialog is already open brings it to the front instead of opening a
// second copy; the lookup goes by the caption the dialog really has.
TEST_F(EndToEndTest, MenuDialogsOpenOnlyOnce) {
    StartCorvane(&m_corvane);
    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000);
    ASSERT_NE(hMain, nullptr);
    const struct {
        WORD wCommand;
        const wchar_t* pszCaption;
    } kCases[] = {{IDM_CHANGE_PASSWORD, L"Change Password"}, {IDM_ABOUT, L"About"}};
    for (const auto& c : kCases) {
        ASSERT_TRUE(corvane::test::PostCommand(hMain, c.wCommand));
        HWND hDlg = corvane::test::WaitForWindow(L"#32770", c.pszCaption, m_corvane.Pid(), 10000);
        ASSERT_NE(hDlg, nullptr) << "dialog " << c.wCommand;
        ASSERT_TRUE(corvane::test::PostCommand(hMain, c.wCommand));
        // Nothing signals that a second dialog did not open, so the test gives one time to appear
        // before counting.
        Sleep(1500);
        int nOpen = 0;
        for (HWND h : corvane::test::FindDialogs(m_corvane.Pid())) {
            wchar_t szTitle[64] = {};
            GetWindowTextW(h, szTitle, 64);
            // The whole caption must match, so other dialogs of the process are not counted.
            if (wcscmp(szTitle, c.pszCaption) == 0) ++nOpen;
        }
        EXPECT_EQ(nOpen, 1) << "dialog " << c.wCommand;
        PostMessageW(hDlg, WM_COMMAND, IDCANCEL, 0);
        // The cancel command is only posted; the pause lets the dialog close before the next case.
        Sleep(500);
    }
}

namespace {

// Counts lines, not occurrences: a line that contains the text twice adds 1.
size_t CountLines(const std::vector<std::wstring>& lines, const std::wstring& what) {
    size_t n = 0;
    for (const std::wstring& l : lines) n += l.find(what) != std::wstring::npos;
    return n;
}

}  // namespace

// Exit waits for the tunnel program to report the disconnected state, a poll a second, at
// most 30 polls; a tunnel program that is not there counts as disconnected at once.
TEST_F(EndToEndTest, ExitWaitsAtMostThirtyPollsForTheDisconnectedState) {
    // bEndTunnelFirst ends the tunnel program before Exit; the two limits bound the number of
    // logged waits, and bReady tells whether the "Ready to exit" line must appear. In the first
    // case the disconnect command leaves state 4 in place, so all 30 polls are used up. In the
    // second the state changes after 2500 ms, about three polls. In the third no wait is logged,
    // and no ready line either.
    struct Case {
        const char* name;
        std::string scenario;
        bool bEndTunnelFirst;
        size_t nMinWaits, nMaxWaits;
        bool bReady;
    } cases[] = {
        {"keeps reporting connected", "state 4\non 2 state 4\n", false, 30, 30, false},
        {"disconnects after a while", "state 4\ndisconnect-time 2500\n", false, 1, 29, true},
        {"gone", "state 4\n", true, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Log, scenario and records are per case, as each case starts a new copy in the same
        // folder.
        DeleteFileW(m_log.c_str());
        ASSERT_TRUE(m_files.WriteScenario(c.scenario));
        Process corvane;
        StartCorvane(&corvane);
        HWND hMain = corvane::test::WaitForMainWindow(corvane.Pid(), 20000);
        ASSERT_NE(hMain, nullptr);
        // The id is needed further down, and the start line may come later than the main window.
        ASSERT_TRUE(corvane::test::WaitUntil([&] { return TunnelPid() != 0; }, 10000));
        ASSERT_TRUE(m_files.WaitFor("req", 10000));
        if (c.bEndTunnelFirst) {
            // A copy that the program starts again serves no pipe either.
            ASSERT_TRUE(m_files.WriteScenario("pipe-delay 600000\n"));
            HANDLE hTunnel = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, TunnelPid());
            ASSERT_NE(hTunnel, nullptr);
            TerminateProcess(hTunnel, 1);
            // The process must really be gone before Exit is posted, or its pipe could still
            // answer a poll.
            WaitForSingleObject(hTunnel, 5000);
            CloseHandle(hTunnel);
        }
        ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_EXIT));
        DWORD dwExit = 1;
        // 30 polls a second apart take about 30 s, so the limit has to be well above that.
        EXPECT_TRUE(corvane.Wait(60000, &dwExit));
        EXPECT_EQ(dwExit, 0u);
        std::wstring log;
        ASSERT_TRUE(corvane::test::ReadFileUtf16(m_log, &log));
        const std::vector<std::wstring> lines = LinesOfProcess(log, corvane.Pid());
        const size_t nWaits = CountLines(lines, L"Wait for KOVRA being disconnected...");
        EXPECT_GE(nWaits, c.nMinWaits);
        EXPECT_LE(nWaits, c.nMaxWaits);
        EXPECT_EQ(c.bReady, Contains(lines, L"KOVRA is disconnected. Ready to exit."));
        EXPECT_FALSE(Contains(lines, L"KOVRA will exit with status")) << "not disconnected at the last poll";
        // Has to come before the record file is deleted, as a tunnel program still running could
        // write to it again.
        skeleton::EndTunnelProgramsOf(m_app);
        m_files.WriteScenario("");
        // A start line left behind would give the next case the id of a process that has ended,
        // and an old request would satisfy its wait at once.
        DeleteFileW(m_files.RecordPath().c_str());
    }
}
