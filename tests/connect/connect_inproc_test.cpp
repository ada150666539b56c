// The connect thread, the notification pipe server and the peer fail-over in this process,
// against the stand-in tunnel program beside the test executable (which is therefore "the
// tunnel program of the program's folder").
#include "control/command_pipe.h"
#include "control/connect.h"
#include "control/conn_state.h"
#include "control/messages.h"
#include "control/notify_pipe.h"
#include "control/peer_server.h"
#include "control/status_handler.h"
#include "platform/log.h"
#include "platform/win_service.h"
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include <gtest/gtest.h>
#include <sddl.h>
#include <functional>

using corvane::test::GetLogText;

namespace {

using corvane::test::Process;

// Starts from an empty CONN_INFO so that nothing set by an earlier case, such as a pin or init
// flags, stays in the request. The host must fit the fixed field of g_conn, as strcpy does not
// check its length.
void SetRequest(const char* host, int port) {
    g_conn = CONN_INFO();
    strcpy(g_conn.host, host);
    g_conn.port = port;
    g_conn.authtype = AUTH_PASSWORD;
    strcpy(g_conn.password, "pw");
    SetConnUserName("alice");
}

class InProcess : public ::testing::Test {
protected:
    void SetUp() override {
        g_connectEnv = DefaultConnectEnv();
        // Fixed answers to the adapter and WMI checks make the tests independent of what the
        // machine has installed; a test that wants a failure replaces them again.
        g_connectEnv.pfnIsAdapterReady = [] { return true; };
        g_connectEnv.pfnIsWmiRunning = [] { return true; };
        g_objPeerServerList.Reset();
        ClearLogLines();
    }
    void TearDown() override {
        StopNotifyPipeServer();
        m_standin.Terminate();
        m_standin.Wait(5000);
        g_connectEnv = DefaultConnectEnv();
        g_objPeerServerList.Reset();
        g_conn = CONN_INFO();
    }
    void StartStandIn(const std::string& scenario) {
        ASSERT_TRUE(m_files.WriteScenario(scenario));
        ASSERT_TRUE(skeleton::StartStandIn(&m_standin, m_files, corvane::test::TestExeFolder() + L"Vantor.exe"));
    }
    std::vector<std::string> ConnectTargets() const {
        std::vector<std::string> out;
        for (const auto& r : m_files.Requests(QM_CONNECT)) {
            CONN_INFO c;
            if (road::DecodeConnInfo(road::RequestPayload(r), &c)) out.push_back(std::string(c.host) + ":" + std::to_string(c.port));
        }
        return out;
    }

    skeleton::StandInFiles m_files;
    Process m_standin;
};

// Two cases enter through StartConnect, which returns -1 for an unusable port; the other three
// call the steps directly and get 1. The two ports lie just outside the range 1 to 65535.
TEST_F(InProcess, FailuresBeforeTheSendShowTheirStringAndSendNothing) {
    StartStandIn("");
    struct Case {
        const char* name;
        const char* host;
        int port;
        void (*setup)();
        bool viaStartConnect;
        std::wstring text;
        int result;
    } cases[] = {
        {"port 0", "127.0.0.1", 0, [] {}, true, L"Invalid parameters", -1},
        {"port 65536", "127.0.0.1", 65536, [] {}, true, L"Invalid parameters", -1},
        {"no adapter service", "127.0.0.1", 443,
         [] {
             g_connectEnv.pfnIsAdapterReady = [] {
                 CWinService service;
                 service.SetNames(L"corvane_no_such_adapter", nullptr, nullptr);
                 return service.QueryState() == SERVICE_RUNNING;
             };
             g_connectEnv.nAdapterChecks = 3;
             g_connectEnv.pfnSleep = [](DWORD) {};
         },
         false, road::LoadText(IDS_NO_VIRTUAL_NIC), 1},
        {"WMI stopped", "127.0.0.1", 443,
         [] {
             g_connectEnv.pfnIsWmiRunning = [] { return false; };
             g_connectEnv.pfnSleep = [](DWORD) {};
         },
         false, road::LoadText(IDS_WMI_NOT_RUNNING), 1},
        {"unknown host", "no-such-host.invalid", 443, [] {}, false, road::LoadText(IDS_INVALID_HOST), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_connectEnv = DefaultConnectEnv();
        g_connectEnv.pfnIsAdapterReady = [] { return true; };
        g_connectEnv.pfnIsWmiRunning = [] { return true; };
        c.setup();
        SetRequest(c.host, c.port);
        int nResult = 0;
        std::wstring text;
        {
            // The call blocks in a modal box, so it runs on its own thread while this one answers
            // the box. nResult is read after the block has ended.
            road::Background run([&] { nResult = c.viaStartConnect ? StartConnect() : RunConnectSteps(&g_conn); });
            text = road::AnswerMessageBox(GetCurrentProcessId(), 20000);
        }
        EXPECT_EQ(c.text, text);
        EXPECT_EQ(c.result, nResult);
    }
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"Waiting ServiceDrive Ready"));
    // That nothing arrives cannot be polled for; the pause gives a request sent by mistake time to
    // be recorded.
    Sleep(300);
    EXPECT_TRUE(m_files.Requests(QM_CONNECT).empty());
    EXPECT_TRUE(m_files.Requests(QM_RECONNECT).empty()) << "an incomplete request sends no switch";
}

TEST_F(InProcess, TheRequestTravelsVerbatim) {
    StartStandIn("");
    SetRequest("127.0.0.1", 8443);
    // Fields beyond host, port and password are filled too, so the byte comparison below would
    // notice one that is dropped on the way.
    g_conn.init = KV_FLAG_USBKEY_PIN | KV_FLAG_GM;
    strcpy(g_conn.pin, "1234");
    EXPECT_EQ(0, RunConnectSteps(&g_conn));
    auto reqs = m_files.Requests(QM_CONNECT);
    ASSERT_EQ(1u, reqs.size());
    std::vector<BYTE> payload = road::RequestPayload(reqs[0]);
    ASSERT_EQ(sizeof(CONN_INFO), payload.size());
    EXPECT_EQ(0, memcmp(payload.data(), &g_conn, sizeof(CONN_INFO)));
}

TEST_F(InProcess, WrongReplyCodeShowsErrorCommand) {
    StartStandIn("echo 1 7\n");
    SetRequest("127.0.0.1", 443);
    int nResult = 0;
    std::wstring text;
    {
        // SendConnectCommand is called on its own, without the checks that come before it, since
        // the subject is just the reply: a wrong code gives the box and -1.
        road::Background run([&] { nResult = SendConnectCommand(&g_conn); });
        text = road::AnswerMessageBox(GetCurrentProcessId(), 20000);
    }
    EXPECT_EQ(road::LoadText(IDS_ERROR_COMMAND), text);
    EXPECT_EQ(-1, nResult);
}

TEST_F(InProcess, UnreachableServerFailsOverToEachPeerThenShowsString4) {
    StartStandIn("on 1 after 100 status 4\n");
    // Listening must begin before the request goes out, because the failure comes back over this
    // pipe.
    ASSERT_TRUE(StartNotifyPipeServer());
    ASSERT_EQ(0, g_objPeerServerList.AddHost("localhost", 8443));
    ASSERT_EQ(0, g_objPeerServerList.AddAddress(inet_addr("127.0.0.2"), 9443));
    SetRequest("127.0.0.1", 443);
    // Returns 0 although the server turns out to be unreachable: that is reported later by a
    // status, not by this result.
    ASSERT_EQ(0, StartConnect());
    EXPECT_EQ(road::LoadText(IDS_CONNECT_SERVER_ERROR), road::AnswerMessageBox(GetCurrentProcessId(), 30000));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1:443", "localhost:8443", "127.0.0.2:9443"}), ConnectTargets());
    ASSERT_TRUE(road::WaitUntil([&] { return road::NotifyReplies(m_files).size() == 3; }, 5000));
    for (const auto& r : road::NotifyReplies(m_files)) EXPECT_EQ(std::vector<BYTE>{QM_STATUS}, r);
    std::wstring log = GetLogText();
    EXPECT_NE(std::wstring::npos, log.find(L"Server unreachable, reconnect use url: localhost port: 8443"));
    EXPECT_NE(std::wstring::npos, log.find(L"Server unreachable, reconnect use peer server: 127.0.0.2 port: 9443"));
    EXPECT_NE(std::wstring::npos, log.find(L"Server unreachable, but no available peer server."));
}

// One login is started at a time: from its request until the tunnel program reports on it
// (the status poll's state, or a notification), every other login is refused.
TEST_F(InProcess, ALoginBeingStartedRefusesOthersUntilTheTunnelProgramReportsOnIt) {
    StartStandIn("connect-time 60000\n");
    SetRequest("127.0.0.1", 443);
    CONN_INFO request;
    GetConnRequest(&request);
    const struct {
        const char* name;
        std::function<void()> report;
    } ends[] = {
        {"the poll's state", [] { EXPECT_EQ(0, QueryConnStatus()); }},
        {"a notification", [] { road::Dispatch({QM_STATUS, QM_ERR_PREFER_IP_RECONNECT, 0, 0, 0}); }},
    };
    size_t nSent = 0;
    for (const auto& e : ends) {
        SCOPED_TRACE(e.name);
        {
            CLoginTurn turn;
            ASSERT_TRUE(turn.Owned());
            CLoginTurn other;
            EXPECT_FALSE(other.Owned()) << "taken at the request";
            EXPECT_EQ(START_CONNECT_BUSY, StartConnect(request, &other));
            ASSERT_EQ(0, StartConnect(request, &turn));
        }
        ASSERT_TRUE(road::WaitUntil([&] { return m_files.Requests(QM_CONNECT).size() == nSent + 1; }, 10000));
        ++nSent;
        EXPECT_TRUE(IsLoginBeingStarted()) << "with the tunnel program, not yet reported on";
        EXPECT_EQ(START_CONNECT_BUSY, StartConnect()) << "the reconnect is refused too";
        e.report();
        EXPECT_FALSE(IsLoginBeingStarted());
    }
    // An attempt that ends before the send frees it at once.
    {
        CLoginTurn turn;
        CONN_INFO incomplete = request;
        incomplete.port = 0;
        road::Background run([&] { EXPECT_EQ(-1, StartConnect(incomplete, &turn)); });
        EXPECT_EQ(L"Invalid parameters", road::AnswerMessageBox(GetCurrentProcessId(), 10000));
    }
    EXPECT_FALSE(IsLoginBeingStarted());
    Sleep(300);
    EXPECT_EQ(nSent, m_files.Requests(QM_CONNECT).size());
}

TEST_F(InProcess, NotificationPipeServesOnlyTheTunnelProgramOfTheProgramFolder) {
    // The times fix the order, so the info request is answered first. The second message is just a
    // type and one byte, too short for a status code.
    StartStandIn("at 300 info 4\nat 400 notify 07 0d\n");
    ASSERT_TRUE(StartNotifyPipeServer());
    ASSERT_TRUE(road::WaitUntil([&] { return road::NotifyReplies(m_files).size() == 2; }, 10000));
    auto replies = road::NotifyReplies(m_files);
    EXPECT_EQ((std::vector<BYTE>{QM_INFO, 4, 0, 0, 0, 0}), replies[0]);
    EXPECT_EQ(std::vector<BYTE>{QM_STATUS}, replies[1]) << "a short message gets its one-byte reply";
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"too short"));

    // This test process is not the tunnel program.
    HANDLE hPipe = CreateFileW(CORVANE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hPipe);
    DWORD dwMode = PIPE_READMODE_MESSAGE, dwDone = 0;
    SetNamedPipeHandleState(hPipe, &dwMode, nullptr, nullptr);
    const BYTE info[] = {QM_INFO, 4};
    WriteFile(hPipe, info, sizeof(info), &dwDone, nullptr);
    BYTE reply[16] = {};
    // The result of the write is not looked at; what counts is that no reply can be read.
    EXPECT_FALSE(ReadFile(hPipe, reply, sizeof(reply), &dwDone, nullptr));
    CloseHandle(hPipe);
    EXPECT_TRUE(road::WaitUntil(
        [] { return GetLogText().find(L"Notification client refused") != std::wstring::npos; }, 5000));

    // Nor is a copy of it in another folder.
    corvane::test::TempFolder other;
    ASSERT_TRUE(other.Copy(corvane::test::TestExeFolder() + L"Vantor.exe"));
    skeleton::StandInFiles otherFiles;
    ASSERT_TRUE(otherFiles.WriteScenario("at 200 info 4\n"));
    Process foreign;
    ASSERT_TRUE(foreign.Start(other.File(L"Vantor.exe"), L"", otherFiles.Env()));
    // Waiting for the error first gives the zero count its meaning, since the exchange is over by
    // then.
    EXPECT_TRUE(otherFiles.WaitFor("notify-error", 10000));
    EXPECT_EQ(0u, otherFiles.Count("notify-reply"));
    foreign.Terminate();
}

TEST_F(InProcess, ListenerWaitsForASquattedNameInsteadOfJoiningIt) {
    // One instance at most: the listener cannot add one (Wine does not refuse a first
    // instance that exists already, Windows does; both refuse an instance over the limit).
    HANDLE hSquatter = CreateNamedPipeW(CORVANE_PIPE_NAME, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                        1, 4096, 4096, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hSquatter);
    // Starting succeeds even with the name taken; the failed creation shows in the log while the
    // listener goes on trying.
    ASSERT_TRUE(StartNotifyPipeServer());
    EXPECT_TRUE(
        road::WaitUntil([] { return GetLogText().find(L"CreateNamedPipe failed") != std::wstring::npos; }, 5000));
    CloseHandle(hSquatter);
    StartStandIn("at 2500 info 4\n");
    EXPECT_TRUE(road::WaitUntil([&] { return road::NotifyReplies(m_files).size() == 1; }, 10000))
        << "the listener came up after the pause";
}

TEST(NotifyPipeSecurity, SystemAdministratorsAndTheUserWithAHighLabel) {
    PSECURITY_DESCRIPTOR pSD = CreateNotifyPipeSecurity();
    ASSERT_NE(nullptr, pSD);
    wchar_t* pszText = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        pSD, SDDL_REVISION_1, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &pszText, nullptr));
    std::wstring sddl = pszText;
    LocalFree(pszText);
    // The label is read back from the SACL itself: Wine's text form leaves it out.
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    PACL pSacl = nullptr;
    // pSacl points into pSD, so the descriptor is freed only after the label has been checked.
    ASSERT_TRUE(GetSecurityDescriptorSacl(pSD, &bPresent, &pSacl, &bDefaulted));
    ASSERT_TRUE(bPresent && pSacl);
    ASSERT_EQ(1, pSacl->AceCount);
    void* pAce = nullptr;
    ASSERT_TRUE(GetAce(pSacl, 0, &pAce));
    auto* pLabel = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(pAce);
    EXPECT_EQ(SYSTEM_MANDATORY_LABEL_ACE_TYPE, pLabel->Header.AceType);
    // No-write-up keeps processes below the label's integrity level from writing to the pipe.
    EXPECT_EQ(static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP), pLabel->Mask);
    PSID pSid = &pLabel->SidStart;
    EXPECT_EQ(static_cast<DWORD>(SECURITY_MANDATORY_HIGH_RID), *GetSidSubAuthority(pSid, 0));
    LocalFree(pSD);
    // P marks a protected DACL, which takes no inherited entries. SY is the local system, BA the
    // administrators and WD everyone; the user appears by a full SID.
    EXPECT_NE(std::wstring::npos, sddl.find(L"D:P")) << road::Narrow(sddl);
    EXPECT_NE(std::wstring::npos, sddl.find(L";;;SY)")) << road::Narrow(sddl);
    EXPECT_NE(std::wstring::npos, sddl.find(L";;;BA)")) << road::Narrow(sddl);
    EXPECT_NE(std::wstring::npos, sddl.find(L";;;S-1-5-")) << road::Narrow(sddl);
    EXPECT_EQ(std::wstring::npos, sddl.find(L";;;WD)")) << "nobody else";
}

}  // namespace
