// Tunnel-program process control against real processes: the restart by quoted path from
// the program's folder and ending only that folder's copies.
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/raii.h"
#include "tests/skeleton/standin.h"
#include <gtest/gtest.h>
#include <algorithm>

namespace {

using corvane::test::Process;

// SetUp ends copies left by an earlier run before a test counts them, and TearDown ends whatever
// the test left, even after a failed ASSERT.
class ProcessControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitLog(nullptr);
        KillProcessByName(VANTOR_EXE_NAME);
        // RestartVantor and CreateVantorProcess are given no environment, so the tests rely on the
        // copies they start inheriting these variables. Otherwise no start line would reach this
        // record.
        m_files.SetInProcessEnv();
    }
    void TearDown() override { KillProcessByName(VANTOR_EXE_NAME); }

    // Looks the processes up without the functions under test, so a mistake in those cannot hide
    // itself in the count.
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
    // The first word of the rest is dropped and what follows the space is the command line.
    // Without a space, npos + 1 wraps to 0 and the whole rest is compared.
    const std::string commandLine = start->rest.substr(start->rest.find(' ') + 1);
    EXPECT_EQ(commandLine, expected) << "the whole command line is the quoted path";
    EXPECT_EQ(Running().size(), 1u);
}

TEST_F(ProcessControlTest, RestartEndsEveryCopyAndLeavesOne) {
    Process a, b;
    ASSERT_TRUE(a.Start(skeleton::StandInPath(), L"", m_files.Env()));
    ASSERT_TRUE(b.Start(skeleton::StandInPath(), L"", m_files.Env()));
    // Both copies must have recorded their start before the restart. The record keeps growing, so
    // the restarted copy is the third start line below.
    ASSERT_TRUE(m_files.WaitFor("start", 5000, 2));
    EXPECT_EQ(Running().size(), 2u);
    EXPECT_EQ(RestartVantor(), 0);
    // A zero timeout only polls, so this passes only if the copy had already ended when
    // RestartVantor returned.
    EXPECT_TRUE(a.Wait(0)) << "ended before the new copy was started";
    EXPECT_TRUE(b.Wait(0));
    ASSERT_TRUE(m_files.WaitFor("start", 5000, 3));
    std::vector<DWORD> now = Running();
    ASSERT_EQ(now.size(), 1u);
    // The system does not reuse a process id while a handle to the process is open, and a and b
    // still hold theirs, so a different id means a different process.
    EXPECT_NE(now[0], a.Pid());
    EXPECT_NE(now[0], b.Pid());
}

TEST_F(ProcessControlTest, NamesCompareWithoutCaseButWhole) {
    Process a;
    ASSERT_TRUE(a.Start(skeleton::StandInPath(), L"", m_files.Env()));
    ASSERT_TRUE(m_files.WaitFor("start", 5000));
    EXPECT_EQ(IsProcessRunning(L"Vantor.exe"), 1);
    EXPECT_EQ(IsProcessRunning(L"VANTOR.EXE"), 1);
    // One character missing at the end or added in front must not match, which rules out prefix
    // and substring comparison.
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
    // The foreign copy has the same file name, so only its folder can tell it from the program's
    // own.
    ASSERT_TRUE(foreign.Start(other.File(L"Vantor.exe"), L"", m_files.Env()));
    ASSERT_TRUE(m_files.WaitFor("start", 5000));
    EXPECT_EQ(IsProcessRunning(VANTOR_EXE_NAME), 0) << "only the program folder's copy counts";
    EXPECT_EQ(KillProcessByName(VANTOR_EXE_NAME), 0);
    EXPECT_TRUE(foreign.IsRunning());
    // TearDown leaves copies in other folders running, so the test ends this one itself. Its image
    // file must no longer be in use when the temporary folder is deleted.
    foreign.Terminate();
    foreign.Wait(5000);
}

// Empty when the process cannot be opened or queried. On input n is the buffer size in characters.
std::wstring ImageOf(DWORD dwPid) {
    corvane::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid));
    wchar_t sz[MAX_PATH * 2] = {};
    DWORD n = ARRAYSIZE(sz);
    return process && QueryFullProcessImageNameW(process.get(), 0, sz, &n) ? sz : L"";
}

TEST_F(ProcessControlTest, ACopyStartedThroughALinkedFolderIsTheProgramFoldersOwn) {
    const std::wstring linked = skeleton::LinkedStandInPath();
    // The test does not create the link, so an absent one stops it here with the path in the
    // message.
    ASSERT_TRUE(corvane::test::FileExists(linked)) << skeleton::Narrow(linked);
    Process a;
    ASSERT_TRUE(a.Start(linked, L"", m_files.Env()));
    ASSERT_TRUE(m_files.WaitFor("start", 5000));
    // If both texts were equal, a plain path comparison would pass the checks below too and the
    // test would prove nothing.
    ASSERT_NE(_wcsicmp(ImageOf(a.Pid()).c_str(), skeleton::StandInPath().c_str()), 0)
        << "the image path differs in text from the program folder's file";
    EXPECT_TRUE(IsProgramFolderProcess(a.Pid(), VANTOR_EXE_NAME));
    EXPECT_EQ(IsProcessRunning(VANTOR_EXE_NAME), 1);
    EXPECT_EQ(RestartVantor(), 0);
    EXPECT_TRUE(a.Wait(0)) << "the restart ends the copy started through the link";
    ASSERT_TRUE(m_files.WaitFor("start", 5000, 2));
    EXPECT_EQ(Running().size(), 1u);
}

TEST_F(ProcessControlTest, TheCopyItStartedIsKnownByItsProcessId) {
    Process foreign;
    ASSERT_TRUE(foreign.Start(skeleton::StandInPath(), L"", m_files.Env()));
    ASSERT_TRUE(m_files.WaitFor("start", 5000));
    // Being the program folder's file and being started by this process are separate questions:
    // this copy answers no to the first call and yes to the second.
    EXPECT_FALSE(IsStartedVantor(foreign.Pid())) << "started by someone else";
    EXPECT_TRUE(IsProgramFolderProcess(foreign.Pid(), VANTOR_EXE_NAME)) << "but the program folder's file";
    EXPECT_EQ(RestartVantor(), 0);
    ASSERT_TRUE(m_files.WaitFor("start", 5000, 2));
    std::vector<DWORD> now = Running();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_TRUE(IsStartedVantor(now[0]));
    EXPECT_TRUE(IsProgramFolderProcess(now[0], VANTOR_EXE_NAME));
    EXPECT_FALSE(IsStartedVantor(0));
    EXPECT_FALSE(IsStartedVantor(GetCurrentProcessId()));
}

// Both files share name and content, so only the identity of the file itself can separate them.
TEST(FileIdentity, TwoHandlesToOneFileMatchAndTwoFilesOfOneNameDoNot) {
    corvane::test::TempFolder first, second;
    ASSERT_TRUE(corvane::test::WriteFileBytes(first.File(L"Vantor.exe"), "one", 3));
    ASSERT_TRUE(corvane::test::WriteFileBytes(second.File(L"Vantor.exe"), "one", 3));
    auto open = [](const std::wstring& path) {
        HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null. Mapping it to
        // null lets the ASSERT below notice a failed open.
        return corvane::UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
    };
    corvane::UniqueHandle a = open(first.File(L"Vantor.exe"));
    // The extra ".\" and the other case spell a different path to the same file.
    corvane::UniqueHandle again = open(first.Path() + L"\\.\\VANTOR.EXE");
    corvane::UniqueHandle b = open(second.File(L"Vantor.exe"));
    ASSERT_TRUE(a && again && b);
    EXPECT_TRUE(IsSameFile(a.get(), again.get()));
    EXPECT_TRUE(IsSameFile(a.get(), a.get()));
    EXPECT_FALSE(IsSameFile(a.get(), b.get()));
    EXPECT_FALSE(IsSameFile(a.get(), nullptr));
}

TEST_F(ProcessControlTest, StartsOnlyTheProgramFoldersTunnelProgram) {
    const std::wstring path = skeleton::StandInPath();
    // Accepted are the bare name or the full path, quoted or not and in any case. Another program,
    // another folder, an argument, an unclosed quote or an empty line gives -2.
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
        // The record is shared by all cases, so each waits for one line more than it found: the
        // second accepted case waits for two.
        size_t nStarts = m_files.Count("start");
        EXPECT_EQ(CreateVantorProcess(c.commandLine.c_str()), c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(m_files.WaitFor("start", 5000, nStarts + 1));
            // Ended here so that the check for no running copy holds after accepted and refused
            // lines alike, and the next case starts with none.
            KillProcessByName(VANTOR_EXE_NAME);
        }
        EXPECT_TRUE(Running().empty());
    }
    EXPECT_EQ(CreateVantorProcess(nullptr), -2);
}

}  // namespace
