// A program folder of its own for end-to-end tests: Corvane.exe and the stand-in tunnel
// program Vantor.exe copied side by side into a folder whose path has a blank.
#pragma once
#include "tests/skeleton/standin.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <windows.h>
#include <string>

namespace skeleton {

// Makes "<files' temporary folder>\Corvane app" holding Corvane.exe and Vantor.exe from beside
// the test executable; its path goes to *pApp. A failing step fails the test (use it inside
// ASSERT_NO_FATAL_FAILURE).
inline void MakeAppFolder(const StandInFiles& files, std::wstring* pApp) {
    *pApp = files.Folder().Path() + L"\\Corvane app";
    ASSERT_TRUE(CreateDirectoryW(pApp->c_str(), nullptr));
    const std::wstring here = corvane::test::TestExeFolder();
    ASSERT_TRUE(CopyFileW((here + L"Corvane.exe").c_str(), (*pApp + L"\\Corvane.exe").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((here + L"Vantor.exe").c_str(), (*pApp + L"\\Vantor.exe").c_str(), FALSE));
}

// Ends every tunnel program still running from the folder, waiting up to 5 s for each.
inline void EndTunnelProgramsOf(const std::wstring& app) {
    for (DWORD pid : ProcessesWithImage(app + L"\\Vantor.exe")) {
        HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
        if (h) {
            TerminateProcess(h, 1);
            WaitForSingleObject(h, 5000);
            CloseHandle(h);
        }
    }
}

}  // namespace skeleton
