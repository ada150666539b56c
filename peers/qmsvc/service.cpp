// "qmsvc" stand-in: registers with the service manager, reports RUNNING and waits for STOP or
// SHUTDOWN. Started with the arguments "pending <ms>" it stays START_PENDING that long first
// (a driver service that is slow to come up). Started directly (not by the service manager)
// it exits with the dispatcher's error.
#include <windows.h>
#include <cwchar>

namespace {

wchar_t g_szName[] = L"qmsvc";
SERVICE_STATUS_HANDLE g_hStatus = nullptr;
SERVICE_STATUS g_status = {};
HANDLE g_hStop = nullptr;

void Report(DWORD dwState) {
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = dwState;
    g_status.dwControlsAccepted =
        dwState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_status.dwWin32ExitCode = NO_ERROR;
    g_status.dwWaitHint = dwState == SERVICE_RUNNING || dwState == SERVICE_STOPPED ? 0 : 3000;
    SetServiceStatus(g_hStatus, &g_status);
}

DWORD WINAPI Handler(DWORD dwControl, DWORD, void*, void*) {
    if (dwControl == SERVICE_CONTROL_STOP || dwControl == SERVICE_CONTROL_SHUTDOWN) {
        Report(SERVICE_STOP_PENDING);
        SetEvent(g_hStop);
        return NO_ERROR;
    }
    if (dwControl == SERVICE_CONTROL_INTERROGATE) {
        SetServiceStatus(g_hStatus, &g_status);
        return NO_ERROR;
    }
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD dwArgc, LPWSTR* ppszArgv) {
    g_hStatus = RegisterServiceCtrlHandlerExW(g_szName, Handler, nullptr);
    if (!g_hStatus) return;
    g_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Report(SERVICE_START_PENDING);
    for (DWORD i = 1; i + 1 < dwArgc; ++i) {
        if (wcscmp(ppszArgv[i], L"pending") != 0) continue;
        const DWORD dwMs = wcstoul(ppszArgv[i + 1], nullptr, 10);
        Sleep(dwMs < 60000 ? dwMs : 60000);
        break;
    }
    Report(SERVICE_RUNNING);
    WaitForSingleObject(g_hStop, INFINITE);
    CloseHandle(g_hStop);
    Report(SERVICE_STOPPED);
}

}  // namespace

int wmain() {
    SERVICE_TABLE_ENTRYW table[] = {{g_szName, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
