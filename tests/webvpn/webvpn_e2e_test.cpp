// Corvane.exe under Wine beside the stand-in tunnel program, driven by the stand-in
// in-browser control: state, login, user name, login result, logout, the user interface
// brought up, and the messages that are refused while the pipe keeps serving.
#include "control/messages.h"
#include "control/webvpn_messages.h"
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include "tests/skeleton/app_folder.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

using corvane::test::Process;

// -d -q: the tray application without a login dialog and without connecting.
const wchar_t kQuietArgs[] = L"-h 127.0.0.1 -p 443 -u alice -s pw -d -q";
// The cookie is repeated inside kConnectLine as the password and as a wide literal in the log
// check of the first test. Change all three together, or that check searches the log for text that
// was never sent.
const char kCookie[] = "web-cookie-7f3a9";
const char kConnectLine[] = "connect host=127.0.0.1 port=443 authtype=1 init=0 user=bob password=web-cookie-7f3a9\n";

// One QM_START on a connection of its own: the reply as hex, "" when none came in time.
std::string StartOnNewConnection(DWORD dwTimeoutMs) {
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    // Up to 100 tries with 100 ms between them give the pipe about ten seconds to appear or to
    // have a free instance.
    for (int i = 0; i < 100 && hPipe == INVALID_HANDLE_VALUE; ++i) {
        hPipe = CreateFileW(L"\\\\.\\pipe\\BrackmoorWebVpn", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
        if (hPipe == INVALID_HANDLE_VALUE) Sleep(100);
    }
    if (hPipe == INVALID_HANDLE_VALUE) return "";
    // A client handle starts in byte mode. Message mode makes one ReadFile return one whole reply,
    // so its length can be compared exactly.
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr);
    std::string hex;
    // The event is manual-reset and serves the write first and then the read, which is why it is
    // reset in between. Once the read ends it stays signalled, so a second look at the same result
    // does not block.
    HANDLE hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = hEvent;
    const BYTE request[2] = {QM_START, 5};
    BYTE reply[64] = {};
    DWORD dwDone = 0;
    // An overlapped write may finish at once or report ERROR_IO_PENDING; both count as started.
    // This wait has no limit: dwTimeoutMs covers only the wait for the reply.
    if ((WriteFile(hPipe, request, sizeof(request), &dwDone, &ov) || GetLastError() == ERROR_IO_PENDING) &&
        GetOverlappedResult(hPipe, &ov, &dwDone, TRUE)) {
        ResetEvent(hEvent);
        BOOL bRead = ReadFile(hPipe, reply, sizeof(reply), &dwDone, &ov);
        if (bRead || GetLastError() == ERROR_IO_PENDING) {
            // The event says that the read has ended, not that it succeeded. GetOverlappedResult
            // tells the two apart and supplies the reply length; on failure hex stays empty.
            if (WaitForSingleObject(hEvent, dwTimeoutMs) == WAIT_OBJECT_0 &&
                GetOverlappedResult(hPipe, &ov, &dwDone, FALSE))
                hex = corvane::test::HexOf(std::string(reinterpret_cast<char*>(reply), dwDone));
            else
                CancelIo(hPipe);
        }
    }
    // A cancelled read can still write to reply and ov, which live on this stack frame. Waiting
    // for it to end here keeps them valid until the system is done with them.
    GetOverlappedResult(hPipe, &ov, &dwDone, TRUE);
    CloseHandle(hEvent);
    CloseHandle(hPipe);
    return hex;
}

const std::string kDisconnectedState = "030000000001000000";

// One message on a connection of its own: the reply as hex, "" when the exchange failed.
std::string ExchangeOnNewConnection(const std::string& message) {
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 200 && hPipe == INVALID_HANDLE_VALUE; ++i) {
        hPipe = CreateFileW(L"\\\\.\\pipe\\BrackmoorWebVpn", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
        if (hPipe == INVALID_HANDLE_VALUE) Sleep(GetLastError() == ERROR_PIPE_BUSY ? 5 : 50);
    }
    if (hPipe == INVALID_HANDLE_VALUE) return "";
    DWORD dwMode = PIPE_READMODE_MESSAGE, dwDone = 0;
    SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr);
    std::string hex;
    BYTE reply[64] = {};
    if (WriteFile(hPipe, message.data(), static_cast<DWORD>(message.size()), &dwDone, nullptr) &&
        ReadFile(hPipe, reply, sizeof(reply), &dwDone, nullptr))
        hex = corvane::test::HexOf(std::string(reinterpret_cast<char*>(reply), dwDone));
    CloseHandle(hPipe);
    return hex;
}
std::string ExchangeOnNewConnection(std::initializer_list<BYTE> bytes) {
    return ExchangeOnNewConnection(std::string(bytes.begin(), bytes.end()));
}

// Login dialogs of the process that still exist, shown or not.
int LoginDialogCount(DWORD dwPid) {
    // The callback has no captures, because it must convert to a plain function pointer. The
    // process id and the counter therefore travel through the LPARAM.
    struct Search {
        DWORD dwPid;
        int n;
    } search{dwPid, 0};
    EnumWindows(
        [](HWND h, LPARAM l) -> BOOL {
            auto* p = reinterpret_cast<Search*>(l);
            DWORD dwPid = 0;
            GetWindowThreadProcessId(h, &dwPid);
            // The window is recognised by a control it contains, not by its title or visibility,
            // so a login dialog hidden by Cancel is counted too.
            if (dwPid == p->dwPid && GetDlgItem(h, IDC_SAVED_CONNECTION)) ++p->n;
            // TRUE keeps the enumeration going. Stopping at the first match would make two dialogs
            // look like one.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.n;
}

bool EnsureAdapterService() { return corvane::test::EnsureServiceRunning(L"qmsvc", 5000); }

bool StopAdapterService() {
    SC_HANDLE hScm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!hScm) return false;
    SC_HANDLE h = OpenServiceW(hScm, L"qmsvc", SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS st = {};
    if (h) ControlService(h, SERVICE_CONTROL_STOP, &st);
    const bool bStopped = h && road::WaitUntil([&] { return QueryServiceStatus(h, &st) && st.dwCurrentState == SERVICE_STOPPED; }, 10000);
    if (h) CloseServiceHandle(h);
    CloseServiceHandle(hScm);
    return bStopped;
}

// The stand-in control's record: the lines after "reply"/"state", and the others whole.
struct ControlRecord {
    std::vector<std::string> lines;
    // Keeps the order of the record, so a test can compare the whole conversation with one list.
    // Both prefixes are six characters long, hence the shared substr(6); lines such as "error read
    // ..." are left out.
    std::vector<std::string> Replies() const {
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.compare(0, 6, "reply ") == 0 || l.compare(0, 6, "state ") == 0) out.push_back(l.substr(6));
        return out;
    }
    bool Has(const std::string& line) const {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }
};

class WebVpnEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion inside a helper returns only from that helper. The macro makes SetUp
        // stop as well, so nothing goes on with an unfinished folder.
        ASSERT_NO_FATAL_FAILURE(skeleton::MakeAppFolder(m_files, &m_app));
        ASSERT_TRUE(EnsureAdapterService()) << "the stand-in service qmsvc is not registered in the prefix";
        m_config = road::DefaultConfigPath();
        // Each test begins without a saved configuration, so settings left by an earlier run
        // cannot influence the login.
        DeleteFileW(m_config.c_str());
    }

    void TearDown() override {
        m_control.Terminate();
        m_corvane.Terminate();
        skeleton::EndTunnelProgramsOf(m_app);
        DeleteFileW(m_config.c_str());
        EnsureAdapterService();
    }

    // The scenario has to be on disk before the client starts. Returning only once the main window
    // exists gives the tests a running client to work with.
    void StartCorvane(const std::string& scenario) {
        ASSERT_TRUE(m_files.WriteScenario(scenario));
        ASSERT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", kQuietArgs, m_files.Env(), m_app));
        ASSERT_NE(nullptr, corvane::test::WaitForMainWindow(m_corvane.Pid(), 20000));
    }

    // Starts the stand-in control with the script; WaitControl waits for its end.
    void StartControl(const std::string& script) {
        const std::wstring scriptPath = m_files.Folder().File(L"webctl.txt");
        m_controlRecord = m_files.Folder().File(L"webctl-record.txt");
        // Every script of a test writes to the same record path. Without the delete, replies from
        // a previous control could be taken for those of the new one.
        DeleteFileW(m_controlRecord.c_str());
        ASSERT_TRUE(corvane::test::WriteFileBytes(scriptPath, script.data(), script.size()));
        ASSERT_TRUE(m_control.Start(corvane::test::TestExeFolder() + L"WebCtl.exe",
                                    L"\"" + scriptPath + L"\" \"" + m_controlRecord + L"\""));
    }
    ControlRecord WaitControl(DWORD dwTimeoutMs) {
        // Starting at 1 means that a wait which leaves the exit code unset also fails the check
        // for 0.
        DWORD dwExit = 1;
        EXPECT_TRUE(m_control.Wait(dwTimeoutMs, &dwExit)) << "the control did not finish its script";
        EXPECT_EQ(0u, dwExit);
        return ReadControlRecord();
    }
    // Can be called while the control is still running, which is how tests check that a reply has
    // not arrived yet.
    ControlRecord ReadControlRecord() const {
        ControlRecord record;
        std::string text;
        corvane::test::ReadFileAnsi(m_controlRecord, &text);
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // getline splits at the line feed only. The carriage return has to go, or the exact
            // comparisons of lines and replies would fail.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            record.lines.push_back(line);
        }
        return record;
    }

    skeleton::StandInFiles m_files;
    std::wstring m_app;
    std::wstring m_config;
    std::wstring m_controlRecord;
    Process m_corvane;
    Process m_control;
};

TEST_F(WebVpnEndToEnd, LoginStateUserNameAndLogout) {
    StartCorvane("connect-time 500\n");
    StartControl(std::string("wait-state 1 20000\n"
                             "info 5\n") +
                 kConnectLine +
                 "wait-state 4 30000\n"
                 "info 3\n"
                 "info 5\n" +
                 kConnectLine +  // while connected: refused without a result
                 "disconnect\n"
                 "wait-state 1 30000\n"
                 "info 3\n");
    ControlRecord record = WaitControl(90000);
    // One entry per script command. Numbers are little-endian: in "060303000000626f62" the bytes
    // are type 06, item 03, length 3 and then "bob". The second login gets a bare "01", without
    // the four result bytes of the first, and after the logout the name has length 0.
    const std::vector<std::string> kExpected = {
        "030000000001000000",          // disconnected
        "060500000000",                // no login result yet
        "0100000000",                  // the connect thread runs
        "030000000004000000",          // connected
        "060303000000626f62",          // "bob"
        "060500000000",
        "01",
        "0200000000",
        "030000000001000000",
        "060300000000",
    };
    EXPECT_EQ(kExpected, record.Replies());

    auto connects = m_files.Requests(QM_CONNECT);
    ASSERT_EQ(1u, connects.size()) << "the second login was refused";
    CONN_INFO conn;
    ASSERT_TRUE(road::DecodeConnInfo(road::RequestPayload(connects[0]), &conn));
    EXPECT_STREQ("127.0.0.1", conn.host);
    EXPECT_EQ(443, conn.port);
    EXPECT_EQ(AUTH_COOKIE, conn.authtype) << "the browser's login travels as a cookie";
    // The script sent init=0, so this flag is added on the way to the tunnel program.
    EXPECT_EQ(static_cast<uint32_t>(KV_FLAG_NEW_SERVER_CERT), conn.init);
    EXPECT_STREQ("bob", conn.user);
    EXPECT_STREQ(kCookie, conn.password);
    EXPECT_EQ(1u, m_files.Requests(QM_DISCONNECT).size());

    const std::wstring log = road::ReadLogText();
    EXPECT_NE(std::wstring::npos, log.find(L"ProcessActiveXCommand::User has login!"));
    EXPECT_EQ(std::wstring::npos, log.find(L"web-cookie-7f3a9")) << "the cookie is never logged";
}

TEST_F(WebVpnEndToEnd, TheTunnelProgramsWebResultIsTheLoginResult) {
    // The tunnel program refuses the browser's cookie (code 1013) and stays disconnected.
    StartCorvane("connect-time 100000\non 1 after 100 status 1013\non 1 after 400 state 1\n");
    StartControl(std::string("wait-state 1 20000\n") + kConnectLine + "sleep 1500\ninfo 5\n");
    // The last four bytes, f4 ff ff ff, are -12 in little-endian order: the browser is given this
    // value and not the tunnel program's 1013.
    EXPECT_EQ(std::vector<std::string>({"030000000001000000", "0100000000", "0605f4ffffff"}),
              WaitControl(30000).Replies());
    ASSERT_EQ(1u, m_files.Requests(QM_CONNECT).size());
    // A new login starts from 0 again.
    StartControl(std::string("wait-state 1 20000\n") + kConnectLine + "info 5\n");
    ControlRecord record = WaitControl(30000);
    EXPECT_EQ(std::vector<std::string>({"030000000001000000", "0100000000", "060500000000"}), record.Replies());
}

TEST_F(WebVpnEndToEnd, MalformedMessagesAreRefusedAndThePipeKeepsServing) {
    StartCorvane("");
    StartControl("wait-state 1 20000\n"
                 "fill 1 100\n"    // short login
                 "fill 1 590\n"    // one byte too many
                 "fill 1 5000\n"   // longer than a message may be
                 "fill 3 9000\n"
                 "connect host=127.0.0.1 port=443 authtype=1 user=bob password=x full=user\n"
                 "raw 09\n"
                 "info 9\n"
                 "inquery\n"
                 "raw\n"           // an empty message ends the connection
                 "reopen\n"
                 "inquery\n");
    ControlRecord record = WaitControl(60000);
    // A refused login answers with type 01 and -3 (fd ff ff ff). Other refused messages get their
    // type byte alone, as with "03", "09" and "06". The empty message and the reopen add no entry,
    // so twelve script commands give ten replies.
    const std::vector<std::string> kExpected = {
        "030000000001000000", "01fdffffff", "01fdffffff", "01fdffffff", "03",
        "01fdffffff",         "09",         "06",         "030000000001000000", "030000000001000000",
    };
    EXPECT_EQ(kExpected, record.Replies());
    // Read errors are not part of Replies(), so the raw lines are counted. Exactly one means that
    // the oversized messages did not cost the control its connection.
    EXPECT_EQ(1u, std::count_if(record.lines.begin(), record.lines.end(),
                                [](const std::string& l) { return l.compare(0, 11, "error read ") == 0; }))
        << "only the empty message lost its connection";
    EXPECT_TRUE(m_corvane.IsRunning());
    EXPECT_TRUE(m_files.Requests(QM_CONNECT).empty()) << "nothing reached the tunnel program";
    const std::wstring log = road::ReadLogText();
    EXPECT_NE(std::wstring::npos, log.find(L"refused a login request of 100 bytes"));
    EXPECT_NE(std::wstring::npos, log.find(L"refused a message of type 1 longer than 4096 bytes"));
}

TEST_F(WebVpnEndToEnd, StartWhileConnectedOpensNetworkInformationAndRepliesWhenItCloses) {
    StartCorvane("connect-time 300\n");
    StartControl(std::string("wait-state 1 20000\n") + kConnectLine + "wait-state 4 30000\nstart 5\ninfo 5\n");
    HWND hDialog = nullptr;
    // The control is blocked inside "start 5" at this point, so the window has to be found and
    // closed from here.
    ASSERT_TRUE(road::WaitUntil([&] {
        auto dialogs = corvane::test::FindDialogs(m_corvane.Pid());
        hDialog = dialogs.empty() ? nullptr : dialogs[0];
        return hDialog != nullptr;
    }, 30000)) << "QM_START while connected opens the Network Information window";
    EXPECT_EQ(road::LoadText(IDS_TITLE_NETWORK_INFO), corvane::test::GetWindowTextOf(hDialog));
    Sleep(500);
    // The three replies are state 1, the accepted login and state 4. A fourth would mean that
    // QM_START was answered too early.
    EXPECT_EQ(3u, ReadControlRecord().Replies().size()) << "no reply while the window is open";
    // Posted, not sent, so the test does not depend on how long the dialog takes to handle the
    // close.
    PostMessageW(hDialog, WM_CLOSE, 0, 0);
    ControlRecord record = WaitControl(30000);
    // The script runs in order, so the "info 5" reply can only follow the one for "start 5", which
    // arrives once the window is closed.
    EXPECT_EQ(std::vector<std::string>({"030000000001000000", "0100000000", "030000000004000000", "100500000000",
                                        "060500000000"}),
              record.Replies());
    EXPECT_NE(std::wstring::npos, road::ReadLogText().find(L"QM_START OK"));
}

TEST_F(WebVpnEndToEnd, StartWhileDisconnectedHoldsItsReplyWhileTheLoginDialogIsOpen) {
    StartCorvane("");
    StartControl("wait-state 1 20000\nstart 5\n");
    ASSERT_TRUE(road::WaitUntil([&] { return !corvane::test::FindDialogs(m_corvane.Pid()).empty(); }, 20000))
        << "QM_START while disconnected opens the login dialog";
    // Cancel only hides the login dialog: it stays open, and so does the request.
    corvane::test::PressButton(corvane::test::FindDialogs(m_corvane.Pid())[0], IDCANCEL);
    Sleep(1000);
    // The single reply is the one for "wait-state"; the start request is still unanswered a second
    // after Cancel, and the control is still waiting for it.
    EXPECT_EQ(1u, ReadControlRecord().Replies().size());
    EXPECT_TRUE(m_control.IsRunning());
    // Other clients are served meanwhile.
    Process second;
    const std::wstring script = m_files.Folder().File(L"second.txt"), out = m_files.Folder().File(L"second-record.txt");
    ASSERT_TRUE(corvane::test::WriteFileBytes(script, "inquery\n", 8));
    ASSERT_TRUE(second.Start(corvane::test::TestExeFolder() + L"WebCtl.exe", L"\"" + script + L"\" \"" + out + L"\""));
    ASSERT_TRUE(second.Wait(20000));
    std::string text;
    ASSERT_TRUE(corvane::test::ReadFileAnsi(out, &text));
    EXPECT_NE(std::string::npos, text.find("reply 030000000001000000")) << text;
}

TEST_F(WebVpnEndToEnd, ABurstOfStartsKeepsOneLoginDialogAndAnswersEveryCaller) {
    StartCorvane("");
    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 5000);
    ASSERT_NE(nullptr, hMain);
    constexpr int kCallers = 12;
    // Sized before any thread starts and never resized. Each caller writes only its own element,
    // and each element is read after its thread is joined, so no lock is needed.
    std::vector<std::string> replies(kCallers);
    std::vector<std::thread> callers;
    // This caller opens the dialog and is answered only when that dialog ends, so its 90 seconds
    // must outlast the rest of the test. The later callers are answered at once and get 20.
    callers.emplace_back([&] { replies[0] = StartOnNewConnection(90000); });
    // The dialog must exist before the others start; otherwise one of them could be the caller
    // that opens it and waits.
    ASSERT_TRUE(road::WaitUntil([&] { return LoginDialogCount(m_corvane.Pid()) > 0; }, 20000));
    for (int i = 1; i < kCallers; ++i) {
        // The index is captured by value because the loop changes i while the threads run.
        callers.emplace_back([&, i] { replies[i] = StartOnNewConnection(20000); });
        Sleep(100);
    }
    // Starts at 1 on purpose: caller 0 is still waiting for its dialog, and joining it here would
    // block until its timeout.
    for (int i = 1; i < kCallers; ++i) callers[i].join();
    for (int i = 1; i < kCallers; ++i)
        EXPECT_EQ("100500000000", replies[i]) << "caller " << i << " is answered while the dialog is open";
    EXPECT_EQ(1, LoginDialogCount(m_corvane.Pid())) << "one login dialog, never a nested one";
    // The first caller is answered when its dialog ends; Exit is carried out.
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_EXIT));
    EXPECT_TRUE(m_corvane.Wait(60000)) << "Exit after the burst ends the program";
    callers[0].join();
    EXPECT_EQ("100500000000", replies[0]);
}

// Logins of several pages at once, each with its own user, password and PIN, also while the
// first one waits for the adapter's service: the one told "started" reaches the tunnel
// program with its own fields, the others are refused while it is being started, and
// nothing of theirs goes out.
TEST_F(WebVpnEndToEnd, LoginsAtOnceEachKeepTheirOwnFieldsOrAreRefused) {
    StartCorvane("connect-time 100000\n");
    constexpr int kLogins = 4;
    const struct {
        const char* name;
        DWORD dwApartMs;
        bool bAdapterLate;  // the connect threads wait for the adapter's service
    } rounds[] = {{"adapter ready, 2 ms apart", 2, false},
                  {"adapter ready 1.5 s later, 300 ms apart", 300, true},
                  {"adapter ready again, 10 ms apart", 10, false}};
    size_t nConnectsBefore = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        ASSERT_EQ(kDisconnectedState, ExchangeOnNewConnection({QM_INQUERY}));
        if (round.bAdapterLate) ASSERT_TRUE(StopAdapterService());
        std::thread adapter([&] {
            if (!round.bAdapterLate) return;
            Sleep(1500);
            EnsureAdapterService();
        });
        std::vector<std::string> users, replies(kLogins);
        std::vector<std::thread> pages;
        for (int i = 0; i < kLogins; ++i) {
            const std::string tag = std::to_string(nConnectsBefore) + "-" + std::to_string(i);
            users.push_back("u" + tag);
            CONN_INFO conn;
            strcpy(conn.host, "127.0.0.1");
            conn.port = 443;
            conn.authtype = AUTH_PASSWORD;
            strcpy(conn.user, ("u" + tag).c_str());
            strcpy(conn.password, ("cookie-" + tag).c_str());
            strcpy(conn.pin, ("pin-" + tag).c_str());
            std::string msg(1, static_cast<char>(QM_CONNECT));
            msg.append(reinterpret_cast<const char*>(&conn), sizeof(conn));
            pages.emplace_back([&replies, i, msg] { replies[i] = ExchangeOnNewConnection(msg); });
            Sleep(round.dwApartMs);
        }
        for (auto& t : pages) t.join();
        adapter.join();
        std::vector<std::string> started;
        for (int i = 0; i < kLogins; ++i) {
            if (replies[i] == "0100000000") started.push_back(users[i]);
            else EXPECT_EQ("01", replies[i]) << users[i] << ": refused as a login that cannot be taken now";
        }
        ASSERT_TRUE(road::WaitUntil([&] { return m_files.Requests(QM_CONNECT).size() > nConnectsBefore; }, 20000));
        Sleep(1500);  // a login that was wrongly taken as well reaches the tunnel program meanwhile
        const auto connects = m_files.Requests(QM_CONNECT);
        std::vector<std::string> sentUsers;
        for (size_t n = nConnectsBefore; n < connects.size(); ++n) {
            CONN_INFO sent;
            ASSERT_TRUE(road::DecodeConnInfo(road::RequestPayload(connects[n]), &sent));
            sentUsers.push_back(sent.user);
            const std::string tag = std::string(sent.user).substr(1);
            EXPECT_EQ("cookie-" + tag, sent.password) << sent.user << " goes out with its own password";
            EXPECT_EQ("pin-" + tag, sent.pin) << sent.user << " goes out with its own PIN";
        }
        std::sort(sentUsers.begin(), sentUsers.end());
        EXPECT_EQ(started, sentUsers) << "each login told started reaches the tunnel program once, as itself";
        EXPECT_EQ(1u, started.size()) << "one login is started at a time";
        EXPECT_EQ(started.size(), connects.size() - nConnectsBefore) << "only a started login reaches the tunnel program";
        nConnectsBefore = connects.size();
        EXPECT_EQ("0200000000", ExchangeOnNewConnection({QM_DISCONNECT}));
        ASSERT_TRUE(road::WaitUntil([&] { return ExchangeOnNewConnection({QM_INQUERY}) == kDisconnectedState; },
                                    30000));
    }
}

TEST_F(WebVpnEndToEnd, UsbKeyLoginWithoutACertificateChoiceIsNotStarted) {
    StartCorvane("");
    StartControl("wait-state 1 20000\n"
                 "connect host=127.0.0.1 port=443 authtype=1 init=0x2 user=bob password=x pin=1234\n"
                 "info 5\n");
    // The certificate selection runs on the client's thread; cancel whatever it opens.
    road::WaitUntil([&] {
        for (HWND h : corvane::test::FindDialogs(m_corvane.Pid())) corvane::test::PressButton(h, IDCANCEL);
        return !m_control.IsRunning();
    }, 30000);
    ControlRecord record = WaitControl(10000);
    ASSERT_EQ(3u, record.Replies().size());
    // fe ff ff ff is -2, which differs from the -3 given for a malformed login.
    EXPECT_EQ("01feffffff", record.Replies()[1]) << "not 0: no login was started";
    EXPECT_EQ("060500000000", record.Replies()[2]);
    // Leaves time for a late connect request to reach the tunnel program before the check that
    // there is none.
    Sleep(1000);
    EXPECT_TRUE(m_files.Requests(QM_CONNECT).empty());
}

}  // namespace
