// Saved connections, their secrets, aliases, peer servers and preferred servers, written
// through the store and read back from the file.
#include <windows.h>
#include <wincrypt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "config/xml_config.h"
#include "config/xml_dom.h"
#include "control/peer_server.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "tests/config/store_fixture.h"
#include "tests/support/driver.h"

using namespace cfgtest;
using corvane::test::NetAddress;
using corvane::test::TempFolder;

namespace {

// Drives one CXMLConfig against a configuration file in a temporary folder and checks what it
// wrote from outside: as raw bytes, as a parsed document and through a second store that loads the
// same path. The fixture loads the store before each test body; the tests then add, update or
// delete USER elements, or put XML of their own in place and load again. The store holds a
// document, a list of connections and a current record that can differ for a while, so the order
// of AddUser, SetCurrentUser and Load matters. Refused saves are provoked by making the file
// read-only, after which the saved connections have to match the file again.
const wchar_t kUser[] = L"/CORVANECONFIG/LOGININFO/USERINFO/USER";

// The Base64 text of a DPAPI blob, unprotected without the store's code.
bool UnprotectStored(const std::wstring& text, std::string* pClear) {
    // Narrowing character by character loses nothing here, because Base64 text is plain ASCII.
    std::string ascii(text.begin(), text.end());
    // Decoding shrinks the text (four characters give at most three bytes), so its own length is
    // room enough; the extra byte keeps data() usable when the text is empty.
    std::vector<BYTE> blob(ascii.size() + 1);
    // Goes in as the room in the buffer and comes out as the number of bytes decoded, which is the
    // length DPAPI must be given.
    int n = static_cast<int>(blob.size());
    // An empty element decodes to no bytes and counts as a failure, so a secret that was not
    // stored cannot pass for a protected one.
    if (!Base64Decode(ascii.c_str(), static_cast<int>(ascii.size()), blob.data(), &n) || n <= 0) return false;
    DATA_BLOB in = {static_cast<DWORD>(n), blob.data()}, out = {};
    // No entropy is passed, so this opens only blobs that were protected without any. With the UI
    // forbidden, a blob that would need a prompt fails at once instead of hanging an unattended
    // run.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
    // The clear bytes carry their length in cbData and need not end in a null, so they are copied
    // by count.
    pClear->assign(reinterpret_cast<char*>(out.pbData), out.cbData);
    // DPAPI allocates the output with LocalAlloc and leaves it to the caller to free.
    LocalFree(out.pbData);
    return true;
}

// Gives each test a folder, a file path and a loaded store of its own, so no test sees the
// connections of another. GoogleTest builds a new fixture object for each test.
class Users : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can take a loaded
    // store for granted.
    void SetUp() override { ASSERT_TRUE(store.Load(path.c_str())); }
    // Looks the alias up in a fresh store, so the answer comes from the file and not from what the
    // tested store still has in memory. The checks are EXPECT because an ASSERT cannot be used in
    // a function that returns a value; after a failed lookup the record is not meaningful.
    USER_INFO Reread(const wchar_t* alias) {
        CXMLConfig other;
        EXPECT_TRUE(other.Load(path.c_str()));
        USER_INFO u;
        EXPECT_TRUE(other.FindUser(alias, &u)) << alias;
        return u;
    }
    // Must stay declared before path, whose initializer calls it: members are initialized in the
    // order of their declaration.
    TempFolder dir;
    std::wstring path = dir.File(L"CorvaneConfig.xml");
    CXMLConfig store;
};

// Follows one record through three views of the file: the clear secrets are absent from the raw
// bytes, the stored text opens with plain DPAPI calls, and a new store gives the same secrets
// back.
TEST_F(Users, RememberedSecretsRoundTripProtected) {
    USER_INFO u = MakeUserWithSecrets(L"alice@vpn.example.com:443", L"Pa55word", true, L"123456", true);
    ASSERT_TRUE(store.AddUser(&u));
    std::string bytes = ReadBytes(path);
    EXPECT_EQ(std::string::npos, bytes.find("Pa55word"));
    EXPECT_EQ(std::string::npos, bytes.find("123456"));
    std::string clear;
    // Compared as bytes, so the protected data is the eight characters of the password alone, in a
    // one-byte encoding and without a terminator.
    ASSERT_TRUE(UnprotectStored(UserChildText(path, u.szAliasId, L"PASSWORD"), &clear));
    EXPECT_EQ("Pa55word", clear);
    ASSERT_TRUE(UnprotectStored(UserChildText(path, u.szAliasId, L"USBKEY"), &clear));
    EXPECT_EQ("123456", clear);
    USER_INFO back = Reread(u.szAliasId);
    EXPECT_STREQ(L"Pa55word", back.szPassword);
    EXPECT_STREQ(L"123456", back.szPin);
    EXPECT_STREQ(L"alice", back.szName);
    EXPECT_STREQ(L"vpn.example.com", back.szHost);
    EXPECT_STREQ(L"443", back.szPort);
    EXPECT_STREQ(L"1", back.szRemPassword);
}

// One combination of the two remember flags. The name becomes the suffix of the test's name, so it
// must be unique and made of letters, digits and underscores.
struct RememberCase {
    const char* name;
    bool bPassword, bPin;
};

class RememberFlags : public Users, public ::testing::WithParamInterface<RememberCase> {};

// Takes one record through AddUser, UpdateUser, UpdateUserField and SetUserPassword in turn. Each
// step writes a new value, so a result left over from the step before cannot pass for the current
// one.
TEST_P(RememberFlags, OnlyRememberedSecretsReachTheFile) {
    const RememberCase& c = GetParam();
    USER_INFO u = MakeUserWithSecrets(L"bob@vpn:443", L"pw-one", c.bPassword, L"pin-one", c.bPin);
    ASSERT_TRUE(store.AddUser(&u));
    // A secret that is not remembered needs its element present but empty: for a missing element
    // the helper gives a placeholder text, which is not empty and would fail the comparison.
    EXPECT_EQ(c.bPassword, !UserChildText(path, u.szAliasId, L"PASSWORD").empty());
    EXPECT_EQ(c.bPin, !UserChildText(path, u.szAliasId, L"USBKEY").empty());

    // Every writer keeps to the same rule.
    CopyUserField(u.szPassword, L"pw-two");
    CopyUserField(u.szPin, L"pin-two");
    ASSERT_TRUE(store.UpdateUser(&u));
    USER_INFO back = Reread(u.szAliasId);
    EXPECT_STREQ(c.bPassword ? L"pw-two" : L"", back.szPassword);
    EXPECT_STREQ(c.bPin ? L"pin-two" : L"", back.szPin);

    CopyUserField(u.szPassword, L"pw-three");
    // Only the named child is written by this call, so the password and the PIN each need one. The
    // remember flags still come from the record as it was made.
    ASSERT_TRUE(store.UpdateUserField(&u, L"PASSWORD"));
    CopyUserField(u.szPin, L"pin-three");
    ASSERT_TRUE(store.UpdateUserField(&u, L"USBKEY"));
    back = Reread(u.szAliasId);
    EXPECT_STREQ(c.bPassword ? L"pw-three" : L"", back.szPassword);
    EXPECT_STREQ(c.bPin ? L"pin-three" : L"", back.szPin);

    // The new password is an argument here, not a field filled in beforehand, so this writer has
    // to consult the remember flag by itself.
    ASSERT_TRUE(store.SetUserPassword(&u, L"pw-four"));
    back = Reread(u.szAliasId);
    EXPECT_STREQ(c.bPassword ? L"pw-four" : L"", back.szPassword);
    // One search covers pw-one to pw-four. The standard Base64 alphabet has no hyphen, so
    // protected text cannot match by chance.
    EXPECT_EQ(std::string::npos, ReadBytes(path).find("pw-"));
}

// All four combinations of the two flags run as separate tests; the last argument takes each
// test's suffix from the case itself instead of its index.
INSTANTIATE_TEST_SUITE_P(Flags, RememberFlags,
                         ::testing::Values(RememberCase{"both", true, true}, RememberCase{"neither", false, false},
                                           RememberCase{"password_only", true, false},
                                           RememberCase{"pin_only", false, true}),
                         [](const ::testing::TestParamInfo<RememberCase>& i) { return std::string(i.param.name); });

// Pins the exact layout. Children lists the child nodes in order: an element by its name, with its
// text after an equals sign if it has one, and white space between elements as an escaped text
// behind a tilde.
TEST_F(Users, AddUserWritesTheElementsInOrderWithIndentation) {
    // The alias is not taken apart: MakeUser fills in alice, vpn.example.com and 443 whatever the
    // alias says, which is why those values appear below beside the alias a@h:1.
    USER_INFO a = MakeUser(L"a@h:1"), b = MakeUser(L"b@h:2");
    CopyUserField(a.szForgotPasswordUrl, L"https://portal.example.com/forgot");
    a.vecProxServer = {L"1.2.3.4:443"};  // not written by AddUser
    ASSERT_TRUE(store.AddUser(&a));
    ASSERT_TRUE(store.AddUser(&b));
    ParsedFile file(path);
    // The first add leaves a line end and two tabs before the closing tag. The second puts a line
    // end and three tabs behind them, and the parser joins both into the one text between the two
    // USER elements.
    EXPECT_EQ((std::vector<std::wstring>{L"~\\n\\t\\t\\t", L"USER", L"~\\n\\t\\t\\n\\t\\t\\t", L"USER",
                                         L"~\\n\\t\\t"}),
              file.Children(L"/CORVANECONFIG/LOGININFO/USERINFO"));
    // Elements without a value are written too and show up by name only, such as PASSWORD and
    // USBKEY. PROXSERVER is absent although the record has a server.
    EXPECT_EQ((std::vector<std::wstring>{
                  L"~\\n\\t\\t\\t\\t", L"ALIASID=a@h:1", L"~\\n\\t\\t\\t\\t", L"NAME=alice", L"~\\n\\t\\t\\t\\t",
                  L"HOST=vpn.example.com", L"~\\n\\t\\t\\t\\t", L"PORT=443", L"~\\n\\t\\t\\t\\t", L"PASSWORD",
                  L"~\\n\\t\\t\\t\\t", L"REMPASSWORD", L"~\\n\\t\\t\\t\\t", L"USBKEY", L"~\\n\\t\\t\\t\\t",
                  L"REMPINWORD", L"~\\n\\t\\t\\t\\t", L"LOGINMODE=0", L"~\\n\\t\\t\\t\\t", L"PROXDETECT",
                  L"~\\n\\t\\t\\t\\t", L"FORGOTPASSWORDURL=https://portal.example.com/forgot", L"~\\n\\t\\t\\t"}),
              file.Children(kUser));
}

TEST_F(Users, AddUserRefusesIncompleteRecords) {
    std::string before = ReadBytes(path);
    // Each record lacks exactly one required part. The aliases of the first two are not empty, so
    // it is the missing host or name that gets them refused.
    USER_INFO noHost = MakeUser(L"a@:1", L"a", L""), noName = MakeUser(L"@h:1", L""), noAlias = MakeUser(L"");
    EXPECT_FALSE(store.AddUser(&noHost));
    EXPECT_FALSE(store.AddUser(&noName));
    EXPECT_FALSE(store.AddUser(&noAlias));
    EXPECT_FALSE(store.AddUser(nullptr));
    // A refused record must not lead to a save either, so the file is compared byte for byte.
    EXPECT_EQ(before, ReadBytes(path));
}

// The numbering depends on the aliases the store already lists, so each round has to register its
// alias before the next one asks for a free one.
TEST_F(Users, AliasesGetNumberedOnCollision) {
    wchar_t base[USER_ALIAS_LEN], alias[USER_ALIAS_LEN];
    ASSERT_TRUE(FormatDefaultAlias(L"alice", L"vpn.example.com", L"443", base, USER_ALIAS_LEN));
    const wchar_t* expected[] = {L"alice@vpn.example.com:443", L"alice@vpn.example.com:443_1",
                                 L"alice@vpn.example.com:443_2"};
    for (const wchar_t* want : expected) {
        // Always asked with the same base: the first round gets it unchanged, the second finds it
        // taken and gets _1, the third finds both taken and gets _2.
        ASSERT_TRUE(store.MakeUniqueAlias(base, alias, USER_ALIAS_LEN));
        EXPECT_STREQ(want, alias);
        USER_INFO u = MakeUser(alias);
        // The list in memory and the USER element in the file are two separate steps; without this
        // one the next round would not be sure to find the alias taken.
        ASSERT_TRUE(store.AddUserToList(u));
        ASSERT_TRUE(store.AddUser(&u));
        // The list holds an alias once: a second entry is refused even though the record is the
        // same.
        EXPECT_FALSE(store.AddUserToList(u));
    }
    CXMLConfig reread;
    ASSERT_TRUE(reread.Load(path.c_str()));
    std::vector<USER_INFO> all;
    ASSERT_TRUE(reread.GetUserList(&all));
    ASSERT_EQ(3u, all.size());
    // A new store lists the connections in the order in which they were added.
    for (size_t i = 0; i < 3; ++i) EXPECT_STREQ(expected[i], all[i].szAliasId);
}

// Loads a file written by hand with cases that the store's own writers would not produce: empty
// and missing aliases, a repeated alias, an unusable secret and an empty server entry.
TEST_F(Users, ReaderSkipsUnusableUsersAndKeepsTheFirstOfAnAlias) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><CORVANECONFIG><LOGININFO><USERINFO>"
        "<USER><ALIASID></ALIASID><NAME>empty</NAME></USER>"
        "<USER><NAME>none</NAME></USER>"
        "<USER><ALIASID>dup</ALIASID><NAME>first</NAME><LOGINMODE></LOGINMODE>"
        "<PASSWORD>bm90IGEgYmxvYg==</PASSWORD><HOST>h</HOST>"
        "<PROXSERVER><IP>1.1.1.1:1</IP><IP></IP><IP>3.3.3.3:3</IP></PROXSERVER></USER>"
        "<USER><ALIASID>dup</ALIASID><NAME>second</NAME></USER>"
        "<USER><ALIASID>nomode</ALIASID><NAME>n</NAME></USER>"
        "</USERINFO><CURRENTUSER>nobody</CURRENTUSER></LOGININFO></CORVANECONFIG>";
    // The file is replaced behind the store's back, so the store knows nothing of it until the
    // next Load.
    ASSERT_TRUE(WriteBytes(path, xml));
    ASSERT_TRUE(store.Load(path.c_str()));
    // Of the five USER elements, the one with an empty alias, the one without an alias and the
    // second dup are left out.
    EXPECT_EQ(2, store.GetUserCount());
    USER_INFO u;
    ASSERT_TRUE(store.FindUser(L"dup", &u));
    EXPECT_STREQ(L"first", u.szName);
    // An empty LOGINMODE element reads as 0, while a missing one leaves the field empty, as the
    // connection nomode shows below.
    EXPECT_STREQ(L"0", u.szLoginMode);
    EXPECT_STREQ(L"", u.szPassword);  // not a blob of this user
    EXPECT_STREQ(L"h", u.szHost);
    // The empty IP between the two others is dropped and leaves no gap in the list.
    EXPECT_EQ((std::vector<std::wstring>{L"1.1.1.1:1", L"3.3.3.3:3"}), u.vecProxServer);
    ASSERT_TRUE(store.FindUser(L"nomode", &u));
    EXPECT_STREQ(L"", u.szLoginMode);
    // Succeeds even when there is no current connection; the caller has to look at the alias to
    // tell.
    ASSERT_TRUE(store.GetCurrentUser(&u));
    EXPECT_STREQ(L"", u.szAliasId);  // CURRENTUSER names no saved connection
    EXPECT_EQ(xml, ReadBytes(path));  // a file that loads is used unchanged
}

// The saved connections are the USER elements that the path /CORVANECONFIG/LOGININFO/
// USERINFO/USER names, in document order, as the writers find them: those of every LOGININFO
// and USERINFO, matched by their names as written, none nested in another USER. The current
// connection is named by the first CURRENTUSER in the document.
TEST_F(Users, ReaderTakesTheUsersOfThePathOnly) {
    // Contains one USER for each way to match or miss the path: a plain one, one with a prefix,
    // one in a default namespace, one in a second USERINFO, one nested, one under OTHER and one in
    // a second LOGININFO.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><CORVANECONFIG><LOGININFO><USERINFO>"
        "<USER><ALIASID>a</ALIASID></USER><x:USER xmlns:x=\"urn:x\"><ALIASID>prefixed</ALIASID></x:USER>"
        "<USER xmlns=\"urn:y\"><ALIASID>default</ALIASID></USER></USERINFO>"
        "<USERINFO><USER><ALIASID>b</ALIASID><USER><ALIASID>nested</ALIASID></USER></USER></USERINFO>"
        "<OTHER><USER><ALIASID>other</ALIASID></USER></OTHER></LOGININFO>"
        "<LOGININFO><CURRENTUSER>c</CURRENTUSER><USERINFO><USER><ALIASID>c</ALIASID></USER></USERINFO>"
        "<CURRENTUSER>a</CURRENTUSER></LOGININFO></CORVANECONFIG>";
    ASSERT_TRUE(WriteBytes(path, xml));
    ASSERT_TRUE(store.Load(path.c_str()));
    std::vector<USER_INFO> all;
    ASSERT_TRUE(store.GetUserList(&all));
    std::vector<std::wstring> aliases;
    for (const USER_INFO& u : all) aliases.push_back(u.szAliasId);
    // The element in the default namespace counts, because its name as written is still USER; the
    // prefixed one is written x:USER and does not.
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"default", L"b", L"c"}), aliases);
    USER_INFO current;
    ASSERT_TRUE(store.GetCurrentUser(&current));
    EXPECT_STREQ(L"c", current.szAliasId) << "the first CURRENTUSER counts";
    // The writers find the same ones.
    for (const wchar_t* pszAlias : {L"prefixed", L"nested", L"other"})
        EXPECT_EQ(CXMLConfig::DeleteResult::Unknown, store.DeleteConnection(pszAlias)) << pszAlias;
    // Removing b takes the USER nested in it along. That is why the nested alias is tried before,
    // while its element is still there to be found by mistake.
    for (const std::wstring& alias : aliases)
        EXPECT_EQ(CXMLConfig::DeleteResult::Deleted, store.DeleteConnection(alias.c_str())) << alias;
}

// A text in several pieces (a comment, a CDATA section, a child element, entities) reads as
// the element's whole text, white space and all.
TEST_F(Users, ReaderTakesTheWholeTextOfEachChild) {
    // Each child breaks its text up in another way, so a reader that takes just the first text
    // node would fail on NAME, which would give a, and on PORT, which would give a blank and a 4.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><CORVANECONFIG><LOGININFO><USERINFO><USER>"
        "<ALIASID>x&amp;y</ALIASID><NAME>a<!--note-->b</NAME><HOST><![CDATA[h<1>]]></HOST>"
        "<PORT> 4<B>4</B>3 </PORT><LOGINMODE>\t</LOGINMODE><REMPASSWORD><!--none--></REMPASSWORD>"
        "</USER></USERINFO></LOGININFO></CORVANECONFIG>";
    ASSERT_TRUE(WriteBytes(path, xml));
    ASSERT_TRUE(store.Load(path.c_str()));
    USER_INFO u;
    ASSERT_TRUE(store.FindUser(L"x&y", &u));
    EXPECT_STREQ(L"ab", u.szName);
    EXPECT_STREQ(L"h<1>", u.szHost);
    // The pieces are a blank with 4, the 4 of the child element, and 3 with a blank; joined
    // without trimming they give 443 between two blanks.
    EXPECT_STREQ(L" 443 ", u.szPort);
    // A text of white space alone is a value, not an empty element, so the default of 0 does not
    // apply. MSXML drops such text unless white space is preserved, which would turn this tab into
    // 0.
    EXPECT_STREQ(L"\t", u.szLoginMode);
    // A comment adds nothing to the text, so an element that holds only a comment reads as empty.
    EXPECT_STREQ(L"", u.szRemPassword);
}

// Naming the current connection and filling the current record are separate steps. SetCurrentUser
// does the first; the record is filled by the next Load or by SetCurrentUserRecord.
TEST_F(Users, CurrentUserFollowsCurrentUserElement) {
    USER_INFO a = MakeUser(L"a@h:1"), b = MakeUser(L"b@h:2");
    ASSERT_TRUE(store.AddUser(&a));
    ASSERT_TRUE(store.AddUser(&b));
    ASSERT_TRUE(store.SetCurrentUser(L"b@h:2"));
    USER_INFO current;
    ASSERT_TRUE(store.GetCurrentUser(&current));
    EXPECT_STREQ(L"", current.szAliasId);  // the record is the caller's to copy
    // The load resolves CURRENTUSER against the saved connections and fills the current record
    // from the match.
    ASSERT_TRUE(store.Load(path.c_str()));
    ASSERT_TRUE(store.GetCurrentUser(&current));
    EXPECT_STREQ(L"b@h:2", current.szAliasId);
    CopyUserField(current.szLoginMode, L"2");
    // Replaces the current record in memory at once, without another load.
    ASSERT_TRUE(store.SetCurrentUserRecord(current));
    USER_INFO again;
    ASSERT_TRUE(store.GetCurrentUser(&again));
    EXPECT_STREQ(L"2", again.szLoginMode);
}

// UpdateUser rewrites the common fields of a USER but leaves FORGOTPASSWORDURL and PROXSERVER
// alone; those have writers of their own.
TEST_F(Users, UpdateUserAddsWhenMissingAndKeepsUrlAndServers) {
    USER_INFO u = MakeUser(L"c@h:3");
    EXPECT_FALSE(store.UpdateUser(&u)) << "no saved connection (a deleted one): no USER is made";
    EXPECT_EQ(0, ParsedFile(path).Count(kUser));
    ASSERT_TRUE(store.AddUserToList(u));
    ASSERT_TRUE(store.UpdateUser(&u));  // a saved connection without USER: added as AddUser does
    EXPECT_EQ(1, ParsedFile(path).Count(kUser));
    ASSERT_TRUE(store.Load(path.c_str()));
    ASSERT_TRUE(store.SetCurrentUser(u.szAliasId));
    // SetCurProxIPList works on the current record, which is still empty after SetCurrentUser
    // alone; this load fills it.
    ASSERT_TRUE(store.Load(path.c_str()));
    // Returns 0 for success, unlike the bool methods around it.
    ASSERT_EQ(0, store.SetCurProxIPList({L"9.9.9.9:443"}));
    CopyUserField(u.szForgotPasswordUrl, L"https://portal/forgot");
    ASSERT_TRUE(store.UpdateUserField(&u, L"FORGOTPASSWORDURL"));
    CopyUserField(u.szForgotPasswordUrl, L"https://changed");
    CopyUserField(u.szHost, L"new.example.com");
    // The record now carries another address and no servers, while the file has an address and one
    // server. Only the new host may reach the file.
    ASSERT_TRUE(store.UpdateUser(&u));
    USER_INFO back = Reread(u.szAliasId);
    EXPECT_STREQ(L"new.example.com", back.szHost);
    EXPECT_STREQ(L"https://portal/forgot", back.szForgotPasswordUrl);
    EXPECT_EQ(std::vector<std::wstring>{L"9.9.9.9:443"}, back.vecProxServer);
    EXPECT_EQ(1, ParsedFile(path).Count(kUser));
}

// UpdateUserField has no writer for REMPASSWORD, but still saves the document and reports success.
TEST_F(Users, UnhandledFieldStillSaves) {
    USER_INFO u = MakeUser(L"d@h:4");
    ASSERT_TRUE(store.AddUser(&u));
    // With the file gone, only a real save can bring the element back, so the check below proves
    // both that a save took place and that the flag was not written.
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    CopyUserField(u.szRemPassword, L"1");
    EXPECT_TRUE(store.UpdateUserField(&u, L"REMPASSWORD"));
    EXPECT_EQ(L"", UserChildText(path, u.szAliasId, L"REMPASSWORD"));
}

TEST_F(Users, DeleteUserRemovesOnlyAKnownUser) {
    USER_INFO a = MakeUser(L"a@h:1"), ghost = MakeUser(L"ghost@h:1");
    ASSERT_TRUE(store.AddUser(&a));
    FILETIME before = WriteTime(path);
    // Longer than the usual step of the system clock, so that a rewrite of the file would show in
    // its write time.
    Sleep(20);
    // An unknown connection is reported as a failure before any save, hence the unchanged write
    // time.
    EXPECT_FALSE(store.DeleteUser(&ghost));
    FILETIME after = WriteTime(path);
    EXPECT_EQ(0, CompareFileTime(&before, &after));
    ASSERT_TRUE(store.DeleteUser(&a));
    EXPECT_EQ(0, ParsedFile(path).Count(kUser));
}

// The password lives in two places, the saved connection and the current record, and a refused
// save treats them differently: the first goes back to the file's value, the second keeps the new
// one.
TEST_F(Users, FailedPasswordSaveLeavesTheStoreAsTheFileAndTheSessionWithTheNewPassword) {
    USER_INFO u = MakeUserWithSecrets(L"e@h:5", L"old", true, L"", false);
    ASSERT_TRUE(store.AddUser(&u));
    ASSERT_TRUE(store.SetCurrentUser(u.szAliasId));
    // Fills the current record, which SetUserPassword is then given as the connection in use.
    ASSERT_TRUE(store.Load(path.c_str()));
    std::string before = ReadBytes(path);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    USER_INFO current;
    ASSERT_TRUE(store.GetCurrentUser(&current));
    EXPECT_FALSE(store.SetUserPassword(&current, L"new"));
    // Cleared before any further check, so that the later save can go through and the file is not
    // left read-only when a check fails.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(before, ReadBytes(path));
    USER_INFO listed;
    ASSERT_TRUE(store.FindUser(u.szAliasId, &listed));
    EXPECT_STREQ(L"old", listed.szPassword) << "the saved connection is what the file holds";
    ASSERT_TRUE(store.GetCurrentUser(&current));
    EXPECT_STREQ(L"new", current.szPassword) << "the session keeps the password the server took";
    // This save goes through, so a change still waiting in the document after the refusal would
    // reach the file here.
    ASSERT_TRUE(store.Save());
    EXPECT_STREQ(L"old", Reread(u.szAliasId).szPassword) << "nothing refused is written later";
}

// The secrets have to go from memory and file alike, while the connection itself stays until
// DeleteAllUsers.
TEST_F(Users, DeleteAllAndClearSecrets) {
    USER_INFO a = MakeUserWithSecrets(L"a@h:1", L"pw", true, L"pin", true);
    ASSERT_TRUE(store.AddUser(&a));
    ASSERT_TRUE(store.Load(path.c_str()));
    ASSERT_TRUE(store.ClearStoredSecrets());
    USER_INFO back;
    ASSERT_TRUE(store.FindUser(L"a@h:1", &back));
    EXPECT_STREQ(L"", back.szPassword);
    // An empty text means that the element is still there; only its content was cleared.
    EXPECT_EQ(L"", UserChildText(path, L"a@h:1", L"PASSWORD"));
    EXPECT_EQ(L"", UserChildText(path, L"a@h:1", L"USBKEY"));
    ASSERT_TRUE(store.DeleteAllUsers());
    EXPECT_EQ(0, store.GetUserCount());
    EXPECT_EQ(0, ParsedFile(path).Count(kUser));
    EXPECT_FALSE(store.ClearStoredSecrets());  // nothing to clear
}

// ---- Peer servers ------------------------------------------------------------------------

TEST_F(Users, PeerServersAreWrittenAndReadBackInOrder) {
    USER_INFO u = MakeUser(L"p@h:1");
    ASSERT_TRUE(store.AddUser(&u));
    // Mixes numeric addresses and a host name, each with its own port, so a mix-up of order, kind
    // or port would show.
    CPeerServerList received;
    received.AddAddress(NetAddress(10, 0, 0, 1), 443);
    received.AddHost("backup.example.com", 8443);
    received.AddAddress(NetAddress(10, 0, 0, 3), 4433);
    // The peer server methods return 1 for success and 0 for failure, the reverse of the preferred
    // server methods.
    EXPECT_EQ(1, store.SetPeerServers(&u, &received));
    EXPECT_EQ(L"<none>", UserChildText(path, u.szAliasId, L"PEERSRVCOUNT"));  // left to the next save
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(L"3", UserChildText(path, u.szAliasId, L"PEERSRVCOUNT"));

    CXMLConfig reread;
    ASSERT_TRUE(reread.Load(path.c_str()));
    CPeerServerList list;
    // An entry already in the list must be gone after the read: GetPeerServers replaces the
    // content and does not append.
    list.AddHost("stale", 1);
    EXPECT_EQ(1, reread.GetPeerServers(&u, &list));
    const char* hosts[] = {"10.0.0.1", "backup.example.com", "10.0.0.3"};
    const uint16_t ports[] = {443, 8443, 4433};
    PEER_SERVER e;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(list.GetNext(&e));
        EXPECT_EQ(PEER_TYPE_HOST, e.nType);
        EXPECT_STREQ(hosts[i], e.szHost);
        EXPECT_EQ(ports[i], e.wPort);
    }
    // GetNext moves on with each call; a fourth entry here would be the stale one.
    EXPECT_FALSE(list.GetNext(&e));
}

// The count decides what is valid. Four entries and then three are written, so entries 1 to 3 are
// overwritten, PEERSRVADDR4 keeps its old text and PEERSRVCOUNT says 3.
TEST_F(Users, ShorterPeerListLeavesStaleEntriesThatAreIgnored) {
    USER_INFO u = MakeUser(L"p@h:1");
    ASSERT_TRUE(store.AddUser(&u));
    CPeerServerList four, three;
    for (uint16_t p = 1; p <= 4; ++p) four.AddHost("four", p);
    for (uint16_t p = 1; p <= 3; ++p) three.AddHost("three", p);
    ASSERT_EQ(1, store.SetPeerServers(&u, &four));
    ASSERT_EQ(1, store.SetPeerServers(&u, &three));
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(L"3", UserChildText(path, u.szAliasId, L"PEERSRVCOUNT"));
    EXPECT_EQ(L"four", UserChildText(path, u.szAliasId, L"PEERSRVADDR4"));
    CPeerServerList list;
    EXPECT_EQ(1, store.GetPeerServers(&u, &list));
    // A reader that went on until an entry is missing would get 4 here.
    EXPECT_EQ(3, list.GetCount());
}

TEST_F(Users, PeerReaderReportsMissingEntriesAndUnknownUsers) {
    const std::string xml =
        "<CORVANECONFIG><LOGININFO><USERINFO><USER><ALIASID>p</ALIASID><PEERSRVCOUNT>2</PEERSRVCOUNT>"
        "<PEERSRVADDR1>one.example.com</PEERSRVADDR1><PEERSRVPORT1>1443</PEERSRVPORT1></USER>"
        "<USER><ALIASID>q</ALIASID></USER></USERINFO></LOGININFO></CORVANECONFIG>";
    ASSERT_TRUE(WriteBytes(path, xml));
    ASSERT_TRUE(store.Load(path.c_str()));
    CPeerServerList list;
    USER_INFO p = MakeUser(L"p"), q = MakeUser(L"q"), none = MakeUser(L"none");
    // The count says 2 but only entry 1 exists. The read reports a failure, yet leaves the entry
    // it found in the list, so a caller cannot take 0 to mean an empty list.
    EXPECT_EQ(0, store.GetPeerServers(&p, &list));
    EXPECT_EQ(1, list.GetCount());
    EXPECT_EQ(1, store.GetPeerServers(&q, &list));  // no peer list announced
    // The entry left by the read for p is gone as well: the list is cleared even when there is
    // nothing to fill it with.
    EXPECT_EQ(0, list.GetCount());
    // No such connection is a failure, which sets it apart from a connection that has no peer
    // list.
    EXPECT_EQ(0, store.GetPeerServers(&none, &list));
    EXPECT_EQ(0, store.SetPeerServers(&none, &list));
}

// ---- Preferred servers -------------------------------------------------------------------

TEST_F(Users, PreferredServersRoundTripInOrder) {
    USER_INFO u = MakeUser(L"x@h:1");
    ASSERT_TRUE(store.AddUserToList(u));
    ASSERT_TRUE(store.AddUser(&u));
    std::vector<std::wstring> got;
    EXPECT_EQ(1, store.SetCurProxIPList({L"1.1.1.1:443"}));  // no current connection yet
    ASSERT_TRUE(store.SetCurrentUser(u.szAliasId));
    // Fills the current record directly, in place of the load used elsewhere, so that the servers
    // have a connection to go to.
    ASSERT_TRUE(store.SetCurrentUserRecord(u));
    const std::vector<std::wstring> servers = {L"10.1.1.1:443", L"10.2.2.2:8443", L"10.3.3.3:443"};
    ASSERT_EQ(0, store.SetCurProxIPList(servers));
    ASSERT_EQ(0, store.SetCurProxIPList(servers));  // replaced, not appended
    EXPECT_EQ(1, ParsedFile(path).Count(L"/CORVANECONFIG/LOGININFO/USERINFO/USER/PROXSERVER"));
    CXMLConfig reread;
    ASSERT_TRUE(reread.Load(path.c_str()));
    got = {L"kept"};
    // Unlike the peer list, the result is appended: the entry kept stays in front of the three
    // servers.
    ASSERT_EQ(0, reread.GetCurProxIPList(&got));
    EXPECT_EQ((std::vector<std::wstring>{L"kept", L"10.1.1.1:443", L"10.2.2.2:8443", L"10.3.3.3:443"}), got);
    USER_INFO listed;
    ASSERT_TRUE(reread.FindUser(u.szAliasId, &listed));
    EXPECT_EQ(servers, listed.vecProxServer);

    // An empty list removes the PROXSERVER element altogether instead of leaving it empty.
    ASSERT_EQ(0, store.SetCurProxIPList({}));
    EXPECT_EQ(0, ParsedFile(path).Count(L"/CORVANECONFIG/LOGININFO/USERINFO/USER/PROXSERVER"));
    // The saved connection in memory follows the change without a new load.
    ASSERT_TRUE(store.FindUser(u.szAliasId, &listed));
    EXPECT_TRUE(listed.vecProxServer.empty());
}

}  // namespace

namespace {

std::string Utf8(const std::wstring& w) {
    // WideCharToMultiByte treats a length of 0 as an error, so the empty string is answered here.
    if (w.empty()) return std::string();
    // The first call only measures. With an explicit length no terminator is counted, so the
    // string gets exactly the bytes of the text; one character beyond U+FFFF, two units in UTF-16,
    // takes four.
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

// Text of a child of the n-th USER (from 0) of the file.
std::wstring NthUserChild(const std::wstring& path, long n, const wchar_t* pszChild) {
    // Parses the file anew on each call, so the result is what the last save wrote.
    ParsedFile file(path);
    auto users = corvane::xmldom::SelectNodes(file.Document(), kUser);
    corvane::ComPtr<IXMLDOMNode> user;
    std::wstring text = L"<none>";
    // For an index past the end get_item succeeds with S_FALSE and gives no node, so the pointer
    // needs a check of its own; the placeholder text then stays.
    if (users && SUCCEEDED(users->get_item(n, user.put())) && user) corvane::xmldom::ChildText(user.get(), pszChild, &text);
    return text;
}

}  // namespace

// A USER with a field that does not fit is left out of the list but kept in the file, and no later
// add, update or delete of the same alias may touch it.
TEST_F(Users, OverLongAliasOrHostIsSkippedAndNeverSavedOver) {
    const std::wstring longAlias(300, L'a'), longHost(60, L'h');
    const std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><CORVANECONFIG><LOGININFO><USERINFO>"
                            "<USER><ALIASID>" + Utf8(longAlias) + "</ALIASID><NAME>n</NAME><HOST>h</HOST></USER>"
                            "<USER><ALIASID>ok</ALIASID><NAME>old</NAME><HOST>" + Utf8(longHost) + "</HOST></USER>"
                            "</USERINFO><CURRENTUSER></CURRENTUSER></LOGININFO></CORVANECONFIG>";
    ASSERT_TRUE(WriteBytes(path, xml));
    // Cleared just before the load, so that the line looked for below can only come from it.
    ClearLogLines();
    ASSERT_TRUE(store.Load(path.c_str()));
    EXPECT_EQ(0, store.GetUserCount()) << "neither is read cut";
    // This is the alias a reader that cuts would have stored, so finding it would mean that the
    // text was shortened to fit.
    EXPECT_FALSE(store.FindUser(longAlias.substr(0, USER_ALIAS_LEN - 1).c_str()));
    EXPECT_NE(std::wstring::npos, corvane::test::GetLogText().find(L"too long is skipped"));

    // A connection saved under the same alias is a new USER; the skipped one stays as it was.
    USER_INFO u = MakeUser(L"ok", L"new", L"vpn.example.com");
    // Accepted although the file already has a USER named ok: that one was skipped and its alias
    // is not in the list.
    ASSERT_TRUE(store.AddUserIfNew(u));
    CopyUserField(u.szPort, L"8443");
    ASSERT_TRUE(store.UpdateUser(&u));
    ParsedFile file(path);
    // The two skipped elements come first and the new one is appended, so index 1 below is the
    // skipped ok and index 2 the new one.
    ASSERT_EQ(3, file.Count(kUser));
    EXPECT_EQ(longHost, NthUserChild(path, 1, L"HOST"));
    EXPECT_EQ(L"old", NthUserChild(path, 1, L"NAME"));
    EXPECT_EQ(L"8443", NthUserChild(path, 2, L"PORT"));
    ASSERT_TRUE(store.DeleteUser(&u));
    EXPECT_EQ(2, ParsedFile(path).Count(kUser)) << "delete leaves the skipped USER alone";
}

TEST_F(Users, DuplicateAliasesAreLoggedAndDeleteRemovesEveryOne) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><CORVANECONFIG><LOGININFO><USERINFO>"
                            "<USER><ALIASID>dup</ALIASID><NAME>first</NAME><HOST>h</HOST></USER>"
                            "<USER><ALIASID>other</ALIASID><NAME>o</NAME><HOST>h</HOST></USER>"
                            "<USER><ALIASID>dup</ALIASID><NAME>second</NAME><HOST>h</HOST></USER>"
                            "</USERINFO><CURRENTUSER></CURRENTUSER></LOGININFO></CORVANECONFIG>";
    ASSERT_TRUE(WriteBytes(path, xml));
    ClearLogLines();
    ASSERT_TRUE(store.Load(path.c_str()));
    EXPECT_EQ(2, store.GetUserCount());
    EXPECT_NE(std::wstring::npos, corvane::test::GetLogText().find(L"Saved connection dup appears more than once"));
    USER_INFO dup;
    ASSERT_TRUE(store.FindUser(L"dup", &dup));
    // The list shows only the first dup, but both elements have to go; otherwise the next load
    // would skip nothing and bring up the second in its place.
    ASSERT_TRUE(store.DeleteUser(&dup));
    ASSERT_TRUE(store.Load(path.c_str()));
    EXPECT_FALSE(store.FindUser(L"dup")) << "a deleted connection does not come back";
    EXPECT_EQ(1, ParsedFile(path).Count(kUser));
}

// Secrets are opened on demand. A load keeps the protected text in the record, and FindUser opens
// it and drops that text.
TEST_F(Users, SecretsStayProtectedUntilTheRecordIsLookedUp) {
    USER_INFO u = MakeUserWithSecrets(L"s@h:1", L"Pa55word", true, L"123456", true);
    ASSERT_TRUE(store.AddUser(&u));
    const std::wstring stored = UserChildText(path, u.szAliasId, L"PASSWORD");
    ASSERT_TRUE(store.Load(path.c_str()));
    std::vector<USER_INFO> all;
    ASSERT_TRUE(store.GetUserList(&all));
    ASSERT_EQ(1u, all.size());
    EXPECT_STREQ(L"", all[0].szPassword) << "not opened by the load";
    EXPECT_STREQ(L"", all[0].szPin);
    EXPECT_FALSE(all[0].strProtectedPassword.empty());

    // A record never opened is written back with its stored text.
    CopyUserField(all[0].szHost, L"moved.example.com");
    ASSERT_TRUE(store.UpdateUser(&all[0]));
    // DPAPI gives a different blob each time it protects the same text, so equal text shows that
    // the stored one was written back and not protected again.
    EXPECT_EQ(stored, UserChildText(path, u.szAliasId, L"PASSWORD"));

    USER_INFO found;
    ASSERT_TRUE(store.FindUser(u.szAliasId, &found));
    EXPECT_STREQ(L"Pa55word", found.szPassword);
    EXPECT_STREQ(L"123456", found.szPin);
    EXPECT_TRUE(found.strProtectedPassword.empty());
    ASSERT_TRUE(store.SetCurrentUser(u.szAliasId));
    ASSERT_TRUE(store.Load(path.c_str()));
    wchar_t szCurrent[USER_SECRET_LEN] = {};
    ASSERT_TRUE(store.GetCurrentPassword(szCurrent, USER_SECRET_LEN));
    EXPECT_STREQ(L"Pa55word", szCurrent);

    // A secret cleared by its caller stays cleared, also one never opened.
    ASSERT_TRUE(store.GetUserList(&all));
    // Clears the protected text along with the clear fields. Clearing only the latter would look
    // like a record never opened, and UpdateUser would write the old secret back.
    all[0].WipeSecrets();
    ASSERT_TRUE(store.UpdateUser(&all[0]));
    EXPECT_STREQ(L"", Reread(u.szAliasId).szPassword);
}

TEST_F(Users, ConnectedLoginIsAddedOrRewrittenWithOneSave) {
    // Run on a read-only file, every save is refused with one log line (and undone): the lines
    // count the saves that the call makes.
    auto saves = [&](auto call) {
        EXPECT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
        ClearLogLines();
        call();
        EXPECT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
        const std::wstring log = corvane::test::GetLogText();
        int n = 0;
        for (size_t at = log.find(L"Save configuration to"); at != std::wstring::npos;
             at = log.find(L"Save configuration to", at + 1))
            ++n;
        return n;
    };
    USER_INFO u = MakeUserWithSecrets(L"c@h:1", L"pw", false, L"", false);
    EXPECT_EQ(1, saves([&] { store.SaveConnectedUser(u, true, L"https://a/"); })) << "new: added, current, address";
    // The measured call was undone, so the connection is still a new one here.
    ASSERT_TRUE(store.SaveConnectedUser(u, true));
    std::wstring text;
    ASSERT_TRUE(store.GetNodeText(L"/CORVANECONFIG/LOGININFO/CURRENTUSER", &text));
    EXPECT_EQ(L"c@h:1", text);
    USER_INFO back = Reread(u.szAliasId);
    EXPECT_STREQ(L"", back.szPassword) << "not remembered: not stored";
    ParsedFile file(path);
    EXPECT_EQ(L"c@h:1", file.Text(L"/CORVANECONFIG/LOGININFO/CURRENTUSER"));
    USER_INFO current;
    ASSERT_TRUE(store.GetCurrentUser(&current));
    // The current record may hold a password that is not remembered; neither the file nor a store
    // that reads it gets to see it.
    EXPECT_STREQ(L"pw", current.szPassword) << "the session keeps what was typed";

    CopyUserField(u.szPort, L"2");
    EXPECT_EQ(1, saves([&] { store.SaveConnectedUser(u, true, L"https://a/"); })) << "rewritten, current, address";
    // With false the saved record is left as it is, but CURRENTUSER and the address still have to
    // be written, so there is one save here too.
    EXPECT_EQ(1, saves([&] { store.SaveConnectedUser(u, false, L"https://a/"); })) << "left, current, address";
    ASSERT_TRUE(store.SaveConnectedUser(u, false));
    // The record carries port 2, and both measured calls were undone, so the port from the first
    // login is still there.
    EXPECT_STREQ(L"443", Reread(u.szAliasId).szPort) << "a cookie or certificate login changes nothing";
    ASSERT_TRUE(store.SaveConnectedUser(u, true));
    EXPECT_STREQ(L"2", Reread(u.szAliasId).szPort);
    EXPECT_EQ(1, ParsedFile(path).Count(kUser));
    EXPECT_FALSE(store.AddUserIfNew(u)) << "known alias: refused, nothing added";
    EXPECT_EQ(1, ParsedFile(path).Count(kUser));

    // The forgotten-password address goes with it, also where the record is left as it was.
    ASSERT_TRUE(store.SaveConnectedUser(u, false, L"https://pw.example.com/"));
    EXPECT_EQ(L"https://pw.example.com/", UserChildText(path, u.szAliasId, L"FORGOTPASSWORDURL"));
    EXPECT_STREQ(L"https://pw.example.com/", Reread(u.szAliasId).szForgotPasswordUrl);
    ASSERT_TRUE(store.GetCurrentUser(&current));
    EXPECT_STREQ(L"https://pw.example.com/", current.szForgotPasswordUrl);
    ASSERT_TRUE(store.SaveConnectedUser(u, true));
    EXPECT_EQ(L"https://pw.example.com/", UserChildText(path, u.szAliasId, L"FORGOTPASSWORDURL"))
        << "no address given: the stored one stays";
}

// CreatePath takes a path relative to the root element and appends a new chain on each call, so
// the second call makes a second EXTRA without a LEAF. SetNodeText, by contrast, takes the full
// path.
TEST_F(Users, CreatePathAppendsNewElementsBelowTheRoot) {
    ASSERT_TRUE(store.CreatePath(L"/EXTRA/LEAF"));
    ASSERT_TRUE(store.SetNodeText(L"/CORVANECONFIG/EXTRA/LEAF", L"x"));
    ASSERT_TRUE(store.CreatePath(L"/EXTRA"));
    ASSERT_TRUE(store.Save());
    ParsedFile file(path);
    EXPECT_EQ(2, file.Count(L"/CORVANECONFIG/EXTRA")) << "existing elements are not looked for";
    EXPECT_EQ(1, file.Count(L"/CORVANECONFIG/EXTRA/LEAF"));
    EXPECT_EQ(L"x", file.Text(L"/CORVANECONFIG/EXTRA/LEAF"));
    EXPECT_FALSE(store.CreatePath(L""));
}

TEST_F(Users, FiveHundredTwelveRememberedConnectionsLoad) {
    wchar_t szProtected[PROTECTED_TEXT_LEN] = {};
    // Protected once and used for all 1024 secrets, so building the file does not cost a DPAPI
    // call for each of them.
    ASSERT_TRUE(EncryptPassword(L"Pa55word", szProtected, PROTECTED_TEXT_LEN));
    const std::string stored = corvane::test::Narrow(szProtected);
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><CORVANECONFIG><LOGININFO><USERINFO>";
    for (int i = 0; i < 512; ++i) {
        std::string alias = "user" + std::to_string(i) + "@vpn.example.com:443";
        xml += "<USER><ALIASID>" + alias + "</ALIASID><NAME>user" + std::to_string(i) +
               "</NAME><HOST>vpn.example.com</HOST><PORT>443</PORT><PASSWORD>" + stored +
               "</PASSWORD><REMPASSWORD>1</REMPASSWORD><USBKEY>" + stored +
               "</USBKEY><REMPINWORD>1</REMPINWORD><LOGINMODE>1</LOGINMODE><PROXDETECT>0</PROXDETECT>"
               "<FORGOTPASSWORDURL></FORGOTPASSWORDURL><PROXSERVER><IP>10.0.0.1:443</IP></PROXSERVER></USER>";
    }
    xml += "</USERINFO><CURRENTUSER>user7@vpn.example.com:443</CURRENTUSER><AUTOLOGIN>0</AUTOLOGIN>"
           "<RECONNECT>1</RECONNECT></LOGININFO></CORVANECONFIG>";
    ASSERT_TRUE(WriteBytes(path, xml));
    // The times are only printed and never checked, so a slow machine cannot make the test fail.
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    ASSERT_TRUE(store.Load(path.c_str()));
    QueryPerformanceCounter(&t1);
    // Beside it, the DOM document's own load of the same file.
    corvane::ComPtr<IXMLDOMDocument> bare;
    // Created before the second clock starts, so only the load itself is measured.
    ASSERT_TRUE(SUCCEEDED(corvane::xmldom::CreateDomDocument(bare.put())));
    LARGE_INTEGER t2, t3;
    QueryPerformanceCounter(&t2);
    EXPECT_EQ(corvane::xmldom::LoadResult::Loaded, corvane::xmldom::LoadDocument(bare.get(), path.c_str()));
    QueryPerformanceCounter(&t3);
    // Multiplying by 1000.0 first makes the whole sum floating point; ticks divided by ticks per
    // second would otherwise be cut to whole seconds.
    printf("load of 512 saved connections with remembered passwords and PINs: %.1f ms (the document alone: %.1f ms)\n",
           (t1.QuadPart - t0.QuadPart) * 1000.0 / f.QuadPart, (t3.QuadPart - t2.QuadPart) * 1000.0 / f.QuadPart);
    EXPECT_EQ(512, store.GetUserCount());
    USER_INFO u;
    // The last connection of the file, which shows that the load went through to the end.
    ASSERT_TRUE(store.FindUser(L"user511@vpn.example.com:443", &u));
    EXPECT_STREQ(L"Pa55word", u.szPassword);
    EXPECT_STREQ(L"Pa55word", u.szPin);
    EXPECT_EQ(std::vector<std::wstring>{L"10.0.0.1:443"}, u.vecProxServer);
    ASSERT_TRUE(store.GetCurrentUser(&u));
    EXPECT_STREQ(L"user7", u.szName);
}

namespace {

// Every field of two records, secrets opened; empty when they agree, else the first that differs.
std::wstring FirstDifference(const USER_INFO& a, const USER_INFO& b) {
    const struct { const wchar_t* name; const wchar_t* x; const wchar_t* y; } fields[] = {
        {L"NAME", a.szName, b.szName}, {L"HOST", a.szHost, b.szHost}, {L"PORT", a.szPort, b.szPort},
        {L"PASSWORD", a.szPassword, b.szPassword}, {L"USBKEY", a.szPin, b.szPin},
        {L"LOGINMODE", a.szLoginMode, b.szLoginMode}, {L"ALIASID", a.szAliasId, b.szAliasId},
        {L"REMPASSWORD", a.szRemPassword, b.szRemPassword}, {L"REMPINWORD", a.szRemPinWord, b.szRemPinWord},
        {L"FORGOTPASSWORDURL", a.szForgotPasswordUrl, b.szForgotPasswordUrl},
        {L"PROXDETECT", a.szProxDetect, b.szProxDetect},
    };
    for (const auto& f : fields)
        if (wcscmp(f.x, f.y) != 0) return std::wstring(f.name) + L": [" + f.x + L"] / [" + f.y + L"]";
    if (a.vecProxServer != b.vecProxServer) return L"PROXSERVER";
    return L"";
}

// What has to happen to a record: it comes back unchanged, it is refused as a whole, or it is
// saved with just the one secret missing and its remember flag at 0.
enum class Expect { Same, Refused, PasswordNotRemembered, PinNotRemembered };

// Changes one aspect of a record that the test has prepared. The setter is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct FieldCase {
    const char* name;
    void (*set)(USER_INFO*);
    Expect expect;
};

// Through a pointer the size of the array is lost, so a length is passed for these four; the host
// goes through the form that takes its size from the array.
void SetAll(USER_INFO* u, const wchar_t* pszText) {
    for (wchar_t* f : {u->szName, u->szPassword, u->szPin, u->szForgotPasswordUrl}) CopyUserField(f, 200, pszText);
    CopyUserField(u->szHost, pszText);
}

const FieldCase kFieldCases[] = {
    {"plain", [](USER_INFO*) {}, Expect::Same},
    {"spaces around every text", [](USER_INFO* u) {
         SetAll(u, L"  spaced out  ");
         CopyUserField(u->szPort, L" 443 ");
         CopyUserField(u->szLoginMode, L" 1");
         CopyUserField(u->szProxDetect, L"1 ");
         u->vecProxServer = {L" 10.0.0.1:443 ", L"\t10.0.0.2:443"};
     }, Expect::Same},
    {"only spaces", [](USER_INFO* u) { SetAll(u, L"   "); }, Expect::Same},
    {"line ends and tabs", [](USER_INFO* u) { SetAll(u, L"a\r\nb\tc\n"); }, Expect::Same},
    {"outside the code pages", [](USER_INFO* u) {
         for (wchar_t* f : {u->szName, u->szForgotPasswordUrl}) CopyUserField(f, 100, L"\u4e2d\u6587\U0001F600");
         CopyUserField(u->szHost, L"\u00e9\u20ac.example");
         u->vecProxServer = {L"\U0001F600:1"};
     }, Expect::Same},
    {"full fields", [](USER_INFO* u) {
         // The ordinary characters and the two units of the last one come to USER_NAME_LEN - 1,
         // which leaves just the terminator: the longest name that fits, ending in a surrogate
         // pair.
         CopyUserField(u->szName, std::wstring(USER_NAME_LEN - 3, L'n').append(L"\U0001F600").c_str());
         CopyUserField(u->szHost, std::wstring(USER_HOST_LEN - 1, L'h').c_str());
         CopyUserField(u->szForgotPasswordUrl, std::wstring(USER_URL_LEN - 1, L'u').c_str());
         // 255 characters are the longest server that is accepted; the case with 256 further down
         // is refused.
         u->vecProxServer = {std::wstring(255, L'p')};
     }, Expect::Same},
    {"control character in the name", [](USER_INFO* u) { CopyUserField(u->szName, L"ctl\x01x"); }, Expect::Refused},
    {"control character in the address", [](USER_INFO* u) { CopyUserField(u->szForgotPasswordUrl, L"\x1bu"); },
     Expect::Refused},
    {"lone high surrogate", [](USER_INFO* u) { CopyUserField(u->szName, L"a\xD83D"); }, Expect::Refused},
    {"lone low surrogate", [](USER_INFO* u) { CopyUserField(u->szHost, L"\xDE00h"); }, Expect::Refused},
    {"U+FFFF", [](USER_INFO* u) { CopyUserField(u->szPort, L"\xFFFF"); }, Expect::Refused},
    {"control character in a preferred server", [](USER_INFO* u) { u->vecProxServer = {L"1.1.1.1:1\x02"}; },
     Expect::Refused},
    {"over-long preferred server", [](USER_INFO* u) { u->vecProxServer = {std::wstring(256, L'p')}; },
     Expect::Refused},
    {"password the OEM code page lacks", [](USER_INFO* u) { CopyUserField(u->szPassword, L"pw\u4e2d"); },
     Expect::PasswordNotRemembered},
    {"PIN the OEM code page lacks", [](USER_INFO* u) { CopyUserField(u->szPin, L"\U0001F600"); },
     Expect::PinNotRemembered},
};

}  // namespace

// Each record is saved, read back by a new store (from the file, as every later start reads
// it) and compared field by field; what the file cannot carry is refused and changes nothing.
TEST_F(Users, EveryFieldRoundTripsExactlyOrIsRefused) {
    int n = 0;
    for (const FieldCase& c : kFieldCases) {
        SCOPED_TRACE(c.name);
        // The counter gives each case an alias of its own, such as office 1 between two blanks, so
        // the alias is tested for kept white space too.
        USER_INFO u = MakeUserWithSecrets((L" office " + std::to_wstring(++n) + L" ").c_str(), L"Pa55 word ", true,
                                          L" 1234", true);
        CopyUserField(u.szForgotPasswordUrl, L"https://pw.example.com/ ");
        CopyUserField(u.szProxDetect, L"1");
        u.vecProxServer = {L"10.9.9.9:443"};
        c.set(&u);
        const std::string before = ReadBytes(path);
        // AddUser does not write the servers, yet a bad server has to stop it already: had it
        // saved the USER before SetUserProxServers refused, the file would no longer match the
        // bytes taken above.
        const bool bAdded = store.AddUser(&u) && store.SetUserProxServers(&u);
        if (c.expect == Expect::Refused) {
            EXPECT_FALSE(bAdded);
            EXPECT_EQ(before, ReadBytes(path)) << "the file is not replaced";
            CXMLConfig other;
            ASSERT_TRUE(other.Load(path.c_str()));
            EXPECT_FALSE(other.FindUser(u.szAliasId));
            continue;
        }
        ASSERT_TRUE(bAdded);
        CXMLConfig other;
        ASSERT_TRUE(other.Load(path.c_str()));
        USER_INFO back;
        ASSERT_TRUE(other.FindUser(u.szAliasId, &back)) << "alias [" << corvane::test::Narrow(u.szAliasId) << "]";
        USER_INFO expected(u);
        // Never "?": a secret that the OEM code page cannot hold is not remembered at all.
        if (c.expect == Expect::PasswordNotRemembered) {
            // The save itself succeeds; only the password is missing and its flag is turned off,
            // while the PIN is still expected in full.
            CopyUserField(expected.szPassword, L"");
            CopyUserField(expected.szRemPassword, L"0");
        }
        if (c.expect == Expect::PinNotRemembered) {
            CopyUserField(expected.szPin, L"");
            CopyUserField(expected.szRemPinWord, L"0");
        }
        // For the case with line ends this needs the carriage return to be written as a character
        // reference, because an XML parser turns a plain CR LF into a single LF.
        EXPECT_EQ(L"", FirstDifference(expected, back));
        // Loaded from the file and saved again, the values stay: "office " is not "office".
        ASSERT_TRUE(other.SetAutoLogin(L"1"));
        // The setting changed just before made the second store save the whole document it had
        // loaded, so this store reads values that have been through the file twice.
        CXMLConfig third;
        ASSERT_TRUE(third.Load(path.c_str()));
        USER_INFO again;
        ASSERT_TRUE(third.FindUser(u.szAliasId, &again));
        EXPECT_EQ(L"", FirstDifference(expected, again));
    }
}

// A text that the file cannot carry never gets into the document (whose writer would drop
// it), whichever way it comes.
TEST_F(Users, ASaveThatDoesNotReadBackTheSameLeavesTheFile) {
    ASSERT_TRUE(store.SetAutoLogin(L"1"));
    const std::string before = ReadBytes(path);
    // Ends in a control character that XML 1.0 does not allow, so it has to be refused before it
    // gets into the document.
    EXPECT_FALSE(store.SetNodeText(L"/CORVANECONFIG/LOGININFO/AUTOLOGIN", L"0\x01"));
    std::wstring text;
    ASSERT_TRUE(store.GetNodeText(L"/CORVANECONFIG/LOGININFO/AUTOLOGIN", &text));
    EXPECT_EQ(L"1", text);
    ASSERT_TRUE(store.Save());
    // The document was not changed by the refused text, so saving it again gives the same bytes.
    EXPECT_EQ(before, ReadBytes(path));
}

// A text longer than its record field is never read cut (it would be saved back as another
// value, or end in half a character): the USER is skipped and left in the file as it is.
TEST_F(Users, OverLongFieldsInTheFileSkipTheirConnection) {
    // Each text is exactly one unit too long: an array of N takes N - 1 characters and the
    // terminator, and these have N. The server entry is given as markup, because its limit applies
    // to each IP and not to PROXSERVER.
    const struct { const char* child; std::wstring text; } cases[] = {
        {"NAME", std::wstring(USER_NAME_LEN - 2, L'n') + L"\U0001F600"},  // read cut: half a character
        {"PORT", std::wstring(USER_PORT_LEN, L'4')},
        {"LOGINMODE", std::wstring(USER_FLAG_LEN, L'0')},
        {"REMPASSWORD", std::wstring(USER_FLAG_LEN, L'1')},
        {"FORGOTPASSWORDURL", std::wstring(USER_URL_LEN, L'u')},
        {"PROXSERVER", L"<IP>" + std::wstring(256, L'p') + L"</IP>"},
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><CORVANECONFIG><LOGININFO><USERINFO>";
    int n = 0;
    for (const auto& c : cases)
        xml += "<USER><ALIASID>a" + std::to_string(++n) + "</ALIASID><" + c.child + ">" + Utf8(c.text) + "</" +
               c.child + "></USER>";
    // The counterpart to the cases above: a name of USER_NAME_LEN - 1 characters still fits and
    // has to be read in full.
    xml += "<USER><ALIASID>fits</ALIASID><NAME>" + Utf8(std::wstring(USER_NAME_LEN - 1, L'n')) +
           "</NAME><HOST>h</HOST></USER></USERINFO><CURRENTUSER></CURRENTUSER></LOGININFO></CORVANECONFIG>";
    ASSERT_TRUE(WriteBytes(path, xml));
    ASSERT_TRUE(store.Load(path.c_str()));
    EXPECT_EQ(1, store.GetUserCount());
    for (int i = 1; i <= n; ++i) EXPECT_FALSE(store.FindUser((L"a" + std::to_wstring(i)).c_str())) << cases[i - 1].child;
    USER_INFO fits;
    ASSERT_TRUE(store.FindUser(L"fits", &fits));
    EXPECT_EQ(USER_NAME_LEN - 1, wcslen(fits.szName));
    // A new connection of a skipped alias is a USER of its own; the skipped one stays as it was.
    USER_INFO u = MakeUser(L"a1", L"new");
    ASSERT_TRUE(store.AddUserIfNew(u));
    ASSERT_TRUE(store.DeleteUser(&u));
    EXPECT_EQ(Utf8(cases[0].text), Utf8(NthUserChild(path, 0, L"NAME")));
    // The six skipped elements and the one that fits; the new a1 was added and deleted again.
    EXPECT_EQ(n + 1, ParsedFile(path).Count(kUser));
}

// With the file read-only every save is refused; what each operation changed in memory is
// undone, so the store is what a new store reads from the file, and a later save that goes
// through writes nothing that was refused. The store returns to the file as last loaded and,
// after a save that went through, as that save wrote it.
TEST_F(Users, RefusedSaveLeavesTheStoreAsTheFile) {
    USER_INFO kept = MakeUserWithSecrets(L"kept@h:1", L"pw", true, L"", false);
    kept.vecProxServer = {L"1.1.1.1:1"};
    // AddUserIfNew leaves the servers out, so they are written by a second call.
    ASSERT_TRUE(store.AddUserIfNew(kept) && store.SetUserProxServers(&kept));
    ASSERT_TRUE(store.SetCurrentUser(kept.szAliasId));
    ASSERT_TRUE(store.Load(path.c_str()));
    // Each operation returns true if its change went through, so a refused save has to give false;
    // SetCurProxIPList is turned round because it returns 0 for success.
    const struct { const char* name; bool (*op)(CXMLConfig&); } ops[] = {
        {"add if new", [](CXMLConfig& s) { return s.AddUserIfNew(MakeUser(L"refused@h:2")); }},
        {"add", [](CXMLConfig& s) { USER_INFO u = MakeUser(L"refused@h:3"); return s.AddUser(&u); }},
        {"connected login, new", [](CXMLConfig& s) { return s.SaveConnectedUser(MakeUser(L"refused@h:4"), true); }},
        {"connected login, update", [](CXMLConfig& s) {
             USER_INFO u = MakeUser(L"kept@h:1", L"changed");
             return s.SaveConnectedUser(u, true, L"https://refused/");
         }},
        {"update", [](CXMLConfig& s) { USER_INFO u = MakeUser(L"kept@h:1", L"changed"); return s.UpdateUser(&u); }},
        {"delete", [](CXMLConfig& s) { USER_INFO u = MakeUser(L"kept@h:1"); return s.DeleteUser(&u); }},
        {"preferred servers", [](CXMLConfig& s) { return s.SetCurProxIPList({L"2.2.2.2:2"}) == 0; }},
        {"auto login", [](CXMLConfig& s) { return s.SetAutoLogin(L"1"); }},
    };
    // Runs the operations one after another on the same store without a reload, so a change that
    // was not undone would also show up in the rounds after it. The flag is the reconnect setting
    // expected in memory, which differs between the two calls.
    auto refuseEach = [&](const char* pszAfter, bool bReconnect) {
        SCOPED_TRACE(pszAfter);
        const std::string before = ReadBytes(path);
        for (const auto& o : ops) {
            SCOPED_TRACE(o.name);
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
            EXPECT_FALSE(o.op(store));
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
            EXPECT_EQ(before, ReadBytes(path));
            CXMLConfig fromFile;
            ASSERT_TRUE(fromFile.Load(path.c_str()));
            std::vector<USER_INFO> mine, theirs;
            ASSERT_TRUE(store.GetUserList(&mine));
            ASSERT_TRUE(fromFile.GetUserList(&theirs));
            // Fatal, because the loop below uses one index for both lists.
            ASSERT_EQ(theirs.size(), mine.size());
            for (size_t i = 0; i < mine.size(); ++i) {
                // The lists hold protected secrets, and FirstDifference compares clear ones.
                mine[i].RevealSecrets();
                theirs[i].RevealSecrets();
                EXPECT_EQ(L"", FirstDifference(theirs[i], mine[i]));
            }
            std::wstring autoLogin;
            ASSERT_TRUE(store.GetAutoLogin(&autoLogin));
            // One of the operations tries to set this to 1, so 0 shows that its change was undone.
            EXPECT_EQ(L"0", autoLogin);
            EXPECT_EQ(bReconnect, store.IsReconnect());
        }
    };
    refuseEach("after the load", true);
    // An unrelated save that goes through writes none of the refused changes.
    ASSERT_TRUE(store.SetReconnect(false));
    ParsedFile file(path);
    EXPECT_EQ(1, file.Count(kUser));
    EXPECT_EQ(L"kept@h:1", file.Text(L"/CORVANECONFIG/LOGININFO/USERINFO/USER/ALIASID"));
    EXPECT_EQ(L"alice", file.Text(L"/CORVANECONFIG/LOGININFO/USERINFO/USER/NAME"));
    EXPECT_EQ(L"", file.Text(L"/CORVANECONFIG/LOGININFO/USERINFO/USER/FORGOTPASSWORDURL"));
    EXPECT_EQ(L"1.1.1.1:1", file.Text(L"/CORVANECONFIG/LOGININFO/USERINFO/USER/PROXSERVER/IP"));
    EXPECT_EQ(L"0", file.Text(L"/CORVANECONFIG/LOGININFO/AUTOLOGIN"));
    // Saves that went through since the load are kept by a later refused one.
    ASSERT_TRUE(store.AddUserIfNew(MakeUser(L"later@h:5")));
    // Reconnect is expected to be off now: undoing must go back to the last save that went
    // through, not to the load, which would bring back true and lose the connection just added.
    refuseEach("after saves", false);
    EXPECT_TRUE(store.FindUser(L"later@h:5"));
    EXPECT_EQ(2, store.GetUserCount());
}

// A login that went through, from the pending record that the command-line and automation
// logins build (user, server, port, PIN, mode; no remember flags, no addresses): the update
// keeps what the login did not carry, in memory as in the file. A login that chose to forget
// the password (the login dialog's box unticked) does erase it.
TEST_F(Users, ConnectedLoginUpdateKeepsWhatTheLoginDidNotCarry) {
    struct Case {
        const char* name;
        // Has three states: empty keeps the stored password, 1 replaces it and 0 erases it. An
        // empty flag is therefore not the same as 0.
        const wchar_t* pszRemPassword;  // what the login chose; empty: no choice made
        const wchar_t* pszPassword;
        const wchar_t* pszExpectPassword;
        const wchar_t* pszExpectFlag;
    } cases[] = {
        {"request record, no choice", L"", L"", L"pw", L"1"},
        {"dialog, remembered anew", L"1", L"new pw", L"new pw", L"1"},
        {"dialog, asked to forget", L"0", L"typed", L"", L"0"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring alias = L"alice@vpn:" + std::to_wstring(++n);
        USER_INFO saved = MakeUserWithSecrets(alias.c_str(), L"pw", true, L"1234", true);
        CopyUserField(saved.szProxDetect, L"1");
        CopyUserField(saved.szForgotPasswordUrl, L"https://forgot/");
        saved.vecProxServer = {L"1.1.1.1:1", L"2.2.2.2:2"};
        ASSERT_TRUE(store.AddUserIfNew(saved) && store.SetUserProxServers(&saved));
        // Reads the saved connection back with its secrets still protected, so the update below
        // also has to keep a secret that was never opened.
        ASSERT_TRUE(store.Load(path.c_str()));

        USER_INFO pending = MakeUser(alias.c_str(), L"alice", L"vpn.example.com", L"8443");
        CopyUserField(pending.szLoginMode, L"1");
        // Differs from the saved 1234 and comes without a remember flag, so it may serve this
        // login but must not replace the stored PIN.
        CopyUserField(pending.szPin, L"9999");
        CopyUserField(pending.szRemPassword, c.pszRemPassword);
        CopyUserField(pending.szPassword, c.pszPassword);
        ASSERT_TRUE(store.SaveConnectedUser(pending, true));

        CXMLConfig fromFile;
        ASSERT_TRUE(fromFile.Load(path.c_str()));
        USER_INFO inFile, inMemory, current;
        ASSERT_TRUE(fromFile.FindUser(alias.c_str(), &inFile));
        ASSERT_TRUE(store.FindUser(alias.c_str(), &inMemory));
        EXPECT_EQ(L"", FirstDifference(inFile, inMemory)) << "memory and file agree";
        // The login carried this port while the saved record had 443, so the update did take place
        // and the kept fields below are not the result of a skipped write.
        EXPECT_STREQ(L"8443", inFile.szPort);
        EXPECT_STREQ(L"1", inFile.szLoginMode);
        // In the first case the login brings no password and no choice, and pw stays; in the
        // second, new pw replaces it; in the third, the typed password is not stored and the old
        // one goes as well.
        EXPECT_STREQ(c.pszExpectPassword, inFile.szPassword);
        EXPECT_STREQ(c.pszExpectFlag, inFile.szRemPassword);
        EXPECT_STREQ(L"1234", inFile.szPin) << "the PIN the login did not choose to remember stays";
        EXPECT_STREQ(L"1", inFile.szRemPinWord);
        EXPECT_STREQ(L"1", inFile.szProxDetect);
        EXPECT_STREQ(L"https://forgot/", inFile.szForgotPasswordUrl);
        EXPECT_EQ(saved.vecProxServer, inFile.vecProxServer);
        ASSERT_TRUE(store.GetCurrentUser(&current));
        EXPECT_EQ(alias, current.szAliasId);
        // The pending record had no servers, so these can only come from the saved connection
        // after the two were merged.
        EXPECT_EQ(saved.vecProxServer, current.vecProxServer) << "the current record is the saved connection";
        EXPECT_STREQ(L"https://forgot/", current.szForgotPasswordUrl);
    }
}
