#include "tests/login/login_fixture.h"
#include "control/brute_force_guard.h"
#include "control/command_pipe.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/messages.h"
#include "control/peer_server.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "res/resource.h"

namespace login {

namespace {
// The comma expression opens the log and creates the shared locks once per process, in that order,
// when the statics are initialised.
const int s_nReady = (InitLog(L"login_tests.txt"), CreateSharedLocks(), 0);
}  // namespace

FileCertSetting::FileCertSetting() {
    DWORD dwSize = sizeof(m_dwOld);
    // A value that is missing, or is no DWORD, leaves m_bHad false. The destructor then deletes
    // the value and does not write a 0 that was not there before.
    m_bHad = RegGetValueW(HKEY_CURRENT_USER, g_szCertSettingsKey, L"IsUseFileCert", RRF_RT_REG_DWORD, nullptr,
                          &m_dwOld, &dwSize) == ERROR_SUCCESS;
}

FileCertSetting::~FileCertSetting() {
    if (m_bHad)
        Set(m_dwOld);
    else
        RegDeleteKeyValueW(HKEY_CURRENT_USER, g_szCertSettingsKey, L"IsUseFileCert");
}

void FileCertSetting::Set(DWORD dwValue) {
    RegSetKeyValueW(HKEY_CURRENT_USER, g_szCertSettingsKey, L"IsUseFileCert", REG_DWORD, &dwValue, sizeof(dwValue));
}

USER_INFO MakeSaved(const wchar_t* alias, const wchar_t* user, const wchar_t* host, const wchar_t* port,
                    const wchar_t* mode, const wchar_t* password, const wchar_t* remember) {
    USER_INFO u;
    CopyUserField(u.szAliasId, alias);
    CopyUserField(u.szName, user);
    CopyUserField(u.szHost, host);
    CopyUserField(u.szPort, port);
    CopyUserField(u.szLoginMode, mode);
    CopyUserField(u.szPassword, password);
    CopyUserField(u.szRemPassword, remember);
    CopyUserField(u.szRemPinWord, L"0");
    return u;
}

void LoginTest::SetUp() {
    (void)s_nReady;
    g_hResInstance = GetModuleHandleW(nullptr);
    ASSERT_TRUE(g_objXMLConfig.Load(m_folder.File(L"CorvaneConfig.xml").c_str()));
    g_connectEnv = DefaultConnectEnv();
    // Both checks of the machine are replaced by "yes", so a login does not depend on the adapter
    // or on WMI where the tests run.
    g_connectEnv.pfnIsAdapterReady = [] { return true; };
    g_connectEnv.pfnIsWmiRunning = [] { return true; };
    g_objPeerServerList.Reset();
    g_conn = CONN_INFO();
    g_wLoginMode = MODE_PASSWORD;
    g_bStopAutoConnect = 0;
    m_fileCert.Set(0);
    ClearLogLines();
}

void LoginTest::TearDown() {
    // The dialog goes first: its thread may still read the connection environment, the request and
    // the guard that are reset below.
    CloseAll();
    m_standin.Terminate();
    m_standin.Wait(5000);
    KillProcessByName(VANTOR_EXE_NAME);
    g_connectEnv = DefaultConnectEnv();
    g_objPeerServerList.Reset();
    g_conn = CONN_INFO();
    ClearPendingUserInfo();
    g_pBruteForceGuard = nullptr;
    g_wLoginMode = MODE_PASSWORD;
    g_bStopAutoConnect = 0;
}

void LoginTest::StartStandIn() {
    // ASSERT in a helper leaves only the helper, not the test that called it. The scenario is
    // written before the program that gets these files is started.
    ASSERT_TRUE(m_files.WriteScenario("connect-time 60000\n"));
    ASSERT_TRUE(skeleton::StartStandIn(&m_standin, m_files, corvane::test::TestExeFolder() + L"Vantor.exe"));
}

void LoginTest::AddSaved(const USER_INFO& u, bool bCurrent) {
    ASSERT_TRUE(g_objXMLConfig.AddUserToList(u));
    ASSERT_TRUE(g_objXMLConfig.AddUser(&u));
    if (!bCurrent) return;
    ASSERT_TRUE(g_objXMLConfig.SetCurrentUser(u.szAliasId));
    ASSERT_TRUE(g_objXMLConfig.SetCurrentUserRecord(u));
}

HWND LoginTest::Open() {
    if (m_thread.joinable()) m_thread.join();
    // Cleared before the thread starts. A true left from the previous dialog would let CloseAll
    // stop its rounds at once and then wait in join for an open dialog.
    m_bDone = false;
    m_thread = std::thread([this] {
        ShowLoginDialog(nullptr, TRUE);
        m_bDone = true;
    });
    HWND hDlg = nullptr;
    road::WaitUntil([&] { return (hDlg = g_hLoginDlg) != nullptr && IsWindowVisible(hDlg); }, 5000);
    return hDlg;
}

HWND LoginTest::WaitForNewDialog(HWND hOld, DWORD dwTimeoutMs) {
    HWND hDlg = nullptr;
    road::WaitUntil([&] { return (hDlg = g_hLoginDlg) != nullptr && hDlg != hOld && IsWindowVisible(hDlg); },
                    dwTimeoutMs);
    return hDlg != hOld ? hDlg : nullptr;
}

void LoginTest::CloseAll() {
    // Up to 40 rounds of 250 ms, about 10 seconds. Message boxes are answered first because the
    // dialog cannot finish while one is open, and the rounds repeat because a dialog may be opened
    // anew after the last was ended.
    for (int i = 0; i < 40 && m_thread.joinable(); ++i) {
        for (HWND hBox : corvane::test::FindMessageBoxes(GetCurrentProcessId())) corvane::test::PressButton(hBox, IDOK);
        if (g_hLoginDlg) EndLoginDialog(nullptr);
        if (road::WaitUntil([this] { return m_bDone.load(); }, 250)) break;
    }
    if (m_thread.joinable()) m_thread.join();
}

void LoginTest::SetField(HWND hDlg, int nId, const std::wstring& text) {
    SetDlgItemTextW(hDlg, nId, text.c_str());
}

void LoginTest::FillLocalLogin(HWND hDlg, const std::wstring& user, const std::wstring& password) {
    SetField(hDlg, IDC_SERVER, L"127.0.0.1");
    SetField(hDlg, IDC_PORT, L"443");
    SetField(hDlg, IDC_USERNAME, user);
    SetField(hDlg, IDC_PASSWORD, password);
}

std::wstring LoginTest::Field(HWND hDlg, int nId) {
    wchar_t sz[512] = {};
    GetDlgItemTextW(hDlg, nId, sz, 512);
    return sz;
}

std::wstring LoginTest::LoginExpectingBox(HWND hDlg) {
    corvane::test::PressButton(hDlg, IDOK);
    std::wstring text = road::AnswerMessageBox(GetCurrentProcessId(), 10000);
    // A round trip through the dialog's own loop: the step that showed the box has finished
    // (focus moved, buttons back) before the caller looks.
    DWORD_PTR dwResult = 0;
    SendMessageTimeoutW(hDlg, WM_NULL, 0, 0, SMTO_BLOCK, 5000, &dwResult);
    return text;
}

HWND LoginTest::FocusOf(HWND hDlg) {
    // GetFocus reports only the calling thread's focus, and the dialog runs on another one.
    GUITHREADINFO info = {sizeof(info)};
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(hDlg, nullptr), &info)) return nullptr;
    return info.hwndFocus;
}

bool LoginTest::FocusComesTo(HWND hDlg, int nId) {
    return road::WaitUntil([&] { return FocusOf(hDlg) == GetDlgItem(hDlg, nId); }, 5000);
}

std::vector<CONN_INFO> LoginTest::ConnectRequests() {
    std::vector<CONN_INFO> out;
    for (const auto& r : m_files.Requests(QM_CONNECT)) {
        CONN_INFO c;
        if (road::DecodeConnInfo(road::RequestPayload(r), &c)) out.push_back(c);
    }
    // The tests stand in for the main window's status poll: the tunnel program's report on a
    // request it got ends that login's start, so that the next login may be started.
    if (!out.empty()) QueryConnStatus();
    return out;
}

}  // namespace login
