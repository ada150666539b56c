// The login dialog driven by window messages: template by mode, the field checks and their
// messages, the lock-out refusal, naming of new connections, and the request that reaches
// the tunnel program.
#include "control/brute_force_guard.h"
#include "control/command_line.h"
#include "control/conn_state.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "platform/log.h"
#include "res/resource.h"
#include "tests/login/login_fixture.h"

namespace login {
namespace {

using road::LoadText;

// Six characters, far below any length limit tested here, so a refusal can only come from the
// characters themselves.
const wchar_t kCyrillic[] = L"\x043F\x0430\x0440\x043E\x043B\x044C";  // not in code page 1252

TEST(LoginTemplate, ChosenByModeAndFileCertificate) {
    // A result of 0 means that the mode has no template. A file certificate removes the PIN field
    // from the two PIN modes without GM, while the GM modes keep their template whatever the flag
    // says.
    struct Case {
        uint16_t mode;
        int noFile, withFile;
    } cases[] = {
        {MODE_PASSWORD, IDD_LOGIN, IDD_LOGIN},
        {MODE_PASSWORD_PIN, IDD_LOGIN_PASSWORD_PIN, IDD_LOGIN},
        {MODE_PIN, IDD_LOGIN_PIN, IDD_LOGIN_CERT_FILE},
        {MODE_GM_PASSWORD, IDD_LOGIN, IDD_LOGIN},
        {MODE_GM_PASSWORD_PIN, IDD_LOGIN_PASSWORD_PIN, IDD_LOGIN_PASSWORD_PIN},
        {MODE_GM_PIN, IDD_LOGIN_PIN, IDD_LOGIN_PIN},
        {MODE_NONE, IDD_LOGIN, IDD_LOGIN},
        {7, 0, 0},
        {0xFFFF, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.noFile, LoginTemplateForMode(c.mode, 0)) << c.mode;
        EXPECT_EQ(c.withFile, LoginTemplateForMode(c.mode, 1)) << c.mode;
    }
}

// The stored text must be one digit from 0 to 6. Anything else falls back to MODE_NONE, the same
// value as "6"; "12" is not cut to its first digit, and a null pointer is accepted.
TEST(LoginTemplate, StoredModeTexts) {
    EXPECT_EQ(MODE_PASSWORD, ParseLoginMode(L"0"));
    EXPECT_EQ(MODE_GM_PIN, ParseLoginMode(L"5"));
    EXPECT_EQ(MODE_NONE, ParseLoginMode(L"6"));
    for (const wchar_t* bad : {L"", L"7", L"12", L"x", L"-1"}) EXPECT_EQ(MODE_NONE, ParseLoginMode(bad));
    EXPECT_EQ(MODE_NONE, ParseLoginMode(nullptr));
}

TEST_F(LoginTest, OpenDialogHasTheFieldsOfItsTemplate) {
    // The options column is true just for the rows that end up with IDD_LOGIN, including the PIN
    // mode whose file certificate moves it to that template.
    struct Case {
        uint16_t mode;
        DWORD fileCert;
        bool user, password, pin, options;
    } cases[] = {
        {MODE_PASSWORD, 0, true, true, false, true},
        {MODE_PASSWORD_PIN, 0, true, true, true, false},
        {MODE_PASSWORD_PIN, 1, true, true, false, true},
        {MODE_PIN, 0, false, false, true, false},
        {MODE_PIN, 1, false, false, false, false},
        {MODE_GM_PASSWORD_PIN, 1, true, true, true, false},
        {MODE_NONE, 0, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " file " << c.fileCert);
        // Mode and file certificate are set before Open, because the template is chosen when the
        // dialog is created and does not follow later changes.
        g_wLoginMode = c.mode;
        m_fileCert.Set(c.fileCert);
        HWND hDlg = Open();
        ASSERT_TRUE(hDlg);
        EXPECT_EQ(L"Login", corvane::test::GetWindowTextOf(hDlg));
        for (int id : {IDC_SAVED_CONNECTION, IDC_SERVER, IDC_PORT, IDC_MODE, IDOK, IDC_LOGIN_CANCEL})
            EXPECT_TRUE(GetDlgItem(hDlg, id)) << id;
        // Compares presence with the column in both directions, so a field that should be missing
        // fails the test just like one that is absent by mistake.
        EXPECT_EQ(c.user, GetDlgItem(hDlg, IDC_USERNAME) != nullptr);
        EXPECT_EQ(c.password, GetDlgItem(hDlg, IDC_PASSWORD) != nullptr);
        EXPECT_EQ(c.pin, GetDlgItem(hDlg, IDC_PIN) != nullptr);
        EXPECT_EQ(c.options, GetDlgItem(hDlg, IDC_LOGIN_TEST) != nullptr);
        EXPECT_TRUE(GetWindowLongW(hDlg, GWL_EXSTYLE) & WS_EX_TOPMOST);
        // Each row needs a dialog of its own. Closing has to clear g_hLoginDlg, since a handle
        // left there stands for a dialog that is still open.
        CloseAll();
        EXPECT_EQ(nullptr, g_hLoginDlg);
    }
}

TEST_F(LoginTest, ModeWithoutTemplateOpensNothing) {
    g_wLoginMode = 9;
    // Called on the test's own thread and not through Open, so the check below is reached only if
    // the call comes back by itself.
    ShowLoginDialog(nullptr, TRUE);  // returns at once
    EXPECT_EQ(nullptr, g_hLoginDlg);
}

TEST_F(LoginTest, FieldChecksShowTheirMessageAndFocusTheField) {
    StartStandIn();
    const std::wstring tooLong = L"The entry is too long";
    const std::wstring notInCodePage = L"The entry holds characters that the system code page cannot represent";
    // The last rows depend on which characters the code page lacks. Under another code page they
    // could be valid entries, so the test stops here instead of giving misleading results.
    ASSERT_EQ(GetACP(), 1252u);
    // Each row spoils one field and leaves the others valid, so the message and the focus can be
    // traced to that field. The port has to be a plain number above 0 and below 65536. The long
    // user name has 65 characters: it fits the edit control but not the request.
    struct Case {
        const wchar_t *server, *port, *user, *password;
        std::wstring text;
        int focus;
    } cases[] = {
        {L"", L"443", L"alice", L"pw", LoadText(IDS_INVALID_HOST), IDC_SERVER},
        {L"127.0.0.1", L"", L"alice", L"pw", LoadText(IDS_INVALID_PORT), IDC_PORT},
        {L"127.0.0.1", L"0", L"alice", L"pw", LoadText(IDS_INVALID_PORT), IDC_PORT},
        {L"127.0.0.1", L"65536", L"alice", L"pw", LoadText(IDS_INVALID_PORT), IDC_PORT},
        {L"127.0.0.1", L"4a3", L"alice", L"pw", LoadText(IDS_INVALID_PORT), IDC_PORT},
        {L"127.0.0.1", L"443", L"", L"pw", LoadText(IDS_USERNAME_EMPTY), IDC_USERNAME},
        {L"127.0.0.1", L"443", L"alice", L"", LoadText(IDS_PASSWORD_EMPTY), IDC_PASSWORD},
        // The edit takes 95 characters; the request holds 63 bytes.
        {L"127.0.0.1", L"443", L"u123456789u123456789u123456789u123456789u123456789u123456789u1234", L"pw", tooLong,
         IDC_USERNAME},
        {L"h123456789h123456789h123456789h123456789h123456789.example", L"443", L"alice", L"pw", tooLong, IDC_SERVER},
        // What the code page lacks would go out as "?" or a look-alike (code page 1252 here).
        {L"127.0.0.1", L"443", kCyrillic, L"pw", notInCodePage, IDC_USERNAME},
        {L"127.0.0.1", L"443", L"\x0100" L"da", L"pw", notInCodePage, IDC_USERNAME},
        {L"127.0.0.1", L"443", L"alice", kCyrillic, notInCodePage, IDC_PASSWORD},
    };
    // One dialog serves the whole table, which also shows that a refusal leaves it usable. For
    // that reason each row writes all four fields and inherits nothing from the row before.
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "server '" << road::Narrow(c.server) << "' port '" << road::Narrow(c.port)
                                        << "' user '" << road::Narrow(c.user) << "'");
        SetField(hDlg, IDC_SERVER, c.server);
        SetField(hDlg, IDC_PORT, c.port);
        SetField(hDlg, IDC_USERNAME, c.user);
        SetField(hDlg, IDC_PASSWORD, c.password);
        EXPECT_EQ(c.text, LoginExpectingBox(hDlg));
        // The dialog's thread moves the focus once the box has gone.
        EXPECT_TRUE(FocusComesTo(hDlg, c.focus));
        EXPECT_EQ(hDlg, g_hLoginDlg) << "the dialog stays open";
        EXPECT_EQ(L"Login", corvane::test::GetWindowTextOf(hDlg));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDOK)));
        EXPECT_EQ('\0', g_conn.password[0]) << "a refused login leaves no password in the request";
    }
    // Gives a request sent by mistake time to arrive; an immediate look could find the list empty
    // too early.
    Sleep(300);
    EXPECT_TRUE(ConnectRequests().empty());
}

TEST_F(LoginTest, PasswordLoginFillsTheRequestAndReachesTheTunnelProgram) {
    StartStandIn();
    struct Case {
        // Only the GM mode adds a flag to init. MODE_NONE is sent exactly like a plain password
        // login.
        uint16_t mode;
        uint32_t init;
    } cases[] = {{MODE_PASSWORD, 0}, {MODE_GM_PASSWORD, KV_FLAG_GM}, {MODE_NONE, 0}};
    // The list of requests keeps growing over the three passes, so each pass waits for more than
    // were there before and then reads the newest.
    size_t nSent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        g_wLoginMode = c.mode;
        HWND hDlg = Open();
        ASSERT_TRUE(hDlg);
        SetField(hDlg, IDC_SAVED_CONNECTION, L"");
        SetField(hDlg, IDC_SERVER, L"127.0.0.1");
        SetField(hDlg, IDC_PORT, L"4433");
        SetField(hDlg, IDC_USERNAME, L"alice");
        SetField(hDlg, IDC_PASSWORD, L"s3cret");
        corvane::test::PressButton(hDlg, IDOK);
        // The request is seen some time after the button press, so the test polls for up to ten
        // seconds. It must stop here on a timeout, because back() needs a list with at least one
        // entry.
        ASSERT_TRUE(road::WaitUntil([&] { return ConnectRequests().size() > nSent; }, 10000));
        CONN_INFO sent = ConnectRequests().back();
        nSent = ConnectRequests().size();
        EXPECT_STREQ("127.0.0.1", sent.host);
        EXPECT_EQ(4433, sent.port);
        EXPECT_STREQ("alice", sent.user);
        EXPECT_STREQ("s3cret", sent.password);
        EXPECT_EQ(AUTH_PASSWORD, sent.authtype);
        EXPECT_EQ(c.init, sent.init);
        EXPECT_EQ(L"Logging in", corvane::test::GetWindowTextOf(hDlg));
        for (int id : {IDC_SERVER, IDOK, IDC_MODE}) EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, id)));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDC_LOGIN_CANCEL))) << "Cancel ends the attempt";
        EXPECT_EQ(L"alice@127.0.0.1:4433", Field(hDlg, IDC_SAVED_CONNECTION));
        // The entry waits as pending until the connection is reported. It already carries the
        // generated name and the mode as decimal text, the form ParseLoginMode reads.
        USER_INFO pending;
        ASSERT_TRUE(GetPendingUserInfo(&pending));
        EXPECT_STREQ(L"alice@127.0.0.1:4433", pending.szAliasId);
        EXPECT_EQ(std::to_wstring(c.mode), pending.szLoginMode);
        // Puts the dialog back to idle by hand, as the end of an attempt would, so that title and
        // buttons can be checked before it closes.
        SetLoginDialogState(hDlg, TRUE);
        EXPECT_EQ(L"Login", corvane::test::GetWindowTextOf(hDlg));
        EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDOK)));
        CloseAll();
    }
    EXPECT_EQ(std::wstring::npos, GetLogText().find(L"s3cret")) << "the password is never logged";
}

TEST_F(LoginTest, NewConnectionWithTheValuesOfASavedOneGetsAUniqueName) {
    StartStandIn();
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    auto login = [&] {
        // The previous login leaves its generated name in this field, so it is emptied to make the
        // second attempt a new connection again.
        SetField(hDlg, IDC_SAVED_CONNECTION, L"");
        FillLocalLogin(hDlg, L"bob");
        // The count is taken before the press. Taken afterwards, it could already include the new
        // request and the wait would run out.
        size_t n = ConnectRequests().size();
        corvane::test::PressButton(hDlg, IDOK);
        return road::WaitUntil([&] { return ConnectRequests().size() > n; }, 10000);
    };
    ASSERT_TRUE(login());
    EXPECT_EQ(L"bob@127.0.0.1:443", Field(hDlg, IDC_SAVED_CONNECTION));
    USER_INFO pending;
    ASSERT_TRUE(GetPendingUserInfo(&pending));
    SaveConnectedUserInfo(&pending);  // the tunnel reported the connected state
    SetLoginDialogState(hDlg, TRUE);
    ASSERT_TRUE(login());
    EXPECT_EQ(L"bob@127.0.0.1:443_1", Field(hDlg, IDC_SAVED_CONNECTION));
    ASSERT_TRUE(GetPendingUserInfo(&pending));
    EXPECT_STREQ(L"bob@127.0.0.1:443_1", pending.szAliasId);
}

TEST_F(LoginTest, SavedConnectionFillsTheFieldsAndAChangedValueGetsANewName) {
    StartStandIn();
    // The last three texts are mode, password and the remember flag. "work" is added as the
    // current connection, which is why the dialog opens with it; "home" has a password too, but
    // its flag is 0 and the field must stay empty.
    AddSaved(MakeSaved(L"work", L"carol", L"127.0.0.1", L"8443", L"0", L"kept", L"1"), true);
    USER_INFO home = MakeSaved(L"home", L"dave", L"10.1.1.1", L"443", L"0", L"notkept", L"0");
    CopyUserField(home.szForgotPasswordUrl, L"https://vpn.example.com/forgot");
    AddSaved(home, false);
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    EXPECT_EQ(2, SendDlgItemMessageW(hDlg, IDC_SAVED_CONNECTION, CB_GETCOUNT, 0, 0));
    EXPECT_EQ(L"work", Field(hDlg, IDC_SAVED_CONNECTION));
    EXPECT_EQ(L"127.0.0.1", Field(hDlg, IDC_SERVER));
    EXPECT_EQ(L"8443", Field(hDlg, IDC_PORT));
    EXPECT_EQ(L"carol", Field(hDlg, IDC_USERNAME));
    EXPECT_EQ(L"kept", Field(hDlg, IDC_PASSWORD)) << "remembered";

    HWND hCombo = GetDlgItem(hDlg, IDC_SAVED_CONNECTION);
    SendMessageW(hCombo, CB_SETCURSEL, 1, 0);
    // CB_SETCURSEL raises no CBN_SELCHANGE, so the notification is sent by hand. Without it the
    // fields would keep the values of "work".
    SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_SAVED_CONNECTION, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hCombo));
    EXPECT_EQ(L"10.1.1.1", Field(hDlg, IDC_SERVER));
    EXPECT_EQ(L"dave", Field(hDlg, IDC_USERNAME));
    EXPECT_EQ(L"", Field(hDlg, IDC_PASSWORD)) << "not remembered";
    USER_INFO current;
    // Choosing an entry is enough to make it the current user; no login is needed. The
    // forgotten-password menu follows at the same moment, as "home" carries an address for it.
    ASSERT_TRUE(g_objXMLConfig.GetCurrentUser(&current));
    EXPECT_STREQ(L"home", current.szAliasId);
    EXPECT_EQ(1, g_bForgotPwdMenu);
    wchar_t szMenuUrl[FORGOT_PWD_MENU_URL_LEN] = {};
    GetForgotPwdMenuUrl(szMenuUrl, ARRAYSIZE(szMenuUrl));
    EXPECT_STREQ(L"https://vpn.example.com/forgot", szMenuUrl);

    // A typed name of a saved connection chooses it as well.
    SetField(hDlg, IDC_SAVED_CONNECTION, L"work");
    // Stands for the notification that typing raises. The handler has to match the whole text
    // against the saved names and then fill the fields as a selection does.
    SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_SAVED_CONNECTION, CBN_EDITUPDATE), reinterpret_cast<LPARAM>(hCombo));
    EXPECT_EQ(L"carol", Field(hDlg, IDC_USERNAME));
    ASSERT_TRUE(g_objXMLConfig.GetCurrentUser(&current));
    EXPECT_STREQ(L"work", current.szAliasId);

    // The saved name with its own values is kept; with a changed port it gets a new one.
    SendMessageW(hCombo, CB_SETCURSEL, 0, 0);
    SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_SAVED_CONNECTION, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hCombo));
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(road::WaitUntil([&] { return ConnectRequests().size() == 1; }, 10000));
    EXPECT_EQ(L"work", Field(hDlg, IDC_SAVED_CONNECTION));
    EXPECT_STREQ("kept", ConnectRequests()[0].password);
    // OK is disabled while an attempt runs, so the dialog must be made idle before the button can
    // start the second login.
    SetLoginDialogState(hDlg, TRUE);
    // "work" was saved with port 8443. The difference makes the dialog drop that name and build
    // one from the fields, so the saved entry is not reused for other values.
    SetField(hDlg, IDC_PORT, L"9443");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(road::WaitUntil([&] { return ConnectRequests().size() == 2; }, 10000));
    EXPECT_EQ(L"carol@127.0.0.1:9443", Field(hDlg, IDC_SAVED_CONNECTION));
}

TEST_F(LoginTest, ChoosingASavedConnectionOfAnotherModeOpensItsTemplate) {
    AddSaved(MakeSaved(L"plain", L"erin", L"10.0.0.1", L"443", L"0"), true);
    // Mode 4 is MODE_GM_PASSWORD_PIN, whose template has a PIN field that the open one lacks. The
    // dialog therefore has to be replaced; filling its fields is not enough.
    AddSaved(MakeSaved(L"gm", L"erin", L"10.0.0.2", L"443", L"4"), false);
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    EXPECT_FALSE(GetDlgItem(hDlg, IDC_PIN));
    HWND hCombo = GetDlgItem(hDlg, IDC_SAVED_CONNECTION);
    SendMessageW(hCombo, CB_SETCURSEL, 1, 0);
    // Posted and not sent: the handler replaces the very dialog that receives the message, and the
    // test should not be waiting inside that call.
    PostMessageW(hDlg, WM_COMMAND, MAKEWPARAM(IDC_SAVED_CONNECTION, CBN_SELCHANGE), reinterpret_cast<LPARAM>(hCombo));
    HWND hNew = WaitForNewDialog(hDlg);
    ASSERT_TRUE(hNew);
    EXPECT_EQ(MODE_GM_PASSWORD_PIN, g_wLoginMode);
    EXPECT_TRUE(GetDlgItem(hNew, IDC_PIN)) << "template 139";
    EXPECT_EQ(L"gm", Field(hNew, IDC_SAVED_CONNECTION));
    EXPECT_EQ(L"10.0.0.2", Field(hNew, IDC_SERVER));
    // Accepts both ways of going away: the old window may be destroyed already or merely hidden.
    EXPECT_FALSE(IsWindow(hDlg) && IsWindowVisible(hDlg)) << "the old template is gone";
}

// The dialog's thread is held in a hook for a while, as by a login step that waits.
UINT BusyMessage() {
    // The registered number is unique to this text in the session, so it cannot collide with a
    // message the dialog handles. The static keeps it after the first call.
    static const UINT s_uBusy = RegisterWindowMessageW(L"CorvaneTestBusy");
    return s_uBusy;
}

LRESULT CALLBACK HoldOnBusyMessage(int nCode, WPARAM wParam, LPARAM lParam) {
    const MSG* pMsg = reinterpret_cast<const MSG*>(lParam);
    // Acts only when the message is taken off the queue. A peek that leaves it there calls the
    // hook as well and would hold the thread a second time.
    if (nCode == HC_ACTION && wParam == PM_REMOVE && pMsg->message == BusyMessage()) Sleep(2000);
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

TEST_F(LoginTest, EndingTheDialogFromAnotherThreadDoesNotWaitForItsThread) {
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    const DWORD dwThread = GetWindowThreadProcessId(hDlg, nullptr);
    // Limited to the dialog's thread. The module is null because the hook procedure lies in this
    // same process.
    HHOOK hHook = SetWindowsHookExW(WH_GETMESSAGE, HoldOnBusyMessage, nullptr, dwThread);
    ASSERT_TRUE(hHook);
    PostMessageW(hDlg, BusyMessage(), 0, 0);
    // The hold lasts 2000 ms, so about 1700 ms remain when the dialog is ended. A call that waited
    // for that thread would clearly exceed the limit of 1000 ms checked below.
    Sleep(300);  // the dialog's thread is now held
    const DWORD dwStart = GetTickCount();
    EndLoginDialog(hDlg);
    EXPECT_LT(GetTickCount() - dwStart, 1000u) << "the end is posted, not waited for";
    // Cleared by the calling thread at once, while the window itself still exists and its thread
    // is held.
    EXPECT_EQ(nullptr, g_hLoginDlg);
    EXPECT_TRUE(road::WaitUntil([this] { return m_bDone.load(); }, 10000)) << "the dialog ends on its own thread";
    UnhookWindowsHookEx(hHook);
}

TEST_F(LoginTest, LockedOutLoginShowsTheTimeItEndsAndSendsNothing) {
    StartStandIn();
    // The process id gives each run its own registry key, so failure records of another run cannot
    // count here.
    std::wstring subkey = L"Software\\Ferrowyn\\Ferrowyn Corvane\\SecureLogin" + std::to_wstring(GetCurrentProcessId());
    {
        CBruteForceGuard guard(DefaultLocalTimeSource(), subkey.c_str());
        g_pBruteForceGuard = &guard;
        // Three failures for the same user, host and port are enough to lock that login. The
        // assertion after the loop makes sure of it and yields the end time for the message.
        for (int i = 0; i < 3; ++i) guard.AddFailedLogonRecord(L"frank", L"127.0.0.1", L"443");
        SYSTEMTIME until = {};
        ASSERT_TRUE(guard.IsLockedOut(L"frank", L"127.0.0.1", L"443", &until));
        wchar_t szTime[64] = {};
        GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &until, nullptr, szTime, 64);
        std::wstring format = LoadText(IDS_LOGIN_LOCKED_OUT);
        // Builds the expected text from the part of the format before %s and the time in the
        // user's locale format. Anything a translation put after %s would have to be added here.
        std::wstring expected = format.substr(0, format.find(L"%s")) + szTime;

        HWND hDlg = Open();
        ASSERT_TRUE(hDlg);
        FillLocalLogin(hDlg, L"frank");
        EXPECT_EQ(expected, LoginExpectingBox(hDlg));
        EXPECT_EQ(L"Login", corvane::test::GetWindowTextOf(hDlg)) << "left idle";
        // Another login key is not locked.
        SetField(hDlg, IDC_USERNAME, L"grace");
        corvane::test::PressButton(hDlg, IDOK);
        EXPECT_TRUE(road::WaitUntil([&] { return ConnectRequests().size() == 1; }, 10000));
        CloseAll();
        // The global points to the local guard, so it is reset before the block ends. The dialogs
        // are closed first because they may still use the guard.
        g_pBruteForceGuard = nullptr;
    }
    // Done after the block, when the guard that worked with this key no longer exists.
    RegDeleteTreeW(HKEY_CURRENT_USER, subkey.c_str());
    ASSERT_EQ(1u, ConnectRequests().size());
    EXPECT_STREQ("grace", ConnectRequests()[0].user);
}

TEST_F(LoginTest, CertificateOnlyWithFileCertificateChecksNoPinAndReopens) {
    g_wLoginMode = MODE_PIN;
    m_fileCert.Set(1);
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    EXPECT_FALSE(GetDlgItem(hDlg, IDC_PIN)) << "template 116";
    SetField(hDlg, IDC_SERVER, L"127.0.0.1");
    SetField(hDlg, IDC_PORT, L"443");
    // No certificate is configured in this prefix: its identity cannot be read.
    EXPECT_EQ(LoadText(IDS_CERT_NOT_FOUND), LoginExpectingBox(hDlg));
    EXPECT_TRUE(WaitForNewDialog(hDlg)) << "the dialog is opened anew";
    // With the flag set, the dialog that opens anew does not start an auto login by itself.
    EXPECT_EQ(1, g_bStopAutoConnect);
}

TEST_F(LoginTest, UsbKeyLoginNeedsAPin) {
    g_wLoginMode = MODE_PASSWORD_PIN;
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    FillLocalLogin(hDlg, L"heidi");
    // The three attempts show the order of the checks: an empty PIN first, then characters that
    // cannot be converted, and only then the search for a certificate.
    EXPECT_EQ(LoadText(IDS_PIN_EMPTY), LoginExpectingBox(hDlg));
    EXPECT_TRUE(FocusComesTo(hDlg, IDC_PIN));
    SetField(hDlg, IDC_PIN, kCyrillic);
    EXPECT_EQ(L"The entry holds characters that the system code page cannot represent", LoginExpectingBox(hDlg))
        << "refused before the provider is offered anything";
    EXPECT_TRUE(FocusComesTo(hDlg, IDC_PIN));
    SetField(hDlg, IDC_PIN, L"123456");
    EXPECT_EQ(LoadText(IDS_CERT_NOT_FOUND), LoginExpectingBox(hDlg)) << "no USB key in this prefix";
    EXPECT_TRUE(WaitForNewDialog(hDlg));
    EXPECT_EQ('\0', g_conn.pin[0]) << "the PIN does not stay in the request";
}

void ForgetGMChoice() {
    // Results are ignored on purpose: a value that is already missing is the state wanted. The
    // three values together form the stored choice.
    for (const wchar_t* pszValue : {L"DevName", L"AppName", L"ConName"})
        RegDeleteKeyValueW(HKEY_CURRENT_USER, g_szCertSettingsKey, pszValue);
}

// Each refusal of the GM token's PIN check has its own message, through the stand-in token
// library beside the test program: token "TokenA" with PIN 123456.
TEST_F(LoginTest, GMTokenLoginTellsWhyThePinFailed) {
    corvane::test::TempFolder token;
    ASSERT_TRUE(corvane::test::WriteFileBytes(token.File(L"cert.der"), "DER", 3));
    const std::string cert = road::Narrow(token.File(L"cert.der"));
    // The numbers beside the rows are the results of the PIN check. The same wrong PIN gives two
    // messages: with three attempts allowed it is reported as incorrect, with one it locks the
    // token.
    const struct {
        bool bChoice;         // the token choice is stored
        int nAttempts;        // attempts the token allows
        const wchar_t* pszPin;
        UINT uExpected;
        const wchar_t* pszText;  // the message when it is no string of the table
    } rows[] = {
        {false, 3, L"123456", IDS_GM_CERT_INVALID},   // -1: no token chosen
        {true, 3, L"", IDS_PIN_EMPTY},                // -2
        {true, 3, L"12345", IDS_GM_PIN_TOO_SHORT},    // -5
        {true, 3, L"654321", IDS_GM_PIN_INCORRECT},   // -3: attempts left
        {true, 1, L"654321", IDS_GM_PIN_LOCKED},      // -4: the last attempt failed
        // refused before the token is offered anything
        {true, 3, kCyrillic, 0, L"The entry holds characters that the system code page cannot represent"},
    };
    int nScript = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(road::Narrow(r.pszPin) + " " + std::to_string(r.uExpected));
        const std::wstring script = token.File(L"token" + std::to_wstring(++nScript) + L".txt");
        // The first row writes "dev TokenA", then "app AppA 123456 3", then the container line
        // with the certificate path twice. The script gets a new file name per row, so the
        // attempts start from that row's number.
        const std::string text = "dev TokenA\napp AppA 123456 " + std::to_string(r.nAttempts) + "\ncon ConA 2 " + cert +
                                 " " + cert + "\n";
        ASSERT_TRUE(corvane::test::WriteFileBytes(script, text.data(), text.size()));
        SetEnvironmentVariableW(L"CORVANE_GMTOKEN_SCRIPT", script.c_str());
        // Removes the choice that an earlier row or test stored. Otherwise the first row would
        // find a token and not report that none is chosen.
        ForgetGMChoice();
        if (r.bChoice) {
            CGMCertSelector selector;
            CGMCertInfo choice = {};
            wcscpy(choice.m_szDevName, L"TokenA");
            wcscpy(choice.m_szAppName, L"AppA");
            wcscpy(choice.m_szConName, L"ConA");
            ASSERT_EQ(0, selector.SetGMCertInfo(&choice, g_szCertSettingsKey));
        }
        g_wLoginMode = MODE_GM_PASSWORD_PIN;
        HWND hDlg = Open();
        ASSERT_TRUE(hDlg);
        FillLocalLogin(hDlg, L"ivan");
        SetField(hDlg, IDC_PIN, r.pszPin);
        // A row with its own text uses that; the others have null there and load the string by its
        // number.
        EXPECT_EQ(r.pszText ? std::wstring(r.pszText) : LoadText(r.uExpected), LoginExpectingBox(hDlg));
        EXPECT_EQ(hDlg, g_hLoginDlg) << "the dialog stays open";
        EXPECT_TRUE(FocusComesTo(hDlg, IDC_PIN)) << "focus on the PIN";
        CloseAll();
    }
    // Environment and registry outlive this test, so both are put back for the tests that follow.
    SetEnvironmentVariableW(L"CORVANE_GMTOKEN_SCRIPT", nullptr);
    ForgetGMChoice();
}

TEST_F(LoginTest, AutoLoginLogsInByItselfUnlessStopped) {
    StartStandIn();
    AddSaved(MakeSaved(L"auto", L"judy", L"127.0.0.1", L"443", L"0", L"pw", L"1"), true);
    ASSERT_TRUE(g_objXMLConfig.SetAutoLogin(L"1"));
    g_bStopAutoConnect = 1;
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    // Leaves time for an auto login to begin, so that the empty list means it was held back and
    // not merely late.
    Sleep(1200);
    EXPECT_TRUE(ConnectRequests().empty()) << "stopped";
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hDlg, IDOK)));
    CloseAll();

    // The saved entry and the setting are unchanged; the flag alone makes the difference between
    // the two halves.
    g_bStopAutoConnect = 0;
    hDlg = Open();
    ASSERT_TRUE(hDlg);
    ASSERT_TRUE(road::WaitUntil([&] { return ConnectRequests().size() == 1; }, 10000));
    CONN_INFO sent = ConnectRequests()[0];
    EXPECT_STREQ("judy", sent.user);
    // Masks the bit, since init can carry other flags as well.
    EXPECT_EQ(KV_FLAG_AUTO_LOGIN, sent.init & KV_FLAG_AUTO_LOGIN);
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"Use auto login"));
    // Switched off again, or dialogs opened by later tests would log in by themselves.
    ASSERT_TRUE(g_objXMLConfig.SetAutoLogin(L"0"));
}

TEST_F(LoginTest, CancelHidesAndShowBringsItBack) {
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    corvane::test::PressButton(hDlg, IDC_LOGIN_CANCEL);
    ASSERT_TRUE(road::WaitUntil([&] { return !IsWindowVisible(hDlg); }, 5000));
    EXPECT_EQ(hDlg, g_hLoginDlg) << "hidden, still open";
    // With a dialog already open the call shows that window and returns; the unchanged handle
    // proves that no second one was made.
    ShowLoginDialog(nullptr, TRUE);
    EXPECT_TRUE(IsWindowVisible(hDlg));
    EXPECT_EQ(hDlg, g_hLoginDlg);
}

}  // namespace
}  // namespace login

namespace login {
namespace {

// The USB Key PIN dialog of the command-line and in-browser logins: the PIN is taken only as
// typed, whole; "????" or a cut PIN would be offered to the provider.
TEST_F(LoginTest, UsbKeyPinDialogTakesOnlyAPinTheCodePageCarries) {
    ASSERT_EQ(GetACP(), 1252u);
    char szPin[USBKEY_PIN_BUF] = {};
    // Starts at a value that the dialog call does not return, not even on failure, where it gives
    // 0 or -1. That way the wait below can tell a running dialog from an ended one.
    std::atomic<INT_PTR> nEnd{-100};
    // The dialog call blocks until the dialog closes, so it runs on another thread while the test
    // operates it. That thread writes szPin and nEnd by reference, so both must outlive it.
    corvane::test::Background run([&] {
        nEnd = DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_USBKEY_PIN), nullptr, UsbKeyPinDlgProc,
                               reinterpret_cast<LPARAM>(szPin));
    });
    HWND hDlg = corvane::test::WaitForWindow(L"#32770", L"USB Key PIN", GetCurrentProcessId(), 10000);
    ASSERT_TRUE(hDlg);
    const std::wstring notInCodePage = L"The entry holds characters that the system code page cannot represent";
    // U+2212 is a minus sign that a best-fit conversion can turn into a plain hyphen, which would
    // change the PIN unnoticed. The 128 digits are valid characters and fail by length alone.
    const struct {
        std::wstring pin, text;
    } refused[] = {{kCyrillic, notInCodePage}, {L"12\x2212" L"34", notInCodePage},
                   {std::wstring(128, L'7'), L"The entry is too long"}};
    for (const auto& c : refused) {
        SetField(hDlg, IDC_USBKEY_PIN, c.pin);
        EXPECT_EQ(c.text, LoginExpectingBox(hDlg)) << road::Narrow(c.pin);
        EXPECT_TRUE(IsWindow(hDlg)) << "the dialog stays open";
    }
    SetField(hDlg, IDC_USBKEY_PIN, L"1234");
    corvane::test::PressButton(hDlg, IDOK);
    ASSERT_TRUE(corvane::test::WaitUntil([&] { return nEnd != -100; }, 5000));
    // Joined before szPin is read, so that the other thread has finished with the buffer.
    run.Join();
    EXPECT_EQ(nEnd, IDOK);
    EXPECT_STREQ(szPin, "1234") << "the PIN goes to the caller's buffer";
}

}  // namespace
}  // namespace login
