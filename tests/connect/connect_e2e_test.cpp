// Corvane.exe under Wine beside the stand-in tunnel program: the command-line connection,
// the connected state storing the saved connection, the lock-out after three wrong
// passwords, and what the notification pipe refuses.
#include "control/brute_force_guard.h"
#include "control/messages.h"
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include "tests/skeleton/app_folder.h"
#include "ui/login_dialog.h"
#include <gtest/gtest.h>
#include <tlhelp32.h>

namespace {

using corvane::test::Process;

const wchar_t kLoginKey[] = L"alice@127.0.0.1:443";
const wchar_t kConnectArgs[] = L"-h 127.0.0.1 -p 443 -u alice -s pw -d";

void DeleteLoginRecord() {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, g_szLogonInfoSubkey, 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS) {
        RegDeleteValueW(hKey, kLoginKey);
        RegCloseKey(hKey);
    }
}

bool ProcessNamedRuns(const wchar_t* pszExe) {
    HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e = {};
    e.dwSize = sizeof(e);
    bool bFound = false;
    for (BOOL ok = Process32FirstW(hSnap, &e); ok && !bFound; ok = Process32NextW(hSnap, &e))
        bFound = _wcsicmp(e.szExeFile, pszExe) == 0;
    CloseHandle(hSnap);
    return bFound;
}

// Text of the first element of that name ("" for an empty or self-closing one).
std::string ElementText(const std::string& xml, const std::string& name) {
    size_t nOpen = xml.find("<" + name + ">");
    if (nOpen == std::string::npos) return "";
    nOpen += name.size() + 2;
    return xml.substr(nOpen, xml.find("</" + name + ">", nOpen) - nOpen);
}

// A connection waits for the virtual adapter's service (the stand-in "qmsvc").
bool EnsureAdapterService() { return corvane::test::EnsureServiceRunning(L"qmsvc", 5000); }

class ConnectEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(skeleton::MakeAppFolder(m_files, &m_app));
        ASSERT_TRUE(EnsureAdapterService()) << "the stand-in service qmsvc is not registered in the prefix";
        m_config = road::DefaultConfigPath();
        ASSERT_FALSE(m_config.empty());
        DeleteFileW(m_config.c_str());
        DeleteLoginRecord();
    }

    void TearDown() override {
        m_corvane.Terminate();
        skeleton::EndTunnelProgramsOf(m_app);
        DeleteFileW(m_config.c_str());
        DeleteLoginRecord();
    }

    void Start(const std::wstring& args, const std::string& scenario) {
        ASSERT_TRUE(m_files.WriteScenario(scenario));
        ASSERT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", args, m_files.Env(), m_app));
    }

    // Index of the first record line of that kind and code prefix.
    size_t IndexOf(const std::string& kind, const std::string& prefix) const {
        auto lines = m_files.Lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].kind == kind && lines[i].rest.compare(0, prefix.size(), prefix) == 0) return i;
        return static_cast<size_t>(-1);
    }

    skeleton::StandInFiles m_files;
    std::wstring m_app;
    std::wstring m_config;
    Process m_corvane;
};

// StartConnect sends the configured reconnect switch right before the request itself.
TEST_F(ConnectEndToEnd, CommandLineRequestFollowsTheReconnectSwitchOfStartConnect) {
    Start(kConnectArgs, "connect-time 300\n");
    ASSERT_TRUE(road::WaitUntil([&] { return !m_files.Requests(QM_CONNECT).empty(); }, 30000));
    auto connects = m_files.Requests(QM_CONNECT);
    ASSERT_EQ(1u, connects.size());
    std::vector<BYTE> payload = road::RequestPayload(connects[0]);
    ASSERT_EQ(588u, payload.size());
    CONN_INFO conn;
    ASSERT_TRUE(road::DecodeConnInfo(payload, &conn));
    EXPECT_STREQ("127.0.0.1", conn.host);
    EXPECT_EQ(443, conn.port);
    EXPECT_EQ(AUTH_COOKIE, conn.authtype) << "the command-line connection travels as a cookie";
    EXPECT_EQ(static_cast<uint32_t>(KV_FLAG_NEW_SERVER_CERT), conn.init);
    EXPECT_STREQ("alice", conn.user);
    EXPECT_STREQ("pw", conn.password);
    EXPECT_STREQ("", conn.pin);
    // Every byte after a text's terminator is zero.
    EXPECT_EQ(std::vector<BYTE>(256 - 10, 0), std::vector<BYTE>(payload.begin() + 10, payload.begin() + 256));
    EXPECT_EQ(std::vector<BYTE>(128 - 3, 0), std::vector<BYTE>(payload.begin() + 335, payload.begin() + 460));

    size_t nSwitch = IndexOf("req", "17 ");
    size_t nConnect = IndexOf("req", "1 ");
    ASSERT_NE(static_cast<size_t>(-1), nSwitch) << "QM_RECONNECT";
    EXPECT_LT(nSwitch, nConnect);
    std::vector<BYTE> flag = road::RequestPayload(m_files.Lines()[nSwitch]);
    EXPECT_EQ((std::vector<BYTE>{1, 0}), flag) << "reconnect on, as a new configuration has it";
}

TEST_F(ConnectEndToEnd, QuietCommandLineDoesNotConnect) {
    Start(std::wstring(kConnectArgs) + L" -q", "");
    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000);
    ASSERT_NE(nullptr, hMain) << "-d -q runs the tray application";
    ASSERT_TRUE(m_files.WaitFor("req", 10000, 3)) << "status polls";
    Sleep(2000);
    EXPECT_TRUE(m_files.Requests(QM_CONNECT).empty());
}

TEST_F(ConnectEndToEnd, ConnectedStoresTheSavedConnectionAndMakesItCurrent) {
    Start(kConnectArgs, "connect-time 300\non 1 after 200 status 13\n");
    ASSERT_TRUE(road::WaitUntil([&] { return !road::NotifyReplies(m_files).empty(); }, 30000));
    EXPECT_EQ(std::vector<BYTE>{QM_STATUS}, road::NotifyReplies(m_files)[0]);
    std::string config;
    ASSERT_TRUE(road::WaitUntil([&] {
        config = road::ReadConfigText();
        return config.find("<CURRENTUSER>alice@127.0.0.1:443</CURRENTUSER>") != std::string::npos;
    }, 5000)) << config;
    EXPECT_NE(std::string::npos, config.find("<ALIASID>alice@127.0.0.1:443</ALIASID>"));
    EXPECT_NE(std::string::npos, config.find("<HOST>127.0.0.1</HOST>"));
    EXPECT_NE(std::string::npos, config.find("<PORT>443</PORT>"));
    // Not remembered: the password is not stored.
    EXPECT_EQ("", ElementText(config, "PASSWORD"));
    // The tray follows the stand-in's state 4.
    EXPECT_TRUE(road::WaitUntil([] { return road::ReadLogText().find(L"Ferrowyn Corvane - Connected") != std::wstring::npos; },
                                10000));
}

TEST_F(ConnectEndToEnd, ThreeWrongPasswordsLockTheLoginKey) {
    Start(kConnectArgs,
          "connect-time 300\n"
          "on 1 after 200 status 1006\n"
          "on 1 after 200 status 1006\n"
          "on 1 after 200 status 1006\n");
    const std::wstring wrong = road::LoadText(IDS_USER_OR_PASSWORD_ERROR);
    ASSERT_FALSE(wrong.empty());
    // While the first box holds its reply, the stand-in keeps serving the status polls.
    ASSERT_NE(nullptr, corvane::test::WaitForMessageBox(m_corvane.Pid(), 30000));
    const size_t nPolls = m_files.Requests(QM_INQUERY).size();
    EXPECT_TRUE(road::WaitUntil([&] { return m_files.Requests(QM_INQUERY).size() >= nPolls + 2; }, 5000));
    EXPECT_TRUE(road::NotifyReplies(m_files).empty());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(wrong, road::AnswerMessageBox(m_corvane.Pid(), 30000)) << i;
        if (i > 0) continue;
        // The first failure opens the login dialog, modal on its notification thread; the
        // Connect command ends it there and opens it on the user-interface thread, where the
        // next failures find it open.
        HWND hLogin = corvane::test::WaitForWindow(L"#32770", L"Login", m_corvane.Pid(), 10000);
        ASSERT_NE(nullptr, hLogin);
        // Shown only once it is set up as the open login dialog.
        ASSERT_TRUE(road::WaitUntil([&] { return IsWindowVisible(hLogin) != FALSE; }, 10000));
        corvane::test::PostCommand(corvane::test::WaitForMainWindow(m_corvane.Pid(), 5000), IDM_CONNECT);
    }
    ASSERT_TRUE(road::WaitUntil([&] { return road::NotifyReplies(m_files).size() == 3; }, 10000));

    BYTE data[64] = {};
    DWORD dwSize = sizeof(data), dwType = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CURRENT_USER, g_szLogonInfoSubkey, kLoginKey, RRF_RT_ANY, &dwType,
                                          data, &dwSize));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), dwType);
    EXPECT_EQ(24u, dwSize) << "three failure times";

    // The next try: the Login step's lock-out check refuses with string 1150.
    CBruteForceGuard guard;
    g_pBruteForceGuard = &guard;
    bool bLocked = false;
    std::wstring text;
    {
        road::Background login([&] { bLocked = ShowLoginLockOut(nullptr, L"alice", L"127.0.0.1", L"443"); });
        text = road::AnswerMessageBox(GetCurrentProcessId(), 10000);
    }
    g_pBruteForceGuard = nullptr;
    EXPECT_TRUE(bLocked);
    std::wstring format = road::LoadText(IDS_LOGIN_LOCKED_OUT);
    ASSERT_NE(std::wstring::npos, format.find(L"%s"));
    EXPECT_EQ(0u, text.find(format.substr(0, format.find(L"%s")))) << road::Narrow(text);
}

TEST_F(ConnectEndToEnd, DisconnectDuringAnSmsWaitKeepsTheMainWindowAnswering) {
    // The login dialog opens at start on the user-interface thread; the SMS prompt on a
    // notification thread, owned by it.
    Start(L"", "at 3000 async event 10 26\n");
    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000);
    ASSERT_NE(nullptr, hMain);
    HWND hSms = corvane::test::WaitForWindow(L"#32770", L"SMS Auth", m_corvane.Pid(), 30000);
    ASSERT_NE(nullptr, hSms);
    HWND hCode = GetDlgItem(hSms, IDC_SMS_CODE);
    DWORD_PTR dwResult = 0;
    for (wchar_t c : std::wstring(L"123456")) SendMessageTimeoutW(hCode, WM_CHAR, c, 1, SMTO_NORMAL, 5000, &dwResult);
    corvane::test::PressButton(hSms, IDOK);
    // Verify now awaits the tunnel program's answer, which does not come.
    ASSERT_TRUE(road::WaitUntil([&] { return !m_files.Requests(QM_SMS_AUTH_CODE).empty(); }, 10000));
    EXPECT_TRUE(corvane::test::SendCommand(hMain, IDM_DISCONNECT, 5000)) << "Disconnect came back";
    EXPECT_NE(0, SendMessageTimeoutW(hMain, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &dwResult)) << "the main window answers";
    EXPECT_TRUE(road::WaitUntil([&] { return !IsWindow(hSms); }, 10000)) << "the prompt ended";
    EXPECT_FALSE(m_files.Requests(QM_DISCONNECT).empty());
}

TEST_F(ConnectEndToEnd, OnlyTheTunnelProgramIsServedOnTheNotificationPipe) {
    Start(std::wstring(kConnectArgs) + L" -q", "");
    ASSERT_NE(nullptr, corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000));
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(road::WaitUntil([&] {
        hPipe = CreateFileW(CORVANE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return hPipe != INVALID_HANDLE_VALUE;
    }, 10000));
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr);
    const BYTE status[] = {QM_STATUS, 13, 0, 0, 0};
    DWORD dwDone = 0;
    WriteFile(hPipe, status, sizeof(status), &dwDone, nullptr);
    BYTE reply[16] = {};
    EXPECT_FALSE(ReadFile(hPipe, reply, sizeof(reply), &dwDone, nullptr)) << "no reply for a stranger";
    CloseHandle(hPipe);
    EXPECT_TRUE(road::WaitUntil([&] {
        return road::ReadLogText().find(L"Notification client refused: process " + std::to_wstring(GetCurrentProcessId())) !=
               std::wstring::npos;
    }, 5000));
    EXPECT_EQ(std::string::npos, road::ReadConfigText().find("<CURRENTUSER>alice")) << "status 13 was not acted on";
}

TEST_F(ConnectEndToEnd, PortalAddressThatIsNotAWebAddressIsNeverOpened) {
    Start(kConnectArgs,
          "connect-time 300\n"
          "on 1 after 200 info 6 file:///C:/windows/system32/winver.exe\n"
          "on 1 after 200 status 13\n");
    ASSERT_TRUE(road::WaitUntil([&] { return road::NotifyReplies(m_files).size() == 2; }, 30000));
    auto replies = road::NotifyReplies(m_files);
    EXPECT_EQ(std::vector<BYTE>{QM_INFO}, replies[0]);
    EXPECT_EQ(std::vector<BYTE>{QM_STATUS}, replies[1]);
    // With an address to open, code 13 waits five seconds before its reply.
    auto lines = m_files.Lines();
    unsigned long long ullSent = 0, ullReply = 0;
    for (const auto& r : lines) {
        if (r.kind == "notify-sent" && r.rest.compare(0, 2, "07") == 0) ullSent = r.ullMs;
        if (r.kind == "notify-reply" && r.rest == "07") ullReply = r.ullMs;
    }
    ASSERT_NE(0u, ullReply);
    EXPECT_LT(ullReply - ullSent, 4000u);
    EXPECT_NE(std::wstring::npos, road::ReadLogText().find(L"Refused a portal address that is not a web address"));
    EXPECT_FALSE(ProcessNamedRuns(L"winver.exe"));
    EXPECT_FALSE(ProcessNamedRuns(L"iexplore.exe"));
}

// The log lines written by one process after the log held nFrom characters: Wine reuses
// process ids, so earlier lines of another process may carry the same one.
std::wstring LogOf(DWORD dwPid, size_t nFrom) {
    const std::wstring text = road::ReadLogText(), tag = L" [" + std::to_wstring(dwPid) + L":";
    const std::wstring all = nFrom < text.size() ? text.substr(nFrom) : std::wstring();
    std::wstring out;
    size_t start = 0;
    for (size_t nl; (nl = all.find(L"\r\n", start)) != std::wstring::npos; start = nl + 2) {
        std::wstring line = all.substr(start, nl - start);
        if (line.find(tag) != std::wstring::npos) out += line + L"\n";
    }
    return out;
}

// What the command line asks for cannot be taken as given: the user is told and nothing
// runs: no window, no connection, and for the two-argument form no configuration at all
// (neither the given one nor the default); a secret typed in that form ("-s password") is
// neither logged nor made a file.
TEST_F(ConnectEndToEnd, CommandLineThatCannotBeTakenShowsTheErrorAndEnds) {
    ASSERT_EQ(GetACP(), 1252u);
    const std::wstring secret = L"secretpw" + std::to_wstring(GetCurrentProcessId());
    const std::wstring notInCodePage = L"The entry holds characters that the system code page cannot represent";
    const struct {
        std::wstring args, text;
        bool bTwoArguments;
    } cases[] = {
        {L"-s " + secret, L"The command line holds the value of option -s and no configuration file; nothing is started", true},
        {L"-k " + secret, L"The command line holds the value of option -k and no configuration file; nothing is started", true},
        {L"-o " + secret, L"The command line holds the value of option -o and no configuration file; nothing is started", true},
        {L"ignored C:\\" + std::wstring(270, L'c'), L"The configuration file path on the command line is too long", true},
        {L"ignored C:\\\x043F" + secret + L".xml",
         L"The configuration file path on the command line holds characters that the system code page cannot represent", true},
        {L"-h 127.0.0.1 -p 443 -u alice -s \x043F\x0430\x0440\x043E\x043B\x044C -d", L"Command line option -s: " + notInCodePage, false},
        {L"-h 127.0.0.1 -p 443 -u \x0100" L"da -s pw -d", L"Command line option -u: " + notInCodePage, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(road::Narrow(c.args));
        DeleteFileW(m_config.c_str());
        const size_t nLogBefore = road::ReadLogText().size();
        Start(c.args, "");
        EXPECT_EQ(c.text, road::AnswerMessageBox(m_corvane.Pid(), 20000));
        DWORD dwExit = 1;
        ASSERT_TRUE(m_corvane.Wait(20000, &dwExit));
        EXPECT_EQ(0u, dwExit);
        const std::wstring log = LogOf(m_corvane.Pid(), nLogBefore);
        EXPECT_NE(std::wstring::npos, log.find(L"Start _tWinMain...")) << "the log of the run was found";
        EXPECT_EQ(std::wstring::npos, log.find(secret)) << road::Narrow(log);
        if (c.bTwoArguments) {
            EXPECT_EQ(std::wstring::npos, log.find(L"Autologin value")) << "no configuration was loaded";
            EXPECT_FALSE(corvane::test::FileExists(m_config)) << "the default configuration was not made";
        }
        EXPECT_EQ(std::wstring::npos, log.find(L"Corvane started")) << "no main window ran";
        EXPECT_FALSE(corvane::test::FileExists(m_app + L"\\" + secret));
        EXPECT_TRUE(m_files.Requests(QM_CONNECT).empty());
    }
}

}  // namespace
