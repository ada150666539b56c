// One Windows service behind the service control manager. The program only asks whether a
// service runs (QueryState); installation and the service entry points are kept but unused.
#pragma once
#include <windows.h>

class CWinService {
public:
    CWinService();
    virtual ~CWinService();
    CWinService(const CWinService&) = delete;
    CWinService& operator=(const CWinService&) = delete;

    // NULL display name: the service name; NULL path: this program's own executable.
    void SetNames(const wchar_t* pszServiceName, const wchar_t* pszDisplayName,
                  const wchar_t* pszProgramPath);
    // The service's current state (SERVICE_STOPPED .. SERVICE_PAUSED), or the Windows error
    // when the manager, the service or the query fails, or -1 on an exception.
    int QueryState();

    // Unused by the program.
    int Install();
    int Remove();
    int Start();
    int Stop();
    int Exists();
    int QueryStartType(DWORD* pdwStartType);
    int Disable();
    int SetDemandStart();
    int RunAsService();
    static void WINAPI ServiceMain(DWORD dwArgc, LPWSTR* ppszArgv);
    static void WINAPI Handler(DWORD dwControl);
    void Run();

    const wchar_t* GetServiceName() const { return m_szServiceName; }
    const wchar_t* GetDisplayName() const { return m_szDisplayName; }
    const wchar_t* GetProgramPath() const { return m_szProgramPath; }

private:
    int ChangeStartType(DWORD dwStartType);
    int WaitWhileState(SC_HANDLE hService, DWORD dwLeaveState, DWORD dwWantState);
    void ReportStatus();

    SERVICE_STATUS m_status;
    SERVICE_STATUS_HANDLE m_hStatus;
    HANDLE m_hStopEvent;
    wchar_t m_szServiceName[MAX_PATH];
    wchar_t m_szDisplayName[MAX_PATH];
    wchar_t m_szProgramPath[MAX_PATH];
};

// Used only by the static service entry points.
extern CWinService g_objWinService;
