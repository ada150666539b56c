// The automation records natively in tables, and the shared-memory channel in-process
// against the stand-in client's objects: opening, writing, and what the listener refuses.
#include "control/export_api.h"
#include "peers/autoclient/auto_client.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the automation protocol at two levels. The record tests work on plain bytes: requests are
// built by the client's code, then sized and decoded by the code under test. The channel tests let
// an AutoClient create the named objects first, since CShareMemory opens existing ones, and then
// drive open, write, listen and close through them. Object names carry a tag per test and the
// process ID, so tests and parallel runs do not meet. Received carries what the listener thread
// saw back to the test thread.
std::wstring UniqueName(const wchar_t* pszTag) {
    return std::wstring(L"Global\\CorvaneTest") + pszTag + std::to_wstring(GetCurrentProcessId());
}

// A failed build is reported through EXPECT and does not stop the test, so callers still get
// whatever bytes were produced.
std::vector<BYTE> Request(const std::vector<std::string>& words) {
    std::vector<BYTE> record;
    EXPECT_TRUE(autoclient::BuildRequest(words, &record));
    return record;
}

// ---- Records ----------------------------------------------------------------------------
TEST(ExportRecords, RequestSizesByCommand) {
    // Commands 0 to 16 have a size; numbers outside that range give 0, which marks them as
    // unknown. The 5 for command 7 is a minimum: the 4-byte command and the NUL of an empty text.
    const struct {
        int32_t nCommand;
        uint32_t nSize;
    } cases[] = {{0, 456}, {1, 584}, {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 5}, {8, 4}, {9, 4}, {10, 4},
                 {11, 388}, {12, 852}, {13, 260}, {14, 516}, {15, 4}, {16, 260}, {17, 0}, {-1, 0}, {0x6c6c6550, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.nSize, ExportRequestSize(c.nCommand)) << c.nCommand;
}

// The stand-in client sizes its records from its own table: the two agree command by command.
TEST(ExportRecords, ClientRecordsHaveTheFrontEndsSizes) {
    for (int32_t nCommand = 0; nCommand <= 16; ++nCommand) {
        // The password record grows with its text, so it has no fixed size to compare; it is
        // checked separately below.
        if (nCommand == EXPORT_CMD_PASSWORD) continue;
        const std::vector<BYTE> record = Request({std::to_string(nCommand)});
        EXPECT_EQ(ExportRequestSize(nCommand), record.size()) << nCommand;
    }
    // 4 bytes of command, 3 of text and 1 for the NUL make 8.
    EXPECT_EQ(4u + 3u + 1u, Request({"password", "text=abc"}).size());
}

TEST(ExportRecords, DecodeRefusesShortOrUnterminatedRecords) {
    std::vector<BYTE> logon = Request({"logon", "host=h", "port=443", "user=u", "password=p"});
    EXPORT_API_REQUEST r;
    ASSERT_TRUE(DecodeExportRequest(logon.data(), static_cast<uint32_t>(logon.size()), &r));
    EXPECT_STREQ("h", r.logon.szHost);
    EXPECT_EQ(443, r.logon.nPort);
    // 455 is one byte less than the 456 the logon command needs, so this pins the exact limit.
    EXPECT_FALSE(DecodeExportRequest(logon.data(), 455, &r)) << "shorter than the command's record";

    std::vector<BYTE> unterminated = logon;
    memset(unterminated.data() + 4, 'A', 256);  // host without its NUL
    EXPECT_FALSE(DecodeExportRequest(unterminated.data(), static_cast<uint32_t>(unterminated.size()), &r));

    std::vector<BYTE> password = {7, 0, 0, 0, 'a', 'b'};
    EXPECT_FALSE(DecodeExportRequest(password.data(), 6, &r)) << "command 7 text must end within the record";
    password.push_back(0);
    ASSERT_TRUE(DecodeExportRequest(password.data(), 7, &r));
    EXPECT_STREQ("ab", r.password.szPassword);

    // Three bytes cannot even hold the command word, so decoding has to stop before reading it.
    const BYTE three[] = {4, 0, 0};
    EXPECT_FALSE(DecodeExportRequest(three, 3, &r));
    // 17 is the first number past the known commands; four readable bytes are not enough to make
    // it valid.
    const int32_t unknown = 17;
    EXPECT_FALSE(DecodeExportRequest(&unknown, 4, &r));
}

TEST(ExportRecords, LengthWordMustFitTheView) {
    // Eight bytes of the view are not available to the record: 860 - 8 = 852 passes and 853 fails,
    // 4096 - 8 = 4088 passes and 4089 fails. A view of 4 bytes is below that overhead, so even
    // length 0 is refused; an unsigned 4 - 8 would wrap to a huge limit.
    const struct {
        int32_t nLength;
        uint32_t nView;
        bool bValid;
    } cases[] = {{4, 860, true}, {852, 860, true}, {853, 860, false}, {-1, 860, false},
                 {0x7FFFFFFF, 4096, false}, {4088, 4096, true}, {4089, 4096, false}, {0, 4, false}};
    for (const auto& c : cases) EXPECT_EQ(c.bValid, IsExportLengthValid(c.nLength, c.nView)) << c.nLength;
}

TEST(ExportRecords, ReplyIsTaggedPell) {
    EXPORT_API_REPLY reply;
    EncodeExportReply(253, &reply);
    // The tag takes 8 bytes, zero padding included, and the code follows at offset 8 with its low
    // byte first, so 253 sits in a single byte.
    const BYTE expected[12] = {'P', 'e', 'l', 'l', 0, 0, 0, 0, 253, 0, 0, 0};
    EXPECT_EQ(0, memcmp(expected, &reply, 12));
    int32_t nCode = 0;
    EXPECT_TRUE(DecodeExportReply(&reply, 12, &nCode));
    EXPECT_EQ(253, nCode);
    EXPECT_FALSE(DecodeExportReply(&reply, 11, &nCode));
    // Offset 4 lies in the padding after the letters, so the check has to cover more than the four
    // visible characters.
    reply.szTag[4] = 'x';
    EXPECT_FALSE(DecodeExportReply(&reply, 12, &nCode));
}

// ---- Channel ----------------------------------------------------------------------------
TEST(ShareMemory, MissingMappingTriesTwiceThenMinus2) {
    CShareMemory channel;
    const DWORD dwStart = GetTickCount();
    EXPECT_EQ(-2, channel.Open(UniqueName(L"None").c_str(), 10));
    const DWORD dwSpent = GetTickCount() - dwStart;
    // The lower bound shows that Open paused instead of giving up at once, the upper one that it
    // does not retry for long. The bounds are loose because GetTickCount advances in steps of 10
    // to 16 ms.
    EXPECT_GE(dwSpent, 90u);
    EXPECT_LT(dwSpent, 1000u);
    EXPECT_EQ(nullptr, channel.m_hMapping);
}

TEST(ShareMemory, MappingWithoutEventGivesMinus3AndReleasesTheMapping) {
    autoclient::AutoClient client;
    const std::wstring name = UniqueName(L"NoEvent");
    ASSERT_TRUE(client.Create(name, 4096, false));
    CShareMemory channel;
    EXPECT_EQ(-3, channel.Open(name.c_str(), 10));
    // The mapping was found before the event was missed, so this null shows that the failing Open
    // undid its first half.
    EXPECT_EQ(nullptr, channel.m_hMapping);
    EXPECT_EQ(nullptr, channel.m_hDataEvent);
}

TEST(ShareMemory, WriteChecksViewAndSize) {
    CShareMemory channel;
    EXPORT_API_REPLY reply;
    EncodeExportReply(1, &reply);
    EXPECT_EQ(-2, channel.Write(&reply, sizeof(reply)));
    autoclient::AutoClient client;
    const std::wstring name = UniqueName(L"Write");
    ASSERT_TRUE(client.Create(name, 4096));
    ASSERT_EQ(0, channel.Open(name.c_str(), 10));
    EXPECT_EQ(4096u, channel.m_dwSize);
    // 4084 bytes are fewer than the view's 4096 and are still refused, because the record does not
    // get the whole view.
    std::vector<BYTE> big(4084, 0xAB);
    EXPECT_EQ(-3, channel.Write(big.data(), static_cast<DWORD>(big.size())));
    EXPECT_EQ(std::vector<BYTE>(16, 0), client.Peek(16)) << "nothing written";
    EXPECT_EQ(0, channel.Write(&reply, sizeof(reply)));
    int32_t nCode = 0;
    ASSERT_TRUE(client.WaitReply(1000, &nCode));
    EXPECT_EQ(1, nCode);
    EXPECT_EQ(0, channel.Close());
    EXPECT_EQ(0, channel.Close()) << "a second close does nothing";
    EXPECT_EQ(-2, channel.Write(&reply, sizeof(reply)));
}

struct Received {
    std::atomic<int> nCalls{0};
    std::vector<BYTE> last;
    int32_t nLength = 0;
};

int RecordCallback(void* pUser, const BYTE* pRecord, int32_t nLength) {
    auto* p = static_cast<Received*>(pUser);
    p->last.assign(pRecord, pRecord + (nLength < 64 ? nLength : 64));
    p->nLength = nLength;
    // Counted last: a test that sees the new count can read last and nLength, which are not
    // atomic, without meeting a half-filled record.
    ++p->nCalls;
    return 0;
}

bool WaitCalls(const Received& r, int n, DWORD dwMs) {
    for (DWORD t = 0; t < dwMs; t += 10) {
        if (r.nCalls >= n) return true;
        Sleep(10);
    }
    // One more look after the last sleep, so a call that arrived during it still counts.
    return r.nCalls >= n;
}

TEST(ShareMemory, ListenerPassesTheRecordWhateverItsLengthWord) {
    autoclient::AutoClient client;
    const std::wstring name = UniqueName(L"Listen");
    ASSERT_TRUE(client.Create(name, 860));
    CShareMemory channel;
    ASSERT_EQ(0, channel.Open(name.c_str(), 10));
    Received received;
    ASSERT_EQ(0, channel.Start(&received, RecordCallback));

    // The copy is bounded by the view and the largest request, not by the length word.
    const int32_t nState = EXPORT_CMD_GET_STATE;
    int nCalls = 0;
    for (int32_t nWord : {4, 0, 2, -5, 0x7FFFFFFF, static_cast<int32_t>(channel.m_dwSize)}) {
        ASSERT_TRUE(client.SendRaw(nWord, &nState, 4));
        // The count is cumulative, so the sixth word waits for the sixth call. Waiting here also
        // keeps the next request from overwriting this one.
        ASSERT_TRUE(WaitCalls(received, ++nCalls, 2000)) << nWord;
        EXPECT_EQ(static_cast<int32_t>(sizeof(EXPORT_API_REQUEST)), received.nLength) << nWord;
        ASSERT_GE(received.last.size(), 4u);
        EXPECT_EQ(0, memcmp(&nState, received.last.data(), 4)) << nWord;
    }
    // received is declared after channel and would be destroyed first, so the channel is closed
    // while the pointer given to Start is still valid.
    channel.Close();
}

// Replies come from the listener, the logon threads and the notification threads while the
// channel may be closing: a write after the close finds no view, never an unmapped one.
TEST(ShareMemory, CloseWhileAnotherThreadWritesIsSafe) {
    autoclient::AutoClient client;
    const std::wstring name = UniqueName(L"Race");
    ASSERT_TRUE(client.Create(name, 4096));
    EXPORT_API_REPLY reply;
    EncodeExportReply(13, &reply);
    for (int i = 0; i < 100; ++i) {
        CShareMemory channel;
        ASSERT_EQ(0, channel.Open(name.c_str(), 10));
        std::atomic<bool> bStarted{false}, bClosed{false};
        std::atomic<int> nAfterClose{0};
        std::thread writer([&] {
            for (;;) {
                // Read before the write, so the result that is kept comes from a write begun after
                // Close had returned. Read afterwards, the flag could belong to a write that
                // started on an open channel.
                const bool bWasClosed = bClosed;
                const int n = channel.Write(&reply, sizeof(reply));
                bStarted = true;
                if (bWasClosed) {
                    nAfterClose = n;
                    return;
                }
            }
        });
        while (!bStarted) Sleep(0);
        channel.Close();
        bClosed = true;
        // The thread uses this round's locals by reference, so it must end before they go out of
        // scope.
        writer.join();
        EXPECT_EQ(-2, nAfterClose.load());
    }
}

TEST(ShareMemory, StopAndRequestTogetherEndWithoutCallback) {
    autoclient::AutoClient client;
    const std::wstring name = UniqueName(L"Stop");
    ASSERT_TRUE(client.Create(name, 4096));
    CShareMemory channel;
    ASSERT_EQ(0, channel.Open(name.c_str(), 10));
    Received received;
    // The listener has not waited yet when both are signalled: the stop event wins.
    channel.m_hStopEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    SetEvent(channel.m_hDataEvent);
    // Run is called on the test's own thread, so its return value can be checked directly.
    EXPECT_EQ(0, channel.Run());
    EXPECT_EQ(0, received.nCalls);
    channel.Close();
    // The event was made by the test, yet Close releases it: a handle stored in the channel
    // belongs to the channel.
    EXPECT_EQ(nullptr, channel.m_hStopEvent);
    EXPECT_EQ(nullptr, channel.m_pView);
}

TEST(ShareMemory, StopAfterTheListenerEndedReleasesHandles) {
    autoclient::AutoClient client;
    const std::wstring name = UniqueName(L"Ended");
    ASSERT_TRUE(client.Create(name, 4096));
    CShareMemory channel;
    ASSERT_EQ(0, channel.Open(name.c_str(), 10));
    Received received;
    ASSERT_EQ(0, channel.Start(&received, RecordCallback));
    SetEvent(channel.m_hStopEvent);
    // Waiting for the thread to finish makes sure that Stop meets a listener that is already gone,
    // and not one that is still ending.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(channel.m_hThread, 2000));
    channel.Stop();
    EXPECT_EQ(nullptr, channel.m_hThread);
    EXPECT_EQ(nullptr, channel.m_hDataEvent);
}

TEST(ShareMemory, CloseOnNeverOpenedObject) {
    CShareMemory channel;
    EXPECT_EQ(0, channel.Close());
}

}  // namespace
