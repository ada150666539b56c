/*
 * Opens the service control manager and one named service afresh for each request, then queries,
 * creates, starts, stops, reconfigures or deletes that service. The names stored by SetNames
 * select the service, so they must be set before the other calls. Start and Stop send their
 * request and then share one polling loop, and Remove goes through Stop when the service is not
 * stopped. When the process itself runs as the service, RunAsService hands control to the
 * dispatcher, which enters ServiceMain and Handler; these work on the global object and share its
 * status record. Exceptions are turned into return codes or swallowed.
 */
#include "platform/win_service.h"
#include "platform/raii.h"
#include "platform/text.h"

using corvane::UniqueServiceHandle;

// The dispatcher calls ServiceMain and Handler through plain function pointers without an object
// argument, so they reach their state through this instance.
CWinService g_objWinService;

namespace {

// The dormant start and stop polls give up after this long, whatever the wait hint says.
constexpr DWORD kServicePollLimitMs = 120000;
// One poll per step: 120000 / 1000 gives at most 120 status queries.
constexpr DWORD kServicePollStepMs = 1000;

}  // namespace

CWinService::CWinService() : m_hStatus(nullptr) {
    ZeroMemory(&m_status, sizeof(m_status));
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    // Auto-reset and initially unsignalled, so one SetEvent releases a single wait.
    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_szServiceName[0] = 0;
    m_szDisplayName[0] = 0;
    m_szProgramPath[0] = 0;
}

CWinService::~CWinService() {
    if (m_hStopEvent && m_hStopEvent != INVALID_HANDLE_VALUE) CloseHandle(m_hStopEvent);
}

// Service name first, because the display name falls back to the stored copy. A null service name
// keeps the one already held; a name that does not fit its MAX_PATH buffer leaves that buffer
// empty.
void CWinService::SetNames(const wchar_t* pszServiceName, const wchar_t* pszDisplayName,
                           const wchar_t* pszProgramPath) {
    if (pszServiceName) WcsCpyS(m_szServiceName, MAX_PATH, pszServiceName);
    WcsCpyS(m_szDisplayName, MAX_PATH, pszDisplayName ? pszDisplayName : m_szServiceName);
    if (pszProgramPath) {
        WcsCpyS(m_szProgramPath, MAX_PATH, pszProgramPath);
        return;
    }
    DWORD n = GetModuleFileNameW(nullptr, m_szProgramPath, MAX_PATH);
    // A path that does not fit is cut and reported as n == MAX_PATH (260), so it is dropped rather
    // than kept as a wrong path.
    if (n == 0 || n >= MAX_PATH) m_szProgramPath[0] = 0;
}

// Asks only for connect and query-status rights, which need no administrator. Each error code is
// read while the return value is formed, before the local handles are destroyed, so their cleanup
// cannot change it.
int CWinService::QueryState() {
    try {
        UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!scm) return static_cast<int>(GetLastError());
        UniqueServiceHandle svc(OpenServiceW(scm.get(), m_szServiceName, SERVICE_QUERY_STATUS));
        if (!svc) return static_cast<int>(GetLastError());
        SERVICE_STATUS status = {};
        if (!QueryServiceStatus(svc.get(), &status)) return static_cast<int>(GetLastError());
        return static_cast<int>(status.dwCurrentState);
    } catch (...) {
        return -1;
    }
}

// Registers the stored program path as an automatically started service in its own process. It
// does not start it; 0 means the entry was created.
int CWinService::Install() {
    try {
        UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
        if (!scm) return static_cast<int>(GetLastError());
        UniqueServiceHandle svc(CreateServiceW(scm.get(), m_szServiceName, m_szDisplayName,
                                               SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, m_szProgramPath,
                                               nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!svc) return static_cast<int>(GetLastError());
        return 0;
    } catch (...) {
        return -1;
    }
}

// Polls every second while the service reports dwLeaveState (0: any state); 0 once it reports
// dwWantState, the service's exit code (or ERROR_SERVICE_NOT_ACTIVE) when it left for another
// state, ERROR_SERVICE_REQUEST_TIMEOUT when the poll limit is reached.
int CWinService::WaitWhileState(SC_HANDLE hService, DWORD dwLeaveState, DWORD dwWantState) {
    SERVICE_STATUS status = {};
    for (DWORD waited = 0; waited < kServicePollLimitMs; waited += kServicePollStepMs) {
        // The wait comes before the first query, so even an immediate change takes one step to be
        // seen. The sleep is alertable and can end early, so the limit counts polls, not measured
        // time.
        SleepEx(kServicePollStepMs, TRUE);
        if (!QueryServiceStatus(hService, &status)) return static_cast<int>(GetLastError());
        // Tested before the leave state: with START_PENDING (2) to leave and RUNNING (4) wanted, a
        // report of 4 also differs from 2 and would otherwise count as a failure.
        if (status.dwCurrentState == dwWantState) return 0;
        if (dwLeaveState != 0 && status.dwCurrentState != dwLeaveState)
            return static_cast<int>(status.dwWin32ExitCode ? status.dwWin32ExitCode : ERROR_SERVICE_NOT_ACTIVE);
    }
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

int CWinService::Start() {
    try {
        UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!scm) return static_cast<int>(GetLastError());
        UniqueServiceHandle svc(
            OpenServiceW(scm.get(), m_szServiceName, SERVICE_START | SERVICE_QUERY_STATUS));
        if (!svc) return static_cast<int>(GetLastError());
        if (!StartServiceW(svc.get(), 0, nullptr)) {
            DWORD dwErr = GetLastError();
            // A service that already runs counts as started, and returns without polling.
            return dwErr == ERROR_SERVICE_ALREADY_RUNNING ? 0 : static_cast<int>(dwErr);
        }
        return WaitWhileState(svc.get(), SERVICE_START_PENDING, SERVICE_RUNNING);
    } catch (...) {
        return -1;
    }
}

// Returns 0 at once for a service that is already stopped; otherwise sends the stop control and
// polls. A refused control is returned as its Windows error without waiting.
int CWinService::Stop() {
    try {
        UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!scm) return static_cast<int>(GetLastError());
        UniqueServiceHandle svc(
            OpenServiceW(scm.get(), m_szServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
        if (!svc) return static_cast<int>(GetLastError());
        SERVICE_STATUS status = {};
        if (!QueryServiceStatus(svc.get(), &status)) return static_cast<int>(GetLastError());
        if (status.dwCurrentState == SERVICE_STOPPED) return 0;
        if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &status))
            return static_cast<int>(GetLastError());
        // ControlService refreshes the status, so a service that stopped at once skips the
        // one-second first poll.
        if (status.dwCurrentState == SERVICE_STOPPED) return 0;
        // Any state but STOPPED keeps the poll going, up to its limit.
        return WaitWhileState(svc.get(), 0, SERVICE_STOPPED);
    } catch (...) {
        return -1;
    }
}

// Stops the service first if needed, then deletes it. Stop opens its own handles, so this one
// needs only delete and query rights. A failed stop gives -1, not the Windows error. The manager
// removes the entry once the last open handle to the service is closed.
int CWinService::Remove() {
    try {
        UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!scm) return static_cast<int>(GetLastError());
        UniqueServiceHandle svc(OpenServiceW(scm.get(), m_szServiceName, DELETE | SERVICE_QUERY_STATUS));
        if (!svc) return static_cast<int>(GetLastError());
        SERVICE_STATUS status = {};
        if (!QueryServiceStatus(svc.get(), &status)) return static_cast<int>(GetLastError());
        if (status.dwCurrentState != SERVICE_STOPPED && Stop() != 0) return -1;
        if (!DeleteService(svc.get())) return static_cast<int>(GetLastError());
        return 0;
    } catch (...) {
        return -1;
    }
}

// 1 when the service can be opened, 0 when it or the manager cannot, whatever the reason, and -1
// on an exception.
int CWinService::Exists() {
    try {
        UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!scm) return 0;
        UniqueServiceHandle svc(OpenServiceW(scm.get(), m_szServiceName, SERVICE_QUERY_CONFIG));
        return svc ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

// Returns 1 on success and 0 on failure, unlike Install or Start, where 0 is success. The output
// is written only after both the configuration and the description were read, so a failure leaves
// the caller's value untouched.
int CWinService::QueryStartType(DWORD* pdwStartType) {
    try {
        if (!pdwStartType) return 0;
        UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!scm) return 0;
        UniqueServiceHandle svc(OpenServiceW(scm.get(), m_szServiceName, SERVICE_QUERY_CONFIG));
        if (!svc) return 0;
        DWORD cb = 0;
        // The call without a buffer is expected to fail with ERROR_INSUFFICIENT_BUFFER and deliver
        // the size in cb; any other outcome gives no usable size.
        if (QueryServiceConfigW(svc.get(), nullptr, 0, &cb) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return 0;
        // Sized by cb, not by the structure, because the strings it points to are stored behind it
        // in the same block.
        corvane::UniqueLocal config(LocalAlloc(LPTR, cb));
        if (!config) return 0;
        auto* pConfig = static_cast<QUERY_SERVICE_CONFIGW*>(config.get());
        if (!QueryServiceConfigW(svc.get(), pConfig, cb, &cb)) return 0;
        DWORD cbDesc = 0;
        if (QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &cbDesc) ||
            GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            return 0;
        corvane::UniqueLocal desc(LocalAlloc(LPTR, cbDesc));
        if (!desc) return 0;
        if (!QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, static_cast<BYTE*>(desc.get()),
                                  cbDesc, &cbDesc))
            return 0;
        *pdwStartType = pConfig->dwStartType;
        return 1;
    } catch (...) {
        return 0;
    }
}

// SERVICE_NO_CHANGE and the null arguments leave the other settings as they are. Returns 1 on
// success, 0 on failure, and does not start or stop the service.
int CWinService::ChangeStartType(DWORD dwStartType) {
    try {
        UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!scm) return 0;
        UniqueServiceHandle svc(OpenServiceW(scm.get(), m_szServiceName, SERVICE_CHANGE_CONFIG));
        if (!svc) return 0;
        return ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, dwStartType, SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                   ? 1
                   : 0;
    } catch (...) {
        return 0;
    }
}

int CWinService::Disable() { return ChangeStartType(SERVICE_DISABLED); }

int CWinService::SetDemandStart() { return ChangeStartType(SERVICE_DEMAND_START); }

// Blocks until the service has stopped, and fails when the process was not launched by the service
// control manager. ServiceMain registers under the name held in g_objWinService, so that object
// must have been given its names first.
int CWinService::RunAsService() {
    try {
        SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, &CWinService::ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table)) return static_cast<int>(GetLastError());
        return 0;
    } catch (...) {
        return -1;
    }
}

// Does nothing until ServiceMain has obtained a status handle.
void CWinService::ReportStatus() {
    if (m_hStatus) SetServiceStatus(m_hStatus, &m_status);
}

void WINAPI CWinService::ServiceMain(DWORD, LPWSTR*) {
    try {
        CWinService& svc = g_objWinService;
        // Also clears the exit codes, checkpoint and wait hint, so the reports below carry zero in
        // them.
        ZeroMemory(&svc.m_status, sizeof(svc.m_status));
        svc.m_status.dwServiceType = SERVICE_WIN32;  // 0x30
        svc.m_status.dwCurrentState = SERVICE_STOPPED;
        svc.m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        // Must precede the first report, which needs the handle obtained here.
        svc.m_hStatus = RegisterServiceCtrlHandlerW(svc.m_szServiceName, &CWinService::Handler);
        if (!svc.m_hStatus) return;
        svc.m_status.dwCurrentState = SERVICE_START_PENDING;
        svc.ReportStatus();
        // Shutdown is accepted only from the running state on.
        svc.m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        svc.m_status.dwCurrentState = SERVICE_RUNNING;
        svc.ReportStatus();
        // The service counts as running for as long as this call lasts; its return leads to the
        // stopped reports.
        svc.Run();
        svc.m_status.dwCurrentState = SERVICE_STOP_PENDING;
        svc.ReportStatus();
        // The final report accepts no more controls.
        svc.m_status.dwControlsAccepted &= ~(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
        svc.m_status.dwCurrentState = SERVICE_STOPPED;
        svc.ReportStatus();
    } catch (...) {
    }
}

// Announces the pending stop and signals the event, leaving the STOPPED report to ServiceMain.
// Other controls, such as interrogate, are answered with the current status unchanged.
void WINAPI CWinService::Handler(DWORD dwControl) {
    try {
        CWinService& svc = g_objWinService;
        if (dwControl == SERVICE_CONTROL_STOP || dwControl == SERVICE_CONTROL_SHUTDOWN) {
            svc.m_status.dwCurrentState = SERVICE_STOP_PENDING;
            svc.ReportStatus();
            if (svc.m_hStopEvent) SetEvent(svc.m_hStopEvent);
        } else {
            svc.ReportStatus();
        }
    } catch (...) {
    }
}

void CWinService::Run() {}
