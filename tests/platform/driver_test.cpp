// The shared test driver itself: processes with arguments, environment and folder, timeouts,
// temporary folders and file readers, and the main-window helpers on a window of this process.
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <string>

namespace t = corvane::test;

// A renamed copy of route.exe is started with the temporary folder as its folder. The child
// reports back in two ways: its exit code follows ROUTE_EXIT, and the file named by ROUTE_LOG
// receives its arguments.
TEST(Driver, ProcessWithArgumentsEnvironmentAndFolder) {
    t::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    ASSERT_TRUE(folder.Copy(t::TestExeFolder() + L"route.exe", L"rec.exe"));
    const std::wstring log = folder.File(L"log.txt");
    DWORD dwCode = 0;
    // The argument text carries its own quotes. The log must show it unchanged, so quoting is the
    // caller's job and nothing is added on the way.
    ASSERT_TRUE(t::RunProgram(folder.File(L"rec.exe"), L"a \"b c\"", {{L"ROUTE_LOG", log}, {L"ROUTE_EXIT", L"3"}},
                              10000, &dwCode, folder.Path()));
    EXPECT_EQ(dwCode, 3u);
    std::string text;
    ASSERT_TRUE(t::ReadFileAnsi(log, &text));
    EXPECT_EQ(text, "a \"b c\"\n");

    // An empty value removes a variable the caller has.
    SetEnvironmentVariableW(L"ROUTE_EXIT", L"9");
    // 9 here would mean that the child inherited the variable. dwCode still holds 3 from the first
    // run, so 0 can only come from this one.
    ASSERT_TRUE(t::RunProgram(folder.File(L"rec.exe"), L"", {{L"ROUTE_LOG", log}, {L"ROUTE_EXIT", L""}}, 10000,
                              &dwCode));
    // A null value deletes the variable, so children started by later tests don't inherit the 9.
    SetEnvironmentVariableW(L"ROUTE_EXIT", nullptr);
    EXPECT_EQ(dwCode, 0u);
}

// The child sleeps for 30 seconds, far longer than the 200 ms waits, so those waits have to run
// out.
TEST(Driver, WaitTimesOutAndTerminates) {
    t::Process p;
    ASSERT_TRUE(p.Start(t::TestExeFolder() + L"route.exe", L"", {{L"ROUTE_SLEEP_MS", L"30000"}}));
    EXPECT_NE(p.Pid(), 0u);
    EXPECT_TRUE(p.IsRunning());
    EXPECT_FALSE(p.Wait(200));
    // The code 7 is given to nothing else here, so reading it back proves that this call ended the
    // process.
    p.Terminate(7);
    DWORD dwCode = 0;
    EXPECT_TRUE(p.Wait(5000, &dwCode));
    EXPECT_EQ(dwCode, 7u);
    // RunProgram reports a timeout as failure, and the exit code pointer may be null.
    EXPECT_FALSE(t::RunProgram(t::TestExeFolder() + L"route.exe", L"", {{L"ROUTE_SLEEP_MS", L"30000"}}, 200, nullptr));
    t::Process missing;
    EXPECT_FALSE(missing.Start(t::TestExeFolder() + L"no-such.exe"));
}

TEST(Driver, FilesAndFolders) {
    // Declared outside the block so that the path outlives the folder object, whose end is what
    // the last check looks at.
    std::wstring path;
    {
        t::TempFolder folder;
        path = folder.Path();
        ASSERT_TRUE(CreateDirectoryW(folder.File(L"sub").c_str(), nullptr));
        // Six bytes: the byte-order mark and two UTF-16LE characters. The text reader drops the
        // mark and gives "hi", while the byte reader returns all six.
        const BYTE kBom[] = {0xFF, 0xFE, 'h', 0, 'i', 0};
        ASSERT_TRUE(t::WriteFileBytes(folder.File(L"sub\\u.txt"), kBom, sizeof(kBom)));
        std::wstring text;
        ASSERT_TRUE(t::ReadFileUtf16(folder.File(L"sub\\u.txt"), &text));
        EXPECT_EQ(text, L"hi");
        std::vector<BYTE> bytes;
        ASSERT_TRUE(t::ReadFileBytes(folder.File(L"sub\\u.txt"), &bytes));
        EXPECT_EQ(bytes.size(), sizeof(kBom));
        EXPECT_FALSE(t::ReadFileBytes(folder.File(L"missing"), &bytes));
        EXPECT_TRUE(t::FileExists(folder.File(L"sub\\u.txt")));
        EXPECT_FALSE(t::FileExists(folder.File(L"sub")));  // a folder is not a file
    }
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);  // removed with its contents
}

namespace {
// Leaves two traces of a command: the return value for a sender that waits, and the window's user
// data for a posted command, which has no result.
LRESULT CALLBACK CommandProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_COMMAND) {
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, LOWORD(wParam));
        return 1000 + LOWORD(wParam);
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}
}  // namespace

TEST(Driver, MainWindowCommands) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = CommandProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = t::kMainWindowName;
    ASSERT_TRUE(RegisterClassW(&wc));
    // Without WS_VISIBLE the window stays hidden, and the wait below must find it all the same.
    HWND hWnd = CreateWindowW(t::kMainWindowName, t::kMainWindowName, WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                              nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hWnd, nullptr);
    EXPECT_EQ(t::WaitForMainWindow(GetCurrentProcessId(), 2000), hWnd);
    EXPECT_EQ(t::WaitForMainWindow(GetCurrentProcessId() + 4, 100), nullptr);  // another process
    LRESULT r = 0;
    ASSERT_TRUE(t::SendCommand(hWnd, 40010, 2000, &r));
    // 1000 + 40010, as CommandProc computes it.
    EXPECT_EQ(r, 41010);
    // A posted command stays in this thread's queue until the loop below dispatches it. Only then
    // does 40013 replace the 40010 left by the sent one.
    ASSERT_TRUE(t::PostCommand(hWnd, 40013));
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_EQ(GetWindowLongPtrW(hWnd, GWLP_USERDATA), 40013);
    EXPECT_EQ(t::GetWindowTextOf(hWnd), t::kMainWindowName);
    EXPECT_TRUE(t::FindMessageBoxes(GetCurrentProcessId()).empty());
    DestroyWindow(hWnd);
}
