// Lookups by alias through the store after each way a saved connection comes, changes its
// name or goes: the list's index must follow every one.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "config/xml_config.h"
#include "tests/config/store_fixture.h"
#include "tests/support/driver.h"

using namespace cfgtest;
using corvane::test::TempFolder;

namespace {

// A file of USER elements, one per (alias, name) pair, in order.
std::string ConfigFile(const std::vector<std::pair<std::string, std::string>>& users) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CORVANECONFIG><CONFIGVERS>1.0</CONFIGVERS>"
                      "<LOGININFO><USERINFO>";
    for (const auto& u : users)
        xml += "<USER><ALIASID>" + u.first + "</ALIASID><NAME>" + u.second +
               "</NAME><HOST>vpn</HOST><PORT>443</PORT><LOGINMODE>0</LOGINMODE></USER>";
    return xml + "</USERINFO><CURRENTUSER></CURRENTUSER><AUTOLOGIN>0</AUTOLOGIN><RECONNECT>1</RECONNECT>"
                 "</LOGININFO></CORVANECONFIG>\n";
}

// Each alias of the list names its own saved connection (the name given); the others none.
void ExpectLookups(CXMLConfig& store, const std::vector<std::pair<std::wstring, std::wstring>>& present,
                   const std::vector<std::wstring>& absent) {
    EXPECT_EQ(static_cast<int>(present.size()), store.GetUserCount());
    for (const auto& p : present) {
        USER_INFO u;
        ASSERT_TRUE(store.FindUser(p.first.c_str(), &u)) << p.first;
        EXPECT_EQ(p.first, u.szAliasId);
        EXPECT_EQ(p.second, u.szName) << p.first;
    }
    for (const std::wstring& alias : absent) EXPECT_FALSE(store.FindUser(alias.c_str())) << alias;
}

TEST(AliasIndex, StoreLookupsFollowAddRenameDeleteAndReload) {
    TempFolder dir;
    const std::wstring path = dir.File(L"CorvaneConfig.xml"), other = dir.File(L"Other.xml");
    std::vector<std::pair<std::string, std::string>> file = {
        {"a@vpn:443", "first"}, {"A@vpn:443", "upper"}, {"a@vpn:443", "second"}, {"b@vpn:443", "bee"}};
    for (int i = 0; i < 200; ++i) file.push_back({"u" + std::to_string(i) + "@vpn:443", "u" + std::to_string(i)});
    ASSERT_TRUE(WriteBytes(path, ConfigFile(file)));
    ASSERT_TRUE(WriteBytes(other, ConfigFile({{"a@vpn:443", "elsewhere"}, {"z@vpn:443", "zed"}})));

    CXMLConfig store;
    ASSERT_TRUE(store.Load(path.c_str()));
    std::vector<std::pair<std::wstring, std::wstring>> present = {
        {L"a@vpn:443", L"first"}, {L"A@vpn:443", L"upper"}, {L"b@vpn:443", L"bee"}};
    for (int i = 0; i < 200; ++i) present.push_back({L"u" + std::to_wstring(i) + L"@vpn:443", L"u" + std::to_wstring(i)});
    ExpectLookups(store, present, {L"a@VPN:443", L"c@vpn:443"});

    // Added, to the list and the file.
    ASSERT_TRUE(store.AddUserIfNew(MakeUser(L"c@vpn:443", L"sea", L"vpn")));
    EXPECT_FALSE(store.AddUserIfNew(MakeUser(L"c@vpn:443", L"again", L"vpn")));
    EXPECT_FALSE(store.AddUserToList(MakeUser(L"u7@vpn:443", L"again", L"vpn")));
    present.push_back({L"c@vpn:443", L"sea"});
    ExpectLookups(store, present, {});

    // Renamed as the connection editor does it: the new one written, the old one taken away.
    USER_INFO renamed = MakeUser(L"u7-renamed", L"u7", L"vpn");
    USER_INFO old = MakeUser(L"u7@vpn:443", L"u7", L"vpn");
    ASSERT_TRUE(store.AddUser(&renamed));
    ASSERT_TRUE(store.DeleteUser(&old));  // the USER and its list entry in one step
    EXPECT_FALSE(store.RemoveUserFromList(old.szAliasId));
    ASSERT_TRUE(store.AddUserToList(renamed));
    for (auto& p : present)
        if (p.first == L"u7@vpn:443") p.first = L"u7-renamed";
    ExpectLookups(store, present, {L"u7@vpn:443"});

    // Deleted: gone from the list, its alias free again.
    USER_INFO bee = MakeUser(L"b@vpn:443", L"bee", L"vpn");
    ASSERT_TRUE(store.DeleteUser(&bee));
    EXPECT_FALSE(store.RemoveUserFromList(bee.szAliasId));
    present.erase(present.begin() + 2);
    ExpectLookups(store, present, {L"b@vpn:443"});
    wchar_t szUnique[USER_ALIAS_LEN] = {};
    ASSERT_TRUE(store.MakeUniqueAlias(L"b@vpn:443", szUnique, USER_ALIAS_LEN));
    EXPECT_STREQ(L"b@vpn:443", szUnique);
    ASSERT_TRUE(store.MakeUniqueAlias(L"a@vpn:443", szUnique, USER_ALIAS_LEN));
    EXPECT_STREQ(L"a@vpn:443_1", szUnique);

    // Reloaded: what the file now holds, and after another file nothing of this one.
    ASSERT_TRUE(store.Load(path.c_str()));
    ExpectLookups(store, present, {L"u7@vpn:443", L"b@vpn:443"});
    ASSERT_TRUE(store.Load(other.c_str()));
    ExpectLookups(store, {{L"a@vpn:443", L"elsewhere"}, {L"z@vpn:443", L"zed"}},
                  {L"A@vpn:443", L"c@vpn:443", L"u7-renamed", L"u0@vpn:443"});
}

}  // namespace
