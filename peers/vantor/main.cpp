// Stand-in for the tunnel program: serves the command pipe as a scenario file says
// (VANTOR_SCENARIO) and records what it receives (VANTOR_RECORD). It keeps nothing but the
// append-only record, so it can be ended by TerminateProcess at any moment.
#include "peers/vantor/command_server.h"
#include "peers/vantor/live_state.h"
#include "peers/vantor/recorder.h"
#include "peers/vantor/scenario.h"
#include "peers/vantor/timeline.h"
#include <string>

namespace {

std::string Narrow(const wchar_t* psz) {
    char sz[4096] = {};
    WideCharToMultiByte(CP_UTF8, 0, psz, -1, sz, sizeof(sz) - 1, nullptr, nullptr);
    return sz;
}

vantor::Scenario g_scenario;

void LoadScenario() {
    wchar_t szPath[MAX_PATH] = {};
    DWORD n = GetEnvironmentVariableW(L"VANTOR_SCENARIO", szPath, MAX_PATH);
    if (n > 0 && n < MAX_PATH) vantor::LoadScenarioFile(szPath, &g_scenario);
    for (const std::string& e : g_scenario.errors) vantor::Record("error", e);
    for (const vantor::Words& action : g_scenario.initial) vantor::RunAction(action);
    for (const vantor::TimedAction& t : g_scenario.at) vantor::ScheduleAction(t.dwAfterMs, t.action);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    vantor::InitRecorder();
    vantor::InitLiveState();
    vantor::StartTimeline();
    vantor::Record("start", std::to_string(GetCurrentProcessId()) + " " + Narrow(GetCommandLineW()));
    LoadScenario();
    vantor::StartCommandServer(&g_scenario);
    // Further clients of the front end's pipes start here, each on its own thread.
    Sleep(INFINITE);
    return 0;
}
