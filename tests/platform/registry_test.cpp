// Registry routines against the prefix's registry, under value names of their own.
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/registry.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using corvane::test::GetLogText;

using corvane::UniqueRegKey;

namespace {

// One key per test process: the tests run side by side and each deletes its key at the end.
const wchar_t* UserKey() {
    // Built once and kept until the process ends, so the returned pointer stays valid for all
    // callers.
    static const std::wstring key =
        L"Software\\Ferrowyn\\Ferrowyn Corvane\\PlatformTest-" + std::to_wstring(GetCurrentProcessId());
    return key.c_str();
}

// Writes past the routines under test, with the byte count left to the caller. That allows values
// the writers wouldn't store, such as text without a terminator.
void PutRaw(HKEY hRoot, const wchar_t* pszKey, const wchar_t* pszName, DWORD dwType, const void* p, DWORD cb) {
    ASSERT_EQ(RegSetKeyValueW(hRoot, pszKey, pszName, dwType, p, cb), ERROR_SUCCESS);
}

// The product values of all test processes share one key, so the names must differ instead.
std::wstring ValueName(const wchar_t* pszBase) {
    return std::wstring(pszBase) + L"-" + std::to_wstring(GetCurrentProcessId());
}

}  // namespace

TEST(ProductRegistry, StringCapacityAndStoredSize) {
    const std::wstring name = ValueName(L"TestVer");
    // Ten characters and the terminator, at two bytes each.
    PutRaw(HKEY_LOCAL_MACHINE, g_szProductKey, name.c_str(), REG_SZ, L"1.2.3.4567", 22);  // with terminator
    wchar_t sz[256] = L"";
    int n = 256;
    // n goes in as the capacity in characters and comes back as the stored count, here 11 with the
    // terminator.
    EXPECT_EQ(ReadProductRegString(name.c_str(), sz, &n), 0);
    EXPECT_STREQ(sz, L"1.2.3.4567");
    EXPECT_EQ(n, 11);
    wchar_t szSmall[11] = L"untouched";
    n = 11;
    // Room for exactly the 11 stored characters isn't enough: the capacity must be larger. Neither
    // the buffer nor n is changed on this failure.
    EXPECT_EQ(ReadProductRegString(name.c_str(), szSmall, &n), -3);
    EXPECT_STREQ(szSmall, L"untouched");
    EXPECT_EQ(n, 11);
    EXPECT_EQ(DeleteProductRegValue(name.c_str()), 0);
    n = 256;
    EXPECT_EQ(ReadProductRegString(name.c_str(), sz, &n), -2);
}

TEST(ProductRegistry, UnterminatedWrongTypeAndTooLarge) {
    const std::wstring name = ValueName(L"TestText");
    wchar_t sz[300];
    int n = 300;
    // No terminator (a NUL right behind the data would be counted in by the registry).
    PutRaw(HKEY_LOCAL_MACHINE, g_szProductKey, name.c_str(), REG_SZ, L"abcdefX", 12);
    // Twelve bytes are six characters, so the X lies outside the value. The reader adds the
    // missing terminator but doesn't count it in n.
    EXPECT_EQ(ReadProductRegString(name.c_str(), sz, &n), 0);
    EXPECT_STREQ(sz, L"abcdef");
    EXPECT_EQ(n, 6);

    std::vector<wchar_t> big(300, L'x');
    PutRaw(HKEY_LOCAL_MACHINE, g_szProductKey, name.c_str(), REG_SZ, big.data(), 600);
    n = 300;
    // The text alone fills all 300 places. This failure gives -2, the same code as a missing
    // value, and not the -3 of the small buffer above.
    EXPECT_EQ(ReadProductRegString(name.c_str(), sz, &n), -2);

    DWORD dw = 5;
    PutRaw(HKEY_LOCAL_MACHINE, g_szProductKey, name.c_str(), REG_DWORD, &dw, sizeof(dw));
    n = 300;
    // A number under the same name isn't read as text, though ReadProductRegDword accepts it
    // below.
    EXPECT_EQ(ReadProductRegString(name.c_str(), sz, &n), -2);
    DWORD dwOut = 0;
    EXPECT_EQ(ReadProductRegDword(name.c_str(), &dwOut), 0);
    EXPECT_EQ(dwOut, 5u);
    DeleteProductRegValue(name.c_str());
    EXPECT_EQ(ReadProductRegDword(name.c_str(), &dwOut), -2);
    // A null output pointer has its own code, apart from the -2 for a missing value.
    EXPECT_EQ(ReadProductRegDword(name.c_str(), nullptr), -4);
}

TEST(ProductRegistry, WritersStoreTheTerminator) {
    const std::wstring name = ValueName(L"TestWrite");
    ASSERT_EQ(WriteProductRegString(name.c_str(), L"written"), 0);
    DWORD cb = 0;
    DWORD dwType = 0;
    // With no data buffer the call returns just the type and the size in bytes.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, g_szProductKey, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &dwType,
                           nullptr, &cb),
              ERROR_SUCCESS);
    EXPECT_EQ(dwType, static_cast<DWORD>(REG_SZ));
    // Seven characters and the terminator make eight, at two bytes each.
    EXPECT_EQ(cb, 16u);
    DWORD dw = 42;
    // Replaces the text stored under the same name, type included.
    EXPECT_EQ(WriteProductRegDword(name.c_str(), &dw), 0);
    DWORD dwOut = 0;
    EXPECT_EQ(ReadProductRegDword(name.c_str(), &dwOut), 0);
    EXPECT_EQ(dwOut, 42u);
    EXPECT_EQ(WriteProductRegDword(name.c_str(), nullptr), -3);
    EXPECT_EQ(DeleteProductRegValueEx(name.c_str()), 0);
    // The second deletion fails, which proves that the first one removed the value.
    EXPECT_EQ(DeleteProductRegValue(name.c_str()), -1);
}

TEST(UserRegistry, WriteReadDelete) {
    const std::wstring name = ValueName(L"Corvane");
    ASSERT_EQ(WriteUserRegString(UserKey(), name.c_str(), L"C:\\Program Files\\Corvane.exe"), 0);
    wchar_t sz[256];
    int n = 256;
    EXPECT_EQ(ReadUserRegString(UserKey(), name.c_str(), sz, &n), 0);
    EXPECT_STREQ(sz, L"C:\\Program Files\\Corvane.exe");
    EXPECT_EQ(n, 29);  // 28 characters and the stored terminator
    n = 5;
    // The user routines have one failure code, -1, for a small buffer, an oversized value, a
    // missing key and a null text alike.
    EXPECT_EQ(ReadUserRegString(UserKey(), name.c_str(), sz, &n), -1);

    std::vector<wchar_t> big(300, L'x');
    PutRaw(HKEY_CURRENT_USER, UserKey(), name.c_str(), REG_SZ, big.data(), 600);
    n = 256;
    EXPECT_EQ(ReadUserRegString(UserKey(), name.c_str(), sz, &n), -1);

    EXPECT_EQ(DeleteUserRegValue(UserKey(), name.c_str()), 0);
    EXPECT_EQ(DeleteUserRegValue(UserKey(), name.c_str()), -1);
    EXPECT_EQ(ReadUserRegString(L"Software\\NoSuchKeyCorvane", name.c_str(), sz, &n), -1);
    EXPECT_EQ(WriteUserRegString(UserKey(), name.c_str(), nullptr), -1);
    // The tests of this process share the key. Each creates it again when needed, so it can be
    // removed whole.
    RegDeleteTreeW(HKEY_CURRENT_USER, UserKey());
}

TEST(RegText, ReadAlwaysTerminatesAndChecksType) {
    UniqueRegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, UserKey(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(WriteRegText(key.get(), L"t", L"hello"), ERROR_SUCCESS);
    // Six places take "hello" and its terminator exactly, and unlike ReadProductRegString this
    // reader accepts an exact fit.
    wchar_t sz[6] = {};
    EXPECT_EQ(ReadRegText(key.get(), L"t", sz, 6), ERROR_SUCCESS);
    EXPECT_STREQ(sz, L"hello");
    wchar_t szSmall[5] = L"abcd";
    EXPECT_EQ(ReadRegText(key.get(), L"t", szSmall, 5), ERROR_MORE_DATA);
    // On failure the buffer is emptied, so neither the old "abcd" nor a part of the value can be
    // mistaken for the result.
    EXPECT_STREQ(szSmall, L"");
    // Stored without a terminator, exactly filling the buffer but for the NUL.
    ASSERT_EQ(RegSetValueExW(key.get(), L"u", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"helloX"), 10), ERROR_SUCCESS);
    wchar_t szExact[6];
    // Filled with a visible character, so that a missing terminator can't be hidden by a zero
    // already there.
    wmemset(szExact, L'#', 6);
    EXPECT_EQ(ReadRegText(key.get(), L"u", szExact, 6), ERROR_SUCCESS);
    EXPECT_STREQ(szExact, L"hello");
    wmemset(szExact, L'#', 6);
    EXPECT_EQ(ReadRegText(key.get(), L"u", szExact, 5), ERROR_MORE_DATA);  // no room for the NUL
    EXPECT_STREQ(szExact, L"");
    DWORD dw = 1;
    ASSERT_EQ(RegSetValueExW(key.get(), L"d", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4), ERROR_SUCCESS);
    EXPECT_EQ(ReadRegText(key.get(), L"d", sz, 6), ERROR_INVALID_DATA);
    EXPECT_EQ(ReadRegText(key.get(), L"missing", sz, 6), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadRegText(key.get(), L"t", nullptr, 6), ERROR_INVALID_PARAMETER);
    // Closes the handle before the key is deleted.
    key.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, UserKey());
}

TEST(GeneralRegistry, QueryAndSetLogFailures) {
    InitLog(nullptr);
    ClearLogLines();
    BYTE buffer[8];
    DWORD cb = sizeof(buffer);
    EXPECT_EQ(QueryRegValue(HKEY_CURRENT_USER, L"Software\\NoSuchKeyCorvane", L"v", nullptr, buffer, &cb),
              ERROR_FILE_NOT_FOUND);
    // Error 2 is ERROR_FILE_NOT_FOUND, the code the call returned.
    EXPECT_NE(GetLogText().find(L"Error 2 in opening subkey Software\\NoSuchKeyCorvane\n"), std::wstring::npos);
    // SetRegValue doesn't create a missing key, so the key has to exist before a value is set.
    EXPECT_EQ(SetRegValue(HKEY_CURRENT_USER, L"Software\\NoSuchKeyCorvane", L"v", REG_DWORD, buffer, 4),
              ERROR_FILE_NOT_FOUND);

    UniqueRegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, UserKey(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    const wchar_t kLong[] = L"a longer text";
    ASSERT_EQ(SetRegValue(HKEY_CURRENT_USER, UserKey(), L"s", REG_SZ, reinterpret_cast<const BYTE*>(kLong),
                          sizeof(kLong)),
              ERROR_SUCCESS);
    ClearLogLines();
    cb = sizeof(buffer);
    // The value needs 28 bytes, 14 characters with the terminator, and the buffer has 8. The code
    // 234 in the log is ERROR_MORE_DATA.
    EXPECT_EQ(QueryRegValue(HKEY_CURRENT_USER, UserKey(), L"s", nullptr, buffer, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, sizeof(kLong));  // the size needed
    EXPECT_NE(GetLogText().find(L"Error 234 in querying value of s.\n"), std::wstring::npos);
    // The usual two steps: the failed call put the needed size in cb, which now sizes the buffer
    // and is passed on as its capacity.
    std::vector<BYTE> big(cb);
    DWORD dwType = 0;
    EXPECT_EQ(QueryRegValue(HKEY_CURRENT_USER, UserKey(), L"s", &dwType, big.data(), &cb), ERROR_SUCCESS);
    EXPECT_EQ(dwType, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(big.data()), kLong);
    key.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, UserKey());
}

TEST(MultiSz, ConvertsBothWays) {
    wchar_t sz[] = L"a\0b\0c\0";  // a, b, c and the closing NUL (plus the literal's own)
    // The separators at places 1 and 3 become line feeds. The two closing NULs stay, so the result
    // is an ordinary string.
    EXPECT_EQ(MultiSzToLines(sz, 7), 0);
    EXPECT_EQ(std::wstring(sz), L"a\nb\nc");
    wchar_t lines[] = L"a\nb\nc\0";
    EXPECT_EQ(LinesToMultiSz(lines, 7), 0);
    // Compared with an explicit length, because a plain string comparison would stop at the first
    // NUL.
    EXPECT_EQ(std::wstring(lines, 7), std::wstring(L"a\0b\0c\0\0", 7));
    wchar_t plain[] = L"plain";
    LinesToMultiSz(plain, 5);
    // With no line feed in the text there is nothing to convert.
    EXPECT_STREQ(plain, L"plain");
    EXPECT_EQ(MultiSzToLines(nullptr, 3), 0);
}

TEST(NameString, AssignTakesANewTextWithItsLength) {
    CNameString name(L"Device 1");
    // The length includes the terminator: 8 characters and 1. It follows that empty text has
    // length 1, as the end of the test shows.
    EXPECT_EQ(name.Length(), 9);
    const wchar_t* pszHeld = name.c_str();
    name.Assign(L"Device 1");
    // The pointers are compared, not the texts: assigning equal text must leave the buffer where
    // it is. After the next, different text the old pointer isn't used again.
    EXPECT_EQ(name.c_str(), pszHeld) << "the same text is kept as it is";
    name.Assign(L"A longer device name");
    EXPECT_STREQ(name.c_str(), L"A longer device name");
    EXPECT_EQ(name.Length(), 21);
    // Null is taken as empty text, so c_str() still gives a readable string.
    name.Assign(nullptr);
    EXPECT_STREQ(name.c_str(), L"");
    EXPECT_EQ(name.Length(), 1);
}
