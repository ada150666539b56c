// Virtual adapter lookup through the prefix fixture: the network class key record "0010"
// (component id "qmsvc") points at a real adapter of the prefix. Extra records made here are
// removed again; the fixture record is put back when a test takes it away. Other tests that
// read the adapter take the same LOCK (netclass).
#include "platform/adapter.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <winsock2.h>
#include <iphlpapi.h>
#include <algorithm>
#include <string>
#include <vector>

using corvane::test::GetLogText;
using corvane::UniqueRegKey;


namespace {

const wchar_t kFixtureRecord[] = L"0010";

std::wstring RecordPath(const wchar_t* pszSubkey) { return std::wstring(g_szNetClassKey) + L"\\" + pszSubkey; }

// The type can be changed to store the same text under a type the lookup does not accept.
void PutText(const wchar_t* pszSubkey, const wchar_t* pszName, const wchar_t* pszText, DWORD dwType = REG_SZ) {
    // The size is in bytes and includes the terminator: "qmsvc" takes (5 + 1) x 2 = 12.
    DWORD cb = static_cast<DWORD>((wcslen(pszText) + 1) * sizeof(wchar_t));
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, RecordPath(pszSubkey).c_str(), pszName, dwType, pszText, cb),
              ERROR_SUCCESS);
}

std::wstring ReadFixtureGuid() {
    wchar_t sz[128] = {};
    // One character is held back, so the zeroed buffer stays terminated. If nothing can be read it
    // gives an empty string, which SetUp() reports as a missing fixture.
    DWORD cb = sizeof(sz) - sizeof(wchar_t);
    RegGetValueW(HKEY_LOCAL_MACHINE, RecordPath(kFixtureRecord).c_str(), L"NetCfgInstanceId", RRF_RT_REG_SZ, nullptr,
                 sz, &cb);
    return sz;
}

// The IP Helper view of the prefix's adapters: name -> index.
bool FindAdapterIndex(const std::wstring& guid, DWORD* pdwIndex) {
    ULONG cb = 0;
    // The first call passes no buffer and is expected to fail with the size needed. Any other
    // result, such as there being no adapters, counts as not found.
    if (GetAdaptersInfo(nullptr, &cb) != ERROR_BUFFER_OVERFLOW) return false;
    std::vector<BYTE> buffer(cb);
    auto* p = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    if (GetAdaptersInfo(p, &cb) != NO_ERROR) return false;
    for (; p; p = p->Next) {
        wchar_t szName[300] = {};
        // IP Helper gives the name as ANSI text, so it is widened before the comparison with the
        // registry GUID.
        MultiByteToWideChar(CP_ACP, 0, p->AdapterName, -1, szName, 300);
        if (guid == szName) {
            *pdwIndex = p->Index;
            return true;
        }
    }
    return false;
}

// The fixture's GUID is read before a test changes anything, because a test may delete the whole
// record and TearDown() then rebuilds it from this copy.
class AdapterLookup : public ::testing::Test {
protected:
    void SetUp() override {
        InitLog(m_folder.File(L"log.txt").c_str());
        // Lines left by earlier tests would spoil the checks for an empty log.
        ClearLogLines();
        m_fixtureGuid = ReadFixtureGuid();
        ASSERT_FALSE(m_fixtureGuid.empty()) << "prefix fixture missing: scripts/adapter-standin.sh";
    }
    void TearDown() override {
        // Results are ignored here, as a test creates only some of these records or none.
        for (const wchar_t* psz : {L"0011", L"0012", L"0013"})
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, RecordPath(psz).c_str());
        PutText(kFixtureRecord, L"ComponentId", L"qmsvc");
        PutText(kFixtureRecord, L"NetCfgInstanceId", m_fixtureGuid.c_str());
    }
    corvane::test::TempFolder m_folder;
    std::wstring m_fixtureGuid;
};

}  // namespace

TEST_F(AdapterLookup, FindsTheFixtureAdapterAndItsIndex) {
    wchar_t szGuid[256];
    ASSERT_EQ(GetVirtualAdapterGuid(szGuid, 256), 0);
    EXPECT_EQ(std::wstring(szGuid), m_fixtureGuid);

    DWORD dwExpected = 0;
    ASSERT_TRUE(FindAdapterIndex(m_fixtureGuid, &dwExpected));
    EXPECT_EQ(GetAdapterIndexByGuid(szGuid), static_cast<int>(dwExpected));
    // -7 is neither a real index nor the -1 used for failure, so a changed value shows that the
    // function stored something.
    int nIndex = -7;
    EXPECT_EQ(GetVirtualAdapterIndex(&nIndex), 0);
    EXPECT_EQ(nIndex, static_cast<int>(dwExpected));
    EXPECT_EQ(GetLogText(), L"");
}

TEST_F(AdapterLookup, NullOrSmallBuffer) {
    EXPECT_EQ(GetVirtualAdapterGuid(nullptr, 256), -1);
    wchar_t szSmall[10];
    ASSERT_EQ(GetVirtualAdapterGuid(szSmall, 10), 0);
    // Ten characters hold nine of the GUID and the terminator. The cut is not reported: the call
    // still returns 0.
    EXPECT_EQ(std::wstring(szSmall), m_fixtureGuid.substr(0, 9));
}

TEST_F(AdapterLookup, ComponentIdComparesCaseSensitively) {
    // Enumerated after the fixture record: it would win if it matched.
    PutText(L"0011", L"ComponentId", L"QMSVC");
    PutText(L"0011", L"NetCfgInstanceId", L"{00000000-1111-2222-3333-444444444444}");
    wchar_t szGuid[256];
    ASSERT_EQ(GetVirtualAdapterGuid(szGuid, 256), 0);
    EXPECT_EQ(std::wstring(szGuid), m_fixtureGuid);
}

TEST_F(AdapterLookup, NoAdapterRegistered) {
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, RecordPath(kFixtureRecord).c_str()), ERROR_SUCCESS);
    // The id begins with the one looked for, so a prefix comparison would wrongly accept it.
    PutText(L"0011", L"ComponentId", L"qmsvc_other");
    PutText(L"0011", L"NetCfgInstanceId", L"{00000000-1111-2222-3333-444444444444}");
    wchar_t szGuid[256] = L"untouched";
    EXPECT_EQ(GetVirtualAdapterGuid(szGuid, 256), -1);
    EXPECT_EQ(GetLogText(), L"");  // no match is not an error of the walk
    int nIndex = -7;
    EXPECT_EQ(GetVirtualAdapterIndex(&nIndex), -1);
    EXPECT_EQ(nIndex, -7);  // untouched when the adapter is not found
    // This line comes from the index lookup, since the log was still empty after the GUID lookup
    // alone.
    EXPECT_NE(GetLogText().find(L"Get adapter name failed"), std::wstring::npos);
}

// Four records match the component id. 0011 has an instance id of the wrong type and 0012 has
// none, so both are logged and skipped; 0013 is usable and replaces the result from 0010.
TEST_F(AdapterLookup, LastMatchWinsAndBadInstanceIdsArePassedOver) {
    const wchar_t kUnbound[] = L"{00000000-1111-2222-3333-444444444444}";
    PutText(L"0011", L"ComponentId", L"qmsvc");
    PutText(L"0011", L"NetCfgInstanceId", L"{99999999-1111-2222-3333-444444444444}", REG_EXPAND_SZ);
    PutText(L"0012", L"ComponentId", L"qmsvc");  // no NetCfgInstanceId at all
    PutText(L"0013", L"ComponentId", L"qmsvc");
    PutText(L"0013", L"NetCfgInstanceId", kUnbound);

    wchar_t szGuid[256];
    ASSERT_EQ(GetVirtualAdapterGuid(szGuid, 256), 0);
    EXPECT_STREQ(szGuid, kUnbound);
    std::wstring log = GetLogText();
    EXPECT_NE(log.find(L"Can not query NetCfgInstanceId: " + RecordPath(L"0011")), std::wstring::npos);
    EXPECT_NE(log.find(L"Can not query NetCfgInstanceId: " + RecordPath(L"0012")), std::wstring::npos);

    // Registered but not bound to TCP/IP: the index lookup fails and stores -1.
    ClearLogLines();
    int nIndex = 5;
    EXPECT_EQ(GetVirtualAdapterIndex(&nIndex), -1);
    // Contrast with NoAdapterRegistered: when no GUID is found the output keeps its old value, but
    // once a GUID is found a failed index lookup overwrites it with -1.
    EXPECT_EQ(nIndex, -1);
    log = GetLogText();
    // The logged name shows that the lookup puts the \DEVICE\TCPIP_ prefix in front of the GUID.
    EXPECT_NE(log.find(std::wstring(L"Could not get adapter index for \\DEVICE\\TCPIP_") + kUnbound),
              std::wstring::npos);
    EXPECT_NE(log.find(L"Get interface index failed"), std::wstring::npos);
}

TEST_F(AdapterLookup, IndexByNameMatchesIpHelper) {
    DWORD dwExpected = 0;
    ASSERT_TRUE(FindAdapterIndex(m_fixtureGuid, &dwExpected));
    EXPECT_EQ(GetAdapterIndexByName(m_fixtureGuid.c_str()), static_cast<int>(dwExpected));
    // An unknown name gives 0 here, not the -1 that GetVirtualAdapterIndex() returns on failure.
    EXPECT_EQ(GetAdapterIndexByName(L"{no-such-adapter}"), 0);
}

// Rewrites the machine's real Bind value, so its type and bytes are saved first and put back at
// the end.
TEST_F(AdapterLookup, BindListRoundTrip) {
    const wchar_t kLinkage[] = L"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Linkage";
    UniqueRegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kLinkage, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    std::vector<BYTE> saved(64 * 1024);
    DWORD dwType = 0;
    DWORD cbSaved = static_cast<DWORD>(saved.size());
    // Whether the value existed is remembered, because the clean-up must delete a value that was
    // not there before.
    bool bHadValue = RegQueryValueExW(key.get(), L"Bind", nullptr, &dwType, saved.data(), &cbSaved) == ERROR_SUCCESS;

    // Callers see the list as names joined by newlines, while the registry holds a REG_MULTI_SZ.
    EXPECT_EQ(WriteTcpipBindList(L"\\Device\\A\n\\Device\\B"), 0);
    CNameString text;
    EXPECT_EQ(ReadTcpipBindList(&text), 0);
    EXPECT_STREQ(text.c_str(), L"\\Device\\A\n\\Device\\B");
    // The visible text is 9 + 1 + 9 = 19 characters, so Length() is expected to count one more
    // than wcslen would.
    EXPECT_EQ(text.Length(), 20);

    // The list ends at its double NUL; what a value holds after it is not read.
    const wchar_t kTail[] = L"\\Device\\A\0\\Device\\B\0\0\\Device\\C\0";
    // The size covers the whole array, so the third name really is stored behind the double NUL
    // and the reader has to stop before it.
    ASSERT_EQ(RegSetValueExW(key.get(), L"Bind", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kTail), sizeof(kTail)),
              ERROR_SUCCESS);
    EXPECT_EQ(ReadTcpipBindList(&text), 0);
    EXPECT_STREQ(text.c_str(), L"\\Device\\A\n\\Device\\B");

    // Longer than the first 1024-byte read.
    std::wstring longList;
    // Each entry is about 50 characters, so a hundred come to roughly 10 KB and the reader has to
    // enlarge its buffer.
    for (int i = 0; i < 100; ++i) longList += L"\\Device\\TCPIP_{00000000-0000-0000-0000-00000000000" + std::to_wstring(i % 10) + L"}\n";
    // The list read back has no newline after its last name, so the one added by the loop is
    // removed.
    longList.pop_back();
    EXPECT_EQ(WriteTcpipBindList(longList.c_str()), 0);
    EXPECT_EQ(ReadTcpipBindList(&text), 0);
    EXPECT_EQ(std::wstring(text.c_str()), longList);
    EXPECT_EQ(WriteTcpipBindList(nullptr), -1);
    EXPECT_EQ(ReadTcpipBindList(nullptr), -1);

    if (bHadValue)
        RegSetValueExW(key.get(), L"Bind", 0, dwType, saved.data(), cbSaved);
    else
        RegDeleteValueW(key.get(), L"Bind");
}

// The walk passes over a name too long for its buffer, but ends at any other error: one
// that comes back at every index (here a key deleted under the open handle) would
// otherwise keep it going for ever.
TEST(SubkeyWalk, PassesOverLongNamesAndEndsOnOtherErrors) {
    // The process id keeps test runs that overlap from sharing a key.
    const std::wstring path = L"Software\\CorvaneTests\\walk-" + std::to_wstring(GetCurrentProcessId());
    // Forty characters exceed the limit of 32 passed to the walk below.
    const std::wstring longName(40, L'b');
    for (const std::wstring& sub : {std::wstring(L"a"), longName, std::wstring(L"c")}) {
        HKEY hSub = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (path + L"\\" + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &hSub, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(hSub);
    }
    UniqueRegKey key;
    // The handle is opened before the key is deleted, and the second walk relies on it still being
    // open then.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, key.put()), ERROR_SUCCESS);
    std::vector<std::wstring> seen;
    EXPECT_EQ(WalkSubkeyNames(key.get(), path.c_str(), 32, [&](const wchar_t* psz) { seen.push_back(psz); }),
              ERROR_SUCCESS);
    // The order of enumeration is not part of what is tested, so the names are sorted before
    // comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"a", L"c"}));
    EXPECT_NE(GetLogText().find(L"Error, enumerate key " + path), std::wstring::npos) << "the long name is logged";

    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str()), ERROR_SUCCESS);
    // RegDeleteTreeW normally removes the named key along with its subkeys, so this call may find
    // nothing and its result is ignored.
    RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
    seen.clear();
    LONG r = WalkSubkeyNames(key.get(), path.c_str(), 32, [&](const wchar_t* psz) { seen.push_back(psz); });
    EXPECT_NE(r, ERROR_SUCCESS);
    // ERROR_MORE_DATA is the error for a name that is too long, which the walk passes over, so it
    // must not be the one that ends it.
    EXPECT_NE(r, ERROR_MORE_DATA);
    EXPECT_TRUE(seen.empty());
}
