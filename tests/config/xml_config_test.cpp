// Loading, repairing and saving the configuration file, on files in a temporary folder,
// through the real XML DOM document.
#include "config/xml_config.h"
#include "config/xml_dom.h"
#include <gtest/gtest.h>
#include <string>
#include <atomic>
#include <thread>
#include <vector>
#include "platform/log.h"
#include "tests/config/store_fixture.h"
#include "tests/support/driver.h"

using namespace cfgtest;
using corvane::test::TempFolder;

namespace {

// Children in document order: an entry starting with ~ is the white space between elements, with
// its line breaks and tabs spelled out, and NAME=text is an element with its text. Because white
// space is listed, these vectors pin the indentation as well as the order of elements.
const std::vector<std::wstring> kDefaultRoot = {L"~\\n\\t", L"CONFIGVERS=1.0", L"~\\n\\t\\n\\t", L"LOGININFO", L"~\\n"};
// USERINFO and CURRENTUSER carry no =text because a new file has them empty, while AUTOLOGIN
// starts at 0 and RECONNECT at 1.
const std::vector<std::wstring> kDefaultLoginInfo = {
    L"~\\n\\t\\t", L"USERINFO",    L"~\\n\\t\\t", L"CURRENTUSER",
    L"~\\n\\t\\t", L"AUTOLOGIN=0", L"~\\n\\t\\t", L"RECONNECT=1", L"~\\n\\t"};

// Parses the file from disk, so it judges what was written and not what a store holds in memory. A
// failing ASSERT_TRUE leaves just this helper; the calling test goes on.
void ExpectDefaultLayout(const std::wstring& path) {
    ParsedFile file(path);
    ASSERT_TRUE(file.ok()) << ReadBytes(path);
    EXPECT_EQ(kDefaultRoot, file.Children(L"/CORVANECONFIG"));
    EXPECT_EQ(kDefaultLoginInfo, file.Children(L"/CORVANECONFIG/LOGININFO"));
    EXPECT_EQ(1, file.Count(L"/CORVANECONFIG"));
    std::string bytes = ReadBytes(path);
    // A find result of 0 means that the bytes begin with the declaration. A UTF-8 byte order mark
    // in front of it would move the match to 3 and fail here.
    EXPECT_EQ(0u, bytes.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>")) << bytes;
}

// Checks the defaults as a caller sees them through the getters. It goes with ExpectDefaultLayout,
// which checks the same state in the file.
void ExpectEmptyStore(CXMLConfig& store) {
    std::wstring text;
    EXPECT_TRUE(store.GetAutoLogin(&text));
    EXPECT_EQ(L"0", text);
    EXPECT_TRUE(store.IsReconnect());
    // True with an empty text tells an element that exists but is empty from one that is missing.
    EXPECT_TRUE(store.GetNodeText(L"/CORVANECONFIG/LOGININFO/CURRENTUSER", &text));
    EXPECT_EQ(L"", text);
    EXPECT_EQ(0, store.GetUserCount());
    // The record starts with a made-up alias, so an empty alias afterwards proves that
    // GetCurrentUser overwrote it and did not just return true.
    USER_INFO current = MakeUser(L"stale");
    ASSERT_TRUE(store.GetCurrentUser(&current));
    EXPECT_STREQ(L"", current.szAliasId);
}

// Googletest builds a new fixture for each test, so each one starts with its own folder and a
// store that has loaded nothing. The order of the members matters: path is computed from dir, and
// destruction in reverse order ends the store before the folder.
class StoreFile : public ::testing::Test {
protected:
    TempFolder dir;
    std::wstring path = dir.File(L"CorvaneConfig.xml");
    CXMLConfig store;
};

TEST_F(StoreFile, BeforeTheFirstLoadEverythingFailsQuietly) {
    std::wstring text;
    USER_INFO u = MakeUser(L"a@b:1");
    EXPECT_FALSE(store.GetAutoLogin(&text));
    EXPECT_FALSE(store.SetAutoLogin(L"1"));
    // False here means that there is no document, although the default value of the switch is on.
    // A caller can't tell the two cases apart by this result.
    EXPECT_FALSE(store.IsReconnect());
    EXPECT_FALSE(store.GetCurrentUser(&u));
    EXPECT_FALSE(store.FindUser(L"a@b:1"));
    EXPECT_FALSE(store.AddUser(&u));
    EXPECT_FALSE(store.Save());
    EXPECT_FALSE(store.Load(nullptr));
}

TEST_F(StoreFile, FirstStartWritesTheDefaultLayout) {
    ASSERT_TRUE(store.Load(path.c_str()));
    ExpectDefaultLayout(path);
    ExpectEmptyStore(store);
    EXPECT_EQ(path, store.GetFilePath());
    // The .new name beside the configuration file must be gone once a save has finished.
    EXPECT_FALSE(corvane::test::FileExists(path + L".new"));
}

// The name becomes the suffix of the test's name, so it has to be unique and made of letters,
// digits and underscores. The bytes are written to the file as they are.
struct Damage {
    const char* name;
    std::string bytes;
};

class DamagedFile : public StoreFile, public ::testing::WithParamInterface<Damage> {};

// Damaged content is no reason for Load to fail: the bytes go to a .bad file unchanged, and the
// store continues with defaults that are already on disk.
TEST_P(DamagedFile, IsMovedAsideAndReplaced) {
    const std::string& bad = GetParam().bytes;
    ASSERT_TRUE(WriteBytes(path, bad));
    ASSERT_TRUE(store.Load(path.c_str()));
    ExpectDefaultLayout(path);
    ExpectEmptyStore(store);
    EXPECT_EQ(bad, ReadBytes(path + L".bad"));

    // A second damaged file keeps the first copy and takes the next name.
    CXMLConfig again;
    // The added word makes the second file differ from the first, so the two copies can be told
    // apart, and it repairs none of the cases. The empty file, for example, becomes the bare text
    // "second", which has no root element.
    ASSERT_TRUE(WriteBytes(path, bad + "second"));
    ASSERT_TRUE(again.Load(path.c_str()));
    EXPECT_EQ(bad, ReadBytes(path + L".bad"));
    EXPECT_EQ(bad + "second", ReadBytes(path + L".bad1"));
    ExpectDefaultLayout(path);
}

// The cases are a file of no bytes, elements left open, bytes that are not markup, and a document
// type declaration. The last one is well-formed XML with a declared entity, so it shows that such
// a declaration alone makes the store treat a file as damaged.
INSTANTIATE_TEST_SUITE_P(Files, DamagedFile,
                         ::testing::Values(Damage{"empty", ""}, Damage{"broken", "<CORVANECONFIG><LOGININFO>"},
                                           Damage{"not_xml", "\x01\x02 garbage \xff"},
                                           Damage{"dtd", "<?xml version=\"1.0\"?><!DOCTYPE CORVANECONFIG [<!ENTITY a \"b\">]>"
                                                         "<CORVANECONFIG><LOGININFO><AUTOLOGIN>&a;</AUTOLOGIN>"
                                                         "</LOGININFO></CORVANECONFIG>"}),
                         [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

TEST_F(StoreFile, UnreadableFileIsKeptAndNeverSavedOver) {
    const std::string original = "<CORVANECONFIG>precious</CORVANECONFIG>";
    ASSERT_TRUE(WriteBytes(path, original));
    HANDLE hLock = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hLock);
    ClearLogLines();
    EXPECT_TRUE(store.Load(path.c_str()));  // the program goes on with a configuration in memory
    EXPECT_NE(std::wstring::npos, corvane::test::GetLogText().find(L"cannot be read [32]"))
        << "the sharing violation is named";
    EXPECT_TRUE(store.IsSaveBlocked());
    EXPECT_FALSE(store.SetAutoLogin(L"1"));
    CloseHandle(hLock);
    std::wstring text;
    EXPECT_TRUE(store.GetAutoLogin(&text));
    EXPECT_EQ(L"0", text) << "a refused save is undone";
    USER_INFO u = MakeUser(L"alice@vpn:443");
    EXPECT_FALSE(store.AddUser(&u));
    EXPECT_FALSE(store.Save());
    EXPECT_EQ(original, ReadBytes(path));
    EXPECT_FALSE(corvane::test::FileExists(path + L".bad"));
}

// Unlike a first load, a reload that can't read the file returns false, since the store already
// has a document worth keeping. Saving is refused from then on, even after the lock is gone.
TEST_F(StoreFile, ReloadOfAFileThatBecameUnreadableKeepsMemory) {
    ASSERT_TRUE(store.Load(path.c_str()));
    USER_INFO u = MakeUser(L"alice@vpn:443");
    ASSERT_TRUE(store.AddUser(&u));
    // Loading again reads the connection back from the file, so the FindUser below works on what
    // was really saved.
    ASSERT_TRUE(store.Load(path.c_str()));
    ASSERT_TRUE(store.FindUser(L"alice@vpn:443"));
    std::string before = ReadBytes(path);
    HANDLE hLock = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hLock);
    EXPECT_FALSE(store.Load(path.c_str()));
    CloseHandle(hLock);
    EXPECT_TRUE(store.FindUser(L"alice@vpn:443"));
    EXPECT_FALSE(store.SetReconnect(false));
    EXPECT_EQ(before, ReadBytes(path));
}

// A missing file counts as a fresh start, not as a failed read. If the old document survived the
// reload, ExpectEmptyStore would find AUTOLOGIN at 1 and one user.
TEST_F(StoreFile, ReloadWithTheFileMissingStartsFromAnEmptyDocument) {
    ASSERT_TRUE(store.Load(path.c_str()));
    USER_INFO u = MakeUser(L"alice@vpn:443");
    ASSERT_TRUE(store.AddUser(&u));
    ASSERT_TRUE(store.SetAutoLogin(L"1"));
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    ASSERT_TRUE(store.Load(path.c_str()));
    ExpectDefaultLayout(path);
    ExpectEmptyStore(store);
}

TEST_F(StoreFile, FailedSaveIsReportedAndUndone) {
    std::wstring nowhere = dir.File(L"missing-folder\\CorvaneConfig.xml");
    ASSERT_TRUE(store.Load(nowhere.c_str()));  // a new document that lives in memory only
    EXPECT_FALSE(corvane::test::FileExists(nowhere));
    USER_INFO u = MakeUserWithSecrets(L"alice@vpn:443", L"pw", true, L"", false);
    EXPECT_FALSE(store.AddUser(&u));
    EXPECT_FALSE(store.SetAutoLogin(L"1"));
    EXPECT_FALSE(store.SetCurrentUser(L"alice@vpn:443"));
    std::wstring text;
    EXPECT_TRUE(store.GetAutoLogin(&text));
    EXPECT_EQ(L"0", text);
    // Nothing refused reaches the disk with a later save.
    ASSERT_TRUE(store.Save(path.c_str()));
    ParsedFile file(path);
    EXPECT_EQ(0, file.Count(L"/CORVANECONFIG/LOGININFO/USERINFO/USER"));
    EXPECT_EQ(L"", file.Text(L"/CORVANECONFIG/LOGININFO/CURRENTUSER"));
    EXPECT_EQ(L"0", file.Text(L"/CORVANECONFIG/LOGININFO/AUTOLOGIN"));
}

TEST_F(StoreFile, ReadOnlyFileFailsTheSaveAndUndoesTheValue) {
    ASSERT_TRUE(store.Load(path.c_str()));
    std::string before = ReadBytes(path);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(store.SetAutoLogin(L"1"));
    std::wstring text;
    EXPECT_TRUE(store.GetAutoLogin(&text));
    EXPECT_EQ(L"0", text) << "memory as the file is";
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(before, ReadBytes(path));
    EXPECT_FALSE(corvane::test::FileExists(path + L".new"));
}

// The store's paths start at CORVANECONFIG, so the AUTOLOGIN below OTHER is not found although it
// is there. The file is valid XML and is therefore neither repaired nor moved aside.
TEST_F(StoreFile, ForeignRootLoadsUnchanged) {
    const std::string foreign = "<?xml version=\"1.0\"?><OTHER><LOGININFO><AUTOLOGIN>1</AUTOLOGIN></LOGININFO></OTHER>";
    ASSERT_TRUE(WriteBytes(path, foreign));
    // The write time is compared as well as the bytes, because a save that wrote identical bytes
    // would otherwise go unnoticed.
    FILETIME before = WriteTime(path);
    ASSERT_TRUE(store.Load(path.c_str()));
    std::wstring text;
    EXPECT_FALSE(store.GetAutoLogin(&text));
    EXPECT_FALSE(store.IsReconnect());
    EXPECT_FALSE(store.SetAutoLogin(L"1"));
    USER_INFO u = MakeUser(L"alice@vpn:443");
    EXPECT_FALSE(store.AddUser(&u));
    EXPECT_EQ(foreign, ReadBytes(path));
    FILETIME after = WriteTime(path);
    EXPECT_EQ(0, CompareFileTime(&before, &after));
}

TEST_F(StoreFile, SwitchesRoundTripThroughTheFile) {
    ASSERT_TRUE(store.Load(path.c_str()));
    ASSERT_TRUE(store.SetAutoLogin(L"1"));
    ASSERT_TRUE(store.SetReconnect(false));
    EXPECT_FALSE(store.SetRemPassword(L"1"));  // never created
    // A second store has just the file to go by, so it shows what reached the disk.
    CXMLConfig reread;
    ASSERT_TRUE(reread.Load(path.c_str()));
    std::wstring text;
    ASSERT_TRUE(reread.GetAutoLogin(&text));
    EXPECT_EQ(L"1", text);
    EXPECT_FALSE(reread.IsReconnect());
    EXPECT_FALSE(reread.GetRemPassword(&text));
}

TEST_F(StoreFile, PathsWithPercentSignsWork) {
    TempFolder other;
    // The folder name holds printf conversions such as %d and %s. If a path were used as a format
    // string anywhere, it would come out changed and the file would be missing from this folder.
    std::wstring folder = other.File(L"50%d %s%%");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    std::wstring odd = folder + L"\\CorvaneConfig.xml";
    ASSERT_TRUE(store.Load(odd.c_str()));
    ExpectDefaultLayout(odd);
    ASSERT_TRUE(store.SetAutoLogin(L"1"));
    EXPECT_EQ(L"1", ParsedFile(odd).Text(L"/CORVANECONFIG/LOGININFO/AUTOLOGIN"));
}

// Three threads look up and copy records while the main thread replaces the document twenty times.
// Each lookup has to see a complete record, from either before or after a reload.
TEST_F(StoreFile, ReadersOnOtherThreadsSurviveReloads) {
    ASSERT_TRUE(store.Load(path.c_str()));
    for (int i = 0; i < 5; ++i) {
        wchar_t alias[32];
        // _snwprintf writes no terminator when the text fills the buffer. The longest alias here,
        // user4@vpn:443, has 13 characters and leaves room in the 32.
        _snwprintf(alias, 32, L"user%d@vpn:443", i);
        USER_INFO u = MakeUser(alias);
        ASSERT_TRUE(store.AddUser(&u));
    }
    ASSERT_TRUE(store.Load(path.c_str()));
    std::atomic<bool> bStop{false};
    std::atomic<int> nFound{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!bStop) {
                USER_INFO u;
                // Comparing the host as well catches a record whose alias matches but whose other
                // fields were not filled in.
                if (store.FindUser(L"user3@vpn:443", &u) && wcscmp(u.szHost, L"vpn.example.com") == 0) ++nFound;
                std::vector<USER_INFO> all;
                store.GetUserList(&all);
            }
        });
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.Load(path.c_str()));
    // The flag ends the loops, and the joins must follow before the locals go out of scope,
    // because the threads hold references to them.
    bStop = true;
    for (auto& t : readers) t.join();
    // A count above zero shows that the readers really found the record, so the test can't pass
    // with threads that did nothing.
    EXPECT_GT(nFound.load(), 0);
    EXPECT_EQ(5, store.GetUserCount());
}

}  // namespace

namespace {

// Puts the little-endian byte order mark FF FE before the raw memory of the text. This works
// because wchar_t is a two-byte UTF-16 unit on Windows.
std::string Utf16File(const std::wstring& text) {
    std::string bytes("\xff\xfe", 2);
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return bytes;
}

}  // namespace

// The file arrives as UTF-16 and is saved as UTF-8, so the declaration has to change with the
// bytes. If it still said utf-16, the next load would take the store's own file for damaged.
TEST_F(StoreFile, Utf16FileSurvivesItsFirstSave) {
    // The alias and name use a character outside ASCII, so a wrong conversion would show. The hex
    // escape ends at the first character that is no hex digit, here @ or <.
    ASSERT_TRUE(WriteBytes(path, Utf16File(L"<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n<CORVANECONFIG><LOGININFO>"
                                           L"<USERINFO><USER><ALIASID>\x0436@h:1</ALIASID><NAME>\x0436</NAME>"
                                           L"<HOST>h</HOST><PORT>1</PORT></USER></USERINFO><CURRENTUSER></CURRENTUSER>"
                                           L"<AUTOLOGIN>0</AUTOLOGIN><RECONNECT>1</RECONNECT></LOGININFO></CORVANECONFIG>")));
    ASSERT_TRUE(store.Load(path.c_str()));
    ASSERT_EQ(1, store.GetUserCount());
    ASSERT_TRUE(store.SetAutoLogin(L"1"));
    EXPECT_EQ(0u, ReadBytes(path).find("<?xml version=\"1.0\" encoding=\"utf-8\"?>")) << ReadBytes(path);

    CXMLConfig next;
    ASSERT_TRUE(next.Load(path.c_str()));
    EXPECT_FALSE(corvane::test::FileExists(path + L".bad")) << "not taken for damaged";
    USER_INFO u;
    EXPECT_TRUE(next.FindUser(L"\x0436@h:1", &u));
    EXPECT_STREQ(L"\x0436", u.szName);
    std::wstring text;
    ASSERT_TRUE(next.GetAutoLogin(&text));
    EXPECT_EQ(L"1", text);
}

TEST_F(StoreFile, ExternalEntitiesAreNotFetched) {
    std::wstring secret = dir.File(L"secret.txt");
    ASSERT_TRUE(WriteBytes(secret, "TOPSECRET"));
    std::string url = "file:///" + corvane::test::Narrow(secret);
    for (char& c : url)
        if (c == '\\') c = '/';
    const std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE CORVANECONFIG [<!ENTITY x SYSTEM \"" + url +
                            "\">]><CORVANECONFIG><LOGININFO><USERINFO><USER><ALIASID>a</ALIASID><NAME>&x;</NAME>"
                            "<HOST>h</HOST></USER></USERINFO></LOGININFO></CORVANECONFIG>";
    ASSERT_TRUE(WriteBytes(path, xml));
    ASSERT_TRUE(store.Load(path.c_str()));
    ExpectEmptyStore(store);
    EXPECT_EQ(xml, ReadBytes(path + L".bad")) << "kept aside like any damaged file";
    // The new file must not hold the secret either, which it would if the entity had been expanded
    // before the document was refused.
    EXPECT_EQ(std::string::npos, ReadBytes(path).find("TOPSECRET"));
}

// Calls the save function directly, with one document to write and a second one to check the
// result. The document holds a type declaration, which loadXML takes but the check after writing
// does not. COM is ready because the fixture's store has initialised it.
TEST_F(StoreFile, ASaveThatDoesNotReadBackLeavesTheOldFile) {
    ASSERT_TRUE(store.Load(path.c_str()));
    const std::string before = ReadBytes(path);
    corvane::ComPtr<IXMLDOMDocument> doc, check;
    ASSERT_TRUE(SUCCEEDED(corvane::xmldom::CreateDomDocument(doc.put())));
    ASSERT_TRUE(SUCCEEDED(corvane::xmldom::CreateDomDocument(check.put())));
    corvane::UniqueBstr xml(L"<!DOCTYPE r [<!ENTITY e \"v\">]><r>&e;</r>");
    VARIANT_BOOL ok = VARIANT_FALSE;
    // loadXML reports a parse error as S_FALSE, which SUCCEEDED accepts, so the flag has to be
    // tested too.
    ASSERT_TRUE(SUCCEEDED(doc->loadXML(xml.get(), &ok)) && ok);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA),
              corvane::xmldom::SaveDocumentAtomically(doc.get(), check.get(), path.c_str()));
    EXPECT_EQ(before, ReadBytes(path));
    EXPECT_FALSE(corvane::test::FileExists(path + L".new"));
}

// COM is initialised per thread, so a new thread gives a known starting state that other tests
// can't have touched.
TEST(StoreCom, UninitialiseEndsComOnItsThread) {
    // Starting with a failure code makes the test fail if the worker returns early because Load
    // failed.
    HRESULT hrAfter = E_FAIL;
    std::thread worker([&] {
        CXMLConfig store;  // initialises COM on this thread
        TempFolder dir;
        if (!store.Load(dir.File(L"c.xml").c_str())) return;
        store.UninitCom();
        // S_FALSE would mean that COM was still initialised on this thread, so comparing with S_OK
        // tells the two apart.
        hrAfter = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // S_OK only when COM had ended
        // Each successful CoInitializeEx needs its own CoUninitialize, including this one made
        // just for the probe.
        if (SUCCEEDED(hrAfter)) CoUninitialize();
        EXPECT_FALSE(store.IsReconnect()) << "no document after it";
    });
    worker.join();
    EXPECT_EQ(S_OK, hrAfter);
}
