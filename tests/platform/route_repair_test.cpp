// DNS and route repair against the prefix's registry, with the route.exe stand-in (copied
// beside this test) recording every command. The tests hold the single-instance mutex, as
// the program does when it repairs.
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/route_repair.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

using corvane::test::GetLogText;

using corvane::UniqueHandle;
using corvane::UniqueRegKey;
namespace t = corvane::test;

namespace {

// Checks how stored DNS and route records are put into effect and then removed, using real
// registry keys and a recorded route command. A fixture test writes records and the "IsProxy"
// flag, calls DomainRouteRecoverIfNecessary, DeleteRoute or RunHiddenCommand, and then looks at
// what remains in the registry, in the log and in the command record. The program path, the time
// limit and the ROUTE_ environment variables belong to the whole process, so they are set before a
// test and put back after it. The RouteProgram tests at the end need no records and run without
// the fixture.
const wchar_t kDomainRoute[] = L"SOFTWARE\\Brackmoor\\Brackmoor Corvane\\DomainRoute";
// A value here is one DNS record: its name is the interface GUID and its data the comma-separated
// server list.
const wchar_t kDns[] = L"SOFTWARE\\Brackmoor\\Brackmoor Corvane\\DomainRoute\\DnsSetting";
// For a route record the address is the value name, which is why the tests store empty data. Two
// records for one address cannot exist.
const wchar_t kRoutes[] = L"SOFTWARE\\Brackmoor\\Brackmoor Corvane\\DomainRoute\\RouteSetting";
const wchar_t kIf1[] = L"{11111111-2222-3333-4444-555555555555}";
// Letters beside digits, so that a record name with hexadecimal letters is applied too.
const wchar_t kIf2[] = L"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

// No separator is put in, so g_szTcpipInterfacesKey has to end in a backslash for the result to
// name a subkey.
std::wstring InterfaceKey(const wchar_t* pszGuid) { return std::wstring(g_szTcpipInterfacesKey) + pszGuid; }

// Removes the key itself with all below it. The result is ignored because a key that is not there
// is the normal case before a test.
void DeleteTree(const std::wstring& path) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()); }

// RegSetKeyValueW creates the key when it is missing, so tests need no setup step for it. A failed
// ASSERT leaves only this helper; the calling test goes on unless it wraps the call in
// ASSERT_NO_FATAL_FAILURE.
void SetDword(const wchar_t* pszKey, const wchar_t* pszName, DWORD dw) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, pszKey, pszName, REG_DWORD, &dw, sizeof(dw)), ERROR_SUCCESS);
}

void SetText(const wchar_t* pszKey, const wchar_t* pszName, const std::wstring& text, bool bTerminated = true) {
    // Unterminated data must not have a NUL right behind it: the registry would count it in.
    std::wstring data = bTerminated ? text : text + L"X";
    DWORD cb = static_cast<DWORD>((text.size() + (bTerminated ? 1 : 0)) * sizeof(wchar_t));
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, pszKey, pszName, REG_SZ, data.c_str(), cb), ERROR_SUCCESS);
}

// Returns false for a missing value and also for one of another type, because the flag
// RRF_RT_REG_DWORD restricts the read.
bool ReadDword(const wchar_t* pszKey, const wchar_t* pszName, DWORD* pdw) {
    DWORD cb = sizeof(*pdw);
    return RegGetValueW(HKEY_LOCAL_MACHINE, pszKey, pszName, RRF_RT_REG_DWORD, nullptr, pdw, &cb) == ERROR_SUCCESS;
}

// The stored bytes of a REG_SZ value, checked for type.
bool ReadRawText(const std::wstring& key, const wchar_t* pszName, std::vector<wchar_t>* pData) {
    UniqueRegKey h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, h.put()) != ERROR_SUCCESS) return false;
    DWORD dwType = 0;
    DWORD cb = 0;
    // The first call passes no buffer and fetches just type and size. RegQueryValueExW is used
    // because RegGetValueW would supply a missing terminator and so hide whether one was stored.
    if (RegQueryValueExW(h.get(), pszName, nullptr, &dwType, nullptr, &cb) != ERROR_SUCCESS || dwType != REG_SZ)
        return false;
    // A stored terminator is kept as an element, so callers compare lengths that include it.
    pData->assign(cb / sizeof(wchar_t), 0);
    return RegQueryValueExW(h.get(), pszName, nullptr, &dwType, reinterpret_cast<BYTE*>(pData->data()), &cb) ==
           ERROR_SUCCESS;
}

// A key that cannot be opened counts as 0, so a result of 0 does not prove that the key exists.
DWORD ValueCount(const wchar_t* pszKey) {
    UniqueRegKey h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pszKey, 0, KEY_READ, h.put()) != ERROR_SUCCESS) return 0;
    DWORD n = 0;
    RegQueryInfoKeyW(h.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                     nullptr);
    return n;
}

// What a repair left: the DNS and route records still stored and the "IsProxy" flag.
void ExpectLeft(DWORD nDns, DWORD nRoutes, DWORD dwFlag) {
    EXPECT_EQ(ValueCount(kDns), nDns);
    EXPECT_EQ(ValueCount(kRoutes), nRoutes);
    // Neither 0 nor 1, so a read that left the variable alone could not pass for a flag value.
    DWORD dw = 9;
    ASSERT_TRUE(ReadDword(kDomainRoute, L"IsProxy", &dw));
    EXPECT_EQ(dw, dwFlag);
}

// Any failure to open gives false, not just a missing key.
bool KeyExists(const std::wstring& path) {
    UniqueRegKey h;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, h.put()) == ERROR_SUCCESS;
}

// GoogleTest builds a new fixture object for each test and destroys it after TearDown. The mutex
// handle is thereby closed before the next test's SetUp, which would otherwise find the name in
// use.
class RouteRepair : public ::testing::Test {
protected:
    void SetUp() override {
        // Like the program: repair only while holding the single-instance mutex.
        m_mutex.reset(CreateMutexW(nullptr, FALSE, L"Global\\BrackmoorCorvane"));
        ASSERT_TRUE(m_mutex.valid());
        // CreateMutexW also returns a valid handle when the mutex exists already; only the last
        // error tells the two apart. The check stands ahead of the steps that alter the registry.
        ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "another instance runs";
        ASSERT_FALSE(m_folder.Path().empty());
        InitLog(m_folder.File(L"log.txt").c_str());
        // Drops lines logged by earlier tests, so a later search cannot find their text.
        ClearLogLines();
        m_routeLog = m_folder.File(L"route.txt");
        // A child process gets its copy of the environment when it starts, so the variable must be
        // in place before a command runs.
        SetEnvironmentVariableW(L"ROUTE_LOG", m_routeLog.c_str());
        SetEnvironmentVariableW(L"ROUTE_SLEEP_MS", nullptr);
        // Without this the default applies, and the tests would run the system's own route.exe
        // against real routes.
        SetRouteProgramPath((t::TestExeFolder() + L"route.exe").c_str());
        SetRouteCommandTimeout(ROUTE_COMMAND_TIMEOUT_MS);
        // Keys from an earlier run that was broken off would otherwise be counted as records of
        // this test.
        Clean();
    }
    // Passing nullptr returns the program path to its default in the system folder, which
    // RouteProgram.DefaultsToTheSystemFolder checks.
    void TearDown() override {
        Clean();
        SetRouteProgramPath(nullptr);
        SetRouteCommandTimeout(ROUTE_COMMAND_TIMEOUT_MS);
        SetEnvironmentVariableW(L"ROUTE_LOG", nullptr);
        SetEnvironmentVariableW(L"ROUTE_SLEEP_MS", nullptr);
    }
    // The DNS and route keys lie below kDomainRoute and go with it. Of the interface keys only
    // kIf1 and kIf2 are covered; a test that uses another one must remove it itself.
    static void Clean() {
        DeleteTree(kDomainRoute);
        DeleteTree(InterfaceKey(kIf1));
        DeleteTree(InterfaceKey(kIf2));
    }
    // The read result is ignored: with no record file the text stays empty and so does the list,
    // which is what tests expecting no command compare with.
    std::vector<std::string> RouteCommands() const {
        std::string text;
        t::ReadFileAnsi(m_routeLog, &text);
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        // Sorting makes the comparison independent of the order in which records were enumerated.
        // It is text order, so expected lists must be written that way.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    UniqueHandle m_mutex;
    t::TempFolder m_folder;
    std::wstring m_routeLog;
};

}  // namespace

// The missing flag is reported to the caller as an error code, while the log line shows 0 for it.
// The key is created all the same, but no command runs.
TEST_F(RouteRepair, MissingFlagDoesNothingButCreatesTheKey) {
    EXPECT_EQ(DomainRouteRecoverIfNecessary(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(KeyExists(kDomainRoute));
    EXPECT_NE(GetLogText().find(L"Get DomainRoute IsProxy = 0"), std::wstring::npos);
    EXPECT_TRUE(RouteCommands().empty());
}

// With the flag at 0 a stored record is neither applied nor removed.
TEST_F(RouteRepair, FlagZeroLeavesRecords) {
    SetDword(kDomainRoute, L"IsProxy", 0);
    SetText(kRoutes, L"10.1.2.3", L"");
    EXPECT_EQ(DomainRouteRecoverIfNecessary(), 0);
    EXPECT_EQ(ValueCount(kRoutes), 1u);
    EXPECT_TRUE(RouteCommands().empty());
}

// The full successful pass: both interfaces get their servers, each route gives one command, and
// afterwards the records are gone and the flag is 0.
TEST_F(RouteRepair, AppliesEveryRecordAndClearsFlag) {
    SetDword(kDomainRoute, L"IsProxy", 1);
    SetText(kDns, kIf1, L"10.0.0.1,10.0.0.2");
    SetText(kDns, kIf2, L"8.8.8.8", false);  // stored without its terminator
    SetText(kRoutes, L"10.1.2.3", L"");
    SetText(kRoutes, L"192.168.7.9", L"");
    SetDword(kRoutes, L"172.16.0.5", 7);  // the data of a route record is not read

    EXPECT_EQ(DomainRouteRecoverIfNecessary(), 0);

    std::vector<wchar_t> data;
    ASSERT_TRUE(ReadRawText(InterfaceKey(kIf1), L"NameServer", &data));
    // 17 characters plus the terminator make 18; the explicit length brings the literal's own NUL
    // into the comparison.
    EXPECT_EQ(std::wstring(data.data(), data.size()), std::wstring(L"10.0.0.1,10.0.0.2", 18));
    ASSERT_TRUE(ReadRawText(InterfaceKey(kIf2), L"NameServer", &data));
    EXPECT_EQ(std::wstring(data.data(), data.size()), std::wstring(L"8.8.8.8", 8));  // terminator added
    EXPECT_EQ(RouteCommands(),
              (std::vector<std::string>{"delete 10.1.2.3", "delete 172.16.0.5", "delete 192.168.7.9"}));
    ASSERT_NO_FATAL_FAILURE(ExpectLeft(0, 0, 0));
    EXPECT_NE(
        GetLogText().find(L"Get dev_guid = {11111111-2222-3333-4444-555555555555}...dns_servers = 10.0.0.1,10.0.0.2"),
              std::wstring::npos);
}

TEST_F(RouteRepair, RouteCommandsAreBuiltFromParsedNumbers) {
    struct Case {
        const wchar_t* pszRecord;
        const char* pszCommand;  // nullptr: skipped
    } const cases[] = {
        {L"10.1.2.3", "delete 10.1.2.3"},
        {L"0x0A.010.2.3", "delete 10.8.2.3"},  // the parser takes hex and octal parts
        {L"1.2.3.4 & calc.exe", nullptr},
        {L"not-an-address", nullptr},
        {L"0.0.0.0", nullptr},  // never the default route
        {L"", nullptr},
    };
    for (const Case& c : cases) {
        // Without removing the file, commands from earlier rows would show up in this row's list.
        DeleteFileW(m_routeLog.c_str());
        ClearLogLines();
        int r = DeleteRoute(c.pszRecord);
        std::vector<std::string> commands = RouteCommands();
        if (c.pszCommand) {
            EXPECT_EQ(r, 0) << c.pszRecord;
            EXPECT_EQ(commands, std::vector<std::string>{c.pszCommand}) << c.pszRecord;
        } else {
            EXPECT_EQ(r, -1) << c.pszRecord;
            // The record must be refused before a process is started; a return of -1 alone would
            // not show that.
            EXPECT_TRUE(commands.empty()) << c.pszRecord;
            EXPECT_NE(GetLogText().find(L"Skipped route record"), std::wstring::npos) << c.pszRecord;
        }
    }
}

// Bad records must neither stop the walk nor stay behind: the one usable route is still applied,
// and both keys end up empty.
TEST_F(RouteRepair, UnusableRecordsAreDroppedAndLogged) {
    SetDword(kDomainRoute, L"IsProxy", 1);
    SetText(kDns, L"eth0", L"1.1.1.1");                      // not an interface GUID
    SetText(kDns, L"..\\..\\Run", L"1.1.1.1");               // nor a path
    SetDword(kDns, kIf1, 0x01010101);                         // not a string
    // With N for the constant, N characters of two bytes and a terminator take 2N + 2 bytes, well
    // above a limit of N bytes.
    SetText(kDns, kIf2, std::wstring(DNS_RECORD_MAX_BYTES, L'9'));  // too large
    SetText(kRoutes, L"garbage", L"");
    SetText(kRoutes, L"10.9.9.9", L"");

    EXPECT_EQ(DomainRouteRecoverIfNecessary(), 0);
    EXPECT_EQ(RouteCommands(), std::vector<std::string>{"delete 10.9.9.9"});
    // No interface key may come into being for a refused record; Clean removed kIf1 and kIf2
    // beforehand, so finding one would mean the repair made it.
    EXPECT_FALSE(KeyExists(InterfaceKey(kIf1)));
    EXPECT_FALSE(KeyExists(InterfaceKey(kIf2)));
    EXPECT_FALSE(KeyExists(InterfaceKey(L"eth0")));
    EXPECT_EQ(ValueCount(kDns), 0u);
    EXPECT_EQ(ValueCount(kRoutes), 0u);
    EXPECT_NE(GetLogText().find(L"Skipped DNS record \"eth0\""), std::wstring::npos);
}

// A name of 260 or more characters fits no interface GUID nor address; read whole, it is
// dropped with a log line and the records behind it are still applied.
TEST_F(RouteRepair, OverlongRecordNamesAreDroppedAndTheWalkGoesOn) {
    SetDword(kDomainRoute, L"IsProxy", 1);
    // 260 equals MAX_PATH, the shortest length that no longer fits a buffer of that size with its
    // terminator; 300 lies well beyond it.
    const std::wstring longDns(300, L'd'), longRoute(260, L'7');
    SetText(kDns, longDns.c_str(), L"1.1.1.1");  // first: enumerated at index 0
    SetText(kDns, kIf1, L"10.0.0.1");
    SetText(kRoutes, longRoute.c_str(), L"");
    SetText(kRoutes, L"10.1.2.3", L"");

    EXPECT_EQ(DomainRouteRecoverIfNecessary(), 0);
    std::vector<wchar_t> data;
    ASSERT_TRUE(ReadRawText(InterfaceKey(kIf1), L"NameServer", &data));
    EXPECT_EQ(std::wstring(data.data(), data.size()), std::wstring(L"10.0.0.1", 9));
    EXPECT_EQ(RouteCommands(), std::vector<std::string>{"delete 10.1.2.3"});
    ASSERT_NO_FATAL_FAILURE(ExpectLeft(0, 0, 0));
    // The searched text ends after four letters of the name, so the test does not fix how much of
    // a long name is logged.
    EXPECT_NE(GetLogText().find(L"Dropped a record of ProcessDNSIfProxy with a name of 300 characters: dddd"),
              std::wstring::npos);
    EXPECT_NE(GetLogText().find(L"Dropped a record of ProcessRouteIfProxy with a name of 260 characters: 7777"),
              std::wstring::npos);
}

// A registry link in place of the interface key, to a place that cannot exist: opening the
// key through it fails. Volatile, and removed by RemoveLink.
void MakeDanglingLink(const std::wstring& path) {
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS | KEY_CREATE_LINK, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    const wchar_t kTarget[] = L"\\Registry\\Nowhere\\interface";
    // The data of a REG_LINK value is a path in the kernel's registry namespace, stored without a
    // terminator; hence wcslen and not sizeof.
    LONG r = RegSetValueExW(hKey, L"SymbolicLinkValue", 0, REG_LINK, reinterpret_cast<const BYTE*>(kTarget),
                            static_cast<DWORD>(wcslen(kTarget) * sizeof(wchar_t)));
    // Closed before the check, because a failing ASSERT returns at once and would leave the handle
    // open.
    RegCloseKey(hKey);
    ASSERT_EQ(r, ERROR_SUCCESS);
}

// REG_OPTION_OPEN_LINK opens the link itself; without it the open would follow the link to its
// target and fail. A missing link just returns, so the function can also be called before a test.
void RemoveLink(const std::wstring& path) {
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), REG_OPTION_OPEN_LINK, DELETE, &hKey) != ERROR_SUCCESS) return;
    using NtDeleteKeyFn = LONG(WINAPI*)(HANDLE);
    // NtDeleteKey deletes by handle and so reaches the link, where deletion by path would be
    // redirected to the target. It is looked up at run time in ntdll.dll.
    auto pfnDelete = reinterpret_cast<NtDeleteKeyFn>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtDeleteKey"));
    if (pfnDelete) pfnDelete(hKey);
    RegCloseKey(hKey);
}

// A DNS record that cannot be applied ends the repair with 1 before the routes. Both records and
// the flag stay, so a later call finds the same work to do.
TEST_F(RouteRepair, FailedDnsRecordKeepsFlagAndRoutes) {
    // The record's interface key cannot be opened or made.
    const wchar_t kIfLink[] = L"{11111111-2222-3333-4444-999999999999}";
    // A link left by a run that was broken off would disturb the creation below, and Clean does
    // not know this key.
    RemoveLink(InterfaceKey(kIfLink));
    ASSERT_NO_FATAL_FAILURE(MakeDanglingLink(InterfaceKey(kIfLink)));
    SetDword(kDomainRoute, L"IsProxy", 1);
    SetText(kDns, kIfLink, L"10.0.0.1");
    SetText(kRoutes, L"10.1.2.3", L"");

    EXPECT_EQ(DomainRouteRecoverIfNecessary(), 1);
    EXPECT_TRUE(RouteCommands().empty());
    ASSERT_NO_FATAL_FAILURE(ExpectLeft(1, 1, 1));
    EXPECT_NE(GetLogText().find(L"There is something other error at DomainRouteRecoverIfNecessary"),
              std::wstring::npos);
    EXPECT_NE(GetLogText().find(L"RegCreateKeyEx second time failed at ProcessDNSIfProxy"), std::wstring::npos);
    RemoveLink(InterfaceKey(kIfLink));
}

TEST_F(RouteRepair, CommandWaitHasATimeLimit) {
    SetEnvironmentVariableW(L"ROUTE_SLEEP_MS", L"20000");
    SetRouteCommandTimeout(500);
    DWORD dwStart = GetTickCount();
    EXPECT_EQ(DeleteRoute(L"10.1.2.3"), -3);
    EXPECT_LT(GetTickCount() - dwStart, 15000u);
    EXPECT_NE(GetLogText().find(L"Command did not end within 500 ms"), std::wstring::npos);
}

// Tells the results apart: 0 for a command that ran, -2 for a program that cannot be started and
// -1 for a missing program path.
TEST_F(RouteRepair, RunHiddenCommandResults) {
    const std::wstring route = t::TestExeFolder() + L"route.exe";
    // The quotes keep a test folder with blanks in its path together as one argument.
    std::wstring line = L"\"" + route + L"\" print";
    EXPECT_EQ(RunHiddenCommand(route.c_str(), line.c_str(), 10000), 0);
    EXPECT_EQ(RouteCommands(), std::vector<std::string>{"print"});
    const std::wstring missing = m_folder.File(L"missing.exe");
    EXPECT_EQ(RunHiddenCommand(missing.c_str(), L"missing.exe", 1000), -2);
    EXPECT_EQ(RunHiddenCommand(nullptr, L"x", 1000), -1);
}

TEST(RouteProgram, DefaultsToTheSystemFolder) {
    SetRouteProgramPath(nullptr);
    wchar_t szPath[MAX_PATH];
    ASSERT_TRUE(GetRouteProgramPath(szPath, MAX_PATH));
    wchar_t szSystem[MAX_PATH];
    GetSystemDirectoryW(szSystem, MAX_PATH);
    EXPECT_EQ(std::wstring(szPath), std::wstring(szSystem) + L"\\route.exe");
    // Five characters cannot hold even "route.exe", so the function must report failure.
    EXPECT_FALSE(GetRouteProgramPath(szPath, 5));
}

// The accepted form is 38 characters: 8-4-4-4-12 hexadecimal digits of either case, four hyphens
// and two braces. The refused rows each break one part of it, such as a missing brace pair, 11 or
// 13 digits in the last group, an underscore, a G or text after the closing brace.
TEST(RouteProgram, GuidTextForm) {
    struct Case {
        const wchar_t* psz;
        bool bGuid;
    } const cases[] = {
        {L"{11111111-2222-3333-4444-555555555555}", true},
        {L"{abcdef01-ABCD-ef01-2345-6789abcdefAB}", true},
        {L"11111111-2222-3333-4444-555555555555", false},
        {L"{11111111-2222-3333-4444-55555555555}", false},
        {L"{11111111-2222-3333-4444-5555555555555}", false},
        {L"{11111111-2222-3333-4444_555555555555}", false},
        {L"{1111111G-2222-3333-4444-555555555555}", false},
        {L"{11111111-2222-3333-4444-555555555555}\\..", false},
        {L"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsGuidText(c.psz), c.bGuid) << (c.psz ? c.psz : L"(null)");
}
