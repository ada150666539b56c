// The command pipe against the stand-in tunnel program: the exchange, its time-out and
// error paths, the status poll, the senders, and the options object's own client.
#include "control/command_pipe.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/messages.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "tests/skeleton/standin.h"
#include "ui/profile.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

using corvane::test::GetLogText;
using corvane::test::HexOf;

namespace {

using skeleton::RecordLine;

size_t CountOf(const std::wstring& text, const std::wstring& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class CommandPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateSharedLocks();
        InitLog(nullptr);
        // A tunnel program left over from an earlier run would own the pipe name and answer this
        // test's requests with its own scenario.
        KillProcessByName(VANTOR_EXE_NAME);
        // A tunnel program that the client itself restarts inherits this process's environment.
        // Without this it could not write its start line where
        // MissingPipeRestartsTheTunnelProgramAndReportsNotFound looks for it.
        m_files.SetInProcessEnv();
        ClearLogLines();
        // ResetConnStatus would not do here: it keeps the byte counters, the cipher and the
        // compression, which would carry over from the test before.
        memset(&g_tunnelStatus, 0, sizeof(g_tunnelStatus));
    }
    void TearDown() override { KillProcessByName(VANTOR_EXE_NAME); }

    // With bWaitForPipe false the call returns before the pipe exists, which the late-pipe test
    // needs. A failed ASSERT leaves only this helper; the calling test runs on.
    void Start(const std::string& scenario, bool bWaitForPipe = true) {
        ASSERT_TRUE(m_files.WriteScenario(scenario));
        ASSERT_TRUE(skeleton::StartStandIn(&m_vantor, m_files, skeleton::StandInPath(), bWaitForPipe));
    }

    // One request; the reply bytes in *pReply.
    int Exchange(const std::string& request, std::string* pReply, DWORD dwCapacity = PIPE_BUFFER_SIZE,
                 DWORD dwTimeoutMs = PIPE_TIMEOUT_MS) {
        // The buffer has its full size whatever dwCapacity says; dwCapacity is only what the
        // client is told, so it must not exceed PIPE_BUFFER_SIZE. dwLength goes in as the capacity
        // and comes back as the reply's length, so after a failure that sets it to 0 the caller
        // gets an empty string.
        std::string reply(PIPE_BUFFER_SIZE, '\0');
        DWORD dwLength = dwCapacity;
        int n = SendAndRecv(request.data(), static_cast<DWORD>(request.size()), &reply[0], &dwLength, dwTimeoutMs);
        reply.resize(dwLength);
        if (pReply) *pReply = reply;
        return n;
    }

    skeleton::StandInFiles m_files;
    corvane::test::Process m_vantor;
};

TEST_F(CommandPipeTest, StatusPollFillsTheStatusFromTheReply) {
    Start("set server-ip 10.0.0.1\nset client-ip 10.1.2.3\npackets 5 6\nset bytes-recv 700\n"
          "set bytes-sent 800\nset seconds 42.5\nset cipher 12\nset hash 5\nset protocol 4\n"
          "set compression 2\nset recv-comp-base 10\nset recv-comp-value 25\nstate 4\n");
    ASSERT_EQ(QueryConnStatus(), 0);
    EXPECT_EQ(GetConnState(), CONN_STATE_CONNECTED);
    EXPECT_EQ(GetServerIP(), 0x0100000Au);
    EXPECT_EQ(GetClientIP(), 0x0302010Au);
    EXPECT_EQ(GetPacketsRecv(), 5u);
    EXPECT_EQ(GetPacketsSent(), 6u);
    EXPECT_EQ(GetBytesRecv(), 700u);
    EXPECT_EQ(GetBytesSent(), 800u);
    EXPECT_DOUBLE_EQ(GetConnectedSeconds(), 42.5);
    EXPECT_EQ(GetCipherId(), 12);
    EXPECT_EQ(GetHashId(), 5);
    EXPECT_EQ(GetProtocolId(), 4);
    EXPECT_EQ(g_tunnelStatus.wCompression, 2);
    EXPECT_EQ(g_tunnelStatus.dwRecvCompBase, 10u);
    EXPECT_EQ(g_tunnelStatus.dwRecvCompValue, 25u);
    ASSERT_EQ(m_files.Requests(QM_INQUERY).size(), 1u);
    // A record holds the command code in decimal, then the payload in hex, or a dash when the
    // request was the command byte alone.
    EXPECT_EQ(m_files.Requests(QM_INQUERY)[0].rest, "3 -");
}

TEST_F(CommandPipeTest, LateReplyTimesOutAndThePipeStaysUsable) {
    // The answer to command 3 comes after 3000 ms, later than the 2900 ms upper bound below, so a
    // client that simply waited for the reply cannot pass.
    Start("delay 3 3000\n");
    std::string reply;
    ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(Exchange(std::string(1, QM_INQUERY), &reply), ERROR_IO_PENDING);
    ULONGLONG elapsed = GetTickCount64() - t0;
    EXPECT_TRUE(reply.empty());
    EXPECT_GE(elapsed, 1900u);
    EXPECT_LT(elapsed, 2900u);
    // 0x102 is WAIT_TIMEOUT, so the log tells a wait that ran out from a read that failed by
    // itself.
    EXPECT_NE(GetLogText().find(L"ReadFile on pipe failed. WaitForSingleObject returns : 0x102"), std::wstring::npos);
    // The cancelled read is collected: the next exchange works.
    ASSERT_EQ(Exchange(std::string(1, QM_DISCONNECT), &reply), 0);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0], QM_DISCONNECT);
}

TEST_F(CommandPipeTest, LatePipeIsWaitedForWithoutARestart) {
    // The pipe appears after 2500 ms. That is well inside the 5500 ms or more that a client spends
    // before giving up on a missing pipe, so it must be found by a later attempt.
    Start("pipe-delay 2500\n", false);
    std::string reply;
    ASSERT_EQ(Exchange(std::string(1, QM_INQUERY), &reply), 0);
    EXPECT_EQ(reply.size(), 65u);
    const std::wstring log = GetLogText();
    // At least one failed lookup proves that the client really started before the pipe was there.
    EXPECT_GE(CountOf(log, L"Could not find pipe \n"), 1u);
    EXPECT_EQ(CountOf(log, L"try to revive the Vantor.exe"), 0u);
    EXPECT_EQ(m_files.Count("start"), 1u);
}

TEST_F(CommandPipeTest, WrongEchoIsReportedAndKeepsTheStatus) {
    // Command 3 is answered with 7 as the first byte, where a proper reply repeats the command
    // code.
    Start("echo 3 7\n");
    std::string reply;
    // SendAndRecv only carries bytes and reports success; comparing the echo is left to
    // QueryConnStatus, which returns -1 below.
    ASSERT_EQ(Exchange(std::string(1, QM_INQUERY), &reply), 0);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 7);

    // Values that differ from the cleared ones are planted first, so that a status left alone can
    // be told from one that was reset.
    SetConnState(CONN_STATE_CONNECTED);
    g_tunnelStatus.dwServerIP = 1234;
    EXPECT_EQ(QueryConnStatus(), -1);
    EXPECT_EQ(GetConnState(), CONN_STATE_CONNECTED);
    EXPECT_EQ(GetServerIP(), 1234u);
    EXPECT_NE(GetLogText().find(L"QM_INQUERY Error command, iRet = 0"), std::wstring::npos);
}

TEST_F(CommandPipeTest, MissingPipeRestartsTheTunnelProgramAndReportsNotFound) {
    // No Start here: nothing serves the pipe, so the client goes through all five attempts, starts
    // the tunnel program and still returns the error of the lookup.
    std::string reply;
    ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(Exchange(std::string(1, QM_INQUERY), &reply), ERROR_FILE_NOT_FOUND);
    EXPECT_GE(GetTickCount64() - t0, 5500u);
    EXPECT_TRUE(reply.empty());
    const std::wstring log = GetLogText();
    EXPECT_EQ(CountOf(log, L"Could not find pipe \n"), 5u);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(CountOf(log, L"Try the " + std::to_wstring(i) + L" time to find the named pipe"), 1u) << i;
    EXPECT_EQ(CountOf(log, L"Named pipe is badly repaired, try to revive the Vantor.exe"), 1u);
    // The start line is written by the copy the client launched, since the test launched none. The
    // wait is needed because the call can return before that copy has come up.
    ASSERT_TRUE(m_files.WaitFor("start", 5000));
    EXPECT_EQ(skeleton::ProcessesWithImage(skeleton::StandInPath()).size(), 1u);
}

// Runs one status request on a thread of its own, so that the test can hold or release the pipe
// meanwhile. The object lives on the test's stack and nResult is written without a lock: wait for
// the thread before reading it or leaving the test. The start value -100 shows a thread that never
// got a result.
struct Exchanger {
    int nResult = -100;
    static DWORD WINAPI Run(LPVOID pv) {
        BYTE request[1] = {QM_INQUERY};
        BYTE reply[PIPE_BUFFER_SIZE];
        DWORD dwLength = sizeof(reply);
        static_cast<Exchanger*>(pv)->nResult = SendAndRecv(request, 1, reply, &dwLength, PIPE_TIMEOUT_MS);
        return 0;
    }
};

TEST_F(CommandPipeTest, BusyPipeIsWaitedForWithoutCountingTowardsARestart) {
    Start("instances 1\n");
    // Another client holds the only instance for longer than five counted attempts' worth
    // of busy waits would allow if each counted.
    HANDLE hHolder = CreateFileW(VANTOR_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHolder, INVALID_HANDLE_VALUE);
    Exchanger exchanger;
    HANDLE hThread = CreateThread(nullptr, 0, Exchanger::Run, &exchanger, 0, nullptr);
    ASSERT_NE(hThread, nullptr);
    // Gives the thread time to find the only instance taken. Closing the holder afterwards frees
    // the instance, and the waiting exchange can go through.
    Sleep(1500);
    CloseHandle(hHolder);
    ASSERT_EQ(WaitForSingleObject(hThread, 15000), WAIT_OBJECT_0);
    CloseHandle(hThread);
    EXPECT_EQ(exchanger.nResult, 0);
    const std::wstring log = GetLogText();
    // The numbered "Try the" lines belong to the attempts that lead to a restart, so none may
    // appear for a pipe that exists but is busy.
    EXPECT_EQ(CountOf(log, L"Try the "), 0u) << "busy waits are not attempts:\n" << skeleton::Narrow(log);
    EXPECT_EQ(CountOf(log, L"try to revive the Vantor.exe"), 0u);
    EXPECT_EQ(m_files.Count("start"), 1u);
}

TEST_F(CommandPipeTest, PipeBusyBeyondItsBoundFailsWithoutARestart) {
    // The only instance stays taken, and the server's own default wait is a minute.
    HANDLE hServer = CreateNamedPipeW(VANTOR_PIPE_NAME, PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 60000, nullptr);
    ASSERT_NE(hServer, INVALID_HANDLE_VALUE);
    HANDLE hHolder = CreateFileW(VANTOR_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHolder, INVALID_HANDLE_VALUE);
    Exchanger exchanger;
    HANDLE hThread = CreateThread(nullptr, 0, Exchanger::Run, &exchanger, 0, nullptr);
    ASSERT_NE(hThread, nullptr);
    // 30 s lies between the client's own bound and the server's default wait of 60 s. A client
    // that took over the server's default would still be waiting and fail here.
    const bool bEnded = WaitForSingleObject(hThread, 30000) == WAIT_OBJECT_0;
    // Both ends are closed before the endless wait below, so a client still waiting for the pipe
    // is released. The thread must be over before exchanger goes out of scope.
    CloseHandle(hHolder);
    CloseHandle(hServer);
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
    EXPECT_TRUE(bEnded) << "the busy waits are bounded in time";
    EXPECT_EQ(exchanger.nResult, ERROR_PIPE_BUSY);
    const std::wstring log = GetLogText();
    // 231 is ERROR_PIPE_BUSY, the same code the exchange returns.
    EXPECT_EQ(CountOf(log, L"Could not open pipe {dwError = 231}, WaitNamedPipe"), 1u);
    EXPECT_EQ(CountOf(log, L"try to revive the Vantor.exe"), 0u) << "a running server is not restarted";
}

TEST_F(CommandPipeTest, TunnelProgramStartedThroughALinkedFolderIsTrusted) {
    ASSERT_TRUE(m_files.WriteScenario(""));
    // Started directly, because Start launches from StandInPath(). The server's image is reached
    // by a different path here, and the client must still accept it as the tunnel program.
    ASSERT_TRUE(skeleton::StartStandIn(&m_vantor, m_files, skeleton::LinkedStandInPath()));
    std::string reply;
    ASSERT_EQ(Exchange(std::string(1, QM_INQUERY), &reply), 0);
    EXPECT_EQ(reply.size(), 65u);
    EXPECT_EQ(CountOf(GetLogText(), L"is not the tunnel program"), 0u);
}

TEST_F(CommandPipeTest, ServerThatClosesWithoutReplyIsAFailure) {
    Start("close 3\n");
    std::string reply;
    int n = Exchange(std::string(1, QM_INQUERY), &reply);
    // Which error comes back depends on how far the server's close has got when the client writes
    // or reads, so three codes are accepted.
    EXPECT_TRUE(n == ERROR_BROKEN_PIPE || n == ERROR_HANDLE_EOF || n == ERROR_PIPE_NOT_CONNECTED) << n;
    EXPECT_TRUE(reply.empty());

    // Unlike a wrong echo, a failed exchange does reset the status: CONNECTED becomes DISCONNECTED
    // and the 9 received packets become 0.
    SetConnState(CONN_STATE_CONNECTED);
    g_tunnelStatus.dwPacketsRecv = 9;
    EXPECT_NE(QueryConnStatus(), 0);
    EXPECT_EQ(GetConnState(), CONN_STATE_DISCONNECTED);
    EXPECT_EQ(GetPacketsRecv(), 0u);
    EXPECT_NE(GetLogText().find(L"SendAndRecv failed after CONNECTED. ret = "), std::wstring::npos);
}

TEST_F(CommandPipeTest, ReplyLongerThanTheBufferIsAFailure) {
    Start("");
    std::string reply;
    // The status reply has 65 bytes and only 10 are offered. The part that did fit is not handed
    // out: the length comes back as 0.
    EXPECT_EQ(Exchange(std::string(1, QM_INQUERY), &reply, 10), ERROR_MORE_DATA);
    EXPECT_TRUE(reply.empty());
    // A buffer of exactly the reply's size is enough.
    EXPECT_EQ(Exchange(std::string(1, QM_INQUERY), &reply, 65), 0);
    EXPECT_EQ(reply.size(), 65u);
}

TEST_F(CommandPipeTest, ResultMarkedInvalidResetsTheStatus) {
    Start("set result 5\nset server-ip 10.0.0.1\nstate 4\n");
    SetConnState(CONN_STATE_CONNECTED);
    g_tunnelStatus.dwServerIP = 99;
    g_tunnelStatus.dwPacketsSent = 7;
    g_tunnelStatus.dwBytesRecv = 9;
    g_tunnelStatus.wCipher = 15;
    g_tunnelStatus.dConnectedSeconds = 3.0;
    EXPECT_EQ(QueryConnStatus(), -1);
    EXPECT_EQ(GetConnState(), CONN_STATE_DISCONNECTED);
    EXPECT_EQ(GetServerIP(), 0u);
    EXPECT_EQ(GetPacketsSent(), 0u);
    EXPECT_DOUBLE_EQ(GetConnectedSeconds(), 0.0);
    EXPECT_EQ(GetBytesRecv(), 9u) << "byte counters survive a reset";
    EXPECT_EQ(GetCipherId(), 15) << "the cipher suite survives a reset";
}

TEST_F(CommandPipeTest, ConnectAndDisconnectMoveTheReportedState) {
    // Each change takes 400 ms: a poll right after the command sees the state in between, and one
    // after the 600 ms sleeps sees the final state.
    Start("connect-time 400\ndisconnect-time 400\n");
    ASSERT_EQ(QueryConnStatus(), 0);
    EXPECT_EQ(GetConnState(), CONN_STATE_DISCONNECTED);

    CONN_INFO info;
    strcpy(info.host, "vpn.example");
    info.port = 443;
    std::string request(1, QM_CONNECT);
    // The request is the command byte followed directly by the raw structure. The record is later
    // compared with the same object, so bytes that were not set match as well.
    request.append(reinterpret_cast<const char*>(&info), sizeof(info));
    std::string reply;
    ASSERT_EQ(Exchange(request, &reply), 0);
    EXPECT_EQ(reply, std::string(1, QM_CONNECT));
    ASSERT_EQ(QueryConnStatus(), 0);
    EXPECT_EQ(GetConnState(), CONN_STATE_CONNECTING);
    Sleep(600);
    ASSERT_EQ(QueryConnStatus(), 0);
    EXPECT_EQ(GetConnState(), CONN_STATE_CONNECTED);

    EXPECT_EQ(SendDisconnectCommand(), 0);
    ASSERT_EQ(QueryConnStatus(), 0);
    EXPECT_EQ(GetConnState(), CONN_STATE_DISCONNECTING);
    Sleep(600);
    ASSERT_EQ(QueryConnStatus(), 0);
    EXPECT_EQ(GetConnState(), CONN_STATE_DISCONNECTED);

    std::vector<RecordLine> connects = m_files.Requests(QM_CONNECT);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].rest, "1 " + HexOf(std::string(reinterpret_cast<const char*>(&info), sizeof(info))));
}

TEST_F(CommandPipeTest, SendersWriteTheirRequestBytes) {
    Start("");
    // SendChangePassword takes only the two passwords; the user name in its request comes from the
    // one stored here.
    SetConnUserName("alice");
    EXPECT_EQ(SendReconnectStatus(TRUE), 0);
    EXPECT_EQ(SendReconnectStatus(FALSE), 0);
    EXPECT_EQ(SendReplaceCert(), 0);
    EXPECT_EQ(SendDebugLevel(5), 0);
    EXPECT_EQ(SendContinueCommand(), 0) << "a one-byte reply fits the one-byte buffer";
    EXPECT_EQ(SendChangePassword("old", "new"), 0);

    std::vector<RecordLine> reconnects = m_files.Requests(QM_RECONNECT);
    ASSERT_EQ(reconnects.size(), 2u);
    // The switch travels as two bytes, low byte first, so TRUE is 0100. The debug level below
    // takes four: 5 is 05000000.
    EXPECT_EQ(reconnects[0].rest, "17 0100");
    EXPECT_EQ(reconnects[1].rest, "17 0000");
    ASSERT_EQ(m_files.Requests(QM_REPLACE_CERT).size(), 1u);
    EXPECT_EQ(m_files.Requests(QM_REPLACE_CERT)[0].rest, "18 0100");
    ASSERT_EQ(m_files.Requests(QM_DEBUG).size(), 1u);
    EXPECT_EQ(m_files.Requests(QM_DEBUG)[0].rest, "5 05000000");
    ASSERT_EQ(m_files.Requests(QM_CONTINUE).size(), 1u);
    EXPECT_EQ(m_files.Requests(QM_CONTINUE)[0].rest, "20 -");

    // Zeroed first, because the comparison covers the whole structure: the sender has to clear the
    // bytes behind each string too.
    CHANGE_PWD_INFO info = {};
    strcpy(info.user, "alice");
    strcpy(info.oldPassword, "old");
    strcpy(info.newPassword, "new");
    ASSERT_EQ(m_files.Requests(QM_CHANGE_PASSWORD).size(), 1u);
    EXPECT_EQ(m_files.Requests(QM_CHANGE_PASSWORD)[0].rest,
              "9 " + HexOf(std::string(reinterpret_cast<const char*>(&info), sizeof(info))));
}

TEST_F(CommandPipeTest, ProfileSwitchesSendTheirFlag) {
    Start("");
    CProfile* pProfile = CProfile::GetInstance();
    ASSERT_NE(pProfile, nullptr);
    pProfile->SetKeepLiveStatus(TRUE);
    pProfile->SetKeepLiveStatus(FALSE);
    pProfile->SetReconnectStatus(TRUE);
    // The records are read straight after the setters, so each request must have reached the
    // tunnel program by the time its setter returns.
    std::vector<RecordLine> keep = m_files.Requests(QM_KEEPLIVE);
    ASSERT_EQ(keep.size(), 2u);
    EXPECT_EQ(keep[0].rest, "4 0100");
    EXPECT_EQ(keep[1].rest, "4 0000");
    ASSERT_EQ(m_files.Requests(QM_RECONNECT).size(), 1u);
    EXPECT_EQ(m_files.Requests(QM_RECONNECT)[0].rest, "17 0100");
    const std::wstring log = GetLogText();
    EXPECT_NE(log.find(L"Set the KeepLive Status = 1"), std::wstring::npos);
    EXPECT_NE(log.find(L"Set the Reconnect Status = 1...in Profile"), std::wstring::npos);
}

// SendAndRecv takes 5500 ms or more over a missing pipe and starts the tunnel program; this client
// has to give up in under a second and start nothing.
TEST_F(CommandPipeTest, ProfileClientDoesNotRetryOrRestartAMissingPipe) {
    BYTE request[3] = {QM_KEEPLIVE, 1, 0};
    BYTE reply[PIPE_BUFFER_SIZE];
    DWORD dwLength = sizeof(reply);
    ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(CProfile::SendPipeCommand(request, sizeof(request), reply, &dwLength, 500), ERROR_FILE_NOT_FOUND);
    EXPECT_LT(GetTickCount64() - t0, 1000u);
    EXPECT_EQ(dwLength, 0u);
    // A process started by mistake needs a moment to show up; without the pause the check could
    // pass too early.
    Sleep(300);
    EXPECT_TRUE(skeleton::ProcessesWithImage(skeleton::StandInPath()).empty());
}

TEST_F(CommandPipeTest, ProfileClientTimesOutAfterHalfASecond) {
    // The reply is due after 1500 ms and the limit is 500 ms. The bound of 1400 ms leaves room for
    // a slow machine but still fails a client that waited for the reply.
    Start("delay 4 1500\n");
    BYTE request[3] = {QM_KEEPLIVE, 1, 0};
    BYTE reply[PIPE_BUFFER_SIZE];
    DWORD dwLength = sizeof(reply);
    ULONGLONG t0 = GetTickCount64();
    EXPECT_EQ(CProfile::SendPipeCommand(request, sizeof(request), reply, &dwLength, 500), ERROR_IO_PENDING);
    EXPECT_LT(GetTickCount64() - t0, 1400u);
    EXPECT_EQ(dwLength, 0u);
}

// A server of the pipe's name that is not the tunnel program of the program's folder.
struct ImpostorServer {
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    DWORD dwBytesSeen = 0;
    bool bSawData = false;

    static DWORD WINAPI Run(LPVOID pv) {
        ImpostorServer* p = static_cast<ImpostorServer*>(pv);
        // ERROR_PIPE_CONNECTED means the client connected between the creation of the pipe and
        // this call, which is a connection as good as any.
        if (!ConnectNamedPipe(p->hPipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 0;
        char buf[4096];
        DWORD n = 0;
        // A message longer than buf fails with ERROR_MORE_DATA although data did arrive, so it
        // counts as seen. When the client closes without writing, the read fails with another
        // error and bSawData stays false.
        p->bSawData = ReadFile(p->hPipe, buf, sizeof(buf), &n, nullptr) || GetLastError() == ERROR_MORE_DATA;
        p->dwBytesSeen = n;
        return 0;
    }
};

TEST_F(CommandPipeTest, ServerOtherThanTheTunnelProgramGetsNoRequest) {
    ImpostorServer impostor;
    // The pipe belongs to the test process, so the client finds the expected name served by an
    // image other than Vantor.exe.
    impostor.hPipe = CreateNamedPipeW(VANTOR_PIPE_NAME, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                      4096, 4096, 0, nullptr);
    ASSERT_NE(impostor.hPipe, INVALID_HANDLE_VALUE);
    HANDLE hThread = CreateThread(nullptr, 0, ImpostorServer::Run, &impostor, 0, nullptr);
    ASSERT_NE(hThread, nullptr);

    BYTE request[3] = {QM_RECONNECT, 1, 0};
    BYTE reply[PIPE_BUFFER_SIZE];
    DWORD dwLength = sizeof(reply);
    EXPECT_EQ(CProfile::SendPipeCommand(request, sizeof(request), reply, &dwLength, 500), ERROR_ACCESS_DENIED);
    // The client's closing of its end finishes the blocked read. The fields are read only after
    // the thread has ended.
    EXPECT_EQ(WaitForSingleObject(hThread, 5000), WAIT_OBJECT_0);
    EXPECT_FALSE(impostor.bSawData);
    EXPECT_EQ(impostor.dwBytesSeen, 0u);
    EXPECT_NE(GetLogText().find(L"is not the tunnel program"), std::wstring::npos);
    CloseHandle(hThread);
    CloseHandle(impostor.hPipe);
}

TEST(ConnUserName, IsCopiedOutWithinTheCallersCapacity) {
    CreateSharedLocks();
    SetConnUserName("bob");
    char sz[64];
    ASSERT_TRUE(GetConnUserName(sz, sizeof(sz)));
    EXPECT_STREQ(sz, "bob");
    // "bob" needs four bytes with its terminator. With three the call fails and leaves an empty
    // string, not a shortened "bo".
    char small[3];
    EXPECT_FALSE(GetConnUserName(small, sizeof(small)));
    EXPECT_STREQ(small, "");
    SetConnUserName(std::string(100, 'x').c_str());
    ASSERT_TRUE(GetConnUserName(sz, sizeof(sz)));
    // The stored name was cut to 63 characters plus terminator. Had more been stored, the call
    // would have failed for a 64-byte buffer, as it did for the small one.
    EXPECT_EQ(strlen(sz), 63u);
    // A field filled verbatim without a terminator is still read within its bounds.
    memset(g_conn.user, 'y', sizeof(g_conn.user));
    char big[128];
    ASSERT_TRUE(GetConnUserName(big, sizeof(big)));
    // All 64 bytes of the field are name characters here, and the copy adds the terminator in the
    // caller's buffer.
    EXPECT_EQ(strlen(big), 64u);
}

TEST(ConnState, ResetKeepsByteCountersAndCipherSuite) {
    CreateSharedLocks();
    g_tunnelStatus = {};
    g_tunnelStatus.dwServerIP = 1;
    g_tunnelStatus.dwClientIP = 2;
    g_tunnelStatus.dwPacketsRecv = 3;
    g_tunnelStatus.dwPacketsSent = 4;
    g_tunnelStatus.dwBytesRecv = 5;
    g_tunnelStatus.dwBytesSent = 6;
    g_tunnelStatus.dConnectedSeconds = 7.0;
    g_tunnelStatus.wCipher = 12;
    g_tunnelStatus.wCompression = 2;
    SetConnState(CONN_STATE_CONNECTED);
    ResetConnStatus();
    EXPECT_EQ(GetConnState(), CONN_STATE_DISCONNECTED);
    // Joined with OR, the four values give 0 only if every one of them is 0.
    EXPECT_EQ(GetServerIP() | GetClientIP() | GetPacketsRecv() | GetPacketsSent(), 0u);
    EXPECT_DOUBLE_EQ(GetConnectedSeconds(), 0.0);
    EXPECT_EQ(GetBytesRecv(), 5u);
    EXPECT_EQ(GetBytesSent(), 6u);
    EXPECT_EQ(GetCipherId(), 12);
    EXPECT_EQ(g_tunnelStatus.wCompression, 2);
    EXPECT_EQ(GetUsbKeyAttached(), 1) << "a USB key counts as seen until the watch says otherwise";
}

}  // namespace
