#include "tests/skeleton/standin.h"
#include "platform/raii.h"
#include <tlhelp32.h>
#include <sstream>

namespace skeleton {

using corvane::test::EnvVars;

StandInFiles::StandInFiles() {
    m_scenario = m_folder.File(L"scenario.txt");
    m_record = m_folder.File(L"record.txt");
    // Leaves an empty scenario file in place, while the record file is not created here. Lines()
    // returns nothing until it exists.
    WriteScenario("");
}

bool StandInFiles::WriteScenario(const std::string& text) const {
    return corvane::test::WriteFileBytes(m_scenario, text.data(), text.size());
}

EnvVars StandInFiles::Env() const { return {{L"VANTOR_SCENARIO", m_scenario}, {L"VANTOR_RECORD", m_record}}; }

void StandInFiles::SetInProcessEnv() const {
    SetEnvironmentVariableW(L"VANTOR_SCENARIO", m_scenario.c_str());
    SetEnvironmentVariableW(L"VANTOR_RECORD", m_record.c_str());
}

std::vector<RecordLine> StandInFiles::Lines() const {
    std::string text;
    std::vector<RecordLine> lines;
    if (!corvane::test::ReadFileAnsi(m_record, &text)) return lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        RecordLine r;
        // Skips blank lines and those without a number and a kind. "12 start 7 abc" gives 12,
        // "start" and the rest "7 abc".
        if (!(words >> r.ullMs >> r.kind)) continue;
        std::getline(words, r.rest);
        if (!r.rest.empty() && r.rest[0] == ' ') r.rest.erase(0, 1);
        lines.push_back(r);
    }
    return lines;
}

std::vector<RecordLine> StandInFiles::Requests(int nCode) const {
    std::vector<RecordLine> out;
    // The trailing space makes the code match whole: 1 must not match a request with code 10.
    const std::string prefix = std::to_string(nCode) + " ";
    for (const RecordLine& r : Lines())
        if (r.kind == "req" && r.rest.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
    return out;
}

size_t StandInFiles::Count(const std::string& kind) const {
    size_t n = 0;
    for (const RecordLine& r : Lines()) n += r.kind == kind;
    return n;
}

bool StandInFiles::WaitFor(const std::string& kind, DWORD dwTimeoutMs, size_t nAtLeast) const {
    ULONGLONG end = GetTickCount64() + dwTimeoutMs;
    do {
        if (Count(kind) >= nAtLeast) return true;
        Sleep(50);
    } while (GetTickCount64() < end);
    // One last look catches a line written during the final sleep.
    return Count(kind) >= nAtLeast;
}

std::wstring StandInPath() { return corvane::test::TestExeFolder() + L"Vantor.exe"; }

std::wstring LinkedStandInPath() {
    std::wstring folder = corvane::test::TestExeFolder();
    if (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    return folder + L"-linked\\Vantor.exe";
}

bool StartStandIn(corvane::test::Process* pProcess, const StandInFiles& files, const std::wstring& exe,
                  bool bWaitForPipe) {
    // Counted before the start, because the record may already hold pipe lines of an earlier run
    // that would end the wait too soon.
    size_t nPipes = files.Count("pipe");
    if (!pProcess->Start(exe, L"", files.Env())) return false;
    return !bWaitForPipe || files.WaitFor("pipe", 10000, nPipes + 1);
}

std::vector<DWORD> ProcessesWithImage(const std::wstring& image) {
    std::vector<DWORD> pids;
    corvane::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return pids;
    PROCESSENTRY32W e = {};
    // Process32FirstW fails unless the structure size is set.
    e.dwSize = sizeof(e);
    for (BOOL ok = Process32FirstW(snapshot.get(), &e); ok; ok = Process32NextW(snapshot.get(), &e)) {
        corvane::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
        wchar_t sz[MAX_PATH * 2] = {};
        DWORD n = ARRAYSIZE(sz);
        if (h && QueryFullProcessImageNameW(h.get(), 0, sz, &n) && _wcsicmp(sz, image.c_str()) == 0) {
            // A process object outlives its process while someone holds a handle, so an ended copy
            // is left out by its exit code.
            DWORD dwCode = 0;
            corvane::UniqueHandle q(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
            if (q && GetExitCodeProcess(q.get(), &dwCode) && dwCode == STILL_ACTIVE) pids.push_back(e.th32ProcessID);
        }
    }
    return pids;
}

}  // namespace skeleton
