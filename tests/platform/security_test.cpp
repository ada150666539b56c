// Integrity label, NULL-DACL attributes and the unused token/process helpers. Wine does not
// enforce labels but keeps them: the label is read back with GetSecurityInfo.
#include "platform/raii.h"
#include "platform/security.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <string>

using corvane::UniqueHandle;
namespace t = corvane::test;

// Exercises the helpers that label kernel objects, fill security attributes, read a process's
// integrity level, quote command lines, start programs and set token privileges. Results are
// checked by their effect where there is one: a label is read back, the attributes are used to
// make an event, and a started program is recognised by the file it writes. Refused input is
// tested beside accepted input, including what becomes of the output buffers. There is no fixture,
// so a test that changes the environment restores it itself.
TEST(Security, LowLabelOnAMutexIsStored) {
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    ASSERT_TRUE(mutex.valid());
    ASSERT_TRUE(SetLowIntegrityLabel(mutex.get(), SE_KERNEL_OBJECT));
    DWORD dwRid = 0;
    DWORD dwPolicy = 0;
    ASSERT_TRUE(GetIntegrityLabelRid(mutex.get(), SE_KERNEL_OBJECT, &dwRid, &dwPolicy));
    EXPECT_EQ(dwRid, static_cast<DWORD>(SECURITY_MANDATORY_LOW_RID));
    EXPECT_EQ(dwPolicy, static_cast<DWORD>(SYSTEM_MANDATORY_LABEL_NO_WRITE_UP));
}

TEST(Security, LabelOnAClosedHandleFails) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, nullptr);
    // The handle value is used right after closing; opening another handle in between could give
    // the same value to a new object.
    CloseHandle(h);
    EXPECT_FALSE(SetLowIntegrityLabel(h, SE_KERNEL_OBJECT));
    EXPECT_FALSE(SetLowIntegrityLabel(nullptr, SE_KERNEL_OBJECT));
    DWORD dwRid = 0;
    EXPECT_FALSE(GetIntegrityLabelRid(nullptr, SE_KERNEL_OBJECT, &dwRid));
}

TEST(Security, NullDaclAttributes) {
    CNullDaclSA sa;
    ASSERT_NE(sa.Get(), nullptr);
    EXPECT_EQ(sa.Get()->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(sa.Get()->bInheritHandle);
    BOOL bPresent = FALSE;
    BOOL bDefaulted = TRUE;
    // Pointer and bDefaulted start with the opposite of the expected values, so the checks pass
    // only if the call wrote them.
    PACL pDacl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(sa.Get()->lpSecurityDescriptor, &bPresent, &pDacl, &bDefaulted));
    // A DACL that is present but null grants access to everyone, while an absent one would lead to
    // default protection. Both checks are needed to tell them apart.
    EXPECT_TRUE(bPresent);
    EXPECT_EQ(pDacl, nullptr);
    EXPECT_FALSE(bDefaulted);
    // Usable to make an object.
    UniqueHandle event(CreateEventW(sa.Get(), TRUE, FALSE, nullptr));
    EXPECT_TRUE(event.valid());

    EXPECT_FALSE(CNullDaclSA::Init(nullptr));
    EXPECT_FALSE(CNullDaclSA::Free(nullptr));
    SECURITY_ATTRIBUTES record = {};
    // The static pair works on a plain SECURITY_ATTRIBUTES. Free clears the descriptor pointer,
    // which is what lets a second Free succeed.
    ASSERT_TRUE(CNullDaclSA::Init(&record));
    EXPECT_EQ(record.nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_TRUE(CNullDaclSA::Free(&record));
    EXPECT_EQ(record.lpSecurityDescriptor, nullptr);
    EXPECT_TRUE(CNullDaclSA::Free(&record));  // nothing left to free
}

TEST(Security, IntegrityLevelReadOrError) {
    DWORD dwLevel = 0;
    ASSERT_EQ(GetProcessIntegrityLevel(GetCurrentProcessId(), &dwLevel), S_OK);
    // The tests therefore have to run at medium integrity or above.
    EXPECT_GE(dwLevel, INTEGRITY_RID_MEDIUM);
    EXPECT_EQ(IsHighIntegrityProcess(), dwLevel >= INTEGRITY_RID_HIGH);

    EXPECT_EQ(GetProcessIntegrityLevel(GetCurrentProcessId(), nullptr), E_INVALIDARG);
    // A process that cannot be opened is an error, never "high".
    dwLevel = 0x1234;
    EXPECT_TRUE(FAILED(GetProcessIntegrityLevel(0xFFFFFFF0, &dwLevel)));
    // On failure the output keeps its old value, so callers must look at the result before using
    // the level.
    EXPECT_EQ(dwLevel, 0x1234u);
}

// The capacity counts the terminator. With "12" the line has 10 characters for the quoted path, a
// blank and 2 more, 13 in all, and just fits 14; "123" would need 15. A quote inside the program
// path is refused because it would end the quoted part early.
TEST(Security, QuotedCommandLines) {
    struct Case {
        const wchar_t* pszProgram;
        const wchar_t* pszArguments;
        size_t nCapacity;
        const wchar_t* pszExpected;  // nullptr: refused
    } const cases[] = {
        {L"C:\\Program Files\\A\\b.exe", L"-x 1", MAX_PATH, L"\"C:\\Program Files\\A\\b.exe\" -x 1"},
        {L"C:\\a.exe", nullptr, MAX_PATH, L"\"C:\\a.exe\""},
        {L"C:\\a.exe", L"", MAX_PATH, L"\"C:\\a.exe\""},
        {L"C:\\a.exe", L"12", 14, L"\"C:\\a.exe\" 12"},
        {L"C:\\a.exe", L"123", 14, nullptr},
        {L"C:\\a\" evil.exe", L"", MAX_PATH, nullptr},
        {nullptr, L"x", MAX_PATH, nullptr},
    };
    for (const Case& c : cases) {
        // The initial text shows that a refusal empties the buffer and does not leave it as it
        // was.
        wchar_t szOut[MAX_PATH] = L"junk";
        bool ok = BuildQuotedCommandLine(c.pszProgram, c.pszArguments, szOut, c.nCapacity);
        EXPECT_EQ(ok, c.pszExpected != nullptr) << (c.pszProgram ? c.pszProgram : L"(null)");
        EXPECT_STREQ(szOut, c.pszExpected ? c.pszExpected : L"");
    }
    // 260 characters of arguments alone exceed the buffer, so both start functions must give the
    // error from building the line.
    std::wstring tooLong(MAX_PATH, L'a');
    EXPECT_EQ(CreateProcessMediumIntegrity(L"C:\\a.exe", tooLong.c_str()),
              HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(CreateProcessUnelevated(L"C:\\a.exe", tooLong.c_str()), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Security, UnelevatedStartRunsAProgramInAFolderWithBlanks) {
    t::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::wstring sub = folder.File(L"with blank");
    ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
    const std::wstring exe = sub + L"\\route.exe";
    ASSERT_TRUE(CopyFileW((t::TestExeFolder() + L"route.exe").c_str(), exe.c_str(), FALSE));
    const std::wstring log = folder.File(L"route.txt");
    // Set before the start, since the child finds its record file through the environment it is
    // given.
    SetEnvironmentVariableW(L"ROUTE_LOG", log.c_str());
    HRESULT hr = CreateProcessUnelevated(exe.c_str(), L"add 1.2.3.4");
    ASSERT_EQ(hr, S_OK);
    std::string text;
    // The child runs on its own, so its output is polled: 100 rounds of 50 ms, about 5 seconds at
    // most, ending early once the file has text.
    for (int i = 0; i < 100 && !(t::ReadFileAnsi(log, &text) && !text.empty()); ++i) Sleep(50);
    SetEnvironmentVariableW(L"ROUTE_LOG", nullptr);
    EXPECT_EQ(text, "add 1.2.3.4\n");
    Sleep(200);  // let the child close the file before the folder goes
}

TEST(Security, PrivilegeLookupErrors) {
    UniqueHandle token;
    // The token has the rights needed for adjusting, so the error below comes from the unknown
    // name and not from missing access.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put()));
    EXPECT_EQ(SetTokenPrivilege(token.get(), L"SeNoSuchPrivilege", SE_PRIVILEGE_ENABLED),
              HRESULT_FROM_WIN32(ERROR_NO_SUCH_PRIVILEGE));
    EXPECT_TRUE(FAILED(SetTokenPrivilege(nullptr, L"SeDebugPrivilege", SE_PRIVILEGE_ENABLED)));
}
