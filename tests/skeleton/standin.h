// Running the stand-in tunnel program for a test: its scenario and record files in a
// temporary folder, and the record read back.
#pragma once
#include "tests/support/driver.h"
#include <windows.h>
#include <string>
#include <vector>

namespace skeleton {

struct RecordLine {
    unsigned long long ullMs = 0;  // time of the event, ms since 1970
    std::string kind;              // "start", "pipe", "req", "closed", "error", ...
    std::string rest;              // the remainder of the line
};

class StandInFiles {
public:
    StandInFiles();
    // Writes the scenario (lines of the format of peers/vantor/README.md).
    bool WriteScenario(const std::string& text) const;
    const std::wstring& ScenarioPath() const { return m_scenario; }
    const std::wstring& RecordPath() const { return m_record; }
    // VANTOR_SCENARIO and VANTOR_RECORD for a child process.
    corvane::test::EnvVars Env() const;
    // The same in this process's environment, so that programs it starts inherit them.
    void SetInProcessEnv() const;
    std::vector<RecordLine> Lines() const;
    // Requests with the code, in order.
    std::vector<RecordLine> Requests(int nCode) const;
    size_t Count(const std::string& kind) const;
    // Waits until a line of that kind is recorded; false on timeout.
    bool WaitFor(const std::string& kind, DWORD dwTimeoutMs, size_t nAtLeast = 1) const;
    const corvane::test::TempFolder& Folder() const { return m_folder; }

private:
    corvane::test::TempFolder m_folder;
    std::wstring m_scenario;
    std::wstring m_record;
};

// The stand-in beside the test executable.
std::wstring StandInPath();
// The same file reached through a symbolic link to the test executable's folder.
std::wstring LinkedStandInPath();
// Starts the given Vantor.exe with the files' environment and waits until its pipe is up
// (unless the scenario delays it).
bool StartStandIn(corvane::test::Process* pProcess, const StandInFiles& files, const std::wstring& exe,
                  bool bWaitForPipe = true);
// Pids of running processes with that exact image path.
std::vector<DWORD> ProcessesWithImage(const std::wstring& image);
using corvane::test::Narrow;

}  // namespace skeleton
