#include "control/brute_force_guard.h"
#include "platform/raii.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// FILETIME counts in units of 100 ns, so one second is 10,000,000 of them.
constexpr uint64_t kSecond = 10000000ull;

// A clock that the test moves by hand.
struct FakeClock {
    uint64_t ullNow = 0;
    FakeClock() {
        // 14 March 2024, 10:20:00. The third field is the day of the week, which
        // SystemTimeToFileTime ignores. Starting on a whole second keeps the offsets used below
        // exact.
        SYSTEMTIME st = {2024, 3, 0, 14, 10, 20, 0, 0};
        FILETIME ft;
        SystemTimeToFileTime(&st, &ft);
        ullNow = FileTimeToInt64(ft);
    }
    // The returned function keeps a pointer to this clock, so the clock must outlive each guard
    // built on it and must not move. As a fixture member it outlives the guards, which are locals
    // of the tests.
    LocalTimeSource Source() {
        return [this](SYSTEMTIME* pst) {
            FILETIME ft;
            ft.dwLowDateTime = static_cast<DWORD>(ullNow);
            ft.dwHighDateTime = static_cast<DWORD>(ullNow >> 32);
            // SYSTEMTIME holds whole milliseconds, so an offset of 9999999 units reaches the guard
            // as 999 ms.
            FileTimeToSystemTime(&ft, pst);
        };
    }
    SYSTEMTIME At(uint64_t ull) const {
        FILETIME ft;
        ft.dwLowDateTime = static_cast<DWORD>(ull);
        ft.dwHighDateTime = static_cast<DWORD>(ull >> 32);
        SYSTEMTIME st;
        FileTimeToSystemTime(&ft, &st);
        return st;
    }
};

class GuardTest : public ::testing::Test {
protected:
    std::wstring m_subkey;
    FakeClock m_clock;
    // Base for the offsets given to FailAt, taken from the clock at SetUp.
    uint64_t m_t0 = 0;

    // Also called by hand from a loop below. Two calls within one clock tick give the same name,
    // so the subkey is deleted before use as well as after.
    void SetUp() override {
        m_subkey = L"Software\\Ferrowyn\\Ferrowyn Corvane\\SecureTest" + std::to_wstring(GetCurrentProcessId()) +
                   L"_" + std::to_wstring(GetTickCount());
        RegDeleteTreeW(HKEY_CURRENT_USER, m_subkey.c_str());
        m_t0 = m_clock.ullNow;
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, m_subkey.c_str()); }

    std::unique_ptr<CBruteForceGuard> NewGuard() {
        return std::make_unique<CBruteForceGuard>(m_clock.Source(), m_subkey.c_str());
    }
    // The offset counts from m_t0, not from the previous failure, and may go backwards. The clock
    // stays where it was put, so later queries see the time of the last failure.
    void FailAt(CBruteForceGuard& g, uint64_t ullOffset, const wchar_t* user = L"alice") {
        m_clock.ullNow = m_t0 + ullOffset;
        EXPECT_EQ(0, g.AddFailedLogonRecord(user, L"vpn.example.com", L"443"));
    }
    // Reads the stored value; -1 when it does not exist.
    int StoredBytes(const wchar_t* name, std::vector<FILETIME>* items = nullptr) {
        // Room for eight times, well above the three that the guard keeps. A longer value would
        // fail the read and also give -1.
        BYTE data[64] = {};
        DWORD size = sizeof(data), type = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, m_subkey.c_str(), name, RRF_RT_ANY, &type, data, &size) !=
            ERROR_SUCCESS)
            return -1;
        EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
        if (items) {
            // Each stored time is an 8-byte FILETIME: 24 bytes give three items, oldest first.
            items->resize(size / 8);
            memcpy(items->data(), data, size);
        }
        return static_cast<int>(size);
    }
    // Writes past the guard, to plant data for the next load. A failed assertion here leaves only
    // this helper; the test goes on.
    void PutValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, m_subkey.c_str(), name, type, data, size));
    }
};

const wchar_t kKey[] = L"alice@vpn.example.com:443";

// What counts is the span from the first to the third failure in whole seconds: 60 is still
// guilty, 61 is not.
TEST_F(GuardTest, ThreeFailuresSpreadDecideGuilt) {
    struct Case {
        uint64_t a, b, c;
        bool guilty;
    } cases[] = {
        {0, 30 * kSecond, 60 * kSecond, true},
        {0, 30 * kSecond, 60 * kSecond + 9999999, true},  // fractions of a second are dropped
        {0, 30 * kSecond, 61 * kSecond, false},
        {0, 1 * kSecond, 2 * kSecond, true},
        {60 * kSecond, 70 * kSecond, 0, false},  // clock set back: third before the first
    };
    for (const Case& c : cases) {
        // A fresh subkey and a new m_t0 for each case, or the failures of the case before would
        // count too.
        SetUp();
        auto g = NewGuard();
        FailAt(*g, c.a);
        FailAt(*g, c.b);
        FailAt(*g, c.c);
        EXPECT_EQ(c.guilty, g->IsGuilty(L"alice", L"vpn.example.com", L"443")) << c.c / kSecond;
        TearDown();
    }
}

TEST_F(GuardTest, LockLastsTwoMinutesFromTheLastFailure) {
    auto g = NewGuard();
    FailAt(*g, 0);
    FailAt(*g, 30 * kSecond);
    FailAt(*g, 60 * kSecond);
    SYSTEMTIME until = {};
    g->GetAvailableTime(&until, L"alice", L"vpn.example.com", L"443");
    // The last failure at 60 s plus the lock of 120 s gives 180 s. The end is exclusive: locked at
    // 179 s, free at 180 s.
    SYSTEMTIME expected = m_clock.At(m_t0 + 180 * kSecond);
    EXPECT_EQ(0, CompareSystemTime(expected, until));

    m_clock.ullNow = m_t0 + 179 * kSecond;
    EXPECT_TRUE(g->IsLockedOut(L"alice", L"vpn.example.com", L"443", &until));
    m_clock.ullNow = m_t0 + 180 * kSecond;
    EXPECT_FALSE(g->IsLockedOut(L"alice", L"vpn.example.com", L"443", &until));
    // The stored times stay after the lock ends.
    EXPECT_TRUE(g->IsGuilty(L"alice", L"vpn.example.com", L"443"));
}

TEST_F(GuardTest, TwoFailuresAreNotGuiltyAndAvailableNow) {
    auto g = NewGuard();
    FailAt(*g, 0);
    FailAt(*g, 1 * kSecond);
    EXPECT_FALSE(g->IsGuilty(L"alice", L"vpn.example.com", L"443"));
    SYSTEMTIME until = {};
    g->GetAvailableTime(&until, L"alice", L"vpn.example.com", L"443");
    // Without guilt the available time is the current time of the clock, not zero.
    EXPECT_EQ(0, CompareSystemTime(m_clock.At(m_clock.ullNow), until));
    EXPECT_FALSE(g->IsLockedOut(L"alice", L"vpn.example.com", L"443", nullptr));
}

TEST_F(GuardTest, FourthFailureDropsTheOldest) {
    auto g = NewGuard();
    FailAt(*g, 0);
    FailAt(*g, 30 * kSecond);
    FailAt(*g, 60 * kSecond);
    FailAt(*g, 61 * kSecond);
    std::vector<FILETIME> items;
    ASSERT_EQ(24, StoredBytes(kKey, &items));
    EXPECT_EQ(m_t0 + 30 * kSecond, FileTimeToInt64(items[0]));
    EXPECT_EQ(m_t0 + 60 * kSecond, FileTimeToInt64(items[1]));
    EXPECT_EQ(m_t0 + 61 * kSecond, FileTimeToInt64(items[2]));
    // The three times left, 30, 60 and 61 s, span 31 s, so the key is still guilty. Measured from
    // the dropped failure at 0 it would be 61 s and not guilty.
    EXPECT_TRUE(g->IsGuilty(L"alice", L"vpn.example.com", L"443"));
}

TEST_F(GuardTest, SuccessClearsTheRecord) {
    auto g = NewGuard();
    FailAt(*g, 0);
    FailAt(*g, 1 * kSecond);
    g->ClearLogonInfo(L"alice", L"vpn.example.com", L"443");
    // Clearing leaves an empty value behind: 0 means present without times, while -1 would mean
    // absent.
    EXPECT_EQ(0, StoredBytes(kKey));
    FailAt(*g, 2 * kSecond);
    EXPECT_EQ(8, StoredBytes(kKey));
    EXPECT_EQ(1, g->FindProber(kKey)->GetFailedCount());
}

TEST_F(GuardTest, ClearWithoutProberWritesNothing) {
    auto g = NewGuard();
    g->ClearLogonInfo(L"bob", L"vpn.example.com", L"443");
    EXPECT_EQ(0u, g->GetProberCount());
    EXPECT_EQ(-1, StoredBytes(L"bob@vpn.example.com:443"));
}

// One failure under each of three spellings makes a guilty record only if all of them reach the
// same prober.
TEST_F(GuardTest, KeysDifferingInCaseShareOneRecord) {
    auto g = NewGuard();
    FailAt(*g, 0, L"alice");
    FailAt(*g, 1 * kSecond, L"ALICE");
    FailAt(*g, 2 * kSecond, L"Alice");
    EXPECT_EQ(1u, g->GetProberCount());
    EXPECT_EQ(24, StoredBytes(kKey));
    EXPECT_TRUE(g->IsGuilty(L"aLiCe", L"VPN.example.com", L"443"));
}

TEST_F(GuardTest, RecordsSurviveARestart) {
    {
        auto g = NewGuard();
        FailAt(*g, 0);
        FailAt(*g, 10 * kSecond);
        FailAt(*g, 20 * kSecond);
    }
    auto g = NewGuard();
    EXPECT_EQ(1u, g->GetProberCount());
    // The last failure was at 20 s, so the lock runs to 140 s and still holds at 100 s.
    m_clock.ullNow = m_t0 + 100 * kSecond;
    EXPECT_TRUE(g->IsLockedOut(L"alice", L"vpn.example.com", L"443", nullptr));
}

TEST_F(GuardTest, LoadSkipsMalformedValues) {
    { auto g = NewGuard(); }  // creates the subkey
    BYTE four[32] = {};
    BYTE twelve[12] = {};
    // Four times are more than a record may hold: the key is loaded, but with a count of zero.
    // Twelve bytes are no whole number of times, so that value is skipped altogether, as is the
    // text value.
    PutValue(L"four@h:1", REG_BINARY, four, sizeof(four));
    PutValue(L"twelve@h:1", REG_BINARY, twelve, sizeof(twelve));
    PutValue(L"text@h:1", REG_SZ, L"x", 4);
    PutValue(L"empty@h:1", REG_BINARY, nullptr, 0);
    auto g = NewGuard();
    EXPECT_EQ(2u, g->GetProberCount());
    ASSERT_NE(nullptr, g->FindProber(L"four@h:1"));
    EXPECT_EQ(0, g->FindProber(L"four@h:1")->GetFailedCount());
    // An empty value is valid, being what a clear leaves behind. The lookup ignores case.
    EXPECT_NE(nullptr, g->FindProber(L"EMPTY@h:1"));
    EXPECT_EQ(nullptr, g->FindProber(L"twelve@h:1"));
    EXPECT_EQ(nullptr, g->FindProber(L"text@h:1"));
}

TEST_F(GuardTest, ConcurrentFailuresAndQueriesKeepEachUsersRecord) {
    // Notification threads record failures, several of them for the same users at the same
    // moment, while the login dialog's thread asks about other keys: every failure lands on
    // its own key, once, and no key gets two records.
    auto g = NewGuard();
    constexpr int kUsers = 120, kWriters = 3;  // three failures: each user's record is full
    std::atomic<int> nWaiting{kWriters + 1};
    auto startTogether = [&] {
        for (--nWaiting; nWaiting > 0;) YieldProcessor();
    };
    std::atomic<int> nDone{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&] {
            startTogether();
            // In the same order on every writer, so that they meet on each user.
            for (int i = 0; i < kUsers; ++i)
                g->AddFailedLogonRecord((L"user" + std::to_wstring(i)).c_str(), L"vpn.example.com", L"443");
            ++nDone;
        });
    startTogether();
    int nQueries = 0;
    while (nDone < kWriters || nQueries < 100) {
        SYSTEMTIME until = {};
        g->IsLockedOut(L"zz", L"yy", L"9", &until);
        g->IsGuilty((L"user" + std::to_wstring(nQueries % kUsers)).c_str(), L"vpn.example.com", L"443");
        g->ClearLogonInfo(L"nobody", L"yy", L"9");
        ++nQueries;
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(static_cast<size_t>(kUsers), g->GetProberCount());
    EXPECT_EQ(-1, g->GetFailedCount(L"zz@yy:9"));
    EXPECT_EQ(-1, StoredBytes(L"zz@yy:9"));
    for (int i = 0; i < kUsers; ++i) {
        std::wstring key = L"user" + std::to_wstring(i) + L"@vpn.example.com:443";
        EXPECT_EQ(kWriters, g->GetFailedCount(key.c_str())) << i;
        EXPECT_EQ(8 * kWriters, StoredBytes(key.c_str())) << i;
    }
}

TEST_F(GuardTest, OverlongValueNamesAreSkippedAndTheRestLoads) {
    { auto g = NewGuard(); }  // creates the subkey
    BYTE one[8] = {1};
    // 255 characters is the longest name that loads. The short names are written between the long
    // ones to show that a skipped name does not end the load.
    const std::wstring longest(255, L'k'), tooLong(256, L't'), huge(600, L'h');
    PutValue(L"a@h:1", REG_BINARY, one, sizeof(one));
    PutValue(huge.c_str(), REG_BINARY, one, sizeof(one));
    PutValue(L"b@h:1", REG_BINARY, one, sizeof(one));
    PutValue(tooLong.c_str(), REG_BINARY, one, sizeof(one));
    PutValue(longest.c_str(), REG_BINARY, one, sizeof(one));
    PutValue(L"c@h:1", REG_BINARY, one, sizeof(one));
    auto g = NewGuard();
    EXPECT_EQ(4u, g->GetProberCount());
    for (const wchar_t* key : {L"a@h:1", L"b@h:1", L"c@h:1", longest.c_str()})
        EXPECT_EQ(1, g->GetFailedCount(key)) << corvane::test::Narrow(key).substr(0, 8);
    const std::wstring log = corvane::test::GetLogText();
    EXPECT_NE(std::wstring::npos, log.find(L"Logon info: Ignore a name of 600 characters."));
    EXPECT_NE(std::wstring::npos, log.find(L"Logon info: Ignore a name of 256 characters."));
}

// The full key would be 300 + 4 = 304 characters. The cut at 255 keeps it within the longest name
// that the load accepts.
TEST_F(GuardTest, LongKeyIsCutAt255) {
    wchar_t key[LOGIN_KEY_MAX];
    std::wstring user(300, L'u');
    CBruteForceGuard::MakeKey(key, user.c_str(), L"h", L"1");
    EXPECT_EQ(255u, wcslen(key));
}

TEST(GuardArithmetic, ConversionsAndComparison) {
    EXPECT_EQ(60u, Diff100nsToSeconds(60 * kSecond + 9999999));
    EXPECT_EQ(1200000000, SecondsTo100ns(120));
    EXPECT_EQ(-10000000, SecondsTo100ns(-1));
    // The low half comes first: 1 * 2^32 + 2.
    EXPECT_EQ(0x100000002ull, MakeInt64(2, 1));
    SYSTEMTIME a = {2024, 1, 0, 1, 0, 0, 0, 0}, b = {2024, 1, 0, 1, 0, 0, 1, 0};
    // The sign is the reverse of strcmp: 1 means that the second time is the later one.
    EXPECT_EQ(1, CompareSystemTime(a, b));
    EXPECT_EQ(-1, CompareSystemTime(b, a));
    EXPECT_EQ(0, CompareSystemTime(a, a));
}

}  // namespace
