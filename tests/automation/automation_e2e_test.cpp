// Corvane.exe started with "Pell" beside the stand-in tunnel program, driven through the
// shared memory by the stand-in automation client: logon, logoff, quit, saved connections,
// the diagnostics files, and records that are refused.
#include "config/xml_config.h"
#include "control/brute_force_guard.h"
#include "control/export_api.h"
#include "control/messages.h"
#include "peers/autoclient/auto_client.h"
#include "platform/secret.h"
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include "tests/skeleton/app_folder.h"
#include <gtest/gtest.h>

namespace {

using corvane::test::Process;

const wchar_t kExportKey[] = L"SOFTWARE\\Brackmoor\\Brackmoor Corvane";

bool EnsureAdapterService() { return corvane::test::EnsureServiceRunning(L"qmsvc", 5000); }

bool SetExportHome(const std::wstring& home) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kExportKey, L"KOVRA_HOME", REG_SZ, home.c_str(),
                           static_cast<DWORD>((home.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

void ClearExportHome() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kExportKey, L"KOVRA_HOME"); }

void DeleteLoginRecord(const wchar_t* pszKey) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, g_szLogonInfoSubkey, 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS) {
        RegDeleteValueW(hKey, pszKey);
        RegCloseKey(hKey);
    }
}

class AutomationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(skeleton::MakeAppFolder(m_files, &m_app));
        ASSERT_TRUE(EnsureAdapterService()) << "the stand-in service qmsvc is not registered in the prefix";
        m_export = m_files.Folder().Path() + L"\\Export";
        ASSERT_TRUE(CreateDirectoryW(m_export.c_str(), nullptr));
        ASSERT_TRUE(SetExportHome(m_files.Folder().Path()));
        m_config = road::DefaultConfigPath();
        DeleteFileW(m_config.c_str());
        ASSERT_TRUE(m_client.Create(g_szExportMappingName, 1024));
    }

    void TearDown() override {
        m_corvane.Terminate();
        skeleton::EndTunnelProgramsOf(m_app);
        m_client.Close();
        ClearExportHome();
        DeleteFileW(m_config.c_str());
    }

    void Start(const std::string& scenario) {
        ASSERT_TRUE(m_files.WriteScenario(scenario));
        ASSERT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", L"Pell", m_files.Env(), m_app));
        // The channel is opened before the main window is made.
        ASSERT_NE(nullptr, corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000));
    }

    // Sends the request and waits for that reply; other codes (forwarded status) are skipped.
    int32_t Ask(const std::vector<std::string>& words, DWORD dwTimeoutMs = 10000) {
        std::vector<BYTE> record;
        EXPECT_TRUE(autoclient::BuildRequest(words, &record)) << words[0];
        m_client.Send(record.data(), static_cast<uint32_t>(record.size()));
        int32_t nCode = -1;
        return m_client.WaitReply(dwTimeoutMs, &nCode) ? nCode : -1;
    }

    std::wstring ExportFile(const wchar_t* pszName, bool* pbBom = nullptr) {
        std::vector<BYTE> bytes;
        std::wstring text;
        const std::wstring path = m_export + L"\\" + pszName;
        if (!corvane::test::ReadFileBytes(path, &bytes)) return L"<missing>";
        if (pbBom) *pbBom = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
        corvane::test::ReadFileUtf16(path, &text);
        return text;
    }

    skeleton::StandInFiles m_files;
    autoclient::AutoClient m_client;
    std::wstring m_app, m_export, m_config;
    Process m_corvane;
};

TEST_F(AutomationEndToEnd, LogonForwardsStatusThenLogoffAndQuit) {
    Start("connect-time 300\non 1 after 200 status 13\n");
    EXPECT_EQ(EXPORT_RET_NOT_CONNECTED, Ask({"state"}));
    std::vector<BYTE> record;
    ASSERT_TRUE(autoclient::BuildRequest({"logon", "host=127.0.0.1", "port=443", "user=alice", "password=pw"}, &record));
    ASSERT_TRUE(m_client.Send(record.data(), static_cast<uint32_t>(record.size())));
    std::vector<int32_t> seen;
    ASSERT_TRUE(m_client.WaitForCode(13, 40000, &seen)) << "the connected status is forwarded";

    auto connects = m_files.Requests(QM_CONNECT);
    ASSERT_EQ(1u, connects.size());
    CONN_INFO conn;
    ASSERT_TRUE(road::DecodeConnInfo(road::RequestPayload(connects[0]), &conn));
    EXPECT_STREQ("127.0.0.1", conn.host);
    EXPECT_EQ(443, conn.port);
    EXPECT_STREQ("alice", conn.user);
    EXPECT_STREQ("pw", conn.password);
    EXPECT_EQ(AUTH_PASSWORD, conn.authtype);
    EXPECT_EQ(std::wstring::npos, road::ReadLogText().find(L"pw\n")) << "no password in the log";
    // The automation logon becomes a saved connection.
    EXPECT_TRUE(road::WaitUntil([] {
        return road::ReadConfigText().find("<CURRENTUSER>alice@127.0.0.1:443</CURRENTUSER>") != std::string::npos;
    }, 5000));
    EXPECT_TRUE(road::WaitUntil([&] { return Ask({"state"}, 3000) == EXPORT_RET_CONNECTED; }, 10000));

    EXPECT_EQ(EXPORT_RET_LOGOFF, Ask({"logoff"}));
    EXPECT_TRUE(road::WaitUntil([&] { return !m_files.Requests(QM_DISCONNECT).empty(); }, 10000));
    EXPECT_EQ(EXPORT_RET_QUIT, Ask({"quit"}));
    DWORD dwExit = 1;
    EXPECT_TRUE(m_corvane.Wait(40000, &dwExit)) << "quit ends the program";
    EXPECT_EQ(0u, dwExit);
}

TEST_F(AutomationEndToEnd, SavedConnectionsAddExportAndDelete) {
    Start("");
    EXPECT_EQ(EXPORT_RET_SAVE_BAD_PORT, Ask({"save-login", "host=vpn.example", "port=65536", "user=bob"}));
    EXPECT_EQ(EXPORT_RET_SAVE_OK,
              Ask({"save-login", "host=vpn.example", "port=443", "user=bob", "password=s3cret", "rempwd=1"}));
    EXPECT_EQ(EXPORT_RET_SAVE_OK, Ask({"save-login", "host=vpn.example", "port=443", "user=bob"}));
    std::string config = road::ReadConfigText();
    EXPECT_NE(std::string::npos, config.find("<ALIASID>bob@vpn.example:443</ALIASID>")) << config;
    EXPECT_NE(std::string::npos, config.find("<ALIASID>bob@vpn.example:443_1</ALIASID>")) << "made unique";
    EXPECT_EQ(std::string::npos, config.find("s3cret")) << "stored protected";

    EXPECT_EQ(EXPORT_RET_LOGIN_INFO_OK, Ask({"login-info", "alias=bob@vpn.example:443"}));
    bool bBom = false;
    const std::wstring info = ExportFile(L"LoginInfo.txt", &bBom);
    EXPECT_TRUE(bBom);
    EXPECT_EQ(0u, info.find(L"最近访问: bob@vpn.example:443\r\n服务器: vpn.example\r\n端口: 443\r\n用户: bob\r\n"
                            L"登录模式: 密码\r\n记住密码: 是\r\n密码: ******\r\n"))
        << road::Narrow(info);
    EXPECT_EQ(EXPORT_RET_LOGIN_INFO_UNKNOWN, Ask({"login-info", "alias=nobody"}));

    EXPECT_EQ(EXPORT_RET_DELETE_OK, Ask({"delete-login", "alias=bob@vpn.example:443"}));
    EXPECT_EQ(EXPORT_RET_DELETE_UNKNOWN, Ask({"delete-login", "alias=bob@vpn.example:443"}));
    config = road::ReadConfigText();
    EXPECT_EQ(std::string::npos, config.find("<ALIASID>bob@vpn.example:443</ALIASID>"));
    EXPECT_NE(std::string::npos, config.find("<ALIASID>bob@vpn.example:443_1</ALIASID>"));
    EXPECT_EQ(EXPORT_RET_ERROR, Ask({"logon-saved", "alias=gone"}));
    EXPECT_EQ(EXPORT_RET_NO_PASSWORD, Ask({"logon-saved", "alias=bob@vpn.example:443_1"}));
}

TEST_F(AutomationEndToEnd, DiagnosticsFilesReadBack) {
    Start("state 4\nset server-ip 10.1.2.3\nset bytes-sent 1234567\nset cipher 12\nset hash 2\nset protocol 4\n");
    ASSERT_TRUE(road::WaitUntil([&] { return Ask({"state"}, 3000) == EXPORT_RET_CONNECTED; }, 10000));
    EXPECT_EQ(EXPORT_RET_NETWORK_INFO_OK, Ask({"network-info"}));
    bool bBom = false;
    const std::wstring stats = ExportFile(L"StatisticsInfo.txt", &bBom);
    EXPECT_TRUE(bBom);
    EXPECT_EQ(0u, stats.find(L"服务器地址: 10.1.2.3\r\n")) << road::Narrow(stats);
    EXPECT_NE(std::wstring::npos, stats.find(L"密码组合: AES,SHA-1\r\n"));
    EXPECT_NE(std::wstring::npos, stats.find(L"连接状态: Connected\r\n"));
    EXPECT_NE(std::wstring::npos, stats.find(L"发送的隧道字节数: 1,234,567\r\n"));
    EXPECT_NE(L"<missing>", ExportFile(L"InterfaceInfo.txt"));
    EXPECT_EQ(0u, ExportFile(L"RouteInfo.txt").find(L"目的地址\t子网掩码\t网关\t\t接口\t\t距离\r\n"));

    EXPECT_EQ(EXPORT_RET_PASSWORD_OK, Ask({"password", "text=Tr1cky pass"}));
    const std::wstring protectedText = ExportFile(L"Password.txt", &bBom);
    EXPECT_TRUE(bBom);
    EXPECT_EQ(std::wstring::npos, protectedText.find(L"Tr1cky")) << "never in the clear";
    wchar_t szClear[256] = {};
    ASSERT_TRUE(DecryptPassword(protectedText.c_str(), szClear, 256));
    EXPECT_STREQ(L"Tr1cky pass", szClear);

    EXPECT_EQ(EXPORT_RET_MENU_INFO_OK, Ask({"menu-info"}));
    const std::wstring menu = ExportFile(L"MenuInfo.txt");
    EXPECT_NE(std::wstring::npos, menu.find(L"\r\n")) << road::Narrow(menu);
    EXPECT_EQ(EXPORT_RET_CLEAR_LOG_OK, Ask({"clear-log"}));
    EXPECT_EQ(EXPORT_RET_RELOAD_OK, Ask({"reload"}));
}

TEST_F(AutomationEndToEnd, MalformedRecordsAreRefusedWithoutACrash) {
    Start("");
    const int32_t nState = EXPORT_CMD_GET_STATE;
    int32_t nCode = 0;
    for (int32_t nLength : {0x7FFFFFFF, -1, 4089, 2}) {
        ASSERT_TRUE(m_client.SendRaw(nLength, &nState, 4));
        EXPECT_FALSE(m_client.WaitReply(700, &nCode)) << nLength;
    }
    // A text field without its terminator, and a record shorter than its command's.
    std::vector<BYTE> record;
    ASSERT_TRUE(autoclient::BuildRequest({"delete-login", "alias=x"}, &record));
    std::fill(record.begin() + 4, record.end(), 'A');
    ASSERT_TRUE(m_client.Send(record.data(), static_cast<uint32_t>(record.size())));
    EXPECT_FALSE(m_client.WaitReply(700, &nCode));
    ASSERT_TRUE(m_client.Send(record.data(), 100));
    EXPECT_FALSE(m_client.WaitReply(700, &nCode));
    const int32_t nUnknown = 17;
    ASSERT_TRUE(m_client.Send(&nUnknown, 4));
    EXPECT_FALSE(m_client.WaitReply(700, &nCode)) << "an unknown command has no reply";
    EXPECT_TRUE(m_corvane.IsRunning());
    EXPECT_EQ(EXPORT_RET_NOT_CONNECTED, Ask({"state"}));
}

TEST_F(AutomationEndToEnd, ScriptedStandInClient) {
    // The stand-in program takes over the objects: this test's client lets go of them first.
    m_client.Close();
    const std::wstring script = m_files.Folder().File(L"auto.txt");
    const std::wstring out = m_files.Folder().File(L"auto-out.txt");
    const std::string text = "create 1024\nsleep 8000\nsend state\nexpect 252\nsend 17\nreply 700\n"
                             "send quit\nexpect 254\n";
    ASSERT_TRUE(corvane::test::WriteFileBytes(script, text.data(), text.size()));
    Process client;
    ASSERT_TRUE(client.Start(corvane::test::TestExeFolder() + L"AutoClient.exe", L"--script \"" + script +
                                                                                      L"\" --out \"" + out + L"\""));
    Sleep(1000);
    ASSERT_TRUE(m_files.WriteScenario(""));
    ASSERT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", L"Pell", m_files.Env(), m_app));
    DWORD dwExit = 9;
    ASSERT_TRUE(client.Wait(60000, &dwExit));
    std::string result;
    corvane::test::ReadFileAnsi(out, &result);
    EXPECT_EQ(0u, dwExit) << result;
    EXPECT_NE(std::string::npos, result.find("expect-ok 252")) << result;
    EXPECT_NE(std::string::npos, result.find("timeout")) << result;
    EXPECT_NE(std::string::npos, result.find("expect-ok 254")) << result;
    EXPECT_TRUE(m_corvane.Wait(40000));
}

TEST_F(AutomationEndToEnd, LockedOutLogonIsRefusedWithTheNotice) {
    const wchar_t kKey[] = L"carol@127.0.0.1:443";
    DeleteLoginRecord(kKey);
    {
        CBruteForceGuard guard;
        for (int i = 0; i < 3; ++i) guard.AddFailedLogonRecord(L"carol", L"127.0.0.1", L"443");
    }
    Start("");
    EXPECT_EQ(EXPORT_RET_LOGON_LOCKED, Ask({"logon", "host=127.0.0.1", "port=443", "user=carol", "password=x"}));
    bool bBom = false;
    const std::wstring notice = ExportFile(L"LogonLock.txt", &bBom);
    EXPECT_TRUE(bBom);
    const std::wstring format = road::LoadText(IDS_LOGIN_LOCKED_OUT);
    ASSERT_NE(std::wstring::npos, format.find(L"%s"));
    EXPECT_EQ(0u, notice.find(format.substr(0, format.find(L"%s")))) << road::Narrow(notice);
    Sleep(1000);
    EXPECT_TRUE(m_files.Requests(QM_CONNECT).empty()) << "nothing was sent";
    DeleteLoginRecord(kKey);
}

TEST_F(AutomationEndToEnd, ChangePasswordWithoutServerPermissionAnswersAtOnce) {
    Start("");
    const DWORD dwStart = GetTickCount();
    EXPECT_EQ(EXPORT_RET_CHGPWD_UNAVAILABLE, Ask({"change-password", "old=a", "new=b", "confirm=b"}));
    EXPECT_LT(GetTickCount() - dwStart, 5000u);
}

TEST_F(AutomationEndToEnd, LogWindowTextIsExportedAndTheWindowClosed) {
    Start("");
    EXPECT_EQ(EXPORT_RET_LOG_WND_INFO_OK, Ask({"log-info"}, 15000));
    bool bBom = false;
    const std::wstring text = ExportFile(L"LogWndInfo.txt", &bBom);
    EXPECT_TRUE(bBom);
    EXPECT_NE(std::wstring::npos, text.find(L"Pell said")) << road::Narrow(text);
    EXPECT_TRUE(road::WaitUntil([&] {
        return corvane::test::WaitForWindow(L"#32770", road::LoadText(IDS_TITLE_LOG).c_str(), m_corvane.Pid(), 50) ==
               nullptr;
    }, 5000)) << "the Log window is closed again";
}

TEST_F(AutomationEndToEnd, LogonUIExportsTheLoginFields) {
    Start("");
    EXPECT_EQ(EXPORT_RET_SAVE_OK, Ask({"save-login", "host=vpn.example", "port=8443", "user=dave"}));
    EXPECT_EQ(EXPORT_RET_LOGON_UI_OK, Ask({"logon-ui"}, 15000));
    bool bBom = false;
    const std::wstring text = ExportFile(L"LogonUI.txt", &bBom);
    EXPECT_TRUE(bBom);
    EXPECT_NE(std::wstring::npos, text.find(L"服务器: ")) << road::Narrow(text);
    EXPECT_NE(std::wstring::npos, text.find(L"密码: ")) << road::Narrow(text);
    EXPECT_TRUE(m_corvane.IsRunning());
}

TEST_F(AutomationEndToEnd, SavedAndUsbKeyLogonsCarryTheirCredentials) {
    Start("connect-time 300\n");
    EXPECT_EQ(EXPORT_RET_SAVE_OK, Ask({"save-login", "host=127.0.0.1", "port=443", "user=erin", "password=saved-pw",
                                       "rempwd=1"}));
    std::vector<BYTE> record;
    ASSERT_TRUE(autoclient::BuildRequest({"logon-saved", "alias=erin@127.0.0.1:443"}, &record));
    ASSERT_TRUE(m_client.Send(record.data(), static_cast<uint32_t>(record.size())));
    ASSERT_TRUE(road::WaitUntil([&] { return m_files.Requests(QM_CONNECT).size() == 1; }, 40000));
    CONN_INFO conn;
    ASSERT_TRUE(road::DecodeConnInfo(road::RequestPayload(m_files.Requests(QM_CONNECT)[0]), &conn));
    EXPECT_STREQ("erin", conn.user);
    EXPECT_STREQ("saved-pw", conn.password) << "the remembered password";
    EXPECT_EQ(AUTH_PASSWORD, conn.authtype);

    ASSERT_TRUE(autoclient::BuildRequest(
        {"logon-usbkey", "host=127.0.0.1", "port=443", "user=frank", "password=pw2", "pin=1234"}, &record));
    ASSERT_TRUE(m_client.Send(record.data(), static_cast<uint32_t>(record.size())));
    ASSERT_TRUE(road::WaitUntil([&] { return m_files.Requests(QM_CONNECT).size() == 2; }, 40000));
    ASSERT_TRUE(road::DecodeConnInfo(road::RequestPayload(m_files.Requests(QM_CONNECT)[1]), &conn));
    EXPECT_STREQ("frank", conn.user);
    EXPECT_STREQ("1234", conn.pin);
    EXPECT_NE(0u, conn.init & KV_FLAG_USBKEY_PIN);
}

// A saved user name that the code page cannot carry would go out as "??????": the saved
// logon is refused and nothing reaches the tunnel program.
TEST_F(AutomationEndToEnd, SavedLogonWithANameTheCodePageLacksIsRefused) {
    ASSERT_EQ(GetACP(), 1252u);
    {
        CXMLConfig config;
        ASSERT_TRUE(config.Load(m_config.c_str()));
        USER_INFO user;
        CopyUserField(user.szAliasId, L"cyr@127.0.0.1:443");
        CopyUserField(user.szName, L"\x043F\x0430\x0440\x043E\x043B\x044C");
        CopyUserField(user.szHost, L"127.0.0.1");
        CopyUserField(user.szPort, L"443");
        CopyUserField(user.szLoginMode, L"0");
        CopyUserField(user.szRemPassword, L"0");
        ASSERT_TRUE(config.AddUser(&user));
    }
    Start("connect-time 300\n");
    EXPECT_EQ(EXPORT_RET_ERROR, Ask({"logon-saved", "alias=cyr@127.0.0.1:443", "password=pw"}));
    Sleep(500);
    EXPECT_TRUE(m_files.Requests(QM_CONNECT).empty());
    EXPECT_NE(std::wstring::npos, road::ReadLogText().find(L"a saved field is too long or does not convert exactly"));
}

}  // namespace
