// The dormant key=value store: its file format, lookups and the migration into the XML store.
#include "config/legacy_store.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "config/xml_config.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "tests/config/store_fixture.h"
#include "tests/support/driver.h"

using corvane::test::TempFolder;

namespace {

// Flattens the chain into pairs in link order, so a single comparison checks keys, values, order
// and count together; an empty list gives an empty vector.
std::vector<std::pair<std::wstring, std::wstring>> Items(const SVCCONF_LIST& list) {
    std::vector<std::pair<std::wstring, std::wstring>> v;
    for (const SVCCONF_ITEM* p = list.pFirst; p; p = p->pNext) v.emplace_back(p->szKey, p->szValue);
    return v;
}

// Writes the characters as they lie in memory, two bytes each on Windows and low byte first. No
// byte-order mark is added, and the terminator is left out because size() does not count it.
bool WriteUtf16(const std::wstring& path, const std::wstring& text) {
    return corvane::test::WriteFileBytes(path, text.data(), text.size() * sizeof(wchar_t));
}

// Frees the items when the scope ends, which also covers the early return of a failed ASSERT_
// macro.
struct ListGuard {
    SVCCONF_LIST list;
    ~ListGuard() { FreeSvcConf(&list); }
};

TEST(LegacyStore, ReadsKeyValueLinesAndReportsLinesWithoutEquals) {
    TempFolder dir;
    std::wstring path = dir.File(L"svc.conf");
    ASSERT_TRUE(WriteUtf16(path, L"# a comment\r\n  LoginUserNum   =   2   \r\nno equals here\r\n"));
    // Drops lines logged earlier, so the search below can match only what this load reports.
    ClearLogLines();
    ListGuard g;
    ASSERT_EQ(0, LoadSvcConfFile(path.c_str(), &g.list));
    EXPECT_EQ((std::vector<std::pair<std::wstring, std::wstring>>{{L"LoginUserNum", L"2"}}), Items(g.list));
    wchar_t* pszLog = GetLogLines();
    ASSERT_NE(nullptr, pszLog);
    EXPECT_NE(nullptr, wcsstr(pszLog, L"svc.conf(3): No '=' found"));
    // The log text is a heap block that the caller must release with free().
    free(pszLog);
    EXPECT_EQ(-1, LoadSvcConfFile(dir.File(L"missing.conf").c_str(), &g.list));
}

TEST(LegacyStore, LookupsIgnoreCaseAndTheFirstItemWins) {
    ListGuard g;
    ASSERT_EQ(0, SetSvcConfValue(&g.list, L"LoginUserNum", L"Abc"));
    ASSERT_EQ(0, SetSvcConfValue(&g.list, L"loginusernum", L"ABC"));  // same ignoring case: kept
    wchar_t sz[SVCCONF_TEXT_LEN];
    // n goes in as the room in characters and comes back as the text length without terminator,
    // here 3 for "Abc". It has to be set again before the next lookup, or that call would see room
    // for only 3.
    int n = SVCCONF_TEXT_LEN;
    ASSERT_EQ(0, GetSvcConfValue(&g.list, L"LOGINUSERNUM", sz, &n));
    EXPECT_STREQ(L"Abc", sz);
    EXPECT_EQ(3, n);
    n = SVCCONF_TEXT_LEN;
    // An unknown key is no error: the call returns 0 with an empty text and length 0. The -1 at
    // the end of this test belongs to a null list.
    ASSERT_EQ(0, GetSvcConfValue(&g.list, L"absent", sz, &n));
    EXPECT_STREQ(L"", sz);
    EXPECT_EQ(0, n);
    ASSERT_EQ(0, DeleteSvcConfValue(&g.list, L"loginUSERnum"));
    // The first call has already removed the item, so this one finds nothing and still returns 0.
    ASSERT_EQ(0, DeleteSvcConfValue(&g.list, L"loginUSERnum"));
    EXPECT_TRUE(Items(g.list).empty());
    EXPECT_EQ(-1, GetSvcConfValue(nullptr, L"k", sz, &n));
}

TEST(LegacyStore, LoginModesByServerAndCurrent) {
    ListGuard g;
    int nMode = 0;
    // With nothing stored the call succeeds and hands back LOGIN_MODE_UNSET, so callers must check
    // the mode as well as the return value.
    ASSERT_EQ(0, GetServerLoginMode(&g.list, L"bob@vpn.example.com:443", &nMode));
    EXPECT_EQ(LOGIN_MODE_UNSET, nMode);
    ASSERT_EQ(0, SetServerLoginMode(&g.list, L"bob@vpn.example.com:443", 2));
    // The mode was set through bob on port 443 and is found through carol on port 8443: only the
    // host part between '@' and ':' selects the entry.
    ASSERT_EQ(0, GetServerLoginMode(&g.list, L"carol@vpn.example.com:8443", &nMode));
    EXPECT_EQ(2, nMode);
    // Without an '@', or with the ':' ahead of it, no host can be cut out, and the result is -1
    // rather than an unset mode.
    EXPECT_EQ(-1, GetServerLoginMode(&g.list, L"no-at-sign:443", &nMode));
    EXPECT_EQ(-1, GetServerLoginMode(&g.list, L"a:b@c", &nMode));
    ASSERT_EQ(0, SetCurLoginMode(&g.list, 1));
    ASSERT_EQ(0, GetCurLoginMode(&g.list, &nMode));
    EXPECT_EQ(1, nMode);
}

TEST(LegacyStore, SaveThenLoadKeepsKeysValuesAndOrder) {
    TempFolder dir;
    std::wstring path = dir.File(L"svc.conf");
    ListGuard out, in;
    SetSvcConfValue(&out.list, L"LoginUserNum", L"2");
    SetSvcConfValue(&out.list, L"LoginUser0", L"bob@vpn:443");
    SetSvcConfValue(&out.list, L"LoginUser1", L"carol@h:8443");
    ASSERT_EQ(0, SaveSvcConfFile(path.c_str(), &out.list));
    std::string bytes = cfgtest::ReadBytes(path);
    // Guards the indexing below. An unreadable file gives the text "<unreadable>", which is long
    // enough to pass here but then fails on its first byte.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ('L', bytes[0]);  // UTF-16LE without byte-order mark
    EXPECT_EQ('\0', bytes[1]);
    ASSERT_EQ(0, LoadSvcConfFile(path.c_str(), &in.list));
    EXPECT_EQ(Items(out.list), Items(in.list));
}

// AddSavedUser fills the caller's list and also keeps the count and the numbered LoginUser keys in
// g_objSvcConf. That object outlives the test, so it is emptied at the end; otherwise the next
// test using it would start with these users.
TEST(LegacyStore, SavedUsersCountInTheGlobalList) {
    SAVED_USER_LIST users;
    ASSERT_EQ(0, AddSavedUser(L"bob@vpn:443", &users));
    ASSERT_EQ(0, AddSavedUser(L"bob@vpn:443", &users));  // present: nothing added
    ASSERT_EQ(0, AddSavedUser(L"carol@h:8443", &users));
    EXPECT_EQ(1, SavedUserExists(L"carol@h:8443", &users));
    // Saved users are compared with case, unlike the keys of the store.
    EXPECT_EQ(0, SavedUserExists(L"Carol@h:8443", &users));
    wchar_t sz[SVCCONF_TEXT_LEN];
    int n = SVCCONF_TEXT_LEN;
    ASSERT_EQ(0, GetSvcConfValue(&g_objSvcConf, L"LoginUserNum", sz, &n));
    EXPECT_STREQ(L"2", sz);
    SAVED_USER_LIST loaded;
    // The list is rebuilt from g_objSvcConf alone, since no other source is passed in. Numbering
    // starts at 0, so the second node is LoginUser1.
    ASSERT_EQ(0, LoadSavedUsers(&loaded));
    ASSERT_NE(nullptr, loaded.pFirst);
    EXPECT_STREQ(L"LoginUser1", loaded.pFirst->pNext->szKey);
    EXPECT_STREQ(L"carol@h:8443", loaded.pFirst->pNext->szText);
    FreeSavedUsers(&loaded);
    ASSERT_EQ(0, RemoveAllSavedUsers(&users));
    // The lookup above left n at 1, the length of "2", so the room is restored first.
    n = SVCCONF_TEXT_LEN;
    ASSERT_EQ(0, GetSvcConfValue(&g_objSvcConf, L"LoginUserNum", sz, &n));
    EXPECT_STREQ(L"0", sz);
    EXPECT_EQ(nullptr, users.pFirst);
    // The list is already empty, and clearing it again is reported as -1.
    EXPECT_EQ(-1, RemoveAllSavedUsers(&users));
    FreeSvcConf(&g_objSvcConf);
}

TEST(LegacyStore, MigrationStoresUsersUnderUniqueAliases) {
    TempFolder dir;
    std::wstring xml = dir.File(L"CorvaneConfig.xml");
    ASSERT_TRUE(g_objXMLConfig.Load(xml.c_str()));
    ListGuard g;
    SetSvcConfValue(&g.list, L"LoginUserNum", L"3");
    SetSvcConfValue(&g.list, L"LoginUser0", L"bob@vpn.example.com:443");
    SetSvcConfValue(&g.list, L"LoginUser1", L"carol@other:8443");
    SetSvcConfValue(&g.list, L"LoginUser2", L"bob@vpn.example.com:443");
    SetSvcConfValue(&g.list, L"LoginUserCurrent", L"carol@other:8443");
    // This is the only login mode in the list, and it ends up on the user named by
    // LoginUserCurrent, which is users[1].
    SetSvcConfValue(&g.list, L"LoginModeCurrent", L"1");
    ASSERT_EQ(0, MigrateSvcConfUsers(&g.list));
    // A second object loads the file afresh, which shows that the migration reached the disk and
    // not just the memory of g_objXMLConfig.
    CXMLConfig reread;
    ASSERT_TRUE(reread.Load(xml.c_str()));
    std::vector<USER_INFO> users;
    ASSERT_TRUE(reread.GetUserList(&users));
    ASSERT_EQ(3u, users.size());
    EXPECT_STREQ(L"bob@vpn.example.com:443", users[0].szAliasId);
    EXPECT_STREQ(L"carol@other:8443", users[1].szAliasId);
    EXPECT_STREQ(L"bob@vpn.example.com:443_1", users[2].szAliasId);
    EXPECT_STREQ(L"other", users[1].szHost);
    EXPECT_STREQ(L"8443", users[1].szPort);
    EXPECT_STREQ(L"1", users[1].szLoginMode);
    USER_INFO current;
    ASSERT_TRUE(g_objXMLConfig.GetCurrentUser(&current));
    EXPECT_STREQ(L"carol", current.szName);
}

}  // namespace

namespace {

size_t CountNodes(const SAVED_USER_LIST& list) {
    size_t n = 0;
    for (const SAVED_USER* p = list.pFirst; p; p = p->pNext) ++n;
    return n;
}

}  // namespace

TEST(LegacyStore, StoredCountsAreBoundedByTheItemsPresent) {
    // A count from the file.
    SetSvcConfValue(&g_objSvcConf, L"LoginUserNum", L"100000");
    // Two entries stand against a stored count of 100000; loading yields two nodes instead of
    // trusting the number.
    SetSvcConfValue(&g_objSvcConf, L"LoginUser0", L"bob@vpn:443");
    SetSvcConfValue(&g_objSvcConf, L"LoginUser1", L"carol@h:8443");
    SAVED_USER_LIST loaded;
    ASSERT_EQ(0, LoadSavedUsers(&loaded));
    EXPECT_EQ(2u, CountNodes(loaded));
    FreeSavedUsers(&loaded);
    FreeSvcConf(&g_objSvcConf);

    // A count from the registry: never past the last value read, nor past 512.
    ASSERT_EQ(0, WriteProductRegString(L"LoginUserNum", L"5000"));
    ASSERT_EQ(0, WriteProductRegString(L"LoginUser0", L"bob@vpn:443"));
    // Index 600 lies past the limit of 512 and is not picked up. The last value read is then
    // LoginUser0, so the count is rewritten from 5000 to 1, and it follows the users in the list.
    ASSERT_EQ(0, WriteProductRegString(L"LoginUser600", L"far@vpn:443"));
    ListGuard g;
    ASSERT_EQ(0, ReadLegacyRegValues(&g.list));
    EXPECT_EQ((std::vector<std::pair<std::wstring, std::wstring>>{{L"LoginUser0", L"bob@vpn:443"},
                                                                   {L"LoginUserNum", L"1"}}),
              Items(g.list));
    EXPECT_EQ(0, DeleteLegacyRegValues());
    wchar_t sz[64];
    int n = 64;
    EXPECT_NE(0, ReadProductRegString(L"LoginUser0", sz, &n));
    // This value is outside the range that is read, so the test removes it itself and leaves no
    // trace of it for later runs.
    DeleteProductRegValue(L"LoginUser600");
}
