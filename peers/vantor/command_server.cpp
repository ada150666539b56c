#include "peers/vantor/command_server.h"
#include "peers/vantor/live_state.h"
#include "peers/vantor/recorder.h"
#include "peers/vantor/timeline.h"
#include <atomic>

namespace vantor {

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\BrackmoorVantor";
constexpr DWORD kBufferSize = 4096;
// A request of exactly 1048576 bytes is accepted; a longer one ends the connection without being
// recorded.
constexpr size_t kMaxRequest = 1 << 20;
constexpr uint8_t kConnect = 1, kDisconnect = 2, kInquery = 3;

const Scenario* g_pScenario = nullptr;

// One whole message; false when the client went away.
bool ReadMessage(HANDLE hPipe, std::vector<uint8_t>* pOut) {
    pOut->clear();
    uint8_t buf[kBufferSize];
    for (;;) {
        DWORD dwRead = 0;
        // ERROR_MORE_DATA means the buffer was filled and the message goes on, so those bytes are
        // kept. A 10000-byte message arrives as 4096, 4096 and 1808 bytes, and only the last read
        // succeeds.
        BOOL ok = ReadFile(hPipe, buf, sizeof(buf), &dwRead, nullptr);
        DWORD dwErr = ok ? 0 : GetLastError();
        if (!ok && dwErr != ERROR_MORE_DATA) return false;
        pOut->insert(pOut->end(), buf, buf + dwRead);
        if (pOut->size() > kMaxRequest) return false;
        if (ok) return true;
    }
}

void MoveState(uint8_t bCode) {
    Status s = SnapshotStatus();
    if (bCode == kConnect) ScheduleState(2, 4, g_pScenario->dwConnectMs);
    // A disconnect in state 1 is ignored, as it would otherwise show 0 again. The snapshot above
    // first applies a change that has come due, so this test sees the current state.
    if (bCode == kDisconnect && s.nState != 1) ScheduleState(0, 1, g_pScenario->dwDisconnectMs);
}

void RunTriggers(uint8_t bCode) {
    for (const TriggeredAction& t : g_pScenario->on)
        if (t.bCode == bCode) ScheduleAction(t.timed.dwAfterMs, t.timed.action);
}

// Answers the client's requests until it closes its end or a rule closes the instance.
void ServeClient(HANDLE hPipe) {
    std::vector<uint8_t> request, reply;
    while (ReadMessage(hPipe, &request)) {
        RecordRequest(request.data(), request.size());
        if (request.empty()) continue;
        const uint8_t bCode = request[0];
        const CodeRule& rule = g_pScenario->rules[bCode];
        while (IsMuted()) Sleep(20);  // the client waits for an answer that does not come
        if (rule.dwDelayMs) Sleep(rule.dwDelayMs);
        MoveState(bCode);
        if (!BuildReply(*g_pScenario, request.data(), request.size(), &reply)) {
            Record("closed", std::to_string(bCode));
            break;
        }
        DWORD dwWritten = 0;
        if (!WriteFile(hPipe, reply.data(), static_cast<DWORD>(reply.size()), &dwWritten, nullptr)) {
            Record("reply-lost", std::to_string(bCode));
            break;
        }
        RunTriggers(bCode);
    }
    DisconnectNamedPipe(hPipe);
    CloseHandle(hPipe);
}

DWORD WINAPI ClientThread(LPVOID pv) {
    ServeClient(static_cast<HANDLE>(pv));
    return 0;
}

DWORD WINAPI ListenThread(LPVOID) {
    if (g_pScenario->dwPipeDelayMs) Sleep(g_pScenario->dwPipeDelayMs);
    bool bAnnounced = false;
    for (;;) {
        HANDLE hPipe = CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                        g_pScenario->dwMaxInstances, kBufferSize, kBufferSize, 0, nullptr);
        if (hPipe == INVALID_HANDLE_VALUE) {
            // Every instance is in use (see "instances"): wait for a client to go.
            DWORD dwErr = GetLastError();
            // Busy is the expected result of the instance limit and is retried quietly every 20
            // ms; other errors are recorded and retried every 200 ms.
            if (dwErr != ERROR_PIPE_BUSY) Record("pipe-error", std::to_string(dwErr));
            Sleep(dwErr == ERROR_PIPE_BUSY ? 20 : 200);
            continue;
        }
        // Recorded once, after the first instance exists, so clients can open the pipe from this
        // point.
        if (!bAnnounced) {
            Record("pipe", "ready");
            bAnnounced = true;
        }
        // A client may connect between the creation and this call, which then fails with
        // ERROR_PIPE_CONNECTED although the connection is good.
        BOOL ok = ConnectNamedPipe(hPipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!ok) {
            CloseHandle(hPipe);
            continue;
        }
        HANDLE hThread = CreateThread(nullptr, 0, ClientThread, hPipe, 0, nullptr);
        // Closing the thread handle doesn't stop the thread. If no thread was made, nobody else
        // owns the pipe, so it is closed here.
        if (hThread)
            CloseHandle(hThread);
        else
            CloseHandle(hPipe);
    }
}

}  // namespace

bool BuildReply(const Scenario& scenario, const uint8_t* pRequest, size_t nLength, std::vector<uint8_t>* pReply) {
    const uint8_t bCode = pRequest[0];
    const CodeRule& rule = scenario.rules[bCode];
    (void)nLength;
    if (rule.bClose) return false;
    if (rule.bFuzz) {
        // Half of the replies keep the right echo, so that their bodies are read too.
        static std::atomic<uint32_t> s_nState{0};
        uint32_t x = s_nState.fetch_add(0x9E3779B9u) ^ (rule.nFuzzSeed * 2654435761u);
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return x;
        };
        pReply->resize(1 + next() % 96);
        for (uint8_t& b : *pReply) b = static_cast<uint8_t>(next());
        if (next() & 1) (*pReply)[0] = bCode;
        return true;
    }
    if (rule.bHasReply) {
        *pReply = rule.reply;
    } else if (bCode == kInquery) {
        pReply->assign(INQUERY_REPLY_SIZE, 0);
        EncodeInqueryReply(SnapshotStatus(), pReply->data());
    } else {
        pReply->assign(1, bCode);
    }
    if (pReply->size() < rule.nPadTo) pReply->resize(rule.nPadTo, 0);
    if (rule.nEcho >= 0 && !pReply->empty()) (*pReply)[0] = static_cast<uint8_t>(rule.nEcho);
    return true;
}

void StartCommandServer(const Scenario* pScenario) {
    // Must precede CreateThread, because the listener reads the scenario at once.
    g_pScenario = pScenario;
    HANDLE h = CreateThread(nullptr, 0, ListenThread, nullptr, 0, nullptr);
    if (h) CloseHandle(h);
}

}  // namespace vantor
