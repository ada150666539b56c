/*
 * Brings the process up in a fixed order, runs it and takes it down again. CorvaneWinMain prepares
 * the log, working directory and language, then claims a named mutex; only the copy that gets it
 * starts the services and follows the command line. ShutDown runs after that work, and also when
 * the claim fails with an error. A second copy leaves after its message without ShutDown, which
 * would otherwise kill the tunnel process of the first.
 */
#include "control/startup.h"
#include "config/config_loader.h"
#include "config/legacy_store.h"
#include "credentials/cert_info.h"
#include "control/brute_force_guard.h"
#include "control/command_line.h"
#include "control/conn_state.h"
#include "control/export_api.h"
#include "control/main_window.h"
#include "control/notify_pipe.h"
#include "control/webvpn_pipe.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/raii.h"
#include "platform/registry.h"
#include "platform/route_repair.h"
#include "platform/security.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/profile.h"
#include <shellapi.h>
#include <cstring>
#include <new>

namespace {

constexpr LANGID kChineseLangId = 2052;
constexpr int kExportOpenTries = 40;

enum class InstanceCheck { Go, AlreadyRunning, Failed };

void LogProductVersion() {
    wchar_t szVersion[256] = {};
    int nCapacity = ARRAYSIZE(szVersion);
    // A missing or empty value is replaced for the log line only; nothing is written back to the
    // registry.
    if (ReadProductRegString(L"ProductVer", szVersion, &nCapacity) != 0 || !szVersion[0])
        WcsCpyS(szVersion, ARRAYSIZE(szVersion), L"1.0.1.0000");
    WriteLog(LOG_DEBUG, L"The local product version is %s\n", szVersion);
}

void ChooseResourceModule() {
    g_wUILangId = GetUILanguage();
    // The program's own module is set first, so strings can still be loaded when the language
    // library is missing.
    g_hResInstance = g_hInstance;
    if (g_wUILangId != kChineseLangId) return;
    HMODULE hLanguage = LoadLanguageDll(kChineseLangId);
    if (hLanguage)
        g_hResInstance = hLanguage;
    else
        WriteLog(LOG_WARNING, L"Use default language\n");
}

// The mutex is created without ownership; its open handle marks the running copy.
InstanceCheck TakeSingleInstance(corvane::UniqueHandle* pMutex) {
    // Cleared so that an error left by an earlier call is not taken for the result of
    // CreateMutexW.
    SetLastError(ERROR_SUCCESS);
    pMutex->reset(CreateMutexW(nullptr, FALSE, SINGLE_INSTANCE_MUTEX));
    const DWORD dwErr = GetLastError();
    // An existing mutex still yields a valid handle, so the error has to be tested and not the
    // handle alone. Access denied also means that the object exists, created by a copy whose mutex
    // this one may not open.
    if (dwErr == ERROR_ACCESS_DENIED || dwErr == ERROR_ALREADY_EXISTS) return InstanceCheck::AlreadyRunning;
    if (dwErr == ERROR_SUCCESS && pMutex->valid()) return InstanceCheck::Go;
    WriteLog(LOG_ERR, L"CreateMutex error [%d]\n", static_cast<int>(dwErr));
    return InstanceCheck::Failed;
}

void ShowAlreadyStarted() {
    wchar_t szText[256] = {};
    LoadStringW(g_hResInstance, IDS_ALREADY_STARTED, szText, ARRAYSIZE(szText));
    MessageBoxW(nullptr, szText, g_szProductTitle, MB_ICONERROR);
}

void BringUpServices(HANDLE hMutex) {
    // Only the copy that holds the mutex may undo what an earlier tunnel left behind.
    DomainRouteRecoverIfNecessary();
    // Integrity levels exist from Windows Vista on, so older systems skip this.
    if (IsVistaOrLater()) SetLowIntegrityLabel(hMutex, SE_KERNEL_OBJECT);
    RestartVantor();
    // With nothrow a failed allocation leaves a null pointer, which the status handling tests
    // before each use.
    g_pBruteForceGuard = new (std::nothrow) CBruteForceGuard();
    g_pProfile = CProfile::GetInstance();
}

void RunAutomationMode() {
    // Set before anything can fail, because ShowLastErrorBox and ShowTopmostInfoBox stay silent in
    // this mode.
    g_objExportAPI.m_bExportMode = 1;
    // 40 tries with pauses of 50 ms give the view about two seconds to open; SVCMain runs even if
    // no try succeeds.
    for (int nTry = 0; nTry < kExportOpenTries; ++nTry) {
        if (g_objExportAPI.Open() == 0) break;
        SleepEx(50, TRUE);
    }
    SVCMain(g_hInstance, nullptr, const_cast<LPWSTR>(L""), 0);
}

void RunByCommandLine(int argc, wchar_t** argv) {
    // A configuration file that cannot be used is never replaced by the default one.
    if (argc == 3 && ProcessCommandLine2(argc, argv) != 0) return;
    LoadXMLConfig();
    // argc counts the program name: 1 means no arguments, 3 means two that ProcessCommandLine2 has
    // already accepted. A single argument other than the automation word starts nothing, and the
    // process goes on to ShutDown.
    if (argc == 1 || argc == 3) {
        SVCMain(g_hInstance, nullptr, const_cast<LPWSTR>(L""), 0);
    } else if (argc == 2) {
        if (wcscmp(argv[1], L"Pell") == 0) RunAutomationMode();
    } else {
        ProcessCommandLine(argc, argv);
    }
}

void RunProcess(HANDLE hMutex) {
    BringUpServices(hMutex);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) {
        ShowLastErrorBox(L"CommandLineToArgvW failed");
        return;
    }
    RunByCommandLine(argc, argv);
    // CommandLineToArgvW returns the array and its strings as one block, so one LocalFree ends
    // both, and only after RunByCommandLine has finished with them.
    LocalFree(argv);
}

constexpr DWORD kNotifyClientsEndMs = 5000;

// Worker threads go first, so that nothing they use is taken away under them. The shared
// critical sections stay: a detached thread may still enter them until the process ends.
void ShutDown(corvane::UniqueHandle* pMutex) {
    StopWebVpnPipeServer();
    StopNotifyPipeServer();
    // The notification threads forward status codes into the automation view: they end
    // before it is closed (a Write that comes later still finds the view closed, not freed).
    if (!WaitForNotifyClients(kNotifyClientsEndMs))
        WriteLog(LOG_ERR, L"Notification clients still running at shutdown\n");
    g_objExportAPI.Close();
    // Done while the mutex is still held: released earlier, it would let a new copy start a
    // process of the same name and lose it here.
    KillProcessByName(VANTOR_EXE_NAME);
    pMutex->reset();
    FreeSvcConf(&g_objSvcConf);
    ClearLogLines();
    // Cleared before the instance goes, so the global does not point to a deleted object.
    g_pProfile = nullptr;
    CProfile::DeleteInstance();
}

}  // namespace

int CorvaneWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    CreateSharedLocks();
    g_hInstance = hInstance;
    InitLog(nullptr);
    SetCurrentDirToExeDir();
    WriteLog(LOG_DEBUG, L"Start _tWinMain...\n");
    // Client-certificate and GM token choice; missing settings leave the records zero.
    ReloadCertInfo();
    ReloadGMCertInfo();
    // Windows ends processes with higher levels first, so 0x3FF puts this one among the earliest,
    // and NORETRY suppresses the retry dialog.
    SetProcessShutdownParameters(0x3FF, SHUTDOWN_NORETRY);
    LogProductVersion();
    // Must come before the instance check, since ShowAlreadyStarted loads its text from
    // g_hResInstance.
    ChooseResourceModule();

    corvane::UniqueHandle mutex;
    switch (TakeSingleInstance(&mutex)) {
    case InstanceCheck::AlreadyRunning:
        ShowAlreadyStarted();
        return 0;
    case InstanceCheck::Go:
        RunProcess(mutex.get());
        break;
    case InstanceCheck::Failed:
        break;
    }
    // Also reached after a failed claim, when no service was started, so each step of ShutDown has
    // to cope with something that never ran.
    ShutDown(&mutex);
    return 0;
}

void ShowLastErrorBox(const wchar_t* pszText) {
    if (g_objExportAPI.m_bExportMode) return;
    // Read before any other system call can overwrite it.
    const DWORD dwErr = GetLastError();
    wchar_t* pszSystem = nullptr;
    // System texts may contain inserts such as %1; without IGNORE_INSERTS they would ask for
    // arguments that are not passed. The buffer comes from LocalAlloc, and systemText frees it.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   dwErr, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&pszSystem), 0, nullptr);
    corvane::UniqueLocal systemText(pszSystem);
    wchar_t szBox[256] = {};
    FormatW(szBox, ARRAYSIZE(szBox), L"%s: error %ld: %s", pszText ? pszText : L"", static_cast<long>(dwErr),
            pszSystem ? pszSystem : L"");
    TopMostMessageBox(szBox, MB_ICONERROR);
    WriteLog(LOG_ERR, L"%s\n", szBox);
}

bool IsSplitToken() {
    HANDLE hToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken)) return false;
    corvane::UniqueHandle token(hToken);
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD dwSize = 0;
    if (!GetTokenInformation(token.get(), TokenElevationType, &type, sizeof(type), &dwSize)) return false;
    // Both types mean that the user has a linked pair of tokens under UAC; the default type means
    // there is none. A failed query counts as not split.
    return type == TokenElevationTypeFull || type == TokenElevationTypeLimited;
}

void ShowTopmostInfoBox(const wchar_t* pszText) {
    if (g_objExportAPI.m_bExportMode) return;
    // The window is topmost only while the box is open; MessageBoxW blocks until it is closed, and
    // the next call undoes it.
    SetWindowPos(g_hMainWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    MessageBoxW(g_hMainWnd, pszText, g_szProductTitle, MB_ICONINFORMATION);
    SetWindowPos(g_hMainWnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}
