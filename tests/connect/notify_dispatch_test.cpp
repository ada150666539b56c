// The dispatcher, the status handling and the preferred-server search in this process,
// with the configuration store on a file of the test's own.
#include "config/xml_config.h"
#include "control/brute_force_guard.h"
#include "control/connect.h"
#include "control/conn_state.h"
#include "control/messages.h"
#include "control/notify_pipe.h"
#include "control/prefer_server.h"
#include "control/status_handler.h"
#include "platform/log.h"
#include "platform/portal_url.h"
#include "res/resource.h"
#include "tests/config/store_fixture.h"
#include "tests/connect/connect_support.h"
#include "ui/login_dialog.h"
#include "ui/two_step_verify.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <mutex>
#include <thread>

using cfgtest::MakeUser;
using corvane::test::GetLogText;
using road::Dispatch;

namespace {

std::vector<BYTE> V(std::initializer_list<int> v) {
    std::vector<BYTE> out;
    for (int b : v) out.push_back(static_cast<BYTE>(b));
    return out;
}

// Connection attempts of the preferred-server worker, as "host:port".
std::mutex g_attemptsLock;
std::vector<std::string> g_attempts;
std::string g_refusedHost;
int RecordAttempt(const CONN_INFO& request, CLoginTurn*) {
    std::lock_guard<std::mutex> lock(g_attemptsLock);
    g_attempts.push_back(std::string(request.host) + ":" + std::to_string(request.port));
    return g_refusedHost == request.host ? -1 : 0;
}
size_t AttemptCount() {
    std::lock_guard<std::mutex> lock(g_attemptsLock);
    return g_attempts.size();
}
std::vector<std::string> Attempts() {
    std::lock_guard<std::mutex> lock(g_attemptsLock);
    return g_attempts;
}

// Calls the handlers directly, without a pipe, against a store in a temporary folder. The search
// state is kept in globals, so it is reset both before and after a test.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_objXMLConfig.Load(m_folder.File(L"CorvaneConfig.xml").c_str()));
        cfgtest::SetPasswordLogin("10.9.9.9", "pw");
        ResetFlags();
        ClearLogLines();
        g_pfnPreferStartConnect = RecordAttempt;
        g_attempts.clear();
        g_refusedHost.clear();
    }
    void TearDown() override {
        // Let a worker that still runs end.
        g_bProcessProxIP = 0;
        // The flag is cleared before the event wakes the worker, so that it finds the search over.
        // g_hPreferIPEvent becoming null marks its end.
        if (g_hPreferIPEvent) SetEvent(g_hPreferIPEvent);
        road::WaitUntil([] { return g_hPreferIPEvent == nullptr; }, 3000);
        // Put back after that wait, as a worker still running would otherwise call the real
        // StartConnect.
        g_pfnPreferStartConnect = StartConnect;
        ClearPendingUserInfo();
        g_pBruteForceGuard = nullptr;
        ResetFlags();
    }
    static void ResetFlags() {
        g_bProcessProxIP = g_bNotProcessProxIP = g_bPreferListTried = g_bPreferThreadStarted = g_bPreferListOpen = 0;
        g_nProxDetectMode = 0;
        g_vecPreferServIP.clear();
        g_bOpenUrl = 0;
        g_szUrl[0] = 0;
        g_bDisconnectLocked = g_bReconnectedOnce = 0;
    }
    // A saved connection that is also the current one and the pending one.
    void MakeCurrent(const USER_INFO& u) {
        ASSERT_TRUE(g_objXMLConfig.AddUserToList(u));
        ASSERT_TRUE(g_objXMLConfig.AddUser(&u));
        ASSERT_TRUE(g_objXMLConfig.SetCurrentUser(u.szAliasId));
        ASSERT_TRUE(g_objXMLConfig.SetCurrentUserRecord(u));
        BuildPendingUserInfo(nullptr, &u);
    }
    // Runs on the calling thread, so a status that shows a box does not return until the box is
    // answered.
    void Status(int32_t code, const std::wstring& text = L"") {
        STATUS_MESSAGE msg;
        msg.nCode = code;
        msg.szText = text;
        ProcessTunnelStatus(msg);
    }
    // A status code whose handling shows a box: the box's text.
    std::wstring StatusWithBox(int32_t code) {
        // The login dialog of 1006 or 1045 opens after the box and holds the same thread, so it is
        // closed here before the function returns.
        road::Background run([&] { Status(code); });
        std::wstring text = road::AnswerMessageBox(GetCurrentProcessId(), 10000);
        CloseLoginDialogOf(code);
        return text;
    }
    // 1006 and 1045 open the login dialog, modal on the handling thread, when none is open.
    static void CloseLoginDialogOf(int32_t code) {
        if (code != QM_ERR_USER_PASSWORD && code != QM_ERR_ACCOUNT_LOCKED) return;
        road::WaitUntil([] { return g_hLoginDlg != nullptr; }, 5000);
        EndLoginDialog(nullptr);
    }

    corvane::test::TempFolder m_folder;
};

// The reply starts with the message's type, known or not. In this table a value follows just for
// the proximity status: its info code and four bytes. Messages cut short, such as a status with
// two bytes of its four-byte code, get the type alone.
TEST_F(Dispatcher, RepliesEchoTheTypeAndShortMessagesAreNotActedOn) {
    struct Case {
        std::vector<BYTE> msg, reply;
    } cases[] = {
        {V({9}), V({9})},
        {V({15, 1, 2}), V({15})},
        {V({QM_INFO, 99}), V({QM_INFO})},
        {V({QM_INFO, INFO_PROCESSING_PROXIMITY_STATUS}), V({QM_INFO, 4, 0, 0, 0, 0})},
        {V({QM_INFO}), V({QM_INFO})},
        {V({QM_INFO, INFO_PREFER_SERVER_IP, 1, 2, 3, 4}), V({QM_INFO})},
        {V({QM_STATUS, 13, 0}), V({QM_STATUS})},
        {V({QM_PASSWORD_INFO, 16, 0, 0}), V({QM_PASSWORD_INFO})},
        {V({QM_SMS_AUTH, 25, 0, 0, 0}), V({QM_SMS_AUTH})},
        {V({QM_RSA_PIN_STATUS, 1, 0, 0, 0}), V({QM_RSA_PIN_STATUS})},
        {V({QM_TWO_STEP_VERIFY, 1, 0, 0, 0}), V({QM_TWO_STEP_VERIFY})},
        {V({QM_PEER_SERVER_LIST}), V({QM_PEER_SERVER_LIST})},
    };
    g_nChangePwdResult = 0;
    for (const Case& c : cases) EXPECT_EQ(c.reply, Dispatch(c.msg)) << int(c.msg[0]);
    EXPECT_EQ(0, g_nChangePwdResult) << "a short password result is ignored";
    EXPECT_FALSE(g_bOpenUrl);
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"too short"));
}

TEST_F(Dispatcher, PortalAddressesAreKeptOnlyWhenTheyArePlainWebAddresses) {
    std::string base = "https://portal.example.com/";
    // The base has 27 characters, so 228 are added to make 255; the type and info bytes bring the
    // message to 257.
    std::string fits = base + std::string(255 - base.size(), 'a');
    struct Case {
        std::string url;
        bool kept;
    } cases[] = {
        {fits, true},                      // a 257-byte message
        {fits + "b", false},               // 258 bytes
        {"http://10.0.0.1/", true},
        {"file:///C:/windows/system32/calc.exe", false},
        {"https://a b/", false},
        {"https://a\"b/", false},
        {"javascript:alert(1)", false},
        {"\\\\server\\share\\x.exe", false},
    };
    for (const Case& c : cases) {
        // An old address is put in place first, so that a refused address can be seen to leave it
        // as it was.
        g_bOpenUrl = 0;
        strcpy(g_szUrl, "http://old/");
        EXPECT_EQ(V({QM_INFO}), Dispatch(EncodeInfoText(INFO_URL, c.url)));
        EXPECT_EQ(c.kept, g_bOpenUrl == 1) << c.url;
        EXPECT_EQ(c.kept ? c.url : std::string("http://old/"), std::string(g_szUrl)) << c.url;
    }
}

TEST_F(Dispatcher, PasswordInformation) {
    {
        // Holding a turn is what lets a verdict through. The end of the block ends the turn, so
        // the 1006 that follows meets no waiting change.
        CChangePwdTurn turn;
        ASSERT_TRUE(turn.IsOwned());
        Dispatch(EncodePasswordInfo(16));
        int32_t nResult = 0;
        EXPECT_TRUE(WaitChangePasswordResult(0, &nResult));
        EXPECT_EQ(16, nResult);
    }
    // A verdict with no change waiting for it does not answer the next change.
    Dispatch(EncodePasswordInfo(1006));
    {
        CChangePwdTurn turn;
        ASSERT_TRUE(turn.IsOwned());
        int32_t nResult = 0;
        EXPECT_FALSE(WaitChangePasswordResult(0, &nResult));
    }

    g_bChangePwdEnabled = 0;
    Dispatch(EncodePasswordInfo(PWD_INFO_CHANGE_URL, "https://pw.example.com/change"));
    EXPECT_STREQ(L"https://pw.example.com/change", g_szChangePwdUrl);
    EXPECT_EQ(1, g_bChangePwdEnabled);
    // Allows the change without an address and so clears the earlier one; the refused command line
    // below then starts from an empty text.
    Dispatch(EncodePasswordInfo(PWD_INFO_CHANGE_ENABLED));
    EXPECT_STREQ(L"", g_szChangePwdUrl);
    g_bChangePwdEnabled = 0;
    Dispatch(EncodePasswordInfo(PWD_INFO_CHANGE_URL, "cmd.exe /c calc"));
    EXPECT_STREQ(L"", g_szChangePwdUrl);
    EXPECT_EQ(0, g_bChangePwdEnabled);
    Dispatch(EncodePasswordInfo(PWD_INFO_FORGOT_URL, "https://pw.example.com/forgot"));
    EXPECT_STREQ(L"https://pw.example.com/forgot", g_szForgotPwdUrl);
    // 308 characters in all; the address stored before stays as it was.
    Dispatch(EncodePasswordInfo(PWD_INFO_FORGOT_URL, "https://" + std::string(300, 'x')));
    EXPECT_STREQ(L"https://pw.example.com/forgot", g_szForgotPwdUrl) << "too long: refused, not cut";
    Dispatch(EncodePasswordInfo(PWD_INFO_FORGOT_URL_NONE));
    EXPECT_STREQ(L"", g_szForgotPwdUrl);
}

TEST_F(Dispatcher, SessionCookieAndTwoStepPrompt) {
    g_bSessionCookie = 0;
    Dispatch(EncodeInfoText(INFO_SESSION_COOKIE, "SESSION=abc"));
    EXPECT_STREQ("SESSION=abc", g_szSessionCookie);
    EXPECT_EQ(1, g_bSessionCookie);
    // The flag is cleared and the login switched to a certificate; a cookie that arrives now does
    // not set it again.
    g_bSessionCookie = 0;
    g_conn.authtype = AUTH_CERT;
    Dispatch(EncodeInfoText(INFO_SESSION_COOKIE, "SESSION=def"));
    EXPECT_EQ(0, g_bSessionCookie);

    EXPECT_EQ(V({QM_TWO_STEP_PROMPT}), Dispatch(EncodeTwoStepPrompt(5, L"Enter the code")));
    EXPECT_STREQ(L"Enter the code", g_objTwoStepVrfy.m_szPrompt);
    EXPECT_EQ(5, g_objTwoStepVrfy.m_nResult);
    // Code and prompt are taken separately: 255 characters are refused as a prompt, while the
    // result still goes from 5 to 6.
    Dispatch(EncodeTwoStepPrompt(6, std::wstring(255, L'x')));
    EXPECT_STREQ(L"Enter the code", g_objTwoStepVrfy.m_szPrompt) << "too long: prompt kept";
    EXPECT_EQ(6, g_objTwoStepVrfy.m_nResult) << "the code is still handled";
}

TEST_F(Dispatcher, PeerServerListIsStoredWithThePendingConnection) {
    MakeCurrent(MakeUser(L"alice@10.9.9.9:443", L"alice", L"10.9.9.9", L"443"));
    std::vector<PEER_SERVER> six;
    for (int i = 0; i < 6; ++i) {
        PEER_SERVER p = {};
        p.nType = PEER_TYPE_HOST;
        snprintf(p.szHost, sizeof(p.szHost), "peer%d.example.com", i);
        p.wPort = static_cast<uint16_t>(8440 + i);
        six.push_back(p);
    }
    EXPECT_EQ(V({QM_PEER_SERVER_LIST}), Dispatch(EncodePeerServerList(six)));
    CPeerServerList list;
    USER_INFO pending;
    ASSERT_TRUE(GetPendingUserInfo(&pending));
    g_objXMLConfig.GetPeerServers(&pending, &list);
    // Six are received and logged, four are kept. GetNext giving peer0 shows that the list is
    // filled from the front.
    EXPECT_EQ(4, list.GetCount());
    PEER_SERVER first;
    ASSERT_TRUE(list.GetNext(&first));
    EXPECT_STREQ("peer0.example.com", first.szHost);
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"Peer server list. 6 servers"));
}

TEST_F(Dispatcher, ConnectedStoresThePendingConnectionAndClearsTheLockOut) {
    // The process id gives this run a registry key of its own, deleted once the guard is gone.
    std::wstring subkey = L"Software\\Ferrowyn\\Ferrowyn Corvane\\SecureDispatch" + std::to_wstring(GetCurrentProcessId());
    {
        CBruteForceGuard guard(DefaultLocalTimeSource(), subkey.c_str());
        g_pBruteForceGuard = &guard;
        // One failed logon is on record beforehand, so the count of 0 after the connected status
        // shows a reset.
        guard.AddFailedLogonRecord(L"alice", L"10.9.9.9", L"443");
        USER_INFO pending = MakeUser(L"alice@10.9.9.9:443", L"alice", L"10.9.9.9", L"443");
        CopyUserField(pending.szPassword, L"secret");
        // "0" means the password is not to be remembered: it is in the pending record but must not
        // reach the store.
        CopyUserField(pending.szRemPassword, L"0");
        BuildPendingUserInfo(nullptr, &pending);
        g_bStopAutoConnect = 1;
        Status(QM_ERR_CONNECTED);
        EXPECT_EQ(0, guard.FindProber(L"alice@10.9.9.9:443")->GetFailedCount());
        // The guard is local to the block, so the global must let go of it first.
        g_pBruteForceGuard = nullptr;
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, subkey.c_str());
    USER_INFO saved, current;
    ASSERT_TRUE(g_objXMLConfig.FindUser(L"alice@10.9.9.9:443", &saved));
    EXPECT_STREQ(L"", saved.szPassword) << "not remembered";
    ASSERT_TRUE(g_objXMLConfig.GetCurrentUser(&current));
    EXPECT_STREQ(L"alice@10.9.9.9:443", current.szAliasId);
    EXPECT_EQ(0, g_bStopAutoConnect);
    std::string file;
    corvane::test::ReadFileAnsi(m_folder.File(L"CorvaneConfig.xml"), &file);
    EXPECT_NE(std::string::npos, file.find("<CURRENTUSER>alice@10.9.9.9:443</CURRENTUSER>"));
}

TEST_F(Dispatcher, CodesWithHandlingOfTheirOwn) {
    Status(QM_ERR_WEB_RESULT);
    EXPECT_EQ(-12, GetWebLoginResult());
    Status(QM_ERR_HIDE_LOGIN);
    EXPECT_EQ(1, g_bDisconnectLocked);
    Status(QM_ERR_PREFER_IP_RECONNECT);
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"Receive Prefer server ip reconnect!"));
    // 1014 shows nothing.
    Status(QM_ERR_SILENT_STOP);
    // A modal box on this thread would have kept Status from returning; this looks for one shown
    // from another thread.
    EXPECT_TRUE(corvane::test::FindMessageBoxes(GetCurrentProcessId()).empty());
    // 1045 formats its string with the text.
    std::wstring text;
    {
        road::Background run([&] { Status(QM_ERR_ACCOUNT_LOCKED, L"12:30"); });
        text = road::AnswerMessageBox(GetCurrentProcessId(), 10000);
        CloseLoginDialogOf(QM_ERR_ACCOUNT_LOCKED);
    }
    std::wstring format = road::LoadText(IDS_ACCOUNT_LOCKED);
    // The part of the format before %s, followed by the five characters of "12:30", must open the
    // box's text; whatever follows %s is not compared.
    EXPECT_EQ(format.substr(0, format.find(L"%s")) + L"12:30", text.substr(0, format.find(L"%s") + 5));
    EXPECT_EQ(1, g_bStopAutoConnect);
}

TEST_F(Dispatcher, PreferredServersAreTriedInTurnThenTheOrigin) {
    MakeCurrent(MakeUser(L"alice@10.9.9.9:443", L"alice", L"10.9.9.9", L"443"));
    g_nProxDetectMode = 1;
    // Addresses and ports go in network byte order, the port as a 32-bit value. An accepted offer
    // is answered with the info code and a four-byte 1.
    EXPECT_EQ(V({QM_INFO, 1, 1, 0, 0, 0}), Dispatch(EncodePreferServerIP(inet_addr("10.1.1.1"), htonl(8443))));
    EXPECT_EQ(V({QM_INFO, 1, 1, 0, 0, 0}), Dispatch(EncodePreferServerIP(inet_addr("10.2.2.2"), htonl(9443))));
    // This offer gets the type alone, yet it is stored with the others, as the list of three below
    // shows.
    EXPECT_EQ(V({QM_INFO}), Dispatch(EncodePreferServerIP(inet_addr("10.9.9.9"), htonl(443))))
        << "the host in use is not answered";
    EXPECT_EQ(0, g_bProcessProxIP) << "only set when the worker starts";
    // An offer of address 0 and port 0 ends the list and starts the worker.
    Dispatch(EncodePreferServerIP(0, 0));
    ASSERT_TRUE(road::WaitUntil([] { return AttemptCount() == 1; }, 5000));
    EXPECT_EQ(1, g_bProcessProxIP);
    EXPECT_EQ(1, g_bPreferThreadStarted);
    std::vector<std::wstring> stored;
    g_objXMLConfig.GetCurProxIPList(&stored);
    EXPECT_EQ((std::vector<std::wstring>{L"10.1.1.1:8443", L"10.2.2.2:9443", L"10.9.9.9:443"}), stored);

    // An unreachable report moves the worker on by one: after the first failure the second server
    // is tried, after the second the third. Waiting for the count in between keeps a report from
    // arriving before the attempt it belongs to.
    Status(QM_ERR_CONNECT_SERVER);
    ASSERT_TRUE(road::WaitUntil([] { return AttemptCount() == 2; }, 5000));
    Status(QM_ERR_CONNECT_SERVER);
    ASSERT_TRUE(road::WaitUntil([] { return AttemptCount() == 3; }, 5000));
    // The third record is the origin itself.
    Status(QM_ERR_CONNECT_SERVER);
    ASSERT_TRUE(road::WaitUntil([] { return AttemptCount() == 4; }, 5000));
    EXPECT_EQ((std::vector<std::string>{"10.1.1.1:8443", "10.2.2.2:9443", "10.9.9.9:443", "10.9.9.9:443"}), Attempts());
    EXPECT_TRUE(road::WaitUntil([] { return g_bNotProcessProxIP == 1 && g_bProcessProxIP == 0; }, 3000));
    // The search is over: the next failure reaches the user.
    EXPECT_EQ(road::LoadText(IDS_CONNECT_SERVER_ERROR), StatusWithBox(QM_ERR_CONNECT_SERVER));
    EXPECT_EQ(4u, AttemptCount());
    // Offers after the search are only logged.
    EXPECT_EQ(V({QM_INFO}), Dispatch(EncodePreferServerIP(inet_addr("10.7.7.7"), htonl(1))));
}

TEST_F(Dispatcher, AWrongPasswordEndsTheSearchInsteadOfBeingResent) {
    MakeCurrent(MakeUser(L"alice@10.9.9.9:443", L"alice", L"10.9.9.9", L"443"));
    g_nProxDetectMode = 1;
    Dispatch(EncodePreferServerIP(inet_addr("10.1.1.1"), htonl(8443)));
    Dispatch(EncodePreferServerIP(inet_addr("10.2.2.2"), htonl(9443)));
    Dispatch(EncodePreferServerIP(0, 0));
    ASSERT_TRUE(road::WaitUntil([] { return AttemptCount() == 1; }, 5000));
    EXPECT_EQ(road::LoadText(IDS_USER_OR_PASSWORD_ERROR), StatusWithBox(QM_ERR_USER_PASSWORD));
    EXPECT_TRUE(road::WaitUntil([] { return g_hPreferIPEvent == nullptr; }, 3000)) << "the worker ended";
    EXPECT_EQ(1u, AttemptCount());
    EXPECT_EQ(0, g_bProcessProxIP);
}

TEST_F(Dispatcher, StoredListIsUsedOnceAndUnusablePortsArePassedOver) {
    MakeCurrent(MakeUser(L"alice@10.9.9.9:443", L"alice", L"10.9.9.9", L"443"));
    g_nProxDetectMode = 1;
    // The first two entries have no usable port and are passed over; port 1 is a valid number, so
    // the third is tried.
    ASSERT_EQ(0, SetCurProxIPList({L"10.3.3.3:abc", L"no-colon", L"10.5.5.5:1", L"10.4.4.4:443"}));
    // No status follows a start that is refused here, so the worker must go on by itself: one
    // failure report leads to two attempts.
    g_refusedHost = "10.5.5.5";
    Status(QM_ERR_CONNECT_SERVER);
    ASSERT_TRUE(road::WaitUntil([] { return AttemptCount() == 2; }, 5000));
    EXPECT_EQ((std::vector<std::string>{"10.5.5.5:1", "10.4.4.4:443"}), Attempts());
    EXPECT_EQ(1, g_bPreferListTried);
    Status(QM_ERR_CONNECT_SERVER);
    ASSERT_TRUE(road::WaitUntil([] { return AttemptCount() == 3; }, 5000));
    EXPECT_EQ("10.9.9.9:443", Attempts()[2]) << "back at the first server";
    EXPECT_EQ(road::LoadText(IDS_CONNECT_SERVER_ERROR), StatusWithBox(QM_ERR_CONNECT_SERVER));
    EXPECT_EQ(0, g_bPreferListTried);
}

// Two notification threads offer addresses at the same moment: every offer lands whole in
// the one list, and the worker's reader gets a copy.
TEST_F(Dispatcher, PreferredOffersOfTwoThreadsAtOnceKeepTheListWhole) {
    constexpr int kOffers = 20000;
    const auto offer = [](uint32_t nThread) {
        for (uint32_t i = 0; i < kOffers; ++i)
            AddPreferServIPandPort(htonl((10u << 24) | (nThread << 16) | i), htonl(1000 + nThread));
    };
    std::thread first(offer, 1), second(offer, 2);
    first.join();
    second.join();
    const std::vector<PREFER_SERV_IP> list = g_vecPreferServIP;
    ASSERT_EQ(2u * kOffers, list.size()) << "no offer lost, none of an earlier list left";
    std::vector<int> seen(2 * kOffers, 0);
    for (const PREFER_SERV_IP& rec : list) {
        unsigned a = 0, t = 0, hi = 0, lo = 0;
        ASSERT_EQ(4, sscanf(rec.szIP, "%u.%u.%u.%u", &a, &t, &hi, &lo)) << rec.szIP;
        ASSERT_TRUE(a == 10 && (t == 1 || t == 2)) << rec.szIP;
        EXPECT_EQ(std::to_string(1000 + t), rec.szPort) << rec.szIP;
        ++seen[(t - 1) * kOffers + hi * 256 + lo];
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 2 * kOffers) << "each offer once";
}

// Values that notification threads and the status poll write while others read: every copy
// is one whole value, never parts of two.
TEST(SharedCopies, AreWholeWhileAnotherThreadWrites) {
    const std::string urls[2] = {"https://a.example/" + std::string(200, 'a'), "https://b.example/b"};
    const struct {
        const char* name;
        std::function<void(int)> write;
        std::function<bool()> readWhole;
        int nWrites;
    } objects[] = {
        {"forgot-password address",
         [&](int i) {
             PASSWORD_INFO_MESSAGE msg;
             msg.nCode = PWD_INFO_FORGOT_URL;
             msg.text.pData = urls[i & 1].c_str();
             msg.text.nLength = urls[i & 1].size();
             ProcessPasswordInfo(msg);
         },
         [&] {
             wchar_t sz[264] = {};
             GetForgotPwdUrl(sz, ARRAYSIZE(sz));
             const std::string got = road::Narrow(sz);
             return got.empty() || got == urls[0] || got == urls[1];
         },
         8000},
        {"forgot-password menu address",
         [&](int i) {
             const std::wstring wide(urls[i & 1].begin(), urls[i & 1].end());
             SetForgotPwdMenuUrl(wide.c_str());
         },
         [&] {
             wchar_t sz[FORGOT_PWD_MENU_URL_LEN] = {};
             GetForgotPwdMenuUrl(sz, ARRAYSIZE(sz));
             const std::string got = road::Narrow(sz);
             return got.empty() || got == urls[0] || got == urls[1];
         },
         30000},
        {"statistics",
         [](int i) {
             INQUERY_REPLY r = {};
             r.nState = CONN_STATE_CONNECTED;
             r.dwServerIP = r.dwClientIP = r.dwPacketsRecv = r.dwPacketsSent = r.dwBytesRecv = r.dwBytesSent =
                 static_cast<uint32_t>(i);
             r.dConnectedSeconds = i;
             StoreTunnelStatus(r);
         },
         [] {
             const TUNNEL_STATUS s = GetTunnelStatus();
             const uint32_t v = s.dwServerIP;
             return s.dwClientIP == v && s.dwPacketsRecv == v && s.dwPacketsSent == v && s.dwBytesRecv == v &&
                    s.dwBytesSent == v && s.dConnectedSeconds == v;
         },
         400000},
    };
    for (const auto& o : objects) {
        SCOPED_TRACE(o.name);
        std::atomic<bool> bDone{false};
        std::atomic<int> nTorn{0};
        std::thread reader([&] {
            while (!bDone)
                if (!o.readWhole()) ++nTorn;
        });
        for (int i = 0; i < o.nWrites; ++i) o.write(i);
        bDone = true;
        reader.join();
        EXPECT_EQ(0, nTorn.load());
    }
    ResetConnStatus();
    PASSWORD_INFO_MESSAGE none;
    none.nCode = PWD_INFO_FORGOT_URL_NONE;
    ProcessPasswordInfo(none);
}

TEST(PreferServer, EntriesAndReachability) {
    PREFER_SERV_IP rec;
    EXPECT_TRUE(ParsePreferEntry(L"10.0.0.1:443", &rec));
    EXPECT_STREQ("10.0.0.1", rec.szIP);
    EXPECT_STREQ("443", rec.szPort);
    EXPECT_FALSE(ParsePreferEntry(L"10.0.0.1", &rec));
    EXPECT_FALSE(ParsePreferEntry(L":443", &rec));
    EXPECT_FALSE(ParsePreferEntry(L"10.0.0.1:", &rec));
    EXPECT_FALSE(ParsePreferEntry(std::wstring(50, L'1') + L":443", &rec)) << "refused, not cut";
    // The address part may have 49 characters. Its form is not checked here: a row of ones passes.
    EXPECT_TRUE(ParsePreferEntry(std::wstring(49, L'1') + L":443", &rec));
    // Codes of the first group send a search on to the next server, while 1006 from the second
    // group ends it.
    for (int code : {1, 3, 4, 7, 8, 12, 1002}) EXPECT_TRUE(IsReachabilityFailure(code)) << code;
    for (int code : {11, 13, 45, 1004, 1006, 1028, 1035, 1045, 1048}) EXPECT_FALSE(IsReachabilityFailure(code)) << code;
}

}  // namespace

namespace {

class PendingFromRequest : public Dispatcher {
protected:
    // ConnectToServerWithUsbKey with a request that StartConnect then refuses (no password),
    // so that only the pending saved connection is looked at.
    void Connect() {
        std::wstring text;
        {
            road::Background run([] {
                CONN_INFO request;
                GetConnRequest(&request);
                CLoginTurn turn;
                EXPECT_EQ(-1, ConnectToServerWithUsbKey(request, &turn));
            });
            text = road::AnswerMessageBox(GetCurrentProcessId(), 10000);
        }
        EXPECT_EQ(L"Invalid parameters", text);
    }
};

TEST_F(PendingFromRequest, CertificateOnlyRequestIsRecordedUnderModePin) {
    g_conn.password[0] = 0;
    g_conn.init = KV_FLAG_USBKEY_PIN | KV_FLAG_CERT_ONLY;
    strcpy(g_conn.pin, "1234");
    Connect();
    USER_INFO pending;
    ASSERT_TRUE(GetPendingUserInfo(&pending));
    EXPECT_EQ(MODE_PIN, g_wLoginMode);
    EXPECT_STREQ(L"2", pending.szLoginMode);
    EXPECT_STREQ(L"", pending.szPassword);
    EXPECT_STREQ(L"1234", pending.szPin);
    EXPECT_STREQ(L"alice@10.9.9.9:443", pending.szAliasId);
}

TEST_F(PendingFromRequest, ASavedConnectionOfTheSameServerKeepsItsAlias) {
    USER_INFO saved = MakeUser(L"Office", L"alice", L"10.9.9.9", L"443");
    ASSERT_TRUE(g_objXMLConfig.AddUserToList(saved));
    g_conn.password[0] = 0;
    Connect();
    USER_INFO pending;
    ASSERT_TRUE(GetPendingUserInfo(&pending));
    EXPECT_STREQ(L"Office", pending.szAliasId);
    EXPECT_STREQ(L"0", pending.szLoginMode);
}

TEST_F(PendingFromRequest, AServerNameTooLongForTheRecordIsNotStored) {
    // Sixty characters fit the request's host field but not the saved record.
    std::string host(60, 'h');
    strcpy(g_conn.host, host.c_str());
    g_conn.password[0] = 0;
    USER_INFO old = MakeUser(L"old", L"bob", L"h", L"1");
    // An older pending record is put in first, so that the check shows it being dropped and not
    // just absent.
    BuildPendingUserInfo(nullptr, &old);
    Connect();
    EXPECT_FALSE(GetPendingUserInfo(nullptr));
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"too long to be saved"));
}

TEST_F(PendingFromRequest, MakeUniqueAliasAppendsTheNextNumber) {
    ASSERT_TRUE(g_objXMLConfig.AddUserToList(MakeUser(L"a@h:1", L"a", L"h", L"1")));
    ASSERT_TRUE(g_objXMLConfig.AddUserToList(MakeUser(L"a@h:1_1", L"a", L"h", L"1")));
    // The name itself and _1 are taken, so the next number is 2. A free name comes back unchanged,
    // but also as a new array that the caller must delete[].
    wchar_t* p = MakeUniqueAlias(L"a@h:1");
    EXPECT_STREQ(L"a@h:1_2", p);
    delete[] p;
    p = MakeUniqueAlias(L"b@h:1");
    EXPECT_STREQ(L"b@h:1", p);
    delete[] p;
    EXPECT_EQ(nullptr, MakeUniqueAlias(nullptr));
}

}  // namespace
