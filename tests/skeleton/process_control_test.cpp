// Tunnel-program process control against real processes: the restart by quoted path from
// the program's folder and ending only that folder's copies.
#include "platform/log.h"
#include "platform/process_control.h"
#include "tests/skeleton/standin.h"
#include <gtest/gtest.h>
#include <algorithm>

namespace {

using corvane::test::Process;

class ProcessControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLog(nullptr);
        KillProcessByName(VANTOR_EXE_NAME);
        m_files.SetInProcessEnv();
    }
    void TearDown() override { KillProcessByName(VANTOR_EXE_NAME); }

    std::vector<DWORD> Running() const { return skeleton::ProcessesWithImage(skeleton::StandInPath()); }

    skeleton::StandInFiles m_files;
};

TEST_F(ProcessControlTest, RestartStartsOneCopyByItsQuotedFullPath) {
    ASSERT_TRUE(Running().empty());
    EXPECT_EQ(RestartVantor(), 0);
    ASSERT_TRUE(m_files.WaitFor("start", 5000));
    std::vector<skeleton::RecordLine> lines = m_files.Lines();
    auto start = std::find_if(lines.begin(), lines.end(), [](const skeleton::RecordLine& r) { return r.kind == "start"; });
    ASSERT_NE(start, lines.end());
    const std::string expected = "\"" + skeleton::Narrow(skeleton::StandInPath()) + "\"";
    const std::string commandLine = start->rest.substr(start->rest.find(' ') + 1);
    EXPECT_EQ(commandLine, expected) << "the whole command line is the quoted path";
    EXPECT_EQ(Running().size(), 1u);
}

TEST_F(ProcessControlTest, RestartEndsEveryCopyAndLeavesOne) {
    Process a, b;
    ASSERT_TRUE(a.Start(skeleton::StandInPath(), L"", m_files.Env()));
    ASSERT_TRUE(b.Start(skeleton::StandInPath(), L"", m_files.Env()));
    ASSERT_TRUE(m_files.WaitFor("start", 5000, 2));
    EXPECT_EQ(Running().size(), 2u);
    EXPECT_EQ(RestartVantor(), 0);
    EXPECT_TRUE(a.Wait(0)) << "ended before the new copy was started";
    EXPECT_TRUE(b.Wait(0));
    ASSERT_TRUE(m_files.WaitFor("start", 5000, 3));
    std::vector<DWORD> now = Running();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], a.Pid());
    EXPECT_NE(now[0], b.Pid());
}

TEST_F(ProcessControlTest, NamesCompareWithoutCaseButWhole) {
    Process a;
    ASSERT_TRUE(a.Start(skeleton::StandInPath(), L"", m_files.Env()));
    ASSERT_TRUE(m_files.WaitFor("start", 5000));
    EXPECT_EQ(IsProcessRunning(L"Vantor.exe"), 1);
    EXPECT_EQ(IsProcessRunning(L"VANTOR.EXE"), 1);
    EXPECT_EQ(IsProcessRunning(L"Vantor.ex"), 0);
    EXPECT_EQ(IsProcessRunning(L"XVantor.exe"), 0);
    EXPECT_EQ(IsProcessRunning(nullptr), 0);
    EXPECT_EQ(KillProcessByName(L"VANTOR.exe"), 0);
    EXPECT_TRUE(a.Wait(0));
}

TEST_F(ProcessControlTest, CopiesInOtherFoldersAreLeftAlone) {
    corvane::test::TempFolder other;
    ASSERT_TRUE(other.Copy(skeleton::StandInPath()));
    Process foreign;
    ASSERT_TRUE(foreign.Start(other.File(L"Vantor.exe"), L"", m_files.Env()));
    ASSERT_TRUE(m_files.WaitFor("start", 5000));
    EXPECT_EQ(IsProcessRunning(VANTOR_EXE_NAME), 0) << "only the program folder's copy counts";
    EXPECT_EQ(KillProcessByName(VANTOR_EXE_NAME), 0);
    EXPECT_TRUE(foreign.IsRunning());
    foreign.Terminate();
    foreign.Wait(5000);
}

TEST_F(ProcessControlTest, StartsOnlyTheProgramFoldersTunnelProgram) {
    const std::wstring path = skeleton::StandInPath();
    struct Case {
        std::wstring commandLine;
        int expected;
    } cases[] = {
        {L"Vantor.exe", 0},
        {L"\"Vantor.exe\"", 0},
        {L"vantor.EXE", 0},
        {path, 0},
        {L"\"" + path + L"\"", 0},
        {L"cmd.exe", -2},
        {L"C:\\windows\\Vantor.exe", -2},
        {L"Vantor.exe -x", -2},
        {L"\"" + path + L"\" -x", -2},
        {L"\"Vantor.exe", -2},
        {L"", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(skeleton::Narrow(c.commandLine));
        size_t nStarts = m_files.Count("start");
        EXPECT_EQ(CreateVantorProcess(c.commandLine.c_str()), c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(m_files.WaitFor("start", 5000, nStarts + 1));
            KillProcessByName(VANTOR_EXE_NAME);
        }
        EXPECT_TRUE(Running().empty());
    }
    EXPECT_EQ(CreateVantorProcess(nullptr), -2);
}

}  // namespace
