// The texts of the diagnostics files, the file writer, the request handlers that need no
// front end around them, and the updater's command line.
#include "config/user_info.h"
#include "control/conn_info.h"
#include "control/diagnostics_export.h"
#include "control/export_api.h"
#include "control/export_requests.h"
#include "control/update_check.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "ui/login_dialog.h"
#include "control/main_window.h"
#include "control/startup.h"
#include "res/resource.h"
#include "ui/dialog_procs.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks the texts and files written for automation requests, and the parts an update is built
// from: command line, download address, the hold on the installer and its signature check. The
// text builders turn a filled structure into a string that is compared with the expected lines.
// Tests that touch the disk work in a temporary folder; the request handlers find theirs through
// the process-wide g_objExportAPI, so a fixture redirects it and puts it back. The log is opened
// by this initializer, before the first test runs.
const int s_nLog = (InitLog(L"automation_tests.txt"), 0);

TUNNEL_STATUS BaseStatus() {
    TUNNEL_STATUS s = {};
    s.dwServerIP = 0x0100000A;  // 10.0.0.1
    // This value means no address here; the text shows it as 0.0.0.0.
    s.dwClientIP = 0xFFFFFFFF;
    s.wCipher = 12;
    s.wHash = 2;
    s.wProtocol = 4;
    s.wCompression = 2;
    // Nothing to divide by: the ratio has to come out as 0.0% without a division.
    s.dwRecvCompBase = 0;
    // 100 of 100 is exactly 100%, the case in which the ratio line is dropped.
    s.dwSendCompBase = 100;
    s.dwSendCompValue = 100;
    s.dwBytesSent = 1234567;
    // 3725 = 3600 + 2 * 60 + 5, shown as 01:02:05; the .9 is cut off, not rounded up to 06.
    s.dConnectedSeconds = 3725.9;
    return s;
}

// The parts searched for mostly carry their label and the closing line break, so a short value
// such as 0 cannot match the start of a longer one.
bool Has(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

TEST(StatisticsText, FieldsAndEdgeCases) {
    std::wstring text;
    BuildStatisticsText(BaseStatus(), CONN_STATE_CONNECTED, &text);
    // Position 0, and not just found, pins these lines to the very start of the text.
    EXPECT_EQ(0u, text.find(L"服务器地址: 10.0.0.1\r\n客户端地址: 0.0.0.0\r\n\r\n"));
    EXPECT_TRUE(Has(text, L"密码组合: AES,SHA-1\r\n"));
    EXPECT_TRUE(Has(text, L"密码版本: TLSv1.2\r\n\r\n"));
    EXPECT_TRUE(Has(text, L"连接状态: Connected\r\n\r\n"));
    EXPECT_TRUE(Has(text, L"压缩算法: Deflate\r\n"));
    EXPECT_TRUE(Has(text, L"接收数据的压缩比: 0.0%\r\n")) << "a zero base gives 0";
    EXPECT_FALSE(Has(text, L"发送数据的压缩比")) << "exactly 100 leaves the line out";
    EXPECT_TRUE(Has(text, L"发送的隧道字节数: 1,234,567\r\n"));
    EXPECT_TRUE(Has(text, L"接收的隧道字节数: 0\r\n\r\n"));
    EXPECT_TRUE(Has(text, L"持续连接时间: 01:02:05\r\n\r\n"));
}

TEST(StatisticsText, SuiteAndUnknownNames) {
    // The second row has cipher 0, which leaves the hash alone with no comma before it. In the
    // third row neither half is known, and the pair shrinks to a single Unknown.
    const struct {
        uint16_t wCipher, wHash, wProtocol, wCompression;
        const wchar_t* pszSuite;
        const wchar_t* pszProtocol;
        const wchar_t* pszCompression;
    } cases[] = {{15, 2, 1, 0, L"AES256,SHA-1", L"TLSv1", L"None"},
                 {0, 5, 5, 7, L"SHA-256", L"GMSSLv1", L"Unknown"},
                 {99, 99, 99, 0xFFFF, L"Unknown", L"Unknown", L"Unknown"}};
    for (const auto& c : cases) {
        TUNNEL_STATUS s = BaseStatus();
        s.wCipher = c.wCipher;
        s.wHash = c.wHash;
        s.wProtocol = c.wProtocol;
        s.wCompression = c.wCompression;
        std::wstring text;
        // State 77 is not a known connection state, so the state line has to say Unknown in each
        // row.
        BuildStatisticsText(s, 77, &text);
        EXPECT_TRUE(Has(text, std::wstring(L"密码组合: ") + c.pszSuite + L"\r\n")) << c.wCipher;
        EXPECT_TRUE(Has(text, std::wstring(L"密码版本: ") + c.pszProtocol + L"\r\n")) << c.wProtocol;
        EXPECT_TRUE(Has(text, std::wstring(L"压缩算法: ") + c.pszCompression + L"\r\n")) << c.wCompression;
        EXPECT_TRUE(Has(text, L"连接状态: Unknown\r\n"));
    }
}

TEST(LoginInfoText, MasksSecretsAndNamesTheMode) {
    USER_INFO u;
    CopyUserField(u.szAliasId, L"bob@vpn:443");
    CopyUserField(u.szHost, L"vpn");
    CopyUserField(u.szPort, L"443");
    CopyUserField(u.szName, L"bob");
    CopyUserField(u.szLoginMode, L"1");
    CopyUserField(u.szRemPassword, L"1");
    CopyUserField(u.szPassword, L"secret");
    // The remember flag does not hide the value: the PIN line is still printed, masked, although
    // the flag is 0.
    CopyUserField(u.szRemPinWord, L"0");
    CopyUserField(u.szPin, L"12");
    CopyUserField(u.szProxDetect, L"1");
    std::wstring text;
    BuildLoginInfoText(u, &text);
    // The mask has one star per character: six for the password, two for the PIN.
    EXPECT_EQ(L"最近访问: bob@vpn:443\r\n服务器: vpn\r\n端口: 443\r\n用户: bob\r\n登录模式: 密码 + PIN码\r\n"
              L"记住密码: 是\r\n密码: ******\r\n记住PIN码: 否\r\nPIN码: **\r\n最优通道: 是\r\n",
              text);
    EXPECT_FALSE(Has(text, L"secret"));
    // Mode 1 has a name above; 3 has none and falls back to the text for unknown.
    CopyUserField(u.szLoginMode, L"3");
    BuildLoginInfoText(u, &text);
    EXPECT_TRUE(Has(text, L"登录模式: 未知\r\n"));
}

TEST(ExportFiles, WriterPutsBomAndNoTerminator) {
    corvane::test::TempFolder folder;
    const std::wstring path = folder.File(L"a.txt");
    WriteUnicodeTextFile(path.c_str(), L"x\r\n");
    std::vector<BYTE> bytes;
    ASSERT_TRUE(corvane::test::ReadFileBytes(path, &bytes));
    // The byte order mark FF FE, then two bytes per character with the low one first: 2 + 3 * 2 =
    // 8 bytes, with no closing NUL.
    EXPECT_EQ((std::vector<BYTE>{0xFF, 0xFE, 'x', 0, '\r', 0, '\n', 0}), bytes);
    WriteUnicodeTextFile(path.c_str(), L"");
    ASSERT_TRUE(corvane::test::ReadFileBytes(path, &bytes));
    EXPECT_EQ((std::vector<BYTE>{0xFF, 0xFE}), bytes) << "rewritten whole";
    WriteUnicodeTextFile(folder.File(L"missing\\b.txt").c_str(), L"x");  // silently nothing
}

TEST(ExportRequests, SaveLoginChecksInOrder) {
    // Each row passes the checks before the one it is meant to fail. 65536 is one above the
    // highest port. An empty password counts as missing only when it is to be remembered, which is
    // why the first three rows leave it empty with the flag at 0; the PIN works the same way.
    const struct {
        const char* pszHost;
        uint32_t nPort;
        const char* pszUser;
        const char* pszPassword;
        const char* pszPin;
        BYTE bRemPassword, bRemPin;
        int32_t nExpected;
    } cases[] = {{"", 443, "u", "", "", 0, 0, EXPORT_RET_SAVE_NO_HOST},
                 {"h", 65536, "u", "", "", 0, 0, EXPORT_RET_SAVE_BAD_PORT},
                 {"h", 443, "", "", "", 0, 0, EXPORT_RET_SAVE_NO_USER},
                 {"h", 443, "u", "", "", 1, 0, EXPORT_RET_NO_PASSWORD},
                 {"h", 443, "u", "p", "", 1, 1, EXPORT_RET_NO_PIN}};
    for (const auto& c : cases)
        EXPECT_EQ(c.nExpected, ExportAPISaveLogin("", c.pszHost, c.nPort, c.pszUser, c.pszPassword, c.pszPin,
                                                  c.bRemPassword, c.bRemPin, 0, 0))
            << c.pszHost << " " << c.nPort;
}

TEST(ExportRequests, ChangePasswordUnavailableAtOnce) {
    EXPECT_EQ(EXPORT_RET_CHGPWD_UNAVAILABLE, ExportAPIChangePassword("a", "b", "b"));
}

// The export folder of the process pointed at a folder of the test's own.
class ExportFolder : public ::testing::Test {
protected:
    // The old folder is saved before it is overwritten, because the object is shared by the whole
    // process and later tests would otherwise write into a deleted folder.
    void SetUp() override {
        wcscpy(m_szSaved, g_objExportAPI.m_szExportDir);
        wcscpy(g_objExportAPI.m_szExportDir, m_folder.Path().c_str());
    }
    // GoogleTest calls this after a failed ASSERT too, and before m_folder is destroyed.
    void TearDown() override { wcscpy(g_objExportAPI.m_szExportDir, m_szSaved); }
    corvane::test::TempFolder m_folder;
    // Holds MAX_PATH characters with the NUL, so the configured folder has to fit in that.
    wchar_t m_szSaved[MAX_PATH] = {};
};

TEST_F(ExportFolder, PasswordFileIsProtected) {
    const std::wstring path = m_folder.File(L"Password.txt");
    EXPECT_EQ(EXPORT_RET_PASSWORD_FAIL, ExportPassword(""));
    // Has to be checked before the successful export below, which creates the file.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str())) << "no file for an empty text";
    ASSERT_EQ(EXPORT_RET_PASSWORD_OK, ExportPassword("Tr1cky pass"));
    std::vector<BYTE> bytes;
    ASSERT_TRUE(corvane::test::ReadFileBytes(path, &bytes));
    ASSERT_GT(bytes.size(), 2u);
    EXPECT_EQ(0xFF, bytes[0]);
    EXPECT_EQ(0xFE, bytes[1]);
    std::wstring text;
    ASSERT_TRUE(corvane::test::ReadFileUtf16(path, &text));
    EXPECT_EQ(std::wstring::npos, text.find(L"Tr1cky")) << "never in the clear";
    wchar_t szClear[256] = {};
    // Decrypting the file's text back shows that it holds the password itself, and not merely
    // something that does not contain it.
    ASSERT_TRUE(DecryptPassword(text.c_str(), szClear, 256));
    EXPECT_STREQ(L"Tr1cky pass", szClear);
}

TEST_F(ExportFolder, LogonUIWithoutALoginDialogFails) {
    // No template for this mode: the login dialog cannot open.
    const uint16_t wSaved = g_wLoginMode;
    // A global, so it is put back right after the call; the check between uses EXPECT, which lets
    // control reach the restore even when it fails.
    g_wLoginMode = 99;
    EXPECT_EQ(EXPORT_RET_LOGON_UI_FAIL, ExportLogonUI());
    g_wLoginMode = wSaved;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(m_folder.File(L"LogonUI.txt").c_str()));
}

namespace {

constexpr UINT_PTR kEndTimer = 1;
constexpr ULONGLONG kEndAfterMs = 500;

std::wstring LogTitle() {
    wchar_t sz[256] = {};
    LoadStringW(g_hResInstance, IDS_TITLE_LOG, sz, 256);
    return sz;
}

// A stand-in main window: IDM_LOG opens the Log window; a Log window that was closed (hidden)
// is ended only a while later, as a busy user-interface thread gets round to it.
LRESULT CALLBACK SlowMainWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    static HWND s_hHidden = nullptr;
    static ULONGLONG s_ullHiddenAt = 0;
    if (uMsg == WM_COMMAND && LOWORD(wParam) == IDM_LOG) {
        HWND hDlg = CreateDialogParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_LOG), hWnd, LogDlgProc, 0);
        if (hDlg) ShowWindow(hDlg, SW_SHOW);
        return 0;
    }
    if (uMsg == WM_TIMER && wParam == kEndTimer) {
        HWND hLog = FindOwnWindow(L"#32770", LogTitle().c_str());
        if (hLog && !IsWindowVisible(hLog)) {
            if (hLog != s_hHidden) s_hHidden = hLog, s_ullHiddenAt = GetTickCount64();
            if (GetTickCount64() - s_ullHiddenAt >= kEndAfterMs) DestroyWindow(hLog);
        }
        return 0;
    }
    if (uMsg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

}  // namespace

// Back-to-back Log exports: each comes while the window that the one before closed still
// exists, waits until it is gone and reads a new one.
TEST_F(ExportFolder, LogExportsOneAfterTheOtherEachReadAWindow) {
    g_hResInstance = GetModuleHandleW(nullptr);
    std::atomic<HWND> hMain{nullptr};
    std::thread ui([&] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = SlowMainWndProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"CorvaneTestSlowMain";
        RegisterClassW(&wc);
        HWND hWnd = CreateWindowW(wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                  wc.hInstance, nullptr);
        SetTimer(hWnd, kEndTimer, 50, nullptr);
        hMain = hWnd;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    });
    ASSERT_TRUE(corvane::test::WaitUntil([&] { return hMain.load() != nullptr; }, 5000));
    g_hMainWnd = hMain;
    WriteLog(LOG_INFO, L"a line for the Log window\n");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(EXPORT_RET_LOG_WND_INFO_OK, ExportLogWndInfo()) << "export " << i;
        // The window it read is closed, not yet ended, when the next export comes.
        EXPECT_TRUE(corvane::test::WaitUntil([] {
            HWND hLog = FindOwnWindow(L"#32770", LogTitle().c_str());
            return hLog && !IsWindowVisible(hLog);
        }, 5000)) << "export " << i;
    }
    std::wstring text;
    EXPECT_TRUE(corvane::test::ReadFileUtf16(m_folder.File(L"LogWndInfo.txt"), &text));
    EXPECT_TRUE(Has(text, L"a line for the Log window"));
    g_hMainWnd = nullptr;
    PostMessageW(hMain, WM_CLOSE, 0, 0);
    ui.join();
}

TEST(UpdateCheck, CommandLineIsQuotedFullPathAndRefusesUnsafeFields) {
    wchar_t szLine[512] = {};
    ASSERT_TRUE(BuildUpdaterCommandLine(L"C:\\Program Files\\Corvane\\", L"check", L"https://u.example/x", L"kovra.exe",
                                        L"1.0.1.0000", L"password", szLine, 512));
    // The program path is quoted because it contains a space, the fields after it are not. The
    // closing dash is added by the builder; the caller passes nothing for it.
    EXPECT_STREQ(L"\"C:\\Program Files\\Corvane\\Relivo.exe\" check https://u.example/x kovra.exe 1.0.1.0000 password -",
                 szLine);
    // Fields go in unquoted, so a space or tab would split one into two arguments, a quote would
    // upset the quoting, and an empty one would shift those that follow. The file must be a bare
    // name, without folder or drive.
    const struct {
        const wchar_t* pszUrl;
        const wchar_t* pszFile;
    } bad[] = {{L"https://a b", L"kovra.exe"}, {L"https://a\"b", L"kovra.exe"}, {L"", L"kovra.exe"},
               {L"https://a", L"..\\evil.exe"}, {L"https://a", L"C:evil.exe"}, {L"https://a\t", L"kovra.exe"}};
    for (const auto& b : bad)
        EXPECT_FALSE(BuildUpdaterCommandLine(L"C:\\p\\", L"check", b.pszUrl, b.pszFile, L"1", L"cookie", szLine, 512))
            << b.pszUrl << " " << b.pszFile;
    // The quoted path alone takes 17 characters and " check" brings it to 23, so 20 cannot hold
    // the line.
    EXPECT_FALSE(BuildUpdaterCommandLine(L"C:\\p\\", L"check", L"https://a", L"k.exe", L"1", L"cookie", szLine, 20))
        << "too long";
}

std::string PercentDecode(const std::wstring& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present, otherwise the percent sign is copied as it is. "%2B" gives
        // 0x2B, a plus sign; adding 2 here and 1 in the loop steps over the three characters.
        if (text[i] == L'%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.begin() + i + 1, text.begin() + i + 3), nullptr, 16));
            i += 2;
        } else {
            out += static_cast<char>(text[i]);
        }
    }
    return out;
}

std::wstring DecodeUtf16Base64(const std::string& text) {
    std::vector<BYTE> bytes(text.size() + 4, 0);
    // Goes in as the room in the buffer and comes back as the number of bytes decoded; two of them
    // make one wchar_t on Windows.
    int nSize = static_cast<int>(bytes.size());
    // A marker no test expects, so a decoding failure shows up in the caller's comparison.
    if (!Base64Decode(text.c_str(), static_cast<int>(text.size()), bytes.data(), &nSize)) return L"<bad>";
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), static_cast<size_t>(nSize) / 2);
}

TEST(UpdateCheck, ModeTwoAddressIsOneLineWithEncodedUserInfo) {
    // 40 characters make more than one line of Base64; "?" gives "/", U+00FB "+", the end "=".
    const std::wstring user = L"\x00FBser";
    // 5 + 35 = 40 characters are 80 bytes, which Base64 turns into 27 groups of 4, 108 characters.
    // 80 leaves a remainder of 2 when divided by 3, hence one "=" at the end.
    const std::wstring credential = L"p?ss\x00FB" + std::wstring(35, L'?');
    std::wstring url;
    ASSERT_TRUE(BuildRelivoAddress(user.c_str(), credential.c_str(), L"vpn.example", L"443", L"kovra.xml", &url));
    EXPECT_EQ(std::wstring::npos, url.find_first_of(L"\r\n")) << corvane::test::Narrow(url);
    ASSERT_EQ(0u, url.find(L"https://"));
    // The first @ is the separator, since neither Base64 nor percent encoding produces one; the
    // same holds for the colon below.
    const size_t nAt = url.find(L'@');
    ASSERT_NE(std::wstring::npos, nAt);
    EXPECT_EQ(L"@vpn.example:443/kovra.xml", url.substr(nAt));
    const std::wstring userInfo = url.substr(8, nAt - 8);
    EXPECT_EQ(std::wstring::npos, userInfo.find_first_of(L"+/=")) << corvane::test::Narrow(userInfo);
    const size_t nColon = userInfo.find(L':');
    ASSERT_NE(std::wstring::npos, nColon);
    EXPECT_EQ(user, DecodeUtf16Base64(PercentDecode(userInfo.substr(0, nColon))));
    EXPECT_EQ(credential, DecodeUtf16Base64(PercentDecode(userInfo.substr(nColon + 1))));

    // The preset text shows that a refusal empties the result instead of leaving an old address in
    // it.
    url = L"untouched";
    EXPECT_FALSE(BuildRelivoAddress(L"u", L"c", std::wstring(480, L'h').c_str(), L"443", L"kovra.xml", &url))
        << "too long is refused, not cut";
    EXPECT_EQ(L"", url);
}

TEST(UpdateCheck, InstallerIsHeldAgainstChangeWhileItIsRun) {
    corvane::test::TempFolder folder;
    const std::wstring path = folder.File(L"kovra.exe");
    ASSERT_TRUE(corvane::test::WriteFileBytes(path, "MZ", 2));
    HANDLE hHeld = OpenInstallerForRun(path.c_str());
    ASSERT_NE(nullptr, hHeld);
    // This open shares everything itself, so a refusal can come only from the handle already held.
    HANDLE hWrite = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(INVALID_HANDLE_VALUE, hWrite);
    if (hWrite != INVALID_HANDLE_VALUE) CloseHandle(hWrite);
    // Renaming and deleting need delete access, which the held handle does not share.
    EXPECT_FALSE(MoveFileW(path.c_str(), folder.File(L"other.exe").c_str())) << "not swapped under the check";
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    // Sharing only reads would fail against a handle opened for writing, so success also shows
    // that the held one has read access alone.
    HANDLE hRead = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, hRead) << "the installer can still be read and started";
    if (hRead != INVALID_HANDLE_VALUE) CloseHandle(hRead);
    CloseHandle(hHeld);
    // A missing file gives null, unlike CreateFileW, which gives INVALID_HANDLE_VALUE.
    EXPECT_EQ(nullptr, OpenInstallerForRun(folder.File(L"none.exe").c_str()));
}

TEST(UpdateCheck, LoginKindWord) {
    // The first argument decides on its own: true gives cookie even for password authentication.
    EXPECT_STREQ(L"cookie", UpdaterLoginKind(true, AUTH_PASSWORD));
    EXPECT_STREQ(L"cookie", UpdaterLoginKind(false, AUTH_COOKIE));
    EXPECT_STREQ(L"cookie", UpdaterLoginKind(false, AUTH_CERT));
    EXPECT_STREQ(L"password", UpdaterLoginKind(false, AUTH_PASSWORD));
    // An unknown kind gives null and not a default word, so callers have to test for it.
    EXPECT_EQ(nullptr, UpdaterLoginKind(false, 9));
}

TEST(UpdateCheck, UnsignedInstallerIsNotTrusted) {
    corvane::test::TempFolder folder;
    const std::wstring path = folder.File(L"kovra.exe");
    // A real program without a signature, so the refusal is not due to a malformed file.
    // AutoClient.exe has to be in the test's folder.
    ASSERT_TRUE(CopyFileW((corvane::test::TestExeFolder() + L"AutoClient.exe").c_str(), path.c_str(), FALSE));
    EXPECT_FALSE(IsAuthenticodeSigned(path.c_str()));
    EXPECT_FALSE(IsAuthenticodeSigned(folder.File(L"none.exe").c_str()));
}

TEST(UpdateCheck, CompareFileVersionOfMissingFile) {
    // With no file to read a version from, the comparison still gives a definite answer, 1.
    EXPECT_EQ(1, CompareFileVersion(L"corvane-no-such-installer.exe", L"1.0.1.0000"));
}

}  // namespace
