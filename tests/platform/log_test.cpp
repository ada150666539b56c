// The program log: line format, the file (UTF-16LE, CR LF, moved aside at 30 MiB), the ring
// of 250 lines and the hex dump. The file lives in the real log folder under a name of its own.
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "tests/support/driver.h"
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>
#include <cwchar>
#include <regex>
#include <string>
#include <vector>

using corvane::test::GetLogText;

namespace t = corvane::test;

namespace {

// Splits the ring's text at CR LF, the mark that GetLogText puts after each line. A message keeps
// its own line feed, so the text "a\n\r\n" gives the one line "a\n", and splitting at a bare line
// feed would cut it wrongly. An empty ring gives an empty vector.
std::vector<std::wstring> RingLines() {
    std::wstring all = GetLogText();
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t at; (at = all.find(L"\r\n", start)) != std::wstring::npos; start = at + 2)
        lines.push_back(all.substr(start, at - start));
    return lines;
}

// Each test starts with no log file, an empty ring and a log name of its own, and works on real
// files in the program's log folder. The helpers prepare files of a given size and read back the
// log together with its copies.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two test runs at the same time from deleting or counting each
        // other's files. The writer processes do not use this fixture and are told the parent's
        // name.
        m_name = L"platform-log-test-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
        InitLog(m_name.c_str());
        wchar_t szFolder[MAX_PATH];
        ASSERT_TRUE(GetLogFolder(szFolder, MAX_PATH));
        m_folder = szFolder;
        ASSERT_EQ(RecursiveCreateDiretory(szFolder), 1);  // a fresh prefix has no log folder yet
        m_path = m_folder + L"\\" + m_name;
        // Has to wait until m_path is set. It clears what an earlier run with the same process id
        // may have left, since several tests count the files.
        RemoveFiles();
    }
    void TearDown() override {
        RemoveFiles();
        // Takes the name away again, so that later tests, which use the ring alone, do not bring
        // the file back.
        InitLog(nullptr);
    }
    // The file and every copy moved aside (its name followed by a number).
    std::vector<std::wstring> Files() const {
        // The pattern is the full path followed by a star, so it finds the log, its numbered
        // copies and also the "-moved" file of a later test. The order is whatever the file system
        // returns.
        std::vector<std::wstring> files;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW((m_path + L"*").c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) return files;
        do files.push_back(m_folder + L"\\" + fd.cFileName);
        while (FindNextFileW(h, &fd));
        FindClose(h);
        return files;
    }
    void RemoveFiles() const {
        for (const std::wstring& f : Files()) DeleteFileW(f.c_str());
    }
    // The result of the read is not checked here. A log that cannot be read shows up in the
    // caller's comparison of the text.
    std::wstring FileText() const {
        std::wstring s;
        t::ReadFileUtf16(m_path, &s);
        return s;
    }
    // Moves the file pointer and sets the end there, which gives a file of many megabytes without
    // writing its content. The ASSERTs leave only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void MakeFileOfSize(LONGLONG llSize) const {
        SCOPED_TRACE("MakeFileOfSize");
        HANDLE h = CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        LARGE_INTEGER li;
        li.QuadPart = llSize;
        ASSERT_TRUE(SetFilePointerEx(h, li, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(h));
        CloseHandle(h);
    }

    // The file as it stands made at least the rotation size, its lines kept at its start.
    void GrowToRotationSize() const {
        SCOPED_TRACE("GrowToRotationSize");
        // OPEN_ALWAYS keeps an existing log with its lines, where CREATE_ALWAYS would empty it. A
        // missing log is made, so the first round of a test can start from nothing.
        HANDLE h = CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        LARGE_INTEGER size = {}, li = {};
        GetFileSizeEx(h, &size);
        li.QuadPart = LOG_ROTATE_SIZE;
        // A log that is already large enough is left alone, because setting the end would cut off
        // its tail.
        if (size.QuadPart < LOG_ROTATE_SIZE) {
            EXPECT_TRUE(SetFilePointerEx(h, li, nullptr, FILE_BEGIN));
            EXPECT_TRUE(SetEndOfFile(h));
        }
        CloseHandle(h);
    }
    // The lines at the start of the file and of every copy moved aside, one text.
    std::wstring AllFilesText() const {
        std::wstring all;
        for (const std::wstring& f : Files()) {
            HANDLE h = CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) continue;
            // Only the first 32768 characters are read. The tests write a few short lines at the
            // start of each file, and the rest, up to the rotation size, is filler.
            std::vector<wchar_t> head(32768, L'\0');
            DWORD dwRead = 0;
            ReadFile(h, head.data(), static_cast<DWORD>(head.size() * sizeof(wchar_t)), &dwRead, nullptr);
            CloseHandle(h);
            // The filler reads as zeros, so the text ends at the first zero character. A file that
            // is nothing but filler adds no text.
            all.append(head.data(), wcsnlen(head.data(), dwRead / sizeof(wchar_t)));
            all.append(L"\n");
        }
        return all;
    }
    static size_t Count(const std::wstring& text, const std::wstring& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    std::wstring m_name, m_folder, m_path;
};

// A writer of the two-writer test, in a process of its own: the log name, its number, the
// names of its go and done events and the number of rounds come in CORVANE_LOG_WRITER.
constexpr wchar_t kWriterVariable[] = L"CORVANE_LOG_WRITER";
// Parent and children run the same program and both loop this many times. If the two counts
// differed, one side would wait for an event that never comes and fail after 30 seconds.
constexpr int kWriterRounds = 12;

// The parent's id and the writer's number make each pair of events unique: parent 1234 and writer
// 1 give Local\corvane-log-writer-1234-1-go. Both sides build the name here, so they cannot
// disagree.
std::wstring EventName(DWORD dwParent, int nWriter, const wchar_t* pszWhat) {
    return L"Local\\corvane-log-writer-" + std::to_wstring(dwParent) + L"-" + std::to_wstring(nWriter) + pszWhat;
}

}  // namespace

TEST(LogWriterProcess, WritesOneLinePerRound) {
    wchar_t szSpec[512] = {};
    // In an ordinary run the variable is not set and the call returns 0, so this test skips
    // itself. It does its work only in the processes that the two-writer test starts.
    if (!GetEnvironmentVariableW(kWriterVariable, szSpec, ARRAYSIZE(szSpec))) GTEST_SKIP() << "run by TwoWriters";
    wchar_t szName[MAX_PATH] = {};
    unsigned long ulParent = 0;
    int nWriter = 0;
    // Reads for example "1234 0 platform-log-test-1234.txt" into three fields. The width 259
    // leaves room for the terminator in szName, and the name must hold no blank, since reading
    // stops there.
    ASSERT_EQ(swscanf(szSpec, L"%lu %d %259ls", &ulParent, &nWriter, szName), 3);
    InitLog(szName);
    // The parent creates the events before it starts this process, so opening is enough. Each
    // handle asks just for the right it needs, one to wait and one to signal.
    HANDLE hGo = OpenEventW(SYNCHRONIZE, FALSE, EventName(ulParent, nWriter, L"-go").c_str());
    HANDLE hDone = OpenEventW(EVENT_MODIFY_STATE, FALSE, EventName(ulParent, nWriter, L"-done").c_str());
    ASSERT_TRUE(hGo && hDone);
    for (int nRound = 0; nRound < kWriterRounds; ++nRound) {
        ASSERT_EQ(WaitForSingleObject(hGo, 30000), WAIT_OBJECT_0);
        WriteLog(LOG_INFO, L"writer %d round %d\n", nWriter, nRound);
        // Signalled only after WriteLog has returned, because the parent then changes the size of
        // the file and must not do so during a write.
        SetEvent(hDone);
    }
    CloseHandle(hGo);
    CloseHandle(hDone);
}

TEST_F(LogFile, LineFormatInFileAndRing) {
    WriteLog(LOG_INFO, L"Get DomainRoute IsProxy = %d\n", 0);
    std::vector<std::wstring> ring = RingLines();
    ASSERT_EQ(ring.size(), 1u);
    std::wstring prefix = L"LOG_INFO [" + std::to_wstring(GetCurrentProcessId()) + L":" +
                          std::to_wstring(GetCurrentThreadId()) + L"]: Get DomainRoute IsProxy = 0\n";
    EXPECT_TRUE(std::regex_match(ring[0], std::wregex(L"\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}:\\d{2}:\\d{2} .*\n")))
        << ring[0];
    // The date and time take 19 characters and a blank follows, so the level name starts at offset
    // 20. Other tests use the same offset.
    EXPECT_EQ(ring[0].substr(20), prefix);  // the ring keeps the message's own line feed
    // The file: the same line, its line feed turned into CR LF, no byte-order mark.
    std::vector<BYTE> bytes;
    ASSERT_TRUE(t::ReadFileBytes(m_path, &bytes));
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_FALSE(bytes[0] == 0xFF && bytes[1] == 0xFE);
    // The ring line ends in one line feed. Taking it off and adding CR LF gives exactly what the
    // file must hold.
    EXPECT_EQ(FileText(), ring[0].substr(0, ring[0].size() - 1) + L"\r\n");
}

TEST_F(LogFile, WideAndNarrowArguments) {
    // In the wide format string %s takes a wide argument and %S a narrow one, so both kinds can be
    // mixed in one line.
    WriteLog(LOG_ERR, L"%s|%S|%d\n", L"wide", "narrow", 7);
    EXPECT_NE(GetLogText().find(L"LOG_ERR ["), std::wstring::npos);
    EXPECT_NE(GetLogText().find(L"]: wide|narrow|7\n"), std::wstring::npos);
}

TEST_F(LogFile, LevelNames) {
    const struct {
        DWORD dwLevel;
        const wchar_t* pszName;
    } cases[] = {{0, L"LOG_EMERG"}, {1, L"LOG_ALERT"},  {2, L"LOG_CRIT"},  {3, L"LOG_ERR"},
                 {4, L"LOG_WARNING"}, {5, L"LOG_NOTICE"}, {6, L"LOG_INFO"}, {7, L"LOG_DEBUG"},
                 {8, L"LOG_DEBUG"}, {0xFFFFFFFF, L"LOG_DEBUG"}};
    for (const auto& c : cases) {
        // Without this the text would begin with the line of the previous case, and offset 20
        // would show the wrong level.
        ClearLogLines();
        WriteLog(c.dwLevel, L"x");
        // Compares the name together with the " [" after it, so a longer name that merely begins
        // the same does not pass. Levels above 7, up to 0xFFFFFFFF, are all expected as LOG_DEBUG.
        EXPECT_EQ(GetLogText().substr(20, wcslen(c.pszName) + 2), std::wstring(c.pszName) + L" [") << c.dwLevel;
    }
}

TEST_F(LogFile, LongMessageIsCutAndStillEndsTheLine) {
    std::wstring message(2000, L'm');
    WriteLog(LOG_INFO, L"%s\n", message.c_str());
    std::vector<std::wstring> ring = RingLines();
    ASSERT_EQ(ring.size(), 1u);
    // The limit covers the whole line, time and level included, not just the message.
    EXPECT_EQ(ring[0].size(), static_cast<size_t>(LOG_LINE_MAX));
    EXPECT_EQ(ring[0].back(), L'm');  // the line feed is cut away
    std::wstring file = FileText();
    // The cut took the line feed away, so there is none to convert. CR LF is added all the same,
    // which makes the file's line two characters longer than the ring's.
    EXPECT_EQ(file.size(), static_cast<size_t>(LOG_LINE_MAX) + 2);
    EXPECT_EQ(file.substr(file.size() - 2), L"\r\n");
}

TEST_F(LogFile, OnlyOneLineFeedIsTurnedIntoCrLf) {
    WriteLog(LOG_INFO, L"two\n\n");
    std::wstring file = FileText();
    // Of the two line feeds only the last becomes CR LF. The six characters compared are t, w, o,
    // a line feed, CR and LF.
    EXPECT_EQ(file.substr(file.size() - 6), L"two\n\r\n");
    EXPECT_NE(GetLogText().find(L"two\n\n\r\n"), std::wstring::npos);
}

TEST_F(LogFile, FileAtThresholdIsMovedAside) {
    // Exactly the threshold is enough to rotate. The test with one byte less shows the other side
    // of the limit.
    ASSERT_NO_FATAL_FAILURE(MakeFileOfSize(LOG_ROTATE_SIZE));
    WriteLog(LOG_INFO, L"after rotation\n");
    std::vector<std::wstring> files = Files();
    ASSERT_EQ(files.size(), 2u);
    // The search does not promise an order, so the copy is picked as the one that is not the log
    // itself.
    std::wstring aside = files[0] == m_path ? files[1] : files[0];
    std::wstring suffix = aside.substr(m_path.size());
    EXPECT_TRUE(std::regex_match(suffix, std::wregex(L"\\d{1,5}"))) << suffix;
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(aside.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, static_cast<DWORD>(LOG_ROTATE_SIZE));
    std::wstring text = FileText();
    EXPECT_NE(text.find(L"after rotation\r\n"), std::wstring::npos);
    EXPECT_LT(text.size(), 200u);
}

// Every rotation finds a free name for the copy it moves aside, however close together.
TEST_F(LogFile, RotatingTwiceInOneSecondKeepsBothLines) {
    ASSERT_NO_FATAL_FAILURE(GrowToRotationSize());
    WriteLog(LOG_INFO, L"first rotation\n");
    ASSERT_NO_FATAL_FAILURE(GrowToRotationSize());
    WriteLog(LOG_INFO, L"second rotation\n");
    const std::wstring all = AllFilesText();
    EXPECT_EQ(Count(all, L"first rotation\r\n"), 1u);
    EXPECT_EQ(Count(all, L"second rotation\r\n"), 1u);
    // The first rotation moves a file of pure filler aside and the second moves the one that holds
    // the first line. With the log in use that makes three.
    EXPECT_EQ(Files().size(), 3u);
    EXPECT_LT(FileText().size(), 200u) << "the last line began a new file";
}

// Two programs write into one log at the same moments, each round at the rotation size, so
// that both move it aside at once: no line is lost.
TEST_F(LogFile, TwoWritersAtTheRotationSizeKeepEveryLine) {
    HANDLE hGo[2] = {}, hDone[2] = {};
    corvane::test::Process writers[2];
    wchar_t szExe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szExe, MAX_PATH);
    for (int i = 0; i < 2; ++i) {
        // The events reset themselves, so each signal lets exactly one wait through and one pair
        // serves all rounds. They must exist before the child starts, because the child only opens
        // them.
        hGo[i] = CreateEventW(nullptr, FALSE, FALSE, EventName(GetCurrentProcessId(), i, L"-go").c_str());
        hDone[i] = CreateEventW(nullptr, FALSE, FALSE, EventName(GetCurrentProcessId(), i, L"-done").c_str());
        ASSERT_TRUE(hGo[i] && hDone[i]);
        const std::wstring writerArgs = std::to_wstring(GetCurrentProcessId()) + L" " + std::to_wstring(i) + L" " + m_name;
        ASSERT_TRUE(writers[i].Start(szExe, L"--gtest_filter=LogWriterProcess.WritesOneLinePerRound",
                                     {{kWriterVariable, writerArgs}}));
    }
    for (int nRound = 0; nRound < kWriterRounds; ++nRound) {
        // Both writers are waiting for their go event at this point, so the file can be grown
        // without meeting a write.
        ASSERT_NO_FATAL_FAILURE(GrowToRotationSize());
        SetEvent(hGo[0]);
        SetEvent(hGo[1]);
        // Waits for both writers. Going on after the first would grow the file while the other one
        // might still be moving it.
        ASSERT_EQ(WaitForMultipleObjects(2, hDone, TRUE, 30000), WAIT_OBJECT_0) << "round " << nRound;
    }
    for (int i = 0; i < 2; ++i) {
        // Starts as a failure, so a wait that brings back no exit code does not pass as success.
        DWORD dwExit = 1;
        EXPECT_TRUE(writers[i].Wait(30000, &dwExit));
        EXPECT_EQ(dwExit, 0u);
        CloseHandle(hGo[i]);
        CloseHandle(hDone[i]);
    }
    const std::wstring all = AllFilesText();
    size_t nLines = 0;
    for (int i = 0; i < 2; ++i)
        for (int nRound = 0; nRound < kWriterRounds; ++nRound) {
            // The CR LF belongs to the text searched for. Without it, round 1 would also be found
            // in the lines of rounds 10 and 11.
            const size_t n = Count(all, L"writer " + std::to_wstring(i) + L" round " + std::to_wstring(nRound) + L"\r\n");
            EXPECT_EQ(n, 1u) << "writer " << i << " round " << nRound;
            nLines += n;
        }
    EXPECT_EQ(nLines, 2u * kWriterRounds);
}

// A log that is a second name of another file is never written through: the line goes into a
// new log and the other file stays as it was.
TEST_F(LogFile, HardLinkInPlaceOfTheLogIsNotWrittenThrough) {
    t::TempFolder other;
    const std::wstring target = other.File(L"not-a-log.txt");
    {
        HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD dw = 0;
        WriteFile(h, "keep", 4, &dw, nullptr);
        CloseHandle(h);
    }
    // The name must be free for this call, which SetUp saw to, and a hard link needs both names on
    // one volume. The temporary folder and the log folder therefore have to share one.
    ASSERT_TRUE(CreateHardLinkW(m_path.c_str(), target.c_str(), nullptr));
    WriteLog(LOG_INFO, L"not through the link\n");
    std::vector<BYTE> bytes;
    ASSERT_TRUE(t::ReadFileBytes(target, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");
    EXPECT_NE(FileText().find(L"not through the link\r\n"), std::wstring::npos);
    HANDLE h = CreateFileW(m_path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info = {};
    EXPECT_TRUE(GetFileInformationByHandle(h, &info));
    CloseHandle(h);
    // A count of 1 shows that the link was replaced by a separate file. A log still joined to the
    // other file would count 2.
    EXPECT_EQ(info.nNumberOfLinks, 1u) << "the log has a name of its own";
}

// Between two lines someone else deletes the log, moves it away, begins a new one in its
// place or puts a second name of another file there: the next line goes into the plain file
// that is at the path then, never into the file that was moved away or linked in.
TEST_F(LogFile, WhatOthersDoToTheLogBetweenLinesIsFollowed) {
    enum Change { kDeleted, kMovedAway, kMovedAsideAndBegunAgain, kReplacedByAHardLink };
    const struct {
        Change change;
        const char* pszWhat;
    } cases[] = {{kDeleted, "deleted"},
                 {kMovedAway, "moved away"},
                 {kMovedAsideAndBegunAgain, "moved aside by another writer, who began a new log"},
                 {kReplacedByAHardLink, "replaced by a second name of another file"}};
    t::TempFolder other;
    const std::wstring target = other.File(L"not-a-log.txt");
    // This name begins with the log's own path, so RemoveFiles finds it too and clears it before
    // the next case and after the test.
    const std::wstring moved = m_path + L"-moved";
    const std::wstring otherLine = L"another writer's line\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        RemoveFiles();
        // The other file is written afresh for each case, so a line that reached it in one case
        // cannot affect the next.
        ASSERT_TRUE(t::WriteFileBytes(target, "keep", 4));
        WriteLog(LOG_INFO, L"before the change\n");
        EXPECT_NE(FileText().find(L"before the change\r\n"), std::wstring::npos);
        switch (c.change) {
        case kDeleted: ASSERT_TRUE(DeleteFileW(m_path.c_str())); break;
        case kMovedAway: ASSERT_TRUE(MoveFileExW(m_path.c_str(), moved.c_str(), 0)); break;
        // Two steps stand for the other writer: it moves the log away and puts a file with one
        // line at the path. The next WriteLog must append to that file and not replace it.
        case kMovedAsideAndBegunAgain:
            ASSERT_TRUE(MoveFileExW(m_path.c_str(), moved.c_str(), 0));
            ASSERT_TRUE(t::WriteFileBytes(m_path, otherLine.data(), otherLine.size() * sizeof(wchar_t)));
            break;
        case kReplacedByAHardLink:
            ASSERT_TRUE(MoveFileExW(m_path.c_str(), moved.c_str(), 0));
            ASSERT_TRUE(CreateHardLinkW(m_path.c_str(), target.c_str(), nullptr));
            break;
        }
        WriteLog(LOG_INFO, L"after the change\n");

        const std::wstring text = FileText();
        EXPECT_EQ(Count(text, L"after the change\r\n"), 1u);
        // The earlier line went away with the old file in all four cases, so finding it here would
        // mean that the path still leads to the old file.
        EXPECT_EQ(Count(text, L"before the change\r\n"), 0u) << "the file at the path is not the one changed";
        if (c.change == kMovedAsideAndBegunAgain) EXPECT_EQ(text.find(otherLine), 0u) << "its line is kept";
        std::wstring movedText;
        if (c.change != kDeleted) {
            EXPECT_TRUE(t::ReadFileUtf16(moved, &movedText));
            EXPECT_EQ(Count(movedText, L"after the change"), 0u) << "nothing went into the file moved away";
        }
        std::vector<BYTE> bytes;
        ASSERT_TRUE(t::ReadFileBytes(target, &bytes));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep");
        // FILE_FLAG_OPEN_REPARSE_POINT opens whatever is at the path itself. Without it a link
        // would be followed and its target's attributes checked instead.
        HANDLE h = CreateFileW(m_path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "a file at the path";
        if (h == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION info = {};
        EXPECT_TRUE(GetFileInformationByHandle(h, &info));
        CloseHandle(h);
        EXPECT_EQ(info.nNumberOfLinks, 1u) << "a plain file with a name of its own";
        EXPECT_EQ(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY), 0u);
    }
    DeleteFileW(target.c_str());
}

// Each line is in the file when WriteLog returns, and the log keeps no handle open between
// lines: any program may open the file even for itself alone, read, move or remove it.
TEST_F(LogFile, EachLineIsInTheFileAndNoHandleIsKeptOpenBetweenLines) {
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        WriteLog(LOG_INFO, L"line %d\n", i);
        // A share mode of 0 is granted only while nobody else has the file open, so the open
        // itself is the check that WriteLog closed its handle. This handle is closed again before
        // the next line is written.
        HANDLE h = CreateFileW(m_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError() << ": the log still holds the file";
        std::vector<wchar_t> text(4096, L'\0');
        DWORD cbRead = 0;
        EXPECT_TRUE(ReadFile(h, text.data(), static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t)), &cbRead, nullptr));
        CloseHandle(h);
        const std::wstring read(text.data(), cbRead / sizeof(wchar_t));
        const std::wstring last = L"line " + std::to_wstring(i) + L"\r\n";
        // Guards the subtraction below, which would wrap round to a huge offset if the text were
        // shorter than the line.
        ASSERT_GE(read.size(), last.size());
        EXPECT_EQ(read.substr(read.size() - last.size()), last);
        EXPECT_EQ(Count(read, L"\r\n"), static_cast<size_t>(i + 1));
    }
}

TEST_F(LogFile, FileBelowThresholdIsAppendedTo) {
    ASSERT_NO_FATAL_FAILURE(MakeFileOfSize(LOG_ROTATE_SIZE - 1));
    WriteLog(LOG_INFO, L"appended\n");
    EXPECT_EQ(Files().size(), 1u);
    // The appended line takes the file past the threshold and there is still one file: the size is
    // compared before a line is written, so the next line would be the one to rotate.
    EXPECT_GT(GetLogFileSize(m_path.c_str()), LOG_ROTATE_SIZE);
    EXPECT_EQ(GetLogFileSize((m_path + L"-missing").c_str()), -1);
}

namespace {

struct AllowedAce {
    std::wstring sid;  // SDDL form
    ACCESS_MASK mask;
    BYTE flags;
};

// Lists just the entries that grant rights, in their order, and leaves out other kinds. A caller
// that must rule those out compares AceCount as well. A null list gives an empty vector.
std::vector<AllowedAce> AllowedAces(PACL pAcl) {
    std::vector<AllowedAce> out;
    for (DWORD i = 0; pAcl && i < pAcl->AceCount; ++i) {
        void* pAce = nullptr;
        if (!GetAce(pAcl, i, &pAce)) continue;
        auto* pAllowed = static_cast<ACCESS_ALLOWED_ACE*>(pAce);
        if (pAllowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        LPWSTR pszSid = nullptr;
        // The SID is stored inside the entry and begins at SidStart. Its string form is allocated
        // by the call and released with LocalFree once it has been copied.
        if (!ConvertSidToStringSidW(&pAllowed->SidStart, &pszSid)) continue;
        out.push_back({pszSid, pAllowed->Mask, pAllowed->Header.AceFlags});
        LocalFree(pszSid);
    }
    return out;
}

// Compared as SID strings, because the names of these accounts and groups depend on the language
// of Windows.
const wchar_t kSystem[] = L"S-1-5-18", kAdministrators[] = L"S-1-5-32-544", kUsers[] = L"S-1-5-32-545",
              kEveryone[] = L"S-1-1-0", kAuthenticatedUsers[] = L"S-1-5-11";
constexpr ACCESS_MASK kReadAndList = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;  // 0x1200a9
// Files and folders made later inside the log folder take over the same entries.
constexpr BYTE kInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

}  // namespace

// The folders are made with an access list of their own: under the common folder's inherited
// one every user could create entries there (and put a junction in place of the log).
TEST(LogFolder, MadeWithItsOwnAccessList) {
    // The descriptor given to both levels reads back as set.
    PSECURITY_DESCRIPTOR pSd = CreateLogFolderDescriptor();
    ASSERT_NE(pSd, nullptr);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD dwRevision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(pSd, &control, &dwRevision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited";
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    // Will point into the descriptor and not to a copy, so pSd may be freed only after the last
    // use of pAcl.
    PACL pAcl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(pSd, &bPresent, &pAcl, &bDefaulted));
    ASSERT_TRUE(bPresent);
    std::vector<AllowedAce> set = AllowedAces(pAcl);
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set[0].sid, kSystem);
    EXPECT_EQ(set[0].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(set[1].sid, kAdministrators);
    EXPECT_EQ(set[1].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(set[2].sid, kUsers);
    EXPECT_EQ(set[2].mask, kReadAndList);
    for (const AllowedAce& a : set) EXPECT_EQ(a.flags, kInherit) << t::Narrow(a.sid);
    EXPECT_EQ(pAcl->AceCount, 3u) << "no other entry";
    LocalFree(pSd);

    t::TempFolder base;
    wchar_t szFolder[MAX_PATH];
    ASSERT_TRUE(PrepareLogFolder(base.Path().c_str(), szFolder, MAX_PATH));
    EXPECT_EQ(std::wstring(szFolder), base.Path() + L"\\Ferrowyn\\Ferrowyn Corvane");
    // A second call on the folders just made must succeed too, as it happens whenever the folder
    // is already there.
    EXPECT_TRUE(PrepareLogFolder(base.Path().c_str(), szFolder, MAX_PATH)) << "an existing plain folder is taken";
    for (const std::wstring& level : {base.Path() + L"\\Ferrowyn", std::wstring(szFolder)}) {
        SCOPED_TRACE(t::Narrow(level));
        PSECURITY_DESCRIPTOR pRead = nullptr;
        PACL pReadAcl = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(level.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        &pReadAcl, nullptr, &pRead),
                  static_cast<DWORD>(ERROR_SUCCESS));
        std::vector<AllowedAce> read = AllowedAces(pReadAcl);
        bool bKept = false;
        for (const AllowedAce& a : read) {
            EXPECT_NE(a.sid, kEveryone) << "everybody gets nothing";
            if (a.sid == kUsers || a.sid == kAuthenticatedUsers) EXPECT_EQ(a.mask & ~kReadAndList, 0u) << "users only read";
            bKept = bKept || a.sid == kAdministrators;
        }
        // Windows keeps the descriptor as given; Wine 8 keeps only what the Unix mode bits
        // hold (owner and SYSTEM), which still grants everybody else nothing.
        if (bKept) {
            ASSERT_EQ(read.size(), 3u);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(read[i].sid, set[i].sid);
                EXPECT_EQ(read[i].mask, set[i].mask);
            }
        }
        LocalFree(pRead);
    }
}

namespace {

// The rights that let somebody add, replace or remove entries. WRITE_DAC and WRITE_OWNER count
// too, since their holder could grant himself the others.
constexpr ACCESS_MASK kAnyWrite = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                  WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The rights of the access list's entries for everybody and for the ordinary-user groups.
ACCESS_MASK OthersRights(const std::wstring& path) {
    PSECURITY_DESCRIPTOR pSd = nullptr;
    PACL pAcl = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pAcl,
                              nullptr, &pSd) != ERROR_SUCCESS)
        return ~0u;
    // A missing access list grants everything to everybody, so it counts as all rights. A failed
    // read above does the same, so neither can pass for a closed folder.
    ACCESS_MASK mask = pAcl ? 0 : ~0u;
    // Adds up granting entries only. An entry that denies rights is not subtracted, so the result
    // can be too high but not too low for these three groups.
    for (const AllowedAce& a : AllowedAces(pAcl))
        if (a.sid == kEveryone || a.sid == kUsers || a.sid == kAuthenticatedUsers) mask |= a.mask;
    LocalFree(pSd);
    return mask;
}

}  // namespace

// A folder that somebody made before the first run, open to everybody, becomes the
// program's own: nobody else may put or change files in it any more.
TEST(LogFolder, AnExistingFolderOpenToOthersIsMadeTheProgramsOwn) {
    t::TempFolder base;
    // The parent comes first, because CreateDirectoryW makes one level at a time.
    const std::wstring levels[] = {base.Path() + L"\\Ferrowyn", base.Path() + L"\\Ferrowyn\\Ferrowyn Corvane"};
    PSECURITY_DESCRIPTOR pOpen = nullptr;
    // The text grants full access (FA) to everybody (WD), inherited by files and folders (OICI).
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &pOpen,
                                                                     nullptr));
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    PACL pOpenAcl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(pOpen, &bPresent, &pOpenAcl, &bDefaulted));
    for (const std::wstring& level : levels) {
        ASSERT_TRUE(CreateDirectoryW(level.c_str(), nullptr)) << t::Narrow(level);
        ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(level.c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, pOpenAcl, nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS));
        // Checks the starting point. If the folder were not open to others here, finding it closed
        // afterwards would prove nothing.
        ASSERT_NE(OthersRights(level) & kAnyWrite, 0u) << "made open to everybody: " << t::Narrow(level);
    }
    LocalFree(pOpen);
    wchar_t szFolder[MAX_PATH];
    ASSERT_TRUE(PrepareLogFolder(base.Path().c_str(), szFolder, MAX_PATH));
    for (const std::wstring& level : levels)
        EXPECT_EQ(OthersRights(level) & kAnyWrite, 0u) << t::Narrow(level);
}

// A link in place of a level of the folder would send the elevated program's writes into a
// folder of somebody else's choosing. The links are made by tests/platform/prefix-hook.sh.
TEST(LogFolder, ReparsePointAlongThePathIsRefused) {
    const std::wstring root = L"C:\\corvane-fixtures\\reparse";
    // Each level is tried as the link: in the first tree the upper folder is one, in the second
    // the lower. Checking the last folder alone would miss the first.
    const std::wstring links[] = {root + L"\\first\\Ferrowyn", root + L"\\second\\Ferrowyn\\Ferrowyn Corvane"};
    for (const std::wstring& link : links) {
        DWORD dw = GetFileAttributesW(link.c_str());
        ASSERT_NE(dw, INVALID_FILE_ATTRIBUTES) << "prefix fixture missing: " << t::Narrow(link);
        ASSERT_TRUE(dw & FILE_ATTRIBUTE_REPARSE_POINT) << t::Narrow(link);
    }
    wchar_t szFolder[MAX_PATH];
    EXPECT_FALSE(PrepareLogFolder((root + L"\\first").c_str(), szFolder, MAX_PATH));
    EXPECT_FALSE(PrepareLogFolder((root + L"\\second").c_str(), szFolder, MAX_PATH));
    EXPECT_EQ(GetFileAttributesW((root + L"\\elsewhere\\Ferrowyn Corvane").c_str()), INVALID_FILE_ATTRIBUTES)
        << "nothing was made through the link";
    FILE* pFile = nullptr;
    EXPECT_EQ(OpenLogFile(&pFile, (root + L"\\second\\Ferrowyn\\Ferrowyn Corvane").c_str()), 0);
    EXPECT_EQ(pFile, nullptr) << "a reparse point is never opened as the log";
    if (pFile) fclose(pFile);
}

TEST(LogRing, KeepsTheLast250Lines) {
    InitLog(nullptr);
    EXPECT_EQ(GetLogText(), L"");  // only the terminator
    for (int i = 0; i < LOG_RING_MAX + 1; ++i) AddLogLine((L"line " + std::to_wstring(i)).c_str());
    std::vector<std::wstring> lines = RingLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(LOG_RING_MAX));
    EXPECT_EQ(g_nLogLines, LOG_RING_MAX);
    EXPECT_EQ(lines.front(), L"line 1");
    EXPECT_EQ(lines.back(), L"line 250");

    ClearLogLines();
    EXPECT_EQ(g_nLogLines, 0);
    AddLogLine(L"alone");
    EXPECT_EQ(RingLines(), std::vector<std::wstring>{L"alone"});
    // With "alone" already in the ring, 500 more lines go round it twice, and the count still
    // stays at 250.
    for (int i = 0; i < 2 * LOG_RING_MAX; ++i) AddLogLine(L"again");
    EXPECT_EQ(RingLines().size(), static_cast<size_t>(LOG_RING_MAX));
    ClearLogLines();
}

TEST(LogRing, HexDump) {
    InitLog(nullptr);
    ClearLogLines();
    // No data and a length of 0 still give the heading with its count, and no rows.
    LogHexDump("Nothing", nullptr, 0);
    std::vector<std::wstring> lines = RingLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(20), L"LOG_DEBUG [" + std::to_wstring(GetCurrentProcessId()) + L":" +
                                       std::to_wstring(GetCurrentThreadId()) + L"]: Nothing (0):\n");

    ClearLogLines();
    BYTE data[17];
    // Byte i is i times 16, except byte 1, which is the letter A to put a letter into the text
    // column. Byte 16 would be 256 and wraps to 0 in a BYTE.
    for (int i = 0; i < 17; ++i) data[i] = static_cast<BYTE>(i == 1 ? 'A' : i * 16);
    LogHexDump("Seventeen", data, 17);
    lines = RingLines();
    // Seventeen bytes make a heading, a full row of sixteen and a second row with the one left
    // over.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(L"Seventeen (17):\n"), std::wstring::npos);
    size_t at = lines[1].find(L"]: ") + 3;
    // The text column shows printable bytes as they are, such as 0x41 as A and 0x20 as a blank,
    // and a dot for 0x00 and for those from 0x80 up.
    EXPECT_EQ(lines[1].substr(at),
              L"00000000: 00 41 20 30 40 50 60 70  80 90 a0 b0 c0 d0 e0 f0    .A 0@P`p ........\n");
    // The row offset is in hex, so the second row starts at 00000010, which is byte 16.
    EXPECT_EQ(lines[2].substr(lines[2].find(L"]: ") + 3, 10), L"00000010: ");
    // The rows are logged as LOG_INFO although the heading is LOG_DEBUG.
    EXPECT_EQ(lines[2].find(L"LOG_INFO"), 20u);
    ClearLogLines();
}
