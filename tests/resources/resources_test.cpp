// Resources of the built Corvane.exe: string table, menu, icons, bitmaps, manifest and
// version block, read back from the executable loaded as a data file.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "res/resource.h"

namespace {

// Reads the resources of the built Corvane.exe and compares them with tables of expected ids,
// texts and layouts. The fixture maps the executable once for the whole suite, and its helpers
// fetch raw bytes, languages and integer names through that shared module handle. The tests then
// decode those bytes themselves or let Windows load the same resource, so both the stored form and
// the usable result are covered. The compile-time checks tie the names in resource.h to the
// numbers that the tests use. Version data is the exception: it is read through the file path
// instead of the module handle.
const WORD kEnglishUS = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);        // 0x409
const WORD kChinesePRC = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);  // 0x804

// One expected string. The text is compared character for character with the executable, so an
// edit to the string table has to be repeated here. It must not be null, since the tests take its
// length.
struct StringCase {
    UINT id;
    const wchar_t* text;
};

// The whole string table of the program, English.
const StringCase kStrings[] = {
    {0, L"The operation completed successfully"},
    {1, L"Connect error"},
    {2, L"Create socket error, please exit the client and reconnect the server"},
    {3, L"Bad IP address or host name"},
    {4, L"Connect to the server error"},
    {5, L"Send message to the server error"},
    {6, L"Receive message from the server error"},
    {7, L"SSL connection error"},
    {8, L"SSL connection was closed"},
    {9, L"Socket select error"},
    {10, L"Client/server protocol mismatch, please upgrade client software"},
    {11, L"Login failed"},
    {12, L"Login timeout"},
    {13, L"The server has its \"Digital Certificate\" option enabled.\n\nClick \"Yes\" to authenticate with the certificate on your USB key.\n\nClick \"No\" to authenticate with a certificate file.\n\nClick \"Cancel\" to cancel the connection request."},
    {14, L"Change password failed"},
    {15, L"Change password timeout"},
    {16, L"Change password succeeded"},
    {17, L"Precess response changepassword message error"},
    {18, L"Question"},
    {19, L"Virtual NIC does not exist or is disabled, Please check the virtual network adapter configuration."},
    {21, L"Send client information error"},
    {22, L"Send client information timeout"},
    {23, L"Set client parameters error"},
    {24, L"Set client parameters timeout"},
    {31, L"Send new key error"},
    {32, L"Send new key timeout"},
    {41, L"Setup tunnel interface error"},
    {42, L"Create tunnel socket error"},
    {43, L"Bind tunnel socket error"},
    {44, L"Set tunnel socket IO error"},
    {45, L"Set tunnel interface route error"},
    {51, L"Send keep-alive message error"},
    {52, L"Send keep-alive message timeout"},
    {61, L"Memory allocation error"},
    {62, L"Free memory error"},
    {71, L"Process request message error"},
    {72, L"Process IP setting message error"},
    {73, L"Process route setting message error"},
    {74, L"Process key message error"},
    {75, L"Parse request message error"},
    {76, L"Process server disconnect message error"},
    {77, L"Server disconnect for timeout"},
    {78, L"Server disconnect for configuration"},
    {79, L"Server disconnect because user has log in somewhere else"},
    {80, L"User is forced to disconnect by the server"},
    {81, L"Process response message error"},
    {82, L"Process response authentication message error"},
    {83, L"Process response client-info message error"},
    {84, L"Process response key message error"},
    {86, L"Unknown payload type. Please update to the latest KOVRA client and retry later."},
    {87, L"Unknown message type. Please update to the latest KOVRA client and retry later."},
    {89, L"Connection history is exist , do you change it other info ?"},
    {90, L"Invlid Alias ID"},
    {91, L"Cannot connect to the service"},
    {92, L"Error command"},
    {93, L"The application has already been started"},
    {94, L"Invalid IP address or server name"},
    {95, L"Invalid port"},
    {96, L"Username cannot be null"},
    {97, L"Password cannot be null"},
    {98, L"PIN cannot be null"},
    {99, L"USB key invalid or its PIN incorrect"},
    {100, L"Can't find specific certificate , please select manually"},
    {101, L"Do you want to install new version of the software?"},
    {102, L"There exists new version of the application. Update now?"},
    {103, L"Interface IP address should be in the same network with gateway"},
    {104, L"Interface IP address conflict"},
    {105, L"The Corvane service has not started. Would you like to start it?"},
    {106, L"Can't open multiple tunnel at the same time"},
    {108, L"The specific USB key has been removed or can not be used"},
    {121, L"Server disconnect because online user is over server capacity"},
    {122, L"Server disconnect because online user is over VSYS capacity"},
    {130, L"WMI service not runing, please start WMI"},
    {131, L"The logon user don't have administrator privileges, can't run"},
    {132, L"The GuoMi certificates choosen is invalid. Please try again!"},
    {133, L"The PIN is incorrect. Please try another one!"},
    {134, L"The PIN is locked!"},
    {135, L"The PIN has at least 6 characters. Please try another one!"},
    {151, L"About"},
    {152, L"Network Information"},
    {153, L"Log"},
    {154, L"Debug"},
    {155, L"Login"},
    {156, L"Login Mode"},
    {157, L"NewPassword"},
    {349, L"Corvane Options"},
    {350, L"Options"},
    {351, L"General"},
    {352, L"Saved Connection"},
    {353, L"Password"},
    {354, L"Password + UKey"},
    {355, L"Are you sure to delete this connection?"},
    {356, L"Are you sure to change this connection?"},
    {357, L"Are you sure to add this connection ?"},
    {358, L"This connection exists !"},
    {359, L"Are you sure to change setting?"},
    {360, L"UKey"},
    {361, L"Password [GuoMi]"},
    {362, L"Password + UKey [GuoMi]"},
    {363, L"UKey [GuoMi]"},
    {400, L"Invalid port, value is between 1 and 65535"},
    {401, L"This connection does not have saved password. Auto logon will not be functional"},
    {402, L"This connection does not have saved pin. Auto logon will not be functional"},
    {403, L"No selected connection. Auto logon will not be functional"},
    {404, L"Please input server info"},
    {405, L"Please input user info"},
    {430, L"Login"},
    {431, L"Logging in"},
    {450, L"Server cert has been changed"},
    {451, L"Server cert expired"},
    {452, L"Server cert has not taken effect"},
    {501, L"More Help"},
    {502, L"Less Help"},
    {503, L"Has reapplied auth code,please pay attention to your phone."},
    {504, L"Reapply"},
    {1001, L"Server Certificate has been changed. This may be caused by a Man-in-the-Middle attack.\n\nClick 'Yes' to continue connecting."},
    {1002, L"Server disconnected because connection timeout"},
    {1003, L"Incompatible with current server, please upgrade client software"},
    {1004, L"Certificate Error"},
    {1005, L"No Client Certificate"},
    {1006, L"Username or Password Error"},
    {1007, L"Host hardware ID error"},
    {1008, L"Server certificate has not taken effect, please contact with your IT administrator.\n Are you sure to continue?"},
    {1009, L"Server certificate expired, please contact with your IT administrator.\n Are you sure to continue?"},
    {1010, L"Subject name of client's certificate is not correct"},
    {1011, L"This user has logged in from other computer"},
    {1012, L"Host security check failed"},
    {1015, L"AAA server forbids current user to change password"},
    {1016, L"AAA server timeout"},
    {1017, L"Passwords do not match"},
    {1018, L"Required field cannot be left blank"},
    {1019, L"Current Password Error"},
    {1020, L"No IP resource assigned from server"},
    {1021, L"Ip has been used"},
    {1022, L"New password doesnt change"},
    {1023, L"Required field cannot be left blank!"},
    {1024, L"Sms Auth timeout!"},
    {1025, L"Re-apply for more than limit,please re-enter your username and password for security."},
    {1026, L"Re-try for more than limit,please re-enter your username and password for security."},
    {1027, L"Sms device error, please contact the administrator!"},
    {1028, L"There is wrong auth code,please re-enter!"},
    {1029, L"Incorrect phone number. Please contact the administrator."},
    {1030, L"No operation of SMS authentication for a long time. You are being logged out."},
    {1032, L"Can not login to server for Digital Certificate has no CN Field"},
    {1033, L"Login mode do not match with server"},
    {1034, L"PIN has been set successfully. Login again with the new password (PIN + Tokencode) after the current Tokencode has changed."},
    {1035, L"Set PIN failed"},
    {1036, L"Set PIN timeout"},
    {1037, L"PIN do not match"},
    {1038, L"Required field cannot be left blank"},
    {1039, L"PIN should be 4 to 8 digits"},
    {1040, L"Your Token is in the Next Tokencode mode. Login again with the new password(PIN + Tokencode) after the current Tokencode has changed."},
    {1041, L"New password cannot contain Chinese characters"},
    {1042, L"Are you sure you want to continue connecting and updating local cached server certificate?\n\nIt's recommended to contact your administrator to continue."},
    {1043, L"Network Mask Error"},
    {1044, L"Failed to modify password, Please try again!"},
    {1045, L"Your account is abnormal and has been locked by server.\n\nPlease don't try again until it is %s"},
    {1047, L"Long time no operation. Timeout and auto-logout."},
    {1048, L"The verification code was incorrect. Please try again!"},
    {1049, L"Got an error from validation server. Please contact the administrator!"},
    {1050, L"No response from server. Verification timeout!"},
    {1051, L"You have reached the maximum allowed number of failed verification attempts.\n\nPlease re-enter your username and password for security."},
    {1060, L"Your password has expired, please contact with your IT administrator"},
    {1061, L"Please do not use history password"},
    {1062, L"Your password will expire in %s day(s), please change it in time"},
    {1121, L"General"},
    {1122, L"Interface"},
    {1123, L"Route"},
    {1124, L"Destination"},
    {1125, L"Netmask"},
    {1126, L"Gateway"},
    {1127, L"Interface"},
    {1128, L"Metric"},
    {1129, L"Connected"},
    {1130, L"Disconnected"},
    {1131, L"Connecting"},
    {1132, L"Unknown"},
    {1133, L"Manually Configured"},
    {1134, L"Assigned by DHCP"},
    {1135, L"Up"},
    {1136, L"Down"},
    {1137, L"Other"},
    {1138, L"Ethernet"},
    {1139, L"Token Ring"},
    {1140, L"FDDI"},
    {1141, L"PPP"},
    {1142, L"Loopback"},
    {1143, L"SLIP"},
    {1144, L"Invalid Adapter Type"},
    {1147, L"Disconnecting"},
    {1148, L"Unknown"},
    {1149, L"Reconnecting"},
    {1150, L"You have attempted to log in too often within a short time period.\n\nPlease don't try again until it is %s"},
    {4001, L"Create timer failed"},
    {4002, L"Set timer error"},
    {4003, L"Wait objects error"},
    {4004, L"Tunnel IO exception"},
    {4005, L"Open log file failed"},
    {4006, L"Empty password, can't auto login"},
    {4010, L"Client/server version mismatch, please upgrade client software"},
    {4020, L"Incorrect response from server, Please check the server address and the port number in your configuration"},
    {65535, L"Incorrect function"},
};

// Ids the names of resource.h must carry.
static_assert(IDR_TRAY_MENU == 109, "menu");
// These checks run at compile time: renumbering a command stops the build. The menu tests below
// use bare numbers, and this is what links them to the names.
static_assert(IDM_NETWORK_INFO == 40007 && IDM_LOG == 40009 && IDM_ABOUT == 40010 &&
              IDM_CONNECT == 40011 && IDM_DISCONNECT == 40012 && IDM_EXIT == 40013 &&
              IDM_DEBUG == 40014 && IDM_RUN_AT_LOGON == 40015 && IDM_AUTO_LOGIN == 40016 &&
              IDM_ADD_USER == 40020 && IDM_DELETE_USER == 40021 && IDM_OPTION == 40022 &&
              IDM_OPEN_URL == 40023 && IDM_CHANGE_PASSWORD == 40024 &&
              IDM_RECONNECT == 40029 && IDM_FORGOT_PASSWORD == 40031,
              "menu commands");
// Numbers need to be unique only within one resource type. 144 is both an icon and the
// change-password dialog, and 150 is both a bitmap and a dialog.
static_assert(IDI_MAIN == 101 && IDI_DISCONNECTED == 102 && IDI_CONNECTING == 103 &&
              IDI_CONNECTED == 104 && IDI_CONNECTED_TRAFFIC == 141 &&
              IDI_DISCONNECTING == 144,
              "icons");
static_assert(IDB_ABOUT_LOGO == 147 && IDB_ABOUT_BANNER == 148 && IDB_NETINFO_BANNER == 149 &&
              IDB_LOGIN_BANNER == 150,
              "bitmaps");
// The same 22 numbers make up the set of known dialogs in DialogTemplatesAreKnownIdsInEnglish, so
// a new dialog has to be added in both places.
static_assert(IDD_ABOUT == 110 && IDD_LOGIN == 111 && IDD_NETINFO_GENERAL == 112 &&
              IDD_NETINFO_ROUTE == 113 && IDD_LOG == 114 && IDD_LOGIN_PIN == 115 &&
              IDD_LOGIN_CERT_FILE == 116 && IDD_NETWORK_INFO == 119 &&
              IDD_NETINFO_INTERFACE == 122 && IDD_SELECT_CERT == 129 && IDD_DEBUG == 138 &&
              IDD_LOGIN_PASSWORD_PIN == 139 && IDD_LOGIN_MODE == 140 &&
              IDD_CHANGE_PASSWORD == 144 && IDD_SMS_AUTH == 145 && IDD_RSA_PIN == 146 &&
              IDD_USBKEY_PIN == 150 && IDD_OPTIONS == 158 && IDD_OPTIONS_GENERAL == 159 &&
              IDD_OPTIONS_CONNECTION == 160 && IDD_TWO_STEP_VERIFY == 161 &&
              IDD_SELECT_GM_CERT == 505,
              "dialogs");
// A sample of the string names, reaching up to 65535, the largest id that fits into 16 bits. The
// texts are checked by number further down.
static_assert(IDS_ALREADY_STARTED == 93 && IDS_USBKEY_PIN_INVALID == 99 &&
              IDS_WMI_NOT_RUNNING == 130 && IDS_NO_VIRTUAL_NIC == 19 &&
              IDS_TITLE_OPTIONS == 349 && IDS_LOGIN_LOCKED_OUT == 1150 &&
              IDS_INCORRECT_FUNCTION == 65535,
              "strings");

// A path is returned even when the second place holds no executable either; the load then fails
// and SetUp reports it.
std::wstring ExePath() {
    // Tests run in the build folder, next to Corvane.exe; fall back to the folder two
    // levels above this test program for runs from elsewhere.
    if (GetFileAttributesW(L"Corvane.exe") != INVALID_FILE_ATTRIBUTES) return L"Corvane.exe";
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self);
    // The first pass strips the file name and the next two strip folders: C:\\a\\b\\c\\t.exe
    // becomes C:\\a. Without a separator the text stays as it is, because substr with npos keeps
    // everything.
    for (int i = 0; i < 3; ++i) dir = dir.substr(0, dir.find_last_of(L"\\/"));
    return dir + L"\\Corvane.exe";
}

class ResourcesTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. A failed load is not reported here but leaves
    // module_ null for SetUp to catch.
    static void SetUpTestSuite() {
        path_ = ExePath();
        // Both flags map the file for reading resources only: no entry point runs and no imports
        // are resolved, so the program is never started by these tests.
        module_ = LoadLibraryExW(path_.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    }
    static void TearDownTestSuite() {
        // A failed load leaves nothing to free. Memory returned by LockResource lies inside this
        // mapping and is invalid afterwards.
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
    }
    // A fatal failure here skips the test body, so the helpers can count on a loaded module. With
    // a null handle the resource functions would search the test program itself instead.
    void SetUp() override { ASSERT_NE(module_, nullptr) << "cannot load Corvane.exe"; }

    // Bytes of one resource in one language, or an empty vector.
    static std::vector<BYTE> Raw(LPCWSTR type, LPCWSTR name, WORD lang) {
        // The language is part of the lookup, which is why callers pass it and check the full list
        // with Languages as well.
        HRSRC r = FindResourceExW(module_, type, name, lang);
        // A missing resource gives an empty vector, which callers catch by testing for emptiness
        // or a minimum size before they cast the data.
        if (!r) return {};
        HGLOBAL g = LoadResource(module_, r);
        const BYTE* p = static_cast<const BYTE*>(LockResource(g));
        DWORD n = SizeofResource(module_, r);
        // LockResource gives a pointer without a length, so the size comes from SizeofResource.
        // The bytes are copied, and the result does not depend on the mapping staying loaded.
        return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
    }

    // Returns an empty list for a resource that does not exist. Comparing with a one-element
    // vector therefore catches a missing resource, a wrong language and an extra language at once.
    static std::vector<WORD> Languages(LPCWSTR type, LPCWSTR name) {
        std::vector<WORD> langs;
        EnumResourceLanguagesW(
            module_, type, name,
            [](HMODULE, LPCWSTR, LPCWSTR, WORD lang, LONG_PTR param) -> BOOL {
                // The callback cannot capture anything, as it is passed as a plain function
                // pointer; the vector travels through the LONG_PTR parameter instead.
                reinterpret_cast<std::vector<WORD>*>(param)->push_back(lang);
                // TRUE continues the enumeration. FALSE would stop after the first language and
                // hide a second one.
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&langs));
        return langs;
    }

    // Integer names of every resource of a type.
    static std::vector<UINT> Names(LPCWSTR type) {
        std::vector<UINT> names;
        EnumResourceNamesW(
            module_, type,
            [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
                auto* v = reinterpret_cast<std::vector<UINT>*>(param);
                // A resource may be named by text instead of a number. Such a name is recorded as
                // 0xFFFFFFFF, which no 16-bit id can equal, so the comparisons with expected ids
                // fail on it.
                v->push_back(IS_INTRESOURCE(name) ? LOWORD(reinterpret_cast<ULONG_PTR>(name))
                                                  : 0xFFFFFFFFu);
                return TRUE;
            },
            reinterpret_cast<LONG_PTR>(&names));
        return names;
    }

    // Entries of the English string bundles: id -> text (empty entries left out).
    static std::map<UINT, std::wstring> StringEntries() {
        // Decodes the stored bundles directly instead of calling LoadStringW, so that entries
        // nobody expects are found too.
        std::map<UINT, std::wstring> out;
        for (UINT bundle : Names(RT_STRING)) {
            // A bundle with no English version gives no bytes and adds nothing to the map; its
            // strings then show up as missing in the comparison.
            std::vector<BYTE> raw = Raw(RT_STRING, MAKEINTRESOURCEW(bundle), kEnglishUS);
            const WORD* p = reinterpret_cast<const WORD*>(raw.data());
            // Counted in 16-bit units, since both the lengths and the characters are stored as
            // words.
            const WORD* end = p + raw.size() / sizeof(WORD);
            // A bundle has 16 slots. The end check comes before the length is read, so empty or
            // short data stops the loop.
            for (UINT i = 0; i < 16 && p < end; ++i) {
                WORD len = *p++;
                // Bundle numbers start at 1, so bundle 72 holds ids 1136 to 1151 and its slot 14
                // is (72 - 1) * 16 + 14 = 1150. The stored text has no terminator, hence the
                // explicit length.
                if (len) out[(bundle - 1) * 16 + i] = std::wstring(reinterpret_cast<const wchar_t*>(p), len);
                // Moves to the next length word. An empty slot consists of its zero length alone,
                // so nothing more is skipped for it.
                p += len;
            }
        }
        return out;
    }

    // Kept beside the handle because the version functions take a file name. Both members are
    // static, as the suite-wide setup has no fixture object to store them in.
    static std::wstring path_;
    static HMODULE module_;
};

std::wstring ResourcesTest::path_;
HMODULE ResourcesTest::module_ = nullptr;

// Makes wide text printable in failure messages: ASCII from 32 to 126 is kept, a line break
// becomes a bar and anything else a question mark. Two line breaks after a word thus print as two
// bars.
std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += (c >= 32 && c < 127) ? static_cast<char>(c) : (c == L'\n' ? '|' : '?');
    return s;
}

// ---------------------------------------------------------------------------- strings

TEST_F(ResourcesTest, EveryStringHasItsText) {
    for (const StringCase& c : kStrings) {
        const wchar_t* p = nullptr;
        // With a buffer size of 0, LoadStringW stores a pointer to the text inside the module and
        // returns its length. This avoids any limit from a buffer, but the text is not terminated,
        // so the length must go with it.
        int len = LoadStringW(module_, c.id, reinterpret_cast<LPWSTR>(&p), 0);
        // A missing string ends the whole test here, while a differing text is only noted and the
        // loop goes on.
        ASSERT_GT(len, 0) << "string " << c.id << " missing";
        EXPECT_EQ(std::wstring(p, len), c.text) << "string " << c.id;
    }
}

TEST_F(ResourcesTest, StringTableHoldsExactlyTheseEntriesInEnglish) {
    std::map<UINT, std::wstring> entries = StringEntries();
    std::map<UINT, std::wstring> expected;
    // A repeated id would collapse into one map entry, leaving the map smaller than the table; the
    // fixed count below guards against that. Adding or removing a string means changing that count
    // too.
    for (const StringCase& c : kStrings) expected[c.id] = c.text;
    EXPECT_EQ(expected.size(), 202u);
    EXPECT_EQ(entries.size(), expected.size());
    // The comparison runs in both directions. This loop names ids found only in the executable,
    // the next one names ids that are missing from it or differ.
    for (const auto& e : entries)
        EXPECT_TRUE(expected.count(e.first)) << "unexpected string " << e.first;
    for (const auto& e : expected) {
        auto it = entries.find(e.first);
        ASSERT_TRUE(it != entries.end()) << "string " << e.first << " not in an English bundle";
        EXPECT_EQ(it->second, e.second) << "string " << e.first;
    }
    // StringEntries reads English data only, so a translation added beside it would go unnoticed
    // without this look at the languages of every bundle.
    for (UINT bundle : Names(RT_STRING)) {
        EXPECT_EQ(Languages(RT_STRING, MAKEINTRESOURCEW(bundle)), std::vector<WORD>{kEnglishUS})
            << "bundle " << bundle;
    }
}

TEST_F(ResourcesTest, CodesWithoutEntryLoadNoText) {
    // These ids are gaps next to used ones. Id 20, for example, is slot 4 of bundle 2, which
    // exists because of its neighbours but stores a zero length there, and LoadStringW returns 0
    // for it.
    for (UINT id : {20u, 25u, 85u, 88u, 107u, 1013u, 1014u, 1031u, 1046u, 1145u, 1146u,
                    4007u, 65534u}) {
        wchar_t buf[256] = L"x";
        EXPECT_EQ(LoadStringW(module_, id, buf, 256), 0) << "string " << id;
    }
}

TEST_F(ResourcesTest, StringsFitTheUsualBufferAndPlaceholdersAreWhereExpected) {
    const std::set<UINT> withPlaceholder = {1045, 1062, 1150};
    for (const StringCase& c : kStrings) {
        wchar_t buf[256];
        // The 256 characters include the terminator, so at most 255 can be loaded. A longer text
        // would be cut and its returned length would differ from the table.
        int len = LoadStringW(module_, c.id, buf, 256);
        EXPECT_EQ(static_cast<size_t>(len), wcslen(c.text))
            << "string " << c.id << " does not load whole into 256 characters";
        // The percent checks read the expected table and not the loaded buffer;
        // EveryStringHasItsText is what ties that table to the executable.
        const wchar_t* pct = wcsstr(c.text, L"%");
        if (withPlaceholder.count(c.id)) {
            ASSERT_NE(pct, nullptr) << c.id;
            EXPECT_EQ(wcsncmp(pct, L"%s", 2), 0) << c.id;
            // The search restarts just behind the first percent sign, so a text with two
            // placeholders fails.
            EXPECT_EQ(wcsstr(pct + 1, L"%"), nullptr) << c.id;
        } else {
            EXPECT_EQ(pct, nullptr) << "string " << c.id << " has a format character";
        }
    }
}

TEST_F(ResourcesTest, CertificateSourceQuestionNamesOptionAndButtons) {
    const wchar_t* p = nullptr;
    int len = LoadStringW(module_, IDS_ASK_CERT_SOURCE, reinterpret_cast<LPWSTR>(&p), 0);
    ASSERT_GT(len, 0);
    std::wstring t(p, len);
    // Fragments are searched one by one, so a failure names the exact part that is absent. The
    // doubled line break stands for the blank line between paragraphs.
    for (const wchar_t* part : {L"\"Digital Certificate\"", L"\"Yes\"", L"\"No\"", L"\"Cancel\"",
                                L"USB", L"file", L"\n\n"})
        EXPECT_NE(t.find(part), std::wstring::npos) << Narrow(part);
}

// Each pair has equal text under two ids. Merging them into one entry would leave the other id
// without text.
TEST_F(ResourcesTest, SharedTextsKeepTheirOwnIds) {
    struct Pair { UINT a, b; const wchar_t* text; };
    const Pair pairs[] = {
        {1122, 1127, L"Interface"},
        {1132, 1148, L"Unknown"},
        {155, 430, L"Login"},
        {1018, 1038, L"Required field cannot be left blank"},
    };
    for (const Pair& p : pairs) {
        wchar_t a[256], b[256];
        ASSERT_GT(LoadStringW(module_, p.a, a, 256), 0);
        ASSERT_GT(LoadStringW(module_, p.b, b, 256), 0);
        EXPECT_STREQ(a, p.text);
        EXPECT_STREQ(b, p.text);
    }
}

// ------------------------------------------------------------------------------- menu

struct MenuItemCase {
    UINT id;              // 0 for a separator
    const wchar_t* text;  // nullptr for a separator
};

// The order counts: ExpectItems compares by position, separators included.
const MenuItemCase kTrayItems[] = {
    {40007, L"Network Information"},
    {40009, L"Log"},
    {40014, L"Debug"},
    {40010, L"About"},
    {0, nullptr},
    {40011, L"Connect"},
    {40012, L"Disconnect"},
    {0, nullptr},
    {40022, L"Option"},
    {0, nullptr},
    {40013, L"Exit"},
};

const MenuItemCase kProfileItems[] = {
    {40020, L"Add User"},
    {40021, L"Delete User"},
};

// A copy of what Windows reports for one menu item. The sub handle stays null for a plain item and
// belongs to the parent menu otherwise.
struct ItemInfo {
    UINT type = 0, id = 0;
    HMENU sub = nullptr;
    std::wstring text;
};

ItemInfo GetItem(HMENU menu, int pos) {
    wchar_t buf[256] = {};
    MENUITEMINFOW mii = {};
    mii.cbSize = sizeof(mii);
    mii.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STRING | MIIM_SUBMENU;
    mii.dwTypeData = buf;
    // The capacity has to be set before the call, as Windows overwrites this field with the length
    // of the text.
    mii.cch = 256;
    ItemInfo info;
    // TRUE makes the second argument a position. Separators have no id of their own to search for,
    // so position is the way to reach them.
    if (!GetMenuItemInfoW(menu, pos, TRUE, &mii)) {
        // Marks an item that could not be read. With every type bit set, the separator test in
        // ExpectItems fails wherever a text item is expected.
        info.type = 0xFFFFFFFFu;
        return info;
    }
    info.type = mii.fType;
    info.id = mii.wID;
    info.sub = mii.hSubMenu;
    info.text = buf;
    return info;
}

// The assertion on the count leaves only this helper, not the calling test. It also keeps the loop
// within both the table and the menu.
void ExpectItems(HMENU menu, const MenuItemCase* items, size_t count, const char* which) {
    ASSERT_EQ(GetMenuItemCount(menu), static_cast<int>(count)) << which;
    for (size_t i = 0; i < count; ++i) {
        ItemInfo it = GetItem(menu, static_cast<int>(i));
        SCOPED_TRACE(std::string(which) + " position " + std::to_string(i));
        // The expected items are all plain commands or separators, so a nested submenu is a
        // failure.
        EXPECT_EQ(it.sub, nullptr);
        if (!items[i].text) {
            EXPECT_TRUE(it.type & MFT_SEPARATOR);
        } else {
            EXPECT_FALSE(it.type & MFT_SEPARATOR);
            EXPECT_EQ(it.id, items[i].id);
            EXPECT_EQ(it.text, items[i].text);
            UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
            // As stored in the resource, a command must be enabled and unchecked.
            EXPECT_EQ(state & (MF_GRAYED | MF_DISABLED | MF_CHECKED), 0u);
        }
    }
}

TEST_F(ResourcesTest, MenuHasTrayAndProfileSubmenus) {
    std::vector<BYTE> raw = Raw(RT_MENU, MAKEINTRESOURCEW(109), kEnglishUS);
    ASSERT_FALSE(raw.empty()) << "menu 109 not in English";
    EXPECT_EQ(Languages(RT_MENU, MAKEINTRESOURCEW(109)), std::vector<WORD>{kEnglishUS});
    // Only one menu resource may exist, so an additional one has to be added here on purpose.
    EXPECT_EQ(Names(RT_MENU), std::vector<UINT>{109});

    // Builds the menu from the bytes just fetched, so what is checked is the English template. The
    // next test takes the normal way through LoadMenuW.
    HMENU menu = LoadMenuIndirectW(raw.data());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 2);

    ItemInfo tray = GetItem(menu, 0), profile = GetItem(menu, 1);
    EXPECT_EQ(tray.text, L"Corvane");
    EXPECT_EQ(profile.text, L"profile");
    ASSERT_NE(tray.sub, nullptr);
    ASSERT_NE(profile.sub, nullptr);
    // The position constants of resource.h must lead to the same submenus as positions 0 and 1, or
    // code using them would open the wrong one.
    EXPECT_EQ(GetSubMenu(menu, TRAY_MENU_POS_TRAY), tray.sub);
    EXPECT_EQ(GetSubMenu(menu, TRAY_MENU_POS_PROFILE), profile.sub);

    ExpectItems(tray.sub, kTrayItems, sizeof(kTrayItems) / sizeof(kTrayItems[0]), "tray");
    ExpectItems(profile.sub, kProfileItems, sizeof(kProfileItems) / sizeof(kProfileItems[0]),
                "profile");

    // Main-window commands that have no item of their own in the resource.
    for (UINT id : {40015u, 40016u, 40023u, 40024u, 40029u, 40031u})
        EXPECT_EQ(GetMenuState(menu, id, MF_BYCOMMAND), 0xFFFFFFFFu) << "command " << id;
    // The menu is attached to no window, so it has to be destroyed here; its submenus go with it.
    DestroyMenu(menu);
}

TEST_F(ResourcesTest, LoadMenuFromTheModuleGivesTheSameTrayMenu) {
    HMENU menu = LoadMenuW(module_, MAKEINTRESOURCEW(IDR_TRAY_MENU));
    ASSERT_NE(menu, nullptr);
    // The handle belongs to the parent menu and is not destroyed separately. Only the first
    // submenu is compared in this test.
    HMENU tray = GetSubMenu(menu, 0);
    ASSERT_NE(tray, nullptr);
    ExpectItems(tray, kTrayItems, sizeof(kTrayItems) / sizeof(kTrayItems[0]), "tray");
    DestroyMenu(menu);
}

// ----------------------------------------------------------------------- icons, bitmaps

#pragma pack(push, 2)
struct GroupIconDir {
    // For icons the type is 1. The entries follow directly after these six bytes.
    WORD reserved, type, count;
};
// Packing to 2 bytes matters here: the stored entry takes 14 bytes, while default alignment would
// pad it to 16 and shift every entry after the first. A group with two images takes 6 + 2 * 14 =
// 34 bytes.
struct GroupIconEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    // Names the RT_ICON resource with the picture data. An .ico file stores a file offset in this
    // place instead.
    WORD id;
};
#pragma pack(pop)

TEST_F(ResourcesTest, IconsForWindowAndEveryTrayState) {
    const UINT ids[] = {101, 102, 103, 104, 141, 144};
    // Collects the bytes of the 16-pixel images across all icons; equal pictures fall together in
    // the set.
    std::set<std::vector<BYTE>> smallImages;
    for (UINT id : ids) {
        SCOPED_TRACE("icon " + std::to_string(id));
        EXPECT_EQ(Languages(RT_GROUP_ICON, MAKEINTRESOURCEW(id)), std::vector<WORD>{kEnglishUS});
        std::vector<BYTE> group = Raw(RT_GROUP_ICON, MAKEINTRESOURCEW(id), kEnglishUS);
        // The header must be complete before its count is read, and the next size check covers the
        // entries before any of them is used.
        ASSERT_GE(group.size(), sizeof(GroupIconDir));
        const auto* dir = reinterpret_cast<const GroupIconDir*>(group.data());
        EXPECT_EQ(dir->type, 1);
        ASSERT_GE(group.size(), sizeof(GroupIconDir) + dir->count * sizeof(GroupIconEntry));
        // Adding 1 to the header pointer skips exactly the header and lands on the first entry.
        const auto* e = reinterpret_cast<const GroupIconEntry*>(dir + 1);
        std::set<int> sizes;
        for (WORD i = 0; i < dir->count; ++i) {
            // The width is a single byte, in which 0 stands for 256 pixels.
            sizes.insert(e[i].width);
            HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(e[i].id), RT_ICON);
            ASSERT_NE(r, nullptr);
            std::vector<BYTE> img = Raw(RT_ICON, MAKEINTRESOURCEW(e[i].id), kEnglishUS);
            // The group directory and the picture must agree on the size, since the directory is
            // what a loader goes by.
            ASSERT_EQ(img.size(), e[i].bytes);
            // TRUE asks for an icon instead of a cursor, and 0x00030000 is the format version this
            // function expects. Getting a handle shows that the bytes decode, which a size check
            // alone cannot.
            HICON h = CreateIconFromResourceEx(img.data(), static_cast<DWORD>(img.size()), TRUE,
                                               0x00030000, e[i].width, e[i].height, 0);
            EXPECT_NE(h, nullptr) << "size " << int(e[i].width);
            if (h) DestroyIcon(h);
            if (e[i].width == 16) smallImages.insert(img);
        }
        EXPECT_TRUE(sizes.count(16)) << "no 16x16 image for the tray";
        EXPECT_TRUE(sizes.count(32)) << "no 32x32 image";
        // Loads the icon by its group id at tray size, leaving the choice of image to Windows. The
        // handle is not shared, so it is destroyed below.
        HICON h = static_cast<HICON>(LoadImageW(module_, MAKEINTRESOURCEW(id), IMAGE_ICON, 16, 16, 0));
        EXPECT_NE(h, nullptr);
        if (h) DestroyIcon(h);
    }
    // Six icons must give exactly six different small images. Two icons with the same picture
    // would give five, and an icon with a second, different 16-pixel image would give seven.
    EXPECT_EQ(smallImages.size(), sizeof(ids) / sizeof(ids[0])) << "tray pictures must differ";
}

TEST_F(ResourcesTest, BitmapsAreChineseLanguageResources) {
    for (UINT id : {147u, 148u, 149u, 150u}) {
        SCOPED_TRACE("bitmap " + std::to_string(id));
        // An English copy beside the Chinese one would fail here as well, because the whole
        // language list is compared.
        EXPECT_EQ(Languages(RT_BITMAP, MAKEINTRESOURCEW(id)), std::vector<WORD>{kChinesePRC});
        std::vector<BYTE> raw = Raw(RT_BITMAP, MAKEINTRESOURCEW(id), kChinesePRC);
        ASSERT_GE(raw.size(), sizeof(BITMAPINFOHEADER));
        BITMAPINFOHEADER bih;
        // A bitmap resource starts directly with the info header, without the file header of a
        // .bmp file. Copying it out avoids relying on the alignment of the byte vector.
        memcpy(&bih, raw.data(), sizeof(bih));
        EXPECT_EQ(bih.biSize, sizeof(BITMAPINFOHEADER));
        EXPECT_GT(bih.biWidth, 0);
        // The height may be negative, which marks rows stored from top to bottom; only zero is
        // wrong.
        EXPECT_NE(bih.biHeight, 0);
        // This call names no language, so it also shows that the bitmap is found without asking
        // for the Chinese one.
        HBITMAP h = static_cast<HBITMAP>(LoadImageW(module_, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0));
        EXPECT_NE(h, nullptr);
        if (h) DeleteObject(h);
    }
}

// ------------------------------------------------------------------ manifest, version

// The text of the first element named `tag` that contains `needle`, or "".
std::string ElementWith(const std::string& xml, const std::string& tag, const std::string& needle) {
    // Looks at start tags only: a closing tag has a slash after the bracket and does not match.
    // The result runs from the opening bracket to the first closing one, so it holds the
    // attributes but no content.
    size_t pos = 0;
    while ((pos = xml.find("<" + tag, pos)) != std::string::npos) {
        size_t end = xml.find('>', pos);
        // A tag without an end stops the search, and the result is empty.
        if (end == std::string::npos) break;
        std::string el = xml.substr(pos, end - pos + 1);
        if (el.find(needle) != std::string::npos) return el;
        // Going on from the end of this tag moves the search forward on every pass, so the loop
        // terminates.
        pos = end;
    }
    return "";
}

TEST_F(ResourcesTest, ManifestAsksForCommonControls6AndAdministrator) {
    // Windows takes the manifest of an executable from the resource named 1, so another number
    // would leave it without effect.
    HRSRC r = FindResourceW(module_, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(r, nullptr);
    std::vector<UINT> names = Names(RT_MANIFEST);
    EXPECT_EQ(names, std::vector<UINT>{1});
    const char* p = static_cast<const char*>(LockResource(LoadResource(module_, r)));
    // The stored text has no terminator, so its length comes from the resource size.
    std::string xml(p, SizeofResource(module_, r));

    // A manifest can hold several assemblyIdentity elements, one of them for the program itself;
    // the second argument picks the one for the common controls.
    std::string cc = ElementWith(xml, "assemblyIdentity", "Microsoft.Windows.Common-Controls");
    ASSERT_FALSE(cc.empty());
    // Each attribute is looked for on its own, so their order within the element does not matter.
    for (const char* attr : {"name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "type=\"win32\"", "processorArchitecture=\"*\"", "language=\"*\"",
                             "publicKeyToken=\"6595b64144ccf1df\""})
        EXPECT_NE(cc.find(attr), std::string::npos) << attr;
    EXPECT_NE(xml.find("<dependentAssembly>"), std::string::npos);

    // If the element is absent, the result is empty and the check below fails, as nothing can be
    // found in it.
    std::string level = ElementWith(xml, "requestedExecutionLevel", "level=");
    EXPECT_NE(level.find("level=\"requireAdministrator\""), std::string::npos) << level;
}

TEST_F(ResourcesTest, VersionBlock) {
    EXPECT_EQ(Languages(RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO)), std::vector<WORD>{kEnglishUS});
    DWORD handle = 0;
    // The version functions open the file by path, independent of the mapped module.
    DWORD size = GetFileVersionInfoSizeW(path_.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path_.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* ffi = nullptr;
    UINT len = 0;
    // The root query returns the fixed, binary part. This pointer and those from the later queries
    // point into block, which must therefore outlive them.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&ffi), &len));
    ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(ffi->dwSignature, 0xFEEF04BDu);
    // MAKELONG takes the low word first. Major 1 and minor 4 thus give 0x00010004, and the line
    // below adds 9 and 1260, for version 1.4.9.1260 in total.
    EXPECT_EQ(ffi->dwFileVersionMS, MAKELONG(4, 1));
    EXPECT_EQ(ffi->dwFileVersionLS, MAKELONG(1260, 9));
    EXPECT_EQ(ffi->dwProductVersionMS, MAKELONG(4, 1));
    EXPECT_EQ(ffi->dwProductVersionLS, MAKELONG(1260, 9));
    EXPECT_EQ(ffi->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* trans = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&trans), &len));
    // Four bytes are exactly one pair of language and code page; a second translation would make
    // it eight.
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(trans[0], 0x0409);
    // 1200 is 0x04B0 in hexadecimal. Together with language 0x0409 it forms the 040904b0 in the
    // string keys below.
    EXPECT_EQ(trans[1], 1200);

    struct Field { const wchar_t* name; const wchar_t* value; };
    const Field fields[] = {
        {L"FileVersion", L"1, 4, 9, 1260"},
        {L"ProductVersion", L"1, 4, 9, 1260"},
        {L"FileDescription", L"Corvane"},
        {L"InternalName", L"Corvane"},
        {L"ProductName", L"Corvane"},
        {L"OriginalFilename", L"Corvane.exe"},
        {L"CompanyName", nullptr},     // the maker
        {L"LegalCopyright", nullptr},  // the maker's notice
    };
    // A null value in the table means that the text may be anything but must not be empty.
    for (const Field& f : fields) {
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + f.name;
        wchar_t* value = nullptr;
        UINT n = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &n))
            << Narrow(f.name);
        ASSERT_NE(value, nullptr);
        if (f.value)
            EXPECT_STREQ(value, f.value) << Narrow(f.name);
        else
            EXPECT_GT(wcslen(value), 0u) << Narrow(f.name);
    }
}

// --------------------------------------------------------------------------- dialogs

TEST_F(ResourcesTest, DialogTemplatesAreKnownIdsInEnglish) {
    // The set limits which dialogs may exist but does not demand that each is present; a listed id
    // without a template passes.
    const std::set<UINT> known = {110, 111, 112, 113, 114, 115, 116, 119, 122, 129, 138,
                                  139, 140, 144, 145, 146, 150, 158, 159, 160, 161, 505};
    // A dialog named by text arrives as 0xFFFFFFFF and is reported as unexpected.
    for (UINT id : Names(RT_DIALOG)) {
        EXPECT_TRUE(known.count(id)) << "unexpected dialog " << id;
        EXPECT_EQ(Languages(RT_DIALOG, MAKEINTRESOURCEW(id)), std::vector<WORD>{kEnglishUS})
            << "dialog " << id;
    }
}

// Handles nothing itself. TRUE for WM_INITDIALOG accepts the default focus, and FALSE for the rest
// leaves the message to the dialog manager.
INT_PTR CALLBACK PlainDlgProc(HWND, UINT uMsg, WPARAM, LPARAM) { return uMsg == WM_INITDIALOG; }

// The login templates show bitmap 150 across their top, above every other control.
TEST_F(ResourcesTest, LoginTemplatesShowTheBannerAboveTheirControls) {
    for (UINT id : {111u, 115u, 116u, 139u}) {
        SCOPED_TRACE("dialog " + std::to_string(id));
        // Creates the real dialog, so that Windows turns dialog units into pixels and loads the
        // bitmap. It is modeless, so no message loop is needed.
        HWND hDlg = CreateDialogParamW(module_, MAKEINTRESOURCEW(id), nullptr, PlainDlgProc, 0);
        ASSERT_NE(hDlg, nullptr);
        HWND hBanner = nullptr;
        int nBannerBottom = 0, nControls = 0;
        for (HWND h = GetWindow(hDlg, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
            // Recognizes the banner by the static type bits of its style. The loop does not stop
            // at a match, so the last one found is used.
            if ((GetWindowLongW(h, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) hBanner = h;
        }
        ASSERT_NE(hBanner, nullptr) << "no bitmap control";
        // The handle belongs to the control and is only looked at here, unlike the copy loaded
        // below, which is deleted after measuring.
        HBITMAP hShown = reinterpret_cast<HBITMAP>(SendMessageW(hBanner, STM_GETIMAGE, IMAGE_BITMAP, 0));
        BITMAP bm = {}, bmBanner = {};
        ASSERT_TRUE(hShown && GetObjectW(hShown, sizeof(bm), &bm));
        HBITMAP hBannerBitmap = static_cast<HBITMAP>(LoadImageW(module_, MAKEINTRESOURCEW(IDB_LOGIN_BANNER), IMAGE_BITMAP, 0, 0, 0));
        ASSERT_TRUE(hBannerBitmap && GetObjectW(hBannerBitmap, sizeof(bmBanner), &bmBanner));
        DeleteObject(hBannerBitmap);
        // The two bitmaps are separate copies with different handles, so their dimensions are
        // compared.
        EXPECT_EQ(bm.bmWidth, bmBanner.bmWidth);
        EXPECT_EQ(bm.bmHeight, bmBanner.bmHeight);
        RECT rcClient = {}, rcBanner = {};
        GetClientRect(hDlg, &rcClient);
        GetWindowRect(hBanner, &rcBanner);
        // Converts from screen to client coordinates of the dialog; the rectangle is passed as its
        // two corner points.
        MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rcBanner), 2);
        EXPECT_EQ(rcBanner.left, 0);
        EXPECT_EQ(rcBanner.top, 0);
        EXPECT_EQ(rcBanner.right, rcClient.right) << "across the whole dialog";
        nBannerBottom = rcBanner.bottom;
        for (HWND h = GetWindow(hDlg, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) {
            // The style bit is tested instead of IsWindowVisible, which also depends on the parent
            // window being shown.
            if (h == hBanner || !(GetWindowLongW(h, GWL_STYLE) & WS_VISIBLE)) continue;
            RECT rc = {};
            GetWindowRect(h, &rc);
            MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rc), 2);
            // A bottom edge lies just outside its rectangle, so a control may start at exactly
            // that coordinate without overlapping.
            EXPECT_GE(rc.top, nBannerBottom) << "control " << GetDlgCtrlID(h);
            EXPECT_LE(rc.right, rcClient.right) << "control " << GetDlgCtrlID(h);
            ++nControls;
        }
        // Without a minimum count, a template that lost its controls would pass, since the loop
        // would have nothing to compare.
        EXPECT_GE(nControls, 9) << "the labels, fields and buttons are all there";
        // A modeless dialog stays until it is destroyed, so each pass removes its own.
        DestroyWindow(hDlg);
    }
}

}  // namespace
