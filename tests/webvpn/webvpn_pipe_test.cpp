// The dispatcher called directly, and the pipe server run in this process: replies, refused
// requests, oversized messages, and the descriptor that the pipe is made with.
#include "control/conn_state.h"
#include "control/messages.h"
#include "control/main_window.h"
#include "control/pipe_server.h"
#include "control/webvpn_pipe.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <sddl.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;
using corvane::UniqueHandle;

// The comma expression opens the log and creates the shared locks during static initialisation,
// before a test in this file runs; the stored 0 carries nothing. The tests touch the shared state
// directly, so both must exist by then.
const int s_nReady = (InitLog(L"webvpn_tests.txt"), CreateSharedLocks(), 0);

Bytes Dispatch(const Bytes& request) {
    // The buffer starts as 0xCC, so a byte that the dispatcher counts in its length but never
    // writes shows up as 0xCC instead of passing for a zero.
    Bytes reply(WEBVPN_MESSAGE_MAX, 0xCC);
    // The length goes both ways: the size of the request on entry, the size of the reply on
    // return. The buffer is cut to it, so comparisons cover the exact reply length as well.
    DWORD dwLength = static_cast<DWORD>(request.size());
    ProcessActiveXCommand(request.data(), reply.data(), &dwLength);
    reply.resize(dwLength);
    return reply;
}

// Builds a well-formed login with the program's own encoder, so that the tests can then damage it
// at a chosen place. The strings are copied with strcpy and must fit the fields of CONN_INFO.
Bytes ConnectMessage(const char* pszHost, const char* pszUser, const char* pszPassword) {
    CONN_INFO conn;
    strcpy(conn.host, pszHost);
    conn.port = 443;
    conn.authtype = AUTH_PASSWORD;
    strcpy(conn.user, pszUser);
    strcpy(conn.password, pszPassword);
    Bytes msg(WEBVPN_CONNECT_MSG_SIZE);
    EncodeWebConnectRequest(conn, msg.data(), msg.size());
    return msg;
}

// Puts known data into the global connection that the dispatcher reads. The reset comes first: it
// clears what an earlier test left, and done later it would wipe the user name that
// SetConnUserName stores.
void SetConnection(const char* pszHost, const char* pszUser, const char* pszPassword) {
    g_conn = CONN_INFO();
    strcpy(g_conn.host, pszHost);
    g_conn.port = 8443;
    strcpy(g_conn.password, pszPassword);
    SetConnUserName(pszUser);
}

class WebVpnDispatch : public ::testing::Test {
protected:
    // State, login result and g_conn are globals of this process, which the pipe server tests
    // share. A leftover result of -12, for instance, would break the all-zero login result that
    // they expect.
    void TearDown() override {
        SetConnState(CONN_STATE_DISCONNECTED);
        SetWebLoginResult(0);
        g_conn = CONN_INFO();
    }
};

TEST_F(WebVpnDispatch, RepliesByTypeAndState) {
    struct Case {
        Bytes request;
        int32_t nState;
        int32_t nLoginResult;
        Bytes expected;
    };
    // A state reply is the type byte, four zero bytes and the state as a little-endian 32-bit
    // number: 1 for disconnected, 4 for connected. An info reply has the type, the info id and a
    // 32-bit value: -12 is 0xFFFFFFF4, sent as F4 FF FF FF. For the user name that value is its
    // length, 3 for "bob", and the text follows without a terminator; unless connected, the length
    // is 0. An unknown or absent info id brings back the type byte alone.
    const Case kCases[] = {
        {{QM_INQUERY}, CONN_STATE_DISCONNECTED, 0, {3, 0, 0, 0, 0, 1, 0, 0, 0}},
        {{QM_INQUERY}, CONN_STATE_CONNECTED, 0, {3, 0, 0, 0, 0, 4, 0, 0, 0}},
        {{QM_INFO, INFO_USER_NAME}, CONN_STATE_DISCONNECTED, 0, {6, 3, 0, 0, 0, 0}},
        {{QM_INFO, INFO_USER_NAME}, CONN_STATE_CONNECTING, 0, {6, 3, 0, 0, 0, 0}},
        {{QM_INFO, INFO_USER_NAME}, CONN_STATE_CONNECTED, 0, {6, 3, 3, 0, 0, 0, 'b', 'o', 'b'}},
        {{QM_INFO, INFO_LOGIN_RESULT}, CONN_STATE_DISCONNECTED, 0, {6, 5, 0, 0, 0, 0}},
        {{QM_INFO, INFO_LOGIN_RESULT}, CONN_STATE_DISCONNECTED, -12, {6, 5, 0xF4, 0xFF, 0xFF, 0xFF}},
        {{QM_INFO, 9}, CONN_STATE_CONNECTED, 0, {6}},
        {{QM_INFO}, CONN_STATE_CONNECTED, 0, {6}},
        {{QM_START, INFO_LOGIN_RESULT}, CONN_STATE_CONNECTED, -12, {16, 5, 0xF4, 0xFF, 0xFF, 0xFF}},
        {{QM_START}, CONN_STATE_CONNECTED, 0, {16}},
        {{QM_DISCONNECT}, CONN_STATE_CONNECTED, 0, {2, 0, 0, 0, 0}},
        {{QM_STATUS, 13, 0, 0, 0}, CONN_STATE_CONNECTED, 0, {7}},
        {{0xFF}, CONN_STATE_CONNECTED, 0, {0xFF}},
        {{QM_CONNECT}, CONN_STATE_CONNECTED, 0, {1}},
    };
    SetConnection("10.0.0.1", "bob", "secret");
    for (const Case& c : kCases) {
        SetConnState(c.nState);
        SetWebLoginResult(c.nLoginResult);
        // The type is a BYTE, which a stream would print as a character, hence the int.
        EXPECT_EQ(c.expected, Dispatch(c.request)) << "type " << int(c.request[0]) << " state " << c.nState;
    }
}

TEST_F(WebVpnDispatch, LoginWhileNotDisconnectedLeavesTheRequestAlone) {
    SetConnection("10.0.0.1", "alice", "old");
    const int32_t kStates[] = {CONN_STATE_DISCONNECTING, CONN_STATE_CONNECTING, CONN_STATE_RECONNECTING,
                               CONN_STATE_CONNECTED};
    for (int32_t nState : kStates) {
        SetConnState(nState);
        // A result other than 0 is planted first, so that a dispatcher that cleared it before
        // looking at the state would be caught.
        SetWebLoginResult(-12);
        EXPECT_EQ(Bytes{QM_CONNECT}, Dispatch(ConnectMessage("10.9.9.9", "mallory", "new"))) << nState;
        EXPECT_STREQ("10.0.0.1", g_conn.host);
        EXPECT_STREQ("alice", g_conn.user);
        EXPECT_STREQ("old", g_conn.password);
        EXPECT_EQ(-12, GetWebLoginResult()) << "not accepted: the last result stays";
    }
}

// A refused login is answered with the type byte and -3, which is 0xFFFFFFFD and goes out as FD FF
// FF FF. The connection data and the last result must come through each refusal as they were.
TEST_F(WebVpnDispatch, MalformedLoginIsRefusedAndChangesNothing) {
    SetConnection("10.0.0.1", "alice", "old");
    SetConnState(CONN_STATE_DISCONNECTED);
    SetWebLoginResult(-12);
    Bytes good = ConnectMessage("10.9.9.9", "mallory", "new-secret");
    Bytes noTerminator = good;
    // The type byte comes before the image of CONN_INFO, hence the 1 added to the offset. Filling
    // 64 bytes with 'u' leaves no zero among them to end the user name.
    memset(&noTerminator[1 + offsetof(CONN_INFO, user)], 'u', 64);
    // The length has to match exactly: a message cut to 100 bytes, one that is a byte short and
    // one that is a byte long are refused alike. The last request has the right length and fails
    // on its content.
    const Bytes kRequests[] = {
        Bytes(good.begin(), good.begin() + 100),
        Bytes(good.begin(), good.end() - 1),
        [&] { Bytes b = good; b.push_back(0); return b; }(),
        noTerminator,
    };
    const Bytes kRefused = {QM_CONNECT, 0xFD, 0xFF, 0xFF, 0xFF};
    for (const Bytes& request : kRequests) {
        EXPECT_EQ(kRefused, Dispatch(request)) << request.size();
        EXPECT_STREQ("10.0.0.1", g_conn.host);
        EXPECT_STREQ("alice", g_conn.user);
        EXPECT_STREQ("old", g_conn.password);
        EXPECT_EQ(-12, GetWebLoginResult());
    }
    // A refusal is logged with the size of the request, here the 100 bytes of the first one, but
    // the password that the requests carried must not reach the log.
    const std::wstring log = corvane::test::GetLogText();
    EXPECT_EQ(std::wstring::npos, log.find(L"new-secret"));
    EXPECT_NE(std::wstring::npos, log.find(L"refused a login request of 100 bytes"));
}

TEST_F(WebVpnDispatch, MissingBuffersAndEmptyRequests) {
    DWORD dwLength = 1;
    BYTE reply[WEBVPN_MESSAGE_MAX] = {};
    const BYTE request[1] = {QM_INQUERY};
    // Each of these three calls lacks one pointer. There is no reply to compare, so the check is
    // that they return at all.
    ProcessActiveXCommand(nullptr, reply, &dwLength);
    ProcessActiveXCommand(request, nullptr, &dwLength);
    ProcessActiveXCommand(request, reply, nullptr);
    dwLength = 0;
    ProcessActiveXCommand(request, reply, &dwLength);
    EXPECT_EQ(0u, dwLength);
    // One comparison covers both length and type: the call fills the buffer first, and if it
    // returns anything but 5 the value compared is 0, which is not QM_CONNECT. Other types get
    // their type byte only, so the length is 1.
    EXPECT_EQ(QM_CONNECT, RefuseOversizedRequest(QM_CONNECT, reply) == 5 ? reply[0] : 0);
    EXPECT_EQ(1u, RefuseOversizedRequest(QM_INQUERY, reply));
}

TEST(WebVpnSecurity, InteractiveUsersSystemAndAdministratorsWithAMediumLabel) {
    corvane::UniqueLocal sd(CreateWebVpnPipeSecurity());
    ASSERT_TRUE(sd);
    wchar_t* pszText = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, &pszText, nullptr));
    // The text was allocated by the conversion and is freed with LocalFree. Copying it first means
    // that a failed assertion further down cannot leak it.
    std::wstring text = pszText;
    LocalFree(pszText);
    // Each entry allows (A) generic all (GA): to SYSTEM (SY), the built-in administrators (BA) and
    // interactive users (IU).
    EXPECT_NE(std::wstring::npos, text.find(L"(A;;GA;;;SY)"));
    EXPECT_NE(std::wstring::npos, text.find(L"(A;;GA;;;BA)"));
    EXPECT_NE(std::wstring::npos, text.find(L"(A;;GA;;;IU)"));
    // The label is read back from the SACL itself: Wine's text form leaves it out.
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    PACL pSacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorSacl(sd.get(), &bPresent, &pSacl, &bDefaulted));
    ASSERT_TRUE(bPresent && pSacl);
    ASSERT_EQ(1, pSacl->AceCount);
    void* pAce = nullptr;
    // GetAce returns a pointer into the list itself, so pAce is valid only as long as sd is.
    ASSERT_TRUE(GetAce(pSacl, 0, &pAce));
    auto* pLabel = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(pAce);
    EXPECT_EQ(SYSTEM_MANDATORY_LABEL_ACE_TYPE, pLabel->Header.AceType);
    EXPECT_EQ(static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP), pLabel->Mask);
    // SidStart is the first part of a SID stored inside the entry. The SID of a mandatory label
    // has its integrity level in sub-authority 0.
    EXPECT_EQ(static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID), *GetSidSubAuthority(&pLabel->SidStart, 0));
    // WD stands for Everyone in this notation.
    EXPECT_EQ(std::wstring::npos, text.find(L";;;WD)")) << "nobody else";
    // Owner and group were not asked for, so the text begins with the DACL, and "D:P" has to be
    // found at index 0.
    EXPECT_EQ(0u, text.find(L"D:P")) << "protected from inherited entries";
}

// ---- The pipe server in this process ------------------------------------------------------

HANDLE OpenClient() {
    // Tries up to 100 times, because the server may not have made its pipe yet. A busy pipe is
    // waited for up to a second, any other error costs 50 ms, so a pipe that never appears is
    // given up after about 5 seconds. Another client can take the instance between the wait and
    // the next open, which is why the loop goes round again.
    for (int i = 0; i < 100; ++i) {
        HANDLE h = CreateFileW(WEBVPN_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // The client end of a pipe opens in byte mode; message mode has to be set so that one
            // read returns exactly one reply.
            DWORD dwMode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(h, &dwMode, nullptr, nullptr);
            return h;
        }
        if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(WEBVPN_PIPE_NAME, 1000);
        else Sleep(50);
    }
    return nullptr;
}

// One message, one reply on an open connection; false when the connection failed.
bool Exchange(HANDLE hPipe, const Bytes& request, Bytes* pReply) {
    return corvane::test::PipeRoundTrip(hPipe, request, pReply, WEBVPN_MESSAGE_MAX);
}

const Bytes kDisconnectedState = {3, 0, 0, 0, 0, 1, 0, 0, 0};

class WebVpnServer : public ::testing::Test {
protected:
    // The server runs in this process and answers from the same globals, so the state is set
    // before it starts; kDisconnectedState is right only for that state.
    void SetUp() override {
        SetConnState(CONN_STATE_DISCONNECTED);
        ASSERT_TRUE(StartWebVpnPipeServer());
    }
    // Also runs after a failed assertion in SetUp or in the test, when the server may already be
    // stopped.
    void TearDown() override { StopWebVpnPipeServer(); }
};

TEST_F(WebVpnServer, ServesEveryClientAndEachClientAnyNumberOfRequests) {
    for (int nClient = 0; nClient < 12; ++nClient) {
        UniqueHandle pipe(OpenClient());
        ASSERT_TRUE(pipe) << nClient;
        for (int i = 0; i < 3; ++i) {
            Bytes reply;
            ASSERT_TRUE(Exchange(pipe.get(), {QM_INQUERY}, &reply)) << nClient;
            EXPECT_EQ(kDisconnectedState, reply);
        }
    }
    // The client routine of the same pipe reads the reply too.
    Bytes reply(WEBVPN_MESSAGE_MAX);
    DWORD dwSize = static_cast<DWORD>(reply.size());
    // The zero result expected below relies on nothing having left another login result in this
    // process.
    const BYTE request[2] = {QM_INFO, INFO_LOGIN_RESULT};
    ASSERT_EQ(0, SendToActivexPipe(request, sizeof(request), reply.data(), &dwSize));
    reply.resize(dwSize);
    EXPECT_EQ(Bytes({6, 5, 0, 0, 0, 0}), reply);
}

// A client as the in-browser control is one: a missing pipe is no server, a busy one is
// waited for (bounded). Counts the clients that got no whole reply.
struct BackToBackClients {
    static constexpr int kThreads = 8;
    static constexpr int kClientsPerThread = 400;
    LONG nDropped = 0;
    LONG nServed = 0;

    static bool OneClient() {
        HANDLE h = INVALID_HANDLE_VALUE;
        // A successful wait does not reserve the instance, so another thread may get it first;
        // hence up to 20 tries. Any error other than a busy pipe ends the client at once, so even
        // a brief moment without any pipe instance counts as a dropped client.
        for (int nTry = 0; nTry < 20 && h == INVALID_HANDLE_VALUE; ++nTry) {
            h = CreateFileW(WEBVPN_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE && (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(WEBVPN_PIPE_NAME, 5000)))
                return false;
        }
        if (h == INVALID_HANDLE_VALUE) return false;
        UniqueHandle pipe(h);
        DWORD dwMode = PIPE_READMODE_MESSAGE;
        if (!SetNamedPipeHandleState(pipe.get(), &dwMode, nullptr, nullptr)) return false;
        Bytes reply;
        if (!Exchange(pipe.get(), {QM_INQUERY}, &reply) || reply != kDisconnectedState) return false;
        // A login too short to be one is refused with its own reply.
        Bytes login(461, 0);
        login[0] = QM_CONNECT;
        return Exchange(pipe.get(), login, &reply) && reply == Bytes({QM_CONNECT, 0xFD, 0xFF, 0xFF, 0xFF});
    }
    static DWORD WINAPI Run(LPVOID pv) {
        auto* p = static_cast<BackToBackClients*>(pv);
        // Eight threads share the two counters, so they are raised with interlocked calls. Each
        // client adds to exactly one of them, and together they must come to 8 * 400 = 3200.
        for (int i = 0; i < kClientsPerThread; ++i) InterlockedIncrement(OneClient() ? &p->nServed : &p->nDropped);
        return 0;
    }
};

// One look for the pipe, as a client that does not wait when it finds every instance taken.
HANDLE OpenOnce(DWORD dwFlags = 0) {
    HANDLE h = CreateFileW(WEBVPN_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, dwFlags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(h, &dwMode, nullptr, nullptr);
    return h;
}

TEST_F(WebVpnServer, BackToBackClientsAllGetTheirReplies) {
    ASSERT_TRUE(UniqueHandle(OpenClient())) << "the server is up";
    BackToBackClients clients;
    HANDLE threads[BackToBackClients::kThreads] = {};
    for (HANDLE& h : threads) {
        h = CreateThread(nullptr, 0, BackToBackClients::Run, &clients, 0, nullptr);
        ASSERT_NE(nullptr, h);
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(BackToBackClients::kThreads, threads, TRUE, 240000));
    for (HANDLE h : threads) CloseHandle(h);
    EXPECT_EQ(0, clients.nDropped);
    EXPECT_EQ(BackToBackClients::kThreads * BackToBackClients::kClientsPerThread, clients.nServed);
    // A client that comes the instant another has taken an instance finds one still listening.
    int nFoundNone = 0;
    for (int nRound = 0; nRound < 200; ++nRound) {
        UniqueHandle first(OpenOnce()), second(OpenOnce());
        if (!first || !second) {
            ++nFoundNone;
            continue;
        }
        Bytes reply;
        EXPECT_TRUE(Exchange(first.get(), {QM_INQUERY}, &reply) && reply == kDisconnectedState) << nRound;
        EXPECT_TRUE(Exchange(second.get(), {QM_INQUERY}, &reply) && reply == kDisconnectedState) << nRound;
    }
    EXPECT_EQ(0, nFoundNone) << "rounds in which the second client found no instance listening";
}

// One message and its reply on an overlapped client handle, given up after a while: a
// connection that nobody serves must not hold the test.
bool ExchangeWithin(HANDLE hPipe, const Bytes& request, Bytes* pReply, DWORD dwWaitMs) {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov = {};
    ov.hEvent = event.get();
    DWORD dw = 0;
    auto finish = [&](BOOL bStarted) {
        if (!bStarted && GetLastError() != ERROR_IO_PENDING) return false;
        if (WaitForSingleObject(event.get(), dwWaitMs) != WAIT_OBJECT_0) {
            CancelIo(hPipe);
            GetOverlappedResult(hPipe, &ov, &dw, TRUE);
            return false;
        }
        return GetOverlappedResult(hPipe, &ov, &dw, FALSE) != FALSE;
    };
    if (!finish(WriteFile(hPipe, request.data(), static_cast<DWORD>(request.size()), nullptr, &ov))) return false;
    ResetEvent(event.get());
    ov = {};
    ov.hEvent = event.get();
    pReply->assign(WEBVPN_MESSAGE_MAX, 0);
    if (!finish(ReadFile(hPipe, pReply->data(), static_cast<DWORD>(pReply->size()), nullptr, &ov))) return false;
    pReply->resize(dw);
    return true;
}

// No client thread can be made: the client is served on the listening thread. Its QM_START
// waits for the main window, which is stopping the server (as its WM_DESTROY does) and so
// handles nothing: the stop ends that wait, and the server ends.
HANDLE NoThread(LPTHREAD_START_ROUTINE, LPVOID) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

TEST_F(WebVpnServer, AClientServedOnTheListeningThreadDoesNotHoldTheEnd) {
    StopWebVpnPipeServer();
    ClearLogLines();
    const PFN_START_CLIENT_THREAD pfnOld = SetClientThreadStarter(NoThread);
    HWND hMain = CreateWindowW(L"STATIC", L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hMain);
    g_hMainWnd = hMain;
    ASSERT_TRUE(StartWebVpnPipeServer());
    corvane::test::Background client([] {
        UniqueHandle pipe;
        for (int nTry = 0; nTry < 100 && !pipe; ++nTry) {
            pipe.reset(OpenOnce(FILE_FLAG_OVERLAPPED));
            if (!pipe) Sleep(50);
        }
        Bytes reply;
        if (pipe) ExchangeWithin(pipe.get(), {QM_START, INFO_LOGIN_RESULT}, &reply, 35000);
    });
    // The command is on its way to this thread's window, which does not look at it.
    EXPECT_TRUE(corvane::test::WaitUntil([] { return (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0; },
                                         20000));
    HANDLE hListening = nullptr;
    DuplicateHandle(GetCurrentProcess(), g_hActivexThread, GetCurrentProcess(), &hListening, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    std::atomic<bool> bStopped{false}, bHung{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !bStopped; ++i) Sleep(100);
        if (!bStopped) {
            bHung = true;
            TerminateThread(hListening, 1);  // only so that this test can end
        }
    });
    StopWebVpnPipeServer();
    bStopped = true;
    watchdog.join();
    CloseHandle(hListening);
    client.Join();
    g_hMainWnd = nullptr;
    DestroyWindow(hMain);
    SetClientThreadStarter(pfnOld);
    EXPECT_FALSE(bHung) << "the stop waited for the listening thread, which waited for the window";
    const std::wstring log = corvane::test::GetLogText();
    EXPECT_NE(std::wstring::npos, log.find(L"Create ActivexHandleThread failed")) << "served on the listening thread";
    EXPECT_EQ(std::wstring::npos, log.find(L"did not end within")) << "the stop ended the client's wait";
}

// Another program's instance of the name, made before the server: it takes every client that
// comes while it listens, the server's held client end too, and answers each request with
// the single byte 0xEE.
class CForeignInstance {
public:
    CForeignInstance()
        : m_hPipe(CreateNamedPipeW(WEBVPN_PIPE_NAME, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                   WEBVPN_MESSAGE_MAX, WEBVPN_MESSAGE_MAX, 0, nullptr)),
          m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (Ok()) m_thread = std::thread([this] { Run(); });
    }
    ~CForeignInstance() {
        SetEvent(m_stop.get());
        if (m_thread.joinable()) m_thread.join();
        if (m_hPipe != INVALID_HANDLE_VALUE) CloseHandle(m_hPipe);
    }
    bool Ok() const { return m_hPipe != INVALID_HANDLE_VALUE && m_stop && m_event; }
    LONG Taken() const { return m_nTaken; }

private:
    // Starts an overlapped operation and waits for it or the stop: false when it failed or stopped.
    bool Finish(BOOL bStarted, OVERLAPPED* pOv, DWORD* pdw) {
        if (!bStarted && GetLastError() != ERROR_IO_PENDING) return GetLastError() == ERROR_PIPE_CONNECTED;
        HANDLE handles[2] = {m_event.get(), m_stop.get()};
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIo(m_hPipe);
            GetOverlappedResult(m_hPipe, pOv, pdw, TRUE);
            return false;
        }
        return GetOverlappedResult(m_hPipe, pOv, pdw, FALSE) != FALSE;
    }
    OVERLAPPED Fresh() {
        ResetEvent(m_event.get());
        OVERLAPPED ov = {};
        ov.hEvent = m_event.get();
        return ov;
    }
    void Run() {
        while (WaitForSingleObject(m_stop.get(), 0) != WAIT_OBJECT_0) {
            DWORD dw = 0;
            OVERLAPPED ov = Fresh();
            if (!Finish(ConnectNamedPipe(m_hPipe, &ov), &ov, &dw)) {
                if (WaitForSingleObject(m_stop.get(), 0) == WAIT_OBJECT_0) return;
                DisconnectNamedPipe(m_hPipe);
                continue;
            }
            InterlockedIncrement(&m_nTaken);
            BYTE buffer[WEBVPN_MESSAGE_MAX];
            for (;;) {
                ov = Fresh();
                if (!Finish(ReadFile(m_hPipe, buffer, sizeof(buffer), nullptr, &ov), &ov, &dw) || dw == 0) break;
                const BYTE bForeign = 0xEE;
                ov = Fresh();
                if (!Finish(WriteFile(m_hPipe, &bForeign, 1, nullptr, &ov), &ov, &dw)) break;
            }
            DisconnectNamedPipe(m_hPipe);
        }
    }

    HANDLE m_hPipe;
    UniqueHandle m_stop, m_event;
    volatile LONG m_nTaken = 0;
    std::thread m_thread;
};

// The held client end cannot be had: the server serves without it, and says so once.
TEST_F(WebVpnServer, ServesWithoutTheHeldPairWhenItsClientEndCannotBeHad) {
    StopWebVpnPipeServer();
    ClearLogLines();
    CForeignInstance foreign;
    ASSERT_TRUE(foreign.Ok());
    ASSERT_TRUE(StartWebVpnPipeServer());
    ASSERT_TRUE(corvane::test::WaitUntil([&] { return foreign.Taken() >= 1; }, 5000)) << "it took the held client end";
    Sleep(500);  // a server that tried the held pair again would have tried several times by now
    // A client that meets the other instance, or finds every instance taken, tries again at
    // once; one of the server's instances takes it and serves it.
    bool bServed = false;
    for (int nTry = 0; nTry < 20 && !bServed; ++nTry) {
        UniqueHandle pipe(OpenOnce(FILE_FLAG_OVERLAPPED));
        Bytes reply;
        if (!pipe) {
            Sleep(20);
            continue;
        }
        bServed = ExchangeWithin(pipe.get(), {QM_INQUERY}, &reply, 3000) && reply == kDisconnectedState;
    }
    EXPECT_TRUE(bServed) << "no client reached the server while the other instance was there";
    StopWebVpnPipeServer();
    const std::wstring log = corvane::test::GetLogText();
    const size_t nAt = log.find(L"no held client end");
    EXPECT_NE(std::wstring::npos, nAt);
    EXPECT_EQ(std::wstring::npos, log.find(L"no held client end", nAt + 1)) << "said once";
}

TEST_F(WebVpnServer, OversizedMessagesAreRefusedAndTheConnectionGoesOn) {
    UniqueHandle pipe(OpenClient());
    ASSERT_TRUE(pipe);
    struct Case {
        BYTE bType;
        size_t nSize;
        Bytes expected;
    };
    // The limit itself is tested from both sides: an inquiry of exactly WEBVPN_MESSAGE_MAX bytes
    // is served, its trailing zeros ignored, and one byte more brings only the type byte back. The
    // last row is a login that is too short, which gets the same refusal as one that is too long.
    const Case kCases[] = {
        {QM_INQUERY, WEBVPN_MESSAGE_MAX + 1, {QM_INQUERY}},
        {QM_CONNECT, 5000, {QM_CONNECT, 0xFD, 0xFF, 0xFF, 0xFF}},
        {QM_CONNECT, 3 * WEBVPN_MESSAGE_MAX + 7, {QM_CONNECT, 0xFD, 0xFF, 0xFF, 0xFF}},
        {QM_INQUERY, WEBVPN_MESSAGE_MAX, kDisconnectedState},
        {QM_CONNECT, 2, {QM_CONNECT, 0xFD, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : kCases) {
        Bytes request(c.nSize, 0);
        request[0] = c.bType;
        Bytes reply;
        ASSERT_TRUE(Exchange(pipe.get(), request, &reply)) << c.nSize;
        EXPECT_EQ(c.expected, reply) << c.nSize;
        // A plain inquiry on the same connection shows that the rest of the large message was
        // consumed. Bytes left in the pipe would be taken for the next request, and the replies
        // would no longer match.
        ASSERT_TRUE(Exchange(pipe.get(), {QM_INQUERY}, &reply));
        EXPECT_EQ(kDisconnectedState, reply) << "after " << c.nSize;
    }
}

TEST_F(WebVpnServer, AnEmptyMessageEndsOnlyThatConnection) {
    UniqueHandle first(OpenClient()), second(OpenClient());
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    DWORD dw = 0;
    // In a message pipe a write of zero bytes is a message of its own, so the server does receive
    // something here.
    ASSERT_TRUE(WriteFile(first.get(), "", 0, &dw, nullptr));
    BYTE buf[16];
    EXPECT_FALSE(ReadFile(first.get(), buf, sizeof(buf), &dw, nullptr));
    Bytes reply;
    ASSERT_TRUE(Exchange(second.get(), {QM_INQUERY}, &reply));
    EXPECT_EQ(kDisconnectedState, reply);
}

TEST_F(WebVpnServer, StopEndsListeningAndOpenConnections) {
    UniqueHandle pipe(OpenClient());
    ASSERT_TRUE(pipe);
    // Stopped while a client is still connected, so ending the listening alone is not enough: the
    // open connection has to fail as well.
    StopWebVpnPipeServer();
    EXPECT_EQ(nullptr, g_hActivexThread);
    Bytes reply;
    EXPECT_FALSE(Exchange(pipe.get(), {QM_INQUERY}, &reply));
    // Opened directly, because OpenClient would keep trying for about 5 seconds before it reported
    // that the pipe is gone.
    HANDLE h = CreateFileW(WEBVPN_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // Started again, it serves again.
    ASSERT_TRUE(StartWebVpnPipeServer());
    UniqueHandle again(OpenClient());
    ASSERT_TRUE(again);
    ASSERT_TRUE(Exchange(again.get(), {QM_INQUERY}, &reply));
    EXPECT_EQ(kDisconnectedState, reply);
}

TEST_F(WebVpnServer, AnotherOwnerOfThePipeNameIsNotJoined) {
    // SetUp has already started the server, which holds the name; it must let go before the other
    // owner can create the pipe.
    StopWebVpnPipeServer();
    // Someone else made the pipe first: the server must not add its instances to it. One
    // instance at most, since Wine does not refuse a first instance that exists already
    // (Windows does); both refuse an instance over the limit.
    HANDLE hSquatter = CreateNamedPipeW(WEBVPN_PIPE_NAME, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                        1, 512, 512, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hSquatter);
    ASSERT_TRUE(StartWebVpnPipeServer());
    // Leaves the server time to try the taken name and fail. Starting succeeds all the same, and
    // the failure shows only in the log, which is checked at the end.
    Sleep(300);
    CloseHandle(hSquatter);
    // Once the name is free, the server makes its first instance and serves.
    UniqueHandle pipe(OpenClient());
    ASSERT_TRUE(pipe);
    Bytes reply;
    ASSERT_TRUE(Exchange(pipe.get(), {QM_INQUERY}, &reply));
    EXPECT_EQ(kDisconnectedState, reply);
    const std::wstring log = corvane::test::GetLogText();
    EXPECT_NE(std::wstring::npos, log.find(L"CreateNamedPipe failed"));
}

}  // namespace
