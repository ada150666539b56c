// Corvane.exe started with "Pell" beside the stand-in tunnel program, driven through the
// shared memory by the stand-in automation client: logon, logoff, quit, saved connections,
// the diagnostics files, and records that are refused.
#include "config/xml_config.h"
#include "control/brute_force_guard.h"
#include "control/export_api.h"
#include "control/messages.h"
#include "peers/autoclient/auto_client.h"
#include "platform/adapter.h"
#include "platform/secret.h"
#include "res/resource.h"
#include "tests/config/store_fixture.h"
#include "tests/connect/connect_support.h"
#include "tests/skeleton/app_folder.h"
#include <gtest/gtest.h>
#include <iphlpapi.h>
#include <cstring>

namespace {

using corvane::test::Process;

// Both helpers below use this one machine-wide key, so whatever a test sets here is seen by every
// process in the prefix until it is cleared.
const wchar_t kExportKey[] = L"SOFTWARE\\Brackmoor\\Brackmoor Corvane";

bool EnsureAdapterService() { return corvane::test::EnsureServiceRunning(L"qmsvc", 5000); }

// The byte count of a REG_SZ value has to include the terminating NUL, hence size plus one: a path
// of 10 characters is stored as 22 bytes.
bool SetExportHome(const std::wstring& home) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kExportKey, L"KOVRA_HOME", REG_SZ, home.c_str(),
                           static_cast<DWORD>((home.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Removes the value only; the key stays. The result is dropped, so calling it when nothing was set
// does no harm.
void ClearExportHome() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kExportKey, L"KOVRA_HOME"); }

// A missing key or value is not an error here: callers want the record gone, whether or not an
// earlier run left one.
void DeleteLoginRecord(const wchar_t* pszKey) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, g_szLogonInfoSubkey, 0, KEY_SET_VALUE, &hKey) == ERROR_SUCCESS) {
        RegDeleteValueW(hKey, pszKey);
        RegCloseKey(hKey);
    }
}

// Copies byte by byte without a code page, which is right for ASCII only. Adapter GUIDs and dotted
// IPv4 addresses, its uses here, stay within that.
std::wstring WidenAscii(const char* psz) { return std::wstring(psz, psz + strlen(psz)); }

// The lines of the virtual adapter that InterfaceInfo.txt must hold, read from the adapter
// list of the prefix directly.
void ExpectInterfaceOfTheVirtualAdapter(const std::wstring& text) {
    wchar_t szGuid[256] = {};
    ASSERT_EQ(0, GetVirtualAdapterGuid(szGuid, 256)) << "prefix fixture adapter missing";
    ULONG ulSize = 0;
    // The call without a buffer is expected to fail; it is made for the size it writes to ulSize.
    GetAdaptersInfo(nullptr, &ulSize);
    // At least one byte is allocated, so that data() is a real pointer even when the size came
    // back as 0.
    std::vector<BYTE> buffer(ulSize ? ulSize : 1);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &ulSize));
    // The Next pointers lead from entry to entry inside buffer, so buffer must stay alive and
    // unresized while the list is walked.
    for (auto* p = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); p; p = p->Next) {
        if (_wcsicmp(WidenAscii(p->AdapterName).c_str(), szGuid) != 0) continue;
        // Six bytes print as 17 characters, such as 02-00-4C-4F-4F-50. The limit of 31 leaves the
        // last element of the zeroed array as terminator whatever _snwprintf does.
        wchar_t szMac[32] = {};
        _snwprintf(szMac, 31, L"%02X-%02X-%02X-%02X-%02X-%02X", p->Address[0], p->Address[1], p->Address[2],
                   p->Address[3], p->Address[4], p->Address[5]);
        // Position 0, not merely found: the text has to begin with this label. The checks after it
        // accept their lines anywhere in the text.
        EXPECT_EQ(0u, text.find(L"接口名称: ")) << road::Narrow(text);
        EXPECT_NE(std::wstring::npos, text.find(std::wstring(L"物理地址: ") + szMac + L"\r\n")) << road::Narrow(text);
        EXPECT_NE(std::wstring::npos,
                  text.find(L"网络地址: " + WidenAscii(p->IpAddressList.IpAddress.String) + L"\r\n"))
            << road::Narrow(text);
        EXPECT_NE(std::wstring::npos, text.find(L"子网掩码: " + WidenAscii(p->IpAddressList.IpMask.String) + L"\r\n"))
            << road::Narrow(text);
        // The first match ends the search. Falling out of the loop means no entry had the GUID,
        // and that is reported as a failure instead of passing with nothing checked.
        return;
    }
    ADD_FAILURE() << "the fixture adapter is not in the adapter list";
}

class AutomationEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion inside MakeAppFolder leaves only that function; the wrapper makes
        // SetUp stop as well.
        ASSERT_NO_FATAL_FAILURE(skeleton::MakeAppFolder(m_files, &m_app));
        ASSERT_TRUE(EnsureAdapterService()) << "the stand-in service qmsvc is not registered in the prefix";
        // KOVRA_HOME is set to the parent folder, while the exported files are read from its
        // Export subfolder. The two must keep matching, or ExportFile finds nothing.
        m_export = m_files.Folder().Path() + L"\\Export";
        ASSERT_TRUE(CreateDirectoryW(m_export.c_str(), nullptr));
        ASSERT_TRUE(SetExportHome(m_files.Folder().Path()));
        m_config = road::DefaultConfigPath();
        // The default path is not inside the per-test folder, so a file left by an earlier run
        // would bring its saved connections into this test. Usually there is none, and the result
        // is not checked.
        DeleteFileW(m_config.c_str());
        ASSERT_TRUE(m_client.Create(g_szExportMappingName, 1024));
    }

    // Runs even when SetUp failed half way, so each step has to cope with something that was never
    // made. The program is ended first: while it runs it could still use the shared memory, write
    // the configuration or start another tunnel program behind the cleanup.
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

    // One login is started at a time: the next one waits until the front end's status poll
    // has had the tunnel program's report on the last request (two polls after it).
    bool WaitForTheReportOnTheLastLogin() {
        return road::WaitUntil([&] {
            size_t nPolls = 0;
            for (const skeleton::RecordLine& l : m_files.Lines()) {
                if (l.kind != "req") continue;
                if (l.rest.compare(0, 2, "1 ") == 0) nPolls = 0;
                else if (l.rest.compare(0, 2, "3 ") == 0) ++nPolls;
            }
            return nPolls >= 2;
        }, 10000);
    }

    // Reads the file twice, once raw for the byte order mark and once decoded for the text. A file
    // that does not exist gives "<missing>" and leaves *pbBom as it was, so a flag reused from an
    // earlier call proves nothing alone. A check that some text is absent would also pass on
    // "<missing>"; pair it with one that needs real content.
    std::wstring ExportFile(const wchar_t* pszName, bool* pbBom = nullptr) {
        std::vector<BYTE> bytes;
        std::wstring text;
        const std::wstring path = m_export + L"\\" + pszName;
        if (!corvane::test::ReadFileBytes(path, &bytes)) return L"<missing>";
        // FF FE is the UTF-16 little-endian mark. The size is tested first, so an empty or
        // one-byte file counts as having no mark and is not read past its end.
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
    // Sent by hand instead of through Ask, because the test waits for a forwarded status code, not
    // for a reply to the logon command.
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
    // Polled, since the forwarded status and the answer to a state request need not change at the
    // same instant.
    EXPECT_TRUE(road::WaitUntil([&] { return Ask({"state"}, 3000) == EXPORT_RET_CONNECTED; }, 10000));
    // Deleting the current connection leaves no current connection behind.
    EXPECT_EQ(EXPORT_RET_DELETE_OK, Ask({"delete-login", "alias=alice@127.0.0.1:443"}));
    const std::string config = road::ReadConfigText();
    EXPECT_EQ(std::string::npos, config.find("alice@127.0.0.1:443")) << config;
    // An empty element may be written in either form, and both mean that no connection is current.
    EXPECT_TRUE(config.find("<CURRENTUSER></CURRENTUSER>") != std::string::npos ||
                config.find("<CURRENTUSER/>") != std::string::npos)
        << config;

    EXPECT_EQ(EXPORT_RET_LOGOFF, Ask({"logoff"}));
    // The reply to logoff may arrive before the disconnect request has reached the tunnel program,
    // so the request is waited for separately.
    EXPECT_TRUE(road::WaitUntil([&] { return !m_files.Requests(QM_DISCONNECT).empty(); }, 10000));
    EXPECT_EQ(EXPORT_RET_QUIT, Ask({"quit"}));
    // Starts at 1 so that an exit code that was never filled in cannot pass as 0.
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
    EXPECT_EQ(EXPORT_RET_SAVE_OK, Ask({"save-login", "host=vpn.example", "port=0", "user=bob"}));
    std::string config = road::ReadConfigText();
    EXPECT_NE(std::string::npos, config.find("<ALIASID>bob@vpn.example:0</ALIASID>")) << "port 0 is taken";
    EXPECT_NE(std::string::npos, config.find("<ALIASID>bob@vpn.example:443</ALIASID>")) << config;
    EXPECT_NE(std::string::npos, config.find("<ALIASID>bob@vpn.example:443_1</ALIASID>")) << "made unique";
    EXPECT_EQ(std::string::npos, config.find("s3cret")) << "stored protected";

    EXPECT_EQ(EXPORT_RET_LOGIN_INFO_OK, Ask({"login-info", "alias=bob@vpn.example:443"}));
    bool bBom = false;
    const std::wstring info = ExportFile(L"LoginInfo.txt", &bBom);
    EXPECT_TRUE(bBom);
    // Found at position 0, so these lines must open the file in this order. The password line
    // appears because the entry was saved with rempwd=1, and it shows asterisks only.
    EXPECT_EQ(0u, info.find(L"最近访问: bob@vpn.example:443\r\n服务器: vpn.example\r\n端口: 443\r\n用户: bob\r\n"
                            L"登录模式: 密码\r\n记住密码: 是\r\n密码: ******\r\n"))
        << road::Narrow(info);
    EXPECT_EQ(EXPORT_RET_LOGIN_INFO_UNKNOWN, Ask({"login-info", "alias=nobody"}));

    EXPECT_EQ(EXPORT_RET_DELETE_OK, Ask({"delete-login", "alias=bob@vpn.example:443"}));
    // The same request again: the unknown reply shows that the first one really removed the entry.
    EXPECT_EQ(EXPORT_RET_DELETE_UNKNOWN, Ask({"delete-login", "alias=bob@vpn.example:443"}));
    config = road::ReadConfigText();
    EXPECT_EQ(std::string::npos, config.find("<ALIASID>bob@vpn.example:443</ALIASID>"));
    // The deleted alias is a prefix of this one, so its survival shows that aliases are compared
    // whole.
    EXPECT_NE(std::string::npos, config.find("<ALIASID>bob@vpn.example:443_1</ALIASID>"));
    EXPECT_EQ(EXPORT_RET_ERROR, Ask({"logon-saved", "alias=gone"}));
    // This is the entry saved without a password, and the request brings none either, so the logon
    // is refused. An alias that does not exist gets EXPORT_RET_ERROR instead, as the line before
    // shows.
    EXPECT_EQ(EXPORT_RET_NO_PASSWORD, Ask({"logon-saved", "alias=bob@vpn.example:443_1"}));
}

TEST_F(AutomationEndToEnd, DiagnosticsFilesReadBack) {
    // The scenario puts the tunnel program in the connected state without any logon. The values
    // set here reappear as text below: cipher 12 with hash 2 as "AES,SHA-1", and 1234567 bytes
    // sent as "1,234,567".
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
    ExpectInterfaceOfTheVirtualAdapter(ExportFile(L"InterfaceInfo.txt", &bBom));
    EXPECT_TRUE(bBom);
    EXPECT_EQ(0u, ExportFile(L"RouteInfo.txt").find(L"目的地址\t子网掩码\t网关\t\t接口\t\t距离\r\n"));

    EXPECT_EQ(EXPORT_RET_PASSWORD_OK, Ask({"password", "text=Tr1cky pass"}));
    const std::wstring protectedText = ExportFile(L"Password.txt", &bBom);
    EXPECT_TRUE(bBom);
    EXPECT_EQ(std::wstring::npos, protectedText.find(L"Tr1cky")) << "never in the clear";
    wchar_t szClear[256] = {};
    // Decrypting happens in the test's own process, so the protected text must not depend on
    // anything held only in Corvane's memory. The round trip also catches a missing or empty file,
    // which the search for clear text above would let through.
    ASSERT_TRUE(DecryptPassword(protectedText.c_str(), szClear, 256));
    EXPECT_STREQ(L"Tr1cky pass", szClear);

    EXPECT_EQ(EXPORT_RET_MENU_INFO_OK, Ask({"menu-info"}));
    // Every item of the tray menu by position, separators left out.
    EXPECT_EQ(L"Network Information\r\nLog\r\nDebug\r\nAbout\r\nConnect\r\nDisconnect\r\nOption\r\nExit\r\n",
              ExportFile(L"MenuInfo.txt"));
    EXPECT_EQ(EXPORT_RET_CLEAR_LOG_OK, Ask({"clear-log"}));
    EXPECT_EQ(EXPORT_RET_RELOAD_OK, Ask({"reload"}));
}

TEST_F(AutomationEndToEnd, LengthWordIsNotLookedAtAndMalformedRecordsAreRefused) {
    Start("");
    // Whatever the length word says, the record in the view is answered.
    const int32_t nState = EXPORT_CMD_GET_STATE;
    // The length word is varied from huge and negative down to 0 while the same four command bytes
    // are in the view; each time the ordinary state reply must come.
    for (int32_t nLength : {0x7FFFFFFF, -1, 4089, 2, 0}) {
        ASSERT_TRUE(m_client.SendRaw(nLength, &nState, 4));
        int32_t nCode = 0;
        ASSERT_TRUE(m_client.WaitReply(5000, &nCode)) << nLength;
        EXPECT_EQ(EXPORT_RET_NOT_CONNECTED, nCode) << nLength;
    }
    std::vector<BYTE> record;
    ASSERT_TRUE(autoclient::BuildRequest({"delete-login", "alias=x"}, &record));
    // Only the length given to Send is shortened; the alias lies near the start of the record.
    // EXPORT_RET_DELETE_UNKNOWN shows that the command was carried out up to the lookup of "x",
    // not rejected for its length.
    ASSERT_TRUE(m_client.Send(record.data(), 100));
    int32_t nCode = 0;
    ASSERT_TRUE(m_client.WaitReply(5000, &nCode)) << "a length below the command's size is answered";
    EXPECT_EQ(EXPORT_RET_DELETE_UNKNOWN, nCode);
    // A text field without its terminator is refused.
    std::fill(record.begin() + 4, record.end(), 'A');
    ASSERT_TRUE(m_client.Send(record.data(), static_cast<uint32_t>(record.size())));
    // Silence is the expected result here, so the test spends the whole 700 ms; a reply within
    // that time fails it.
    EXPECT_FALSE(m_client.WaitReply(700, &nCode));
    const int32_t nUnknown = 17;
    ASSERT_TRUE(m_client.Send(&nUnknown, 4));
    EXPECT_FALSE(m_client.WaitReply(700, &nCode)) << "an unknown command has no reply";
    EXPECT_TRUE(m_corvane.IsRunning());
    // A normal request after the refused ones shows that they did not leave the channel stuck.
    EXPECT_EQ(EXPORT_RET_NOT_CONNECTED, Ask({"state"}));
}

TEST_F(AutomationEndToEnd, StateIsConnectedOnlyWhileConnected) {
    Start("state 4\nat 6000 state 3\n");
    // This wait has to come first. Without it, the wait for "not connected" could be met by the
    // moment before the connection is up and would never see the change to state 3.
    ASSERT_TRUE(road::WaitUntil([&] { return Ask({"state"}, 3000) == EXPORT_RET_CONNECTED; }, 10000));
    EXPECT_TRUE(road::WaitUntil([&] { return Ask({"state"}, 3000) == EXPORT_RET_NOT_CONNECTED; }, 15000))
        << "reconnecting is not connected";
}

TEST_F(AutomationEndToEnd, ScriptedStandInClient) {
    // The stand-in program takes over the objects: this test's client lets go of them first.
    m_client.Close();
    const std::wstring script = m_files.Folder().File(L"auto.txt");
    const std::wstring out = m_files.Folder().File(L"auto-out.txt");
    // Runs on its own clock: the 8000 sleep has to cover the start of Corvane, which this test
    // launches after the client. Command 17 is unknown and gets no reply, which is where the
    // "timeout" line in the output comes from. The quit at the end is what lets the last Wait on
    // Corvane succeed.
    const std::string text = "create 1024\nsleep 8000\nsend state\nexpect 252\nsend 17\nreply 700\n"
                             "send quit\nexpect 254\n";
    ASSERT_TRUE(corvane::test::WriteFileBytes(script, text.data(), text.size()));
    Process client;
    ASSERT_TRUE(client.Start(corvane::test::TestExeFolder() + L"AutoClient.exe", L"--script \"" + script +
                                                                                      L"\" --out \"" + out + L"\""));
    // Gives the client time to create the shared objects before Corvane is started.
    Sleep(1000);
    ASSERT_TRUE(m_files.WriteScenario(""));
    ASSERT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", L"Pell", m_files.Env(), m_app));
    // Any value but 0 will do: an exit code that was not filled in must not look like success.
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
    // Has to equal the user, host and port given to the guard below, joined as user@host:port, or
    // the cleanup would miss the record.
    const wchar_t kKey[] = L"carol@127.0.0.1:443";
    // Clears what an interrupted earlier run may have left, since the deletion at the end is not
    // reached after a fatal assertion.
    DeleteLoginRecord(kKey);
    {
        // The failures are recorded from the test's process before the program starts, and the
        // block ends the guard's life by then. Corvane therefore has to learn of the lockout from
        // stored records, not from logons of its own.
        CBruteForceGuard guard;
        for (int i = 0; i < 3; ++i) guard.AddFailedLogonRecord(L"carol", L"127.0.0.1", L"443");
    }
    Start("");
    EXPECT_EQ(EXPORT_RET_LOGON_LOCKED, Ask({"logon", "host=127.0.0.1", "port=443", "user=carol", "password=x"}));
    bool bBom = false;
    const std::wstring notice = ExportFile(L"LogonLock.txt", &bBom);
    EXPECT_TRUE(bBom);
    const std::wstring format = road::LoadText(IDS_LOGIN_LOCKED_OUT);
    // The notice is compared only up to the placeholder, because the text put in its place varies.
    // If the placeholder were absent, substr would take the whole format, so that case is stopped
    // here.
    ASSERT_NE(std::wstring::npos, format.find(L"%s"));
    EXPECT_EQ(0u, notice.find(format.substr(0, format.find(L"%s")))) << road::Narrow(notice);
    // A connect request sent by mistake would arrive a little later; without the pause, the empty
    // list could simply mean too early.
    Sleep(1000);
    EXPECT_TRUE(m_files.Requests(QM_CONNECT).empty()) << "nothing was sent";
    DeleteLoginRecord(kKey);
}

TEST_F(AutomationEndToEnd, ChangePasswordWithoutServerPermissionAnswersAtOnce) {
    Start("");
    const DWORD dwStart = GetTickCount();
    EXPECT_EQ(EXPORT_RET_CHGPWD_UNAVAILABLE, Ask({"change-password", "old=a", "new=b", "confirm=b"}));
    // The limit is below the 10000 ms Ask would wait, so a correct but late reply fails too.
    // Unsigned subtraction keeps the difference right even if the tick count wraps in between.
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
        // Here nullptr is the wanted result: WaitForWindow is given only 50 ms, and the outer loop
        // repeats it until no dialog (class #32770) with the log title is left.
        return corvane::test::WaitForWindow(L"#32770", road::LoadText(IDS_TITLE_LOG).c_str(), m_corvane.Pid(), 50) ==
               nullptr;
    }, 5000)) << "the Log window is closed again";
}

// Each export closes the Log window it read; the next one, asked at once, waits until that
// window is gone and opens a new one.
TEST_F(AutomationEndToEnd, BackToBackLogExportsAllSucceed) {
    Start("");
    int32_t nCodes[6] = {};
    for (int32_t& nCode : nCodes) nCode = Ask({"log-info"}, 15000);
    for (int32_t nCode : nCodes) EXPECT_EQ(EXPORT_RET_LOG_WND_INFO_OK, nCode);
    EXPECT_NE(std::wstring::npos, ExportFile(L"LogWndInfo.txt").find(L"Pell said"));
}

// The client may ask before the program has made its main window: the request waits for it.
TEST_F(AutomationEndToEnd, LogWindowRequestedWhileTheProgramStartsIsExported) {
    std::vector<BYTE> record;
    ASSERT_TRUE(autoclient::BuildRequest({"log-info"}, &record));
    // Works before Start because SetUp has already created the shared memory; the request lies
    // there until the program opens it.
    ASSERT_TRUE(m_client.Send(record.data(), static_cast<uint32_t>(record.size())));
    Start("");
    int32_t nCode = -1;
    ASSERT_TRUE(m_client.WaitReply(15000, &nCode));
    EXPECT_EQ(EXPORT_RET_LOG_WND_INFO_OK, nCode);
    EXPECT_NE(std::wstring::npos, ExportFile(L"LogWndInfo.txt").find(L"Pell said"));
}

TEST_F(AutomationEndToEnd, LogonUIExportsTheLoginFields) {
    Start("");
    // With the configuration deleted in SetUp, this is the only saved connection, so the dialog
    // has just one to show.
    EXPECT_EQ(EXPORT_RET_SAVE_OK, Ask({"save-login", "host=vpn.example", "port=8443", "user=dave",
                                       "password=pw1234", "rempwd=1"}));
    EXPECT_EQ(EXPORT_RET_LOGON_UI_OK, Ask({"logon-ui"}, 15000));
    bool bBom = false;
    const std::wstring text = ExportFile(L"LogonUI.txt", &bBom);
    EXPECT_TRUE(bBom);
    // The saved connection the dialog shows, with its values; the password masked.
    EXPECT_EQ(0u, text.find(L"最近访问: dave@vpn.example:8443\r\n")) << road::Narrow(text);
    EXPECT_NE(std::wstring::npos, text.find(L"服务器: vpn.example\r\n端口: 8443\r\n用户名: dave\r\n"))
        << road::Narrow(text);
    EXPECT_NE(std::wstring::npos, text.find(L"密码: ******\r\n")) << road::Narrow(text);
    EXPECT_EQ(std::wstring::npos, text.find(L"pw1234"));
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

    ASSERT_TRUE(WaitForTheReportOnTheLastLogin());
    ASSERT_TRUE(autoclient::BuildRequest(
        {"logon-usbkey", "host=127.0.0.1", "port=443", "user=frank", "password=pw2", "pin=1234"}, &record));
    ASSERT_TRUE(m_client.Send(record.data(), static_cast<uint32_t>(record.size())));
    ASSERT_TRUE(road::WaitUntil([&] { return m_files.Requests(QM_CONNECT).size() == 2; }, 40000));
    ASSERT_TRUE(road::DecodeConnInfo(road::RequestPayload(m_files.Requests(QM_CONNECT)[1]), &conn));
    EXPECT_STREQ("frank", conn.user);
    EXPECT_STREQ("1234", conn.pin);
    EXPECT_NE(0u, conn.init & KV_FLAG_USBKEY_PIN);
}

// Each automation logon goes out with its own fields only: nothing of the logon before it.
TEST_F(AutomationEndToEnd, EachLogonCarriesOnlyItsOwnRequest) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><CORVANECONFIG><LOGININFO><USERINFO>"
        "<USER><ALIASID>gina@127.0.0.1:443</ALIASID><NAME>gina</NAME><HOST>127.0.0.1</HOST><PORT>443</PORT>"
        "<LOGINMODE>2</LOGINMODE></USER>"
        "<USER><ALIASID>hank@127.0.0.1:443</ALIASID><NAME>hank</NAME><HOST>127.0.0.1</HOST><PORT>443</PORT>"
        "<LOGINMODE>1</LOGINMODE></USER>"
        "</USERINFO><CURRENTUSER></CURRENTUSER></LOGININFO></CORVANECONFIG>";
    ASSERT_TRUE(corvane::test::WriteFileBytes(m_config, xml.data(), xml.size()));
    Start("connect-time 60000\n");
    const struct {
        std::vector<std::string> request;
        const char* pszHost;
        int32_t nPort;
        const char* pszUser;
        const char* pszPassword;
        const char* pszPin;
        int32_t nAuthType;
        uint32_t dwFlags;  // besides the auto-login flag
    } cases[] = {
        {{"logon-usbkey", "host=127.0.0.1", "port=443", "user=alice", "password=pw-alice", "pin=1234"},
         "127.0.0.1", 443, "alice", "pw-alice", "1234", AUTH_PASSWORD, KV_FLAG_USBKEY_PIN},
        {{"logon", "host=10.0.0.2", "port=8443", "user=bob", "password=pw-b"},
         "10.0.0.2", 8443, "bob", "pw-b", "", AUTH_PASSWORD, 0},
        {{"logon-saved", "alias=gina@127.0.0.1:443", "pin=9999"},
         "127.0.0.1", 443, "gina", "USBKEY", "9999", AUTH_CERT, KV_FLAG_USBKEY_PIN},
        {{"logon-saved", "alias=hank@127.0.0.1:443", "password=pw-h", "pin=5555"},
         "127.0.0.1", 443, "hank", "pw-h", "5555", AUTH_PASSWORD, KV_FLAG_USBKEY_PIN},
    };
    size_t nSent = 0;
    for (const auto& c : cases) {
        std::vector<BYTE> record;
        ASSERT_TRUE(autoclient::BuildRequest(c.request, &record));
        ASSERT_TRUE(m_client.Send(record.data(), static_cast<uint32_t>(record.size())));
        ++nSent;
        ASSERT_TRUE(road::WaitUntil([&] { return m_files.Requests(QM_CONNECT).size() == nSent; }, 40000))
            << c.request[0];
        CONN_INFO conn;
        ASSERT_TRUE(road::DecodeConnInfo(road::RequestPayload(m_files.Requests(QM_CONNECT)[nSent - 1]), &conn));
        // Whole fields, so that a longer text of an earlier request shows behind the NUL.
        CONN_INFO want;
        strcpy(want.host, c.pszHost);
        strcpy(want.user, c.pszUser);
        strcpy(want.password, c.pszPassword);
        strcpy(want.pin, c.pszPin);
        const std::string what = c.request[0] + " " + c.pszUser;
        EXPECT_EQ(0, memcmp(want.host, conn.host, sizeof(conn.host))) << what;
        EXPECT_EQ(c.nPort, conn.port) << what;
        EXPECT_EQ(0, memcmp(want.user, conn.user, sizeof(conn.user))) << what;
        EXPECT_EQ(0, memcmp(want.password, conn.password, sizeof(conn.password))) << what << ": " << conn.password;
        EXPECT_EQ(0, memcmp(want.pin, conn.pin, sizeof(conn.pin))) << what << ": " << conn.pin;
        EXPECT_EQ(c.nAuthType, conn.authtype) << what;
        EXPECT_EQ(c.dwFlags, conn.init & ~static_cast<uint32_t>(KV_FLAG_AUTO_LOGIN)) << what;
        ASSERT_TRUE(WaitForTheReportOnTheLastLogin());
    }
    // A logon the connection start refuses (no password) is still answered.
    EXPECT_EQ(EXPORT_RET_ERROR, Ask({"logon", "host=127.0.0.1", "port=443", "user=ivy"}));
    EXPECT_EQ(nSent, m_files.Requests(QM_CONNECT).size());
}

// A saved user name that the code page cannot carry would go out as "??????": the saved
// logon is refused and nothing reaches the tunnel program.
TEST_F(AutomationEndToEnd, SavedLogonWithANameTheCodePageLacksIsRefused) {
    // The test needs a code page without Cyrillic letters. Under one that has them, such as 1251,
    // the name would convert and the logon would be legitimate.
    ASSERT_EQ(GetACP(), 1252u);
    {
        CXMLConfig config;
        ASSERT_TRUE(config.Load(m_config.c_str()));
        const USER_INFO user =
            cfgtest::MakeUser(L"cyr@127.0.0.1:443", L"\x043F\x0430\x0440\x043E\x043B\x044C", L"127.0.0.1", L"443");
        // No separate save follows, so AddUser itself has to write the file for the program
        // started next to find the entry.
        ASSERT_TRUE(config.AddUser(&user));
    }
    Start("connect-time 300\n");
    EXPECT_EQ(EXPORT_RET_ERROR, Ask({"logon-saved", "alias=cyr@127.0.0.1:443", "password=pw"}));
    Sleep(500);
    EXPECT_TRUE(m_files.Requests(QM_CONNECT).empty());
    // EXPORT_RET_ERROR is also the answer to an unknown alias, so the log line is what ties the
    // refusal to the name that does not convert.
    EXPECT_NE(std::wstring::npos, road::ReadLogText().find(L"a saved field is too long or does not convert exactly"));
}

TEST_F(AutomationEndToEnd, AnOpenLoginDialogListsConnectionsAddedAndDeletedByTheClient) {
    // A prompt of the tunnel program opens the login dialog first, on its own thread.
    Start("at 500 async event 14 29\n");
    HWND hLogin = nullptr;
    ASSERT_TRUE(road::WaitUntil([&] {
        // Other dialogs of the process may be open, so the login dialog is recognised by holding
        // both of these controls, not by its title.
        for (HWND h : corvane::test::FindDialogs(m_corvane.Pid()))
            if (GetDlgItem(h, IDC_SAVED_CONNECTION) && GetDlgItem(h, IDC_LOGIN_CANCEL)) hLogin = h;
        return hLogin != nullptr;
    }, 15000));
    HWND hCombo = GetDlgItem(hLogin, IDC_SAVED_CONNECTION);
    auto listed = [&](const wchar_t* pszAlias) {
        // A start index of -1 searches the list from the top, and a negative result means not
        // found. The combo box belongs to another process; Windows carries the string across for
        // this standard message.
        return SendMessageW(hCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(pszAlias)) >= 0;
    };
    // The list starts out empty, so whatever appears later came from the requests below.
    EXPECT_EQ(0, SendMessageW(hCombo, CB_GETCOUNT, 0, 0));
    EXPECT_EQ(EXPORT_RET_SAVE_OK, Ask({"save-login", "host=vpn.example", "port=443", "user=bob"}));
    // An alias given in the request is used as it stands instead of the user@host:port form.
    EXPECT_EQ(EXPORT_RET_SAVE_OK, Ask({"save-login", "alias=second", "host=vpn.example", "port=444", "user=eve"}));
    EXPECT_TRUE(road::WaitUntil([&] { return listed(L"bob@vpn.example:443") && listed(L"second"); }, 5000))
        << "the open dialog lists what the client added";
    EXPECT_EQ(EXPORT_RET_DELETE_OK, Ask({"delete-login", "alias=second"}));
    EXPECT_TRUE(road::WaitUntil([&] { return !listed(L"second"); }, 5000)) << "and no longer what it deleted";
    // The other entry must still be there: a list that was merely emptied would satisfy the check
    // before this one.
    EXPECT_TRUE(listed(L"bob@vpn.example:443"));

    // A connection another program wrote into the file is listed once the client reloads.
    CXMLConfig other;
    // Loads the file as Corvane left it, so that adding "third" keeps bob's entry. The running
    // program is told of the change only by the reload request.
    ASSERT_TRUE(other.Load(m_config.c_str()));
    ASSERT_TRUE(other.AddUserIfNew(cfgtest::MakeUser(L"third", L"zoe", L"vpn.example", L"445")));
    EXPECT_EQ(EXPORT_RET_RELOAD_OK, Ask({"reload"}));
    EXPECT_TRUE(road::WaitUntil([&] { return listed(L"third"); }, 5000)) << "the reloaded file is listed";
}

}  // namespace
