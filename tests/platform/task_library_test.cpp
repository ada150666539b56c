// The task library loader with the Taskwell.dll stand-in copied beside this test (and a copy
// without "IsKOVRATaskExist" in partial\). The stand-in records its calls in TASKWELL_LOG and
// keeps the task as a file.
#include "platform/log.h"
#include "platform/task_library.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <string>

namespace t = corvane::test;

namespace {

std::wstring ModuleFolder(HMODULE h) {
    wchar_t sz[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(h, sz, MAX_PATH);
    std::wstring s(sz, n);
    return s.substr(0, s.find_last_of(L'\\') + 1);
}

class TaskLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_folder.Path().empty());
        InitLog(m_folder.File(L"log.txt").c_str());
        m_log = m_folder.File(L"taskwell.txt");
        SetEnvironmentVariableW(L"TASKWELL_LOG", m_log.c_str());
        SetEnvironmentVariableW(L"TASKWELL_STATE", nullptr);
        SetEnvironmentVariableW(L"TASKWELL_MODE", nullptr);
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"TASKWELL_LOG", nullptr);
        SetEnvironmentVariableW(L"TASKWELL_MODE", nullptr);
    }
    std::string Calls() const {
        std::string s;
        t::ReadFileAnsi(m_log, &s);
        return s;
    }
    t::TempFolder m_folder;
    std::wstring m_log;
};

}  // namespace

TEST_F(TaskLibrary, GlobalLoaderLoadsNothingBeforeItIsAsked) {
    // Static construction must not load the library (the log does not exist yet then); each
    // test runs in a process of its own, so nothing has asked for it yet.
    EXPECT_EQ(g_objVistaTaskwell.Module(), nullptr);
    EXPECT_EQ(GetModuleHandleW(g_szTaskwellDll), nullptr);
    // The first use loads it, from the program's folder.
    EXPECT_NE(g_objVistaTaskwell.ExistsEntry(), nullptr);
    ASSERT_NE(g_objVistaTaskwell.Module(), nullptr);
    EXPECT_EQ(GetModuleHandleW(g_szTaskwellDll), g_objVistaTaskwell.Module());
    EXPECT_EQ(ModuleFolder(g_objVistaTaskwell.Module()), t::TestExeFolder());
    g_objVistaTaskwell.Unload();
}

TEST_F(TaskLibrary, LoadsFromTheProgramFolderNotTheCurrentOne) {
    // A decoy in the current folder: the copy without one export.
    wchar_t szOldDir[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, szOldDir);
    ASSERT_TRUE(m_folder.Copy(t::TestExeFolder() + L"partial\\Taskwell.dll"));
    ASSERT_TRUE(SetCurrentDirectoryW(m_folder.Path().c_str()));
    {
        CVistaTaskwell loader;
        EXPECT_EQ(loader.Module(), nullptr);
        EXPECT_EQ(loader.Init(), 0);
        ASSERT_NE(loader.Module(), nullptr);
        EXPECT_EQ(ModuleFolder(loader.Module()), t::TestExeFolder());
        EXPECT_NE(loader.CreateEntry(), nullptr);
        EXPECT_NE(loader.RemoveEntry(), nullptr);
        EXPECT_NE(loader.ExistsEntry(), nullptr);
        EXPECT_EQ(loader.Init(), 0);  // once only
    }
    SetCurrentDirectoryW(szOldDir);
}

TEST_F(TaskLibrary, CreateFindRemove) {
    CVistaTaskwell loader;
    ASSERT_EQ(loader.Init(), 0);
    ASSERT_NE(loader.CreateEntry(), nullptr);
    loader.RemoveEntry()();
    EXPECT_FALSE(loader.IsTaskPresent());
    const wchar_t kProgram[] = L"C:\\Program Files\\Ferrowyn\\Ferrowyn Corvane\\Corvane.exe";
    loader.CreateEntry()(kProgram);
    EXPECT_TRUE(loader.IsTaskPresent());
    std::wstring state;
    ASSERT_TRUE(t::ReadFileUtf16(m_log + L".task", &state));
    EXPECT_EQ(state, kProgram);
    loader.RemoveEntry()();
    EXPECT_FALSE(loader.IsTaskPresent());
    EXPECT_EQ(Calls(),
              "RemoveKOVRATask\nIsKOVRATaskExist\n"
              "CreateKOVRATask C:\\Program Files\\Ferrowyn\\Ferrowyn Corvane\\Corvane.exe\n"
              "IsKOVRATaskExist\nRemoveKOVRATask\nIsKOVRATaskExist\n");
}

TEST_F(TaskLibrary, ResultWithoutTheByteCountsAsAbsent) {
    CVistaTaskwell loader;
    ASSERT_EQ(loader.Init(), 0);
    loader.CreateEntry()(L"C:\\x.exe");
    ASSERT_TRUE(loader.IsTaskPresent());
    SetEnvironmentVariableW(L"TASKWELL_MODE", L"lie");  // returns 1, leaves the byte at 0
    EXPECT_FALSE(loader.IsTaskPresent());
    SetEnvironmentVariableW(L"TASKWELL_MODE", L"fail");  // returns 0
    EXPECT_FALSE(loader.IsTaskPresent());
    SetEnvironmentVariableW(L"TASKWELL_MODE", nullptr);
    loader.RemoveEntry()();
}

TEST_F(TaskLibrary, LibraryWithoutTheExistsExport) {
    CVistaTaskwell loader;
    ASSERT_EQ(loader.LoadTaskwell((t::TestExeFolder() + L"partial").c_str()), 0);
    EXPECT_NE(loader.CreateEntry(), nullptr);
    EXPECT_NE(loader.RemoveEntry(), nullptr);
    EXPECT_EQ(loader.ExistsEntry(), nullptr);
    loader.CreateEntry()(L"C:\\x.exe");
    EXPECT_FALSE(loader.IsTaskPresent());  // no entry: shown as absent
    loader.RemoveEntry()();
    EXPECT_EQ(Calls(), "CreateKOVRATask C:\\x.exe\nRemoveKOVRATask\n");
}

TEST_F(TaskLibrary, MissingLibrary) {
    CVistaTaskwell loader;
    EXPECT_EQ(loader.LoadTaskwell(m_folder.Path().c_str()), -1);
    EXPECT_EQ(loader.Module(), nullptr);
    EXPECT_EQ(loader.CreateEntry(), nullptr);
    EXPECT_EQ(loader.RemoveEntry(), nullptr);
    EXPECT_EQ(loader.ExistsEntry(), nullptr);
    EXPECT_FALSE(loader.IsTaskPresent());
    EXPECT_EQ(loader.Init(), -1);  // the failed load stands
}

TEST_F(TaskLibrary, UnloadFreesTheLibrary) {
    {
        CVistaTaskwell loader;
        ASSERT_EQ(loader.Init(), 0);
        EXPECT_NE(GetModuleHandleW((t::TestExeFolder() + g_szTaskwellDll).c_str()), nullptr);
    }
    EXPECT_EQ(GetModuleHandleW((t::TestExeFolder() + g_szTaskwellDll).c_str()), nullptr);
}
