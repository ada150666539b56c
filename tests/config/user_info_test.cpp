#include "config/user_info.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <memory>
#include <vector>

namespace {

// The caller owns the result until Add returns true. Name, host and port have defaults, so records
// made with an alias alone are equal in those fields.
USER_INFO* MakeUser(const wchar_t* alias, const wchar_t* name = L"u", const wchar_t* host = L"h",
                    const wchar_t* port = L"443") {
    USER_INFO* p = new USER_INFO();
    CopyUserField(p->szAliasId, alias);
    CopyUserField(p->szName, name);
    CopyUserField(p->szHost, host);
    CopyUserField(p->szPort, port);
    return p;
}

std::vector<std::wstring> Aliases(const CUserInfoList& list) {
    std::vector<std::wstring> v;
    for (const USER_INFO* p = list.GetHead(); p; p = p->pNext) v.push_back(p->szAliasId);
    return v;
}

// Finds the last record by walking the links, independently of any tail the list keeps for itself;
// an empty list gives null.
const USER_INFO* Tail(const CUserInfoList& list) {
    const USER_INFO* p = list.GetHead();
    while (p && p->pNext) p = p->pNext;
    return p;
}

TEST(UserInfo, NewRecordIsEmpty) {
    USER_INFO u;
    EXPECT_STREQ(L"", u.szName);
    EXPECT_STREQ(L"", u.szPassword);
    EXPECT_STREQ(L"", u.szAliasId);
    EXPECT_EQ(nullptr, u.pNext);
    EXPECT_TRUE(u.vecProxServer.empty());
}

TEST(UserInfo, CopyReplacesServersAndKeepsTheLink) {
    USER_INFO src, dst, other;
    CopyUserField(src.szName, L"alice");
    CopyUserField(src.szPassword, L"pw");
    src.vecProxServer = {L"1.1.1.1:1", L"2.2.2.2:2", L"3.3.3.3:3"};
    // Five old servers against three new ones: a copy that only overwrote the first three would
    // leave "d" and "e" behind.
    dst.vecProxServer = {L"a", L"b", L"c", L"d", L"e"};
    dst.pNext = &other;
    // Copy takes over the contents but not the position in a list. Overwriting pNext would cut off
    // the records behind the target.
    dst.Copy(src);
    EXPECT_STREQ(L"alice", dst.szName);
    EXPECT_STREQ(L"pw", dst.szPassword);
    EXPECT_EQ(src.vecProxServer, dst.vecProxServer);
    EXPECT_EQ(&other, dst.pNext);
    USER_INFO copy(dst);  // a free-standing copy has no link
    EXPECT_EQ(nullptr, copy.pNext);
    EXPECT_STREQ(L"alice", copy.szName);
}

TEST(UserInfo, FieldsAreCutToTheirCapacity) {
    USER_INFO u;
    std::wstring host(80, L'h');
    CopyUserField(u.szHost, host.c_str());
    // Of 80 characters, USER_HOST_LEN - 1 remain, which leaves the last place for the terminator.
    // A null source gives an empty field.
    EXPECT_EQ(USER_HOST_LEN - 1, wcslen(u.szHost));
    CopyUserField(u.szPort, nullptr);
    EXPECT_STREQ(L"", u.szPort);
}

TEST(UserInfo, DefaultAliasIsUserAtHostColonPort) {
    wchar_t sz[USER_ALIAS_LEN];
    ASSERT_TRUE(FormatDefaultAlias(L"bob", L"vpn.example.com", L"4433", sz, _countof(sz)));
    EXPECT_STREQ(L"bob@vpn.example.com:4433", sz);
    // The alias has 24 characters and needs 25 places. With 8 the call fails, where CopyUserField
    // would cut the text.
    EXPECT_FALSE(FormatDefaultAlias(L"bob", L"vpn.example.com", L"4433", sz, 8));
}

TEST(UserInfo, SameUserInfoComparesTheKeyFields) {
    std::unique_ptr<USER_INFO> a(MakeUser(L"x")), b(MakeUser(L"x"));
    // A different password does not make a different user, but a different login mode does.
    CopyUserField(b->szPassword, L"other");
    EXPECT_TRUE(IsSameUserInfo(*a, *b));
    CopyUserField(b->szLoginMode, L"1");
    EXPECT_FALSE(IsSameUserInfo(*a, *b));
}

TEST(UserInfoList, AliasesAreUniqueAndCaseSensitive) {
    CUserInfoList list;
    EXPECT_TRUE(list.Add(MakeUser(L"Bob@h:1")));
    EXPECT_TRUE(list.Add(MakeUser(L"bob@h:1")));
    std::unique_ptr<USER_INFO> dup(MakeUser(L"Bob@h:1"));
    // The alias is already present, so the record is refused and remains owned by dup; had the
    // list kept it, it would be freed twice.
    EXPECT_FALSE(list.Add(dup.get()));
    EXPECT_FALSE(list.Add(nullptr));
    EXPECT_EQ(2, list.GetCount());
    EXPECT_EQ((std::vector<std::wstring>{L"Bob@h:1", L"bob@h:1"}), Aliases(list));
}

TEST(UserInfoList, RemoveKeepsHeadTailAndCount) {
    CUserInfoList list;
    std::unique_ptr<USER_INFO> missing(MakeUser(L"none"));
    list.Remove(missing.get());  // empty list: nothing
    EXPECT_EQ(0, list.GetCount());

    list.Add(MakeUser(L"only"));
    list.Remove(list.Find(L"only"));
    EXPECT_EQ(0, list.GetCount());
    EXPECT_EQ(nullptr, list.GetHead());
    // Adding to a list that has been emptied shows whether its tail was cleared too; a tail left
    // over from the removed record would take the new one, and the head would stay null.
    list.Add(MakeUser(L"again"));
    EXPECT_EQ(list.GetHead(), Tail(list));

    list.Add(MakeUser(L"b"));
    list.Add(MakeUser(L"c"));
    list.Remove(missing.get());
    EXPECT_EQ(3, list.GetCount());
    list.Remove(list.Find(L"c"));  // the tail: its predecessor becomes the tail
    // The new record has to hang on "b". If the tail still pointed to the removed "c", "d" would
    // be missing from the walk.
    list.Add(MakeUser(L"d"));
    EXPECT_EQ((std::vector<std::wstring>{L"again", L"b", L"d"}), Aliases(list));
    list.Remove(list.Find(L"again"));  // the head
    EXPECT_EQ((std::vector<std::wstring>{L"b", L"d"}), Aliases(list));
    EXPECT_EQ(2, list.GetCount());
    list.RemoveAll();
    EXPECT_EQ(0, list.GetCount());
    EXPECT_EQ(nullptr, list.GetHead());
}

TEST(UserInfoList, FindByUserHostPortComparesTexts) {
    CUserInfoList list;
    list.Add(MakeUser(L"a1", L"bob", L"vpn", L"0443"));
    list.Add(MakeUser(L"a2", L"bob", L"vpn", L"443"));
    list.Add(MakeUser(L"a3", L"bob", L"vpn", L"443"));
    // a2 and a3 match equally, and the earlier one is returned. Ports are compared as text, so
    // "0443" finds only a1 although the number is the same.
    EXPECT_STREQ(L"a2", list.FindByUserHostPort(L"bob@vpn:443")->szAliasId);
    EXPECT_STREQ(L"a1", list.FindByUserHostPort(L"bob@vpn:0443")->szAliasId);
    EXPECT_EQ(nullptr, list.FindByUserHostPort(L"bob@vpn:44"));
    // The same letters with the '@' one place further left: user and host have to match
    // separately, not just as a joined text.
    EXPECT_EQ(nullptr, list.FindByUserHostPort(L"bo@bvpn:443"));
    EXPECT_EQ(nullptr, list.FindByUserHostPort(nullptr));
    EXPECT_EQ(nullptr, list.Find(nullptr));
}

TEST(UserInfoList, HasSameUserNameAndClearSecrets) {
    CUserInfoList list;
    USER_INFO* p = MakeUser(L"bob@h:1");
    CopyUserField(p->szPassword, L"pw");
    CopyUserField(p->szPin, L"1234");
    list.Add(p);
    // The three records share the default name "u", so szName cannot tell them apart. What counts
    // is the alias up to the '@': "bob" matches "bob", and "bobby" does not, although it begins
    // the same way.
    std::unique_ptr<USER_INFO> q(MakeUser(L"bob@other:2")), r(MakeUser(L"bobby@h:1"));
    EXPECT_TRUE(list.HasSameUserName(q.get()));
    EXPECT_FALSE(list.HasSameUserName(r.get()));
    // Empties password and PIN in the records but keeps the records themselves, with name, host
    // and port, so the user can still be found.
    list.ClearSecrets();
    const USER_INFO* f = list.Find(L"bob@h:1");
    EXPECT_STREQ(L"", f->szPassword);
    EXPECT_STREQ(L"", f->szPin);
    EXPECT_STREQ(L"u", f->szName);
    EXPECT_STREQ(L"h", f->szHost);
    EXPECT_STREQ(L"443", f->szPort);
}

// Every alias of the model is found as its own record, in list order, and none other is.
void ExpectLookups(const CUserInfoList& list, const std::vector<std::wstring>& model,
                   const std::vector<std::wstring>& absent) {
    EXPECT_EQ(model, Aliases(list));
    EXPECT_EQ(static_cast<int>(model.size()), list.GetCount());
    for (const std::wstring& alias : model) {
        const USER_INFO* p = list.Find(alias.c_str());
        ASSERT_NE(nullptr, p) << alias;
        EXPECT_EQ(alias, p->szAliasId);
    }
    for (const std::wstring& alias : absent) EXPECT_EQ(nullptr, list.Find(alias.c_str())) << alias;
}

TEST(UserInfoList, AliasLookupsFollowAddRenameRemoveAndRefill) {
    CUserInfoList list;
    std::vector<std::wstring> model;
    for (int i = 0; i < 300; ++i) model.push_back(L"u" + std::to_wstring(i) + L"@h:443");
    model.insert(model.begin() + 7, L"Bob@h:1");
    model.insert(model.begin() + 8, L"bob@h:1");
    for (const std::wstring& alias : model) ASSERT_TRUE(list.Add(MakeUser(alias.c_str())));
    std::unique_ptr<USER_INFO> dup(MakeUser(L"u42@h:443"));
    EXPECT_FALSE(list.Add(dup.get()));
    ExpectLookups(list, model, {L"BOB@h:1", L"u42@h:44", L"u42@h:4430", L""});

    // Rename: the record keeps its place under its new alias; a taken, empty or too long one is refused.
    USER_INFO* pBob = list.Find(L"bob@h:1");
    EXPECT_TRUE(list.Rename(L"bob@h:1", L"robert@h:1"));
    EXPECT_EQ(pBob, list.Find(L"robert@h:1"));
    model[8] = L"robert@h:1";
    const std::wstring tooLong(USER_ALIAS_LEN, L'x');
    EXPECT_FALSE(list.Rename(L"robert@h:1", L"Bob@h:1"));
    EXPECT_FALSE(list.Rename(L"robert@h:1", L""));
    EXPECT_FALSE(list.Rename(L"robert@h:1", tooLong.c_str()));
    EXPECT_FALSE(list.Rename(L"bob@h:1", L"bobby@h:1"));
    EXPECT_TRUE(list.Rename(L"robert@h:1", L"robert@h:1"));
    ExpectLookups(list, model, {L"bob@h:1", L"bobby@h:1", tooLong.c_str()});
    std::unique_ptr<USER_INFO> old(MakeUser(L"bob@h:1"));
    ASSERT_TRUE(list.Add(old.release()));  // the old alias is free again
    model.push_back(L"bob@h:1");

    // Remove the head, the tail and one between; a removed alias can come back.
    for (const wchar_t* alias : {L"u0@h:443", L"bob@h:1", L"u150@h:443"}) {
        list.Remove(list.Find(alias));
        model.erase(std::find(model.begin(), model.end(), alias));
    }
    ExpectLookups(list, model, {L"u0@h:443", L"bob@h:1", L"u150@h:443"});
    ASSERT_TRUE(list.Add(MakeUser(L"u150@h:443")));
    model.push_back(L"u150@h:443");
    ExpectLookups(list, model, {});

    // Emptied and filled again, as a reload does, with other aliases.
    list.RemoveAll();
    ExpectLookups(list, {}, {L"u1@h:443", L"Bob@h:1"});
    std::vector<std::wstring> reloaded = {L"Bob@h:1", L"new@h:1", L"u1@h:443"};
    for (const std::wstring& alias : reloaded) ASSERT_TRUE(list.Add(MakeUser(alias.c_str())));
    ExpectLookups(list, reloaded, {L"u2@h:443", L"robert@h:1"});
}

}  // namespace
