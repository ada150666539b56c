// The Change Password dialog in-process from its template: the checks before anything is
// sent, the request on the command pipe, and the verdict from the notification pipe.
#include "config/xml_config.h"
#include "control/conn_info.h"
#include "control/command_pipe.h"
#include "control/conn_state.h"
#include "control/export_api.h"
#include "res/resource.h"
#include "tests/prompts/prompt_fixture.h"
#include "ui/change_password.h"

namespace prompts {
namespace {

constexpr wchar_t kCaption[] = L"Change Password";

// m_nEnd and m_bLoaded are written by the dialog's thread, so read them after WaitForEnd has
// released m_run, not while the dialog is up.
class ChangePasswordTest : public PromptFixture {
protected:
    void SetUp() override {
        PromptFixture::SetUp();
        // Two seconds instead of the 30000 ms restored in TearDown, so a test without a verdict
        // ends soon.
        g_dwChangePwdWaitMs = 2000;
        g_conn = CONN_INFO();
        g_conn.authtype = AUTH_PASSWORD;
        SetConnUserName("alice");
    }
    void TearDown() override {
        if (m_hDlg && IsWindow(m_hDlg)) corvane::test::PressButton(m_hDlg, IDC_CHPWD_CANCEL);
        m_run.reset();
        PromptFixture::TearDown();
        g_dwChangePwdWaitMs = 30000;
        g_conn = CONN_INFO();
    }
    // The stand-in, then the dialog on a thread of its own (with the configuration loaded
    // there when a file is given).
    HWND Open(const std::string& scenario, const std::wstring& config = L"") {
        Start(scenario);
        // The path is captured by value because the thread may still need it after Open has
        // returned. The fixture is captured by pointer and so has to outlive the thread.
        m_run.reset(new Background([this, config] {
            // The dialog opens even if loading or saving fails; the test that passes a file checks
            // m_bLoaded itself.
            if (!config.empty()) m_bLoaded = g_objXMLConfig.Load(config.c_str()) && SaveCurrentUser();
            m_nEnd = DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_CHANGE_PASSWORD), nullptr,
                                     corvane::ChangePasswordProc, 0);
        }));
        m_hDlg = WaitForPrompt(kCaption);
        return m_hDlg;
    }
    // Stores the same user both as a list entry and as the current record, with old1 as the
    // password, so that a later new1 in either place shows an update. The alias id is the key the
    // success test looks the entry up by. The chain stops at the first step that fails.
    static bool SaveCurrentUser() {
        USER_INFO user;
        CopyUserField(user.szName, L"alice");
        CopyUserField(user.szHost, L"vpn.example.com");
        CopyUserField(user.szPort, L"443");
        CopyUserField(user.szPassword, L"old1");
        CopyUserField(user.szLoginMode, L"0");
        CopyUserField(user.szIsCurrent, L"1");
        CopyUserField(user.szAliasId, L"alice@vpn.example.com:443");
        CopyUserField(user.szRemPassword, L"1");
        return g_objXMLConfig.AddUser(&user) && g_objXMLConfig.SetCurrentUser(user.szAliasId) &&
               g_objXMLConfig.SetCurrentUserRecord(user);
    }
    void Enter(const std::wstring& current, const std::wstring& fresh, const std::wstring& confirm) {
        // The fields are emptied first because one test enters several sets of values into the
        // same open dialog, and text from the previous round must not remain.
        for (int nId : {IDC_CHPWD_CURRENT, IDC_CHPWD_NEW, IDC_CHPWD_CONFIRM}) SetDlgItemTextW(m_hDlg, nId, L"");
        TypeInto(m_hDlg, IDC_CHPWD_CURRENT, current);
        TypeInto(m_hDlg, IDC_CHPWD_NEW, fresh);
        TypeInto(m_hDlg, IDC_CHPWD_CONFIRM, confirm);
        corvane::test::PressButton(m_hDlg, IDC_CHPWD_OK);
    }
    // Callers poll this after answering a box: the dialog's thread enables the buttons in its own
    // time once the box has closed.
    bool ButtonsEnabled() const {
        return IsWindowEnabled(GetDlgItem(m_hDlg, IDC_CHPWD_OK)) && IsWindowEnabled(GetDlgItem(m_hDlg, IDC_CHPWD_CANCEL));
    }
    // A vanished window is not enough, since m_nEnd is assigned after DialogBoxParamW returns;
    // releasing m_run covers that gap. If the window stays, m_run is left alone for TearDown,
    // which first presses Cancel.
    bool WaitForEnd() {
        if (!WaitForPromptGone(m_hDlg)) return false;
        m_run.reset();
        return true;
    }
    // The request's user, current and new password fields.
    static std::string ChangeRequest(const std::string& user, const std::string& current, const std::string& fresh) {
        // The layout is 64 bytes for the user and 128 for each password, zero-filled: 64 + 128 +
        // 128 = 320. With "old1" as the current password, bytes 64 to 67 hold the text and byte 68
        // stays zero. Each replace swaps equal lengths, so later offsets do not move.
        std::string bytes(320, '\0');
        bytes.replace(0, user.size(), user);
        bytes.replace(64, current.size(), current);
        bytes.replace(192, fresh.size(), fresh);
        return HexOf(bytes);
    }

    HWND m_hDlg = nullptr;
    std::unique_ptr<Background> m_run;
    // -100 means the dialog has not ended; it differs from the -1 that DialogBoxParamW returns on
    // failure and from both button ids.
    INT_PTR m_nEnd = -100;
    bool m_bLoaded = false;
};

TEST_F(ChangePasswordTest, OpensWithTheUserNameAndLimitedFields) {
    ASSERT_NE(Open(""), nullptr);
    EXPECT_EQ(ItemText(m_hDlg, IDC_CHPWD_USER), L"alice");
    EXPECT_EQ(FocusOf(m_hDlg), GetDlgItem(m_hDlg, IDC_CHPWD_CURRENT));
    // Forty typed characters leave 31: the edit field cuts the entry off, well below the 127 bytes
    // the request accepts for a password.
    TypeInto(m_hDlg, IDC_CHPWD_NEW, std::wstring(40, L'x'));
    EXPECT_EQ(ItemText(m_hDlg, IDC_CHPWD_NEW), std::wstring(31, L'x'));
    corvane::test::PressButton(m_hDlg, IDC_CHPWD_CANCEL);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(m_nEnd, IDC_CHPWD_CANCEL);
}

TEST_F(ChangePasswordTest, FullWidthCharacterIsRefusedEvenWithOtherFieldsEmpty) {
    ASSERT_NE(Open(""), nullptr);
    // Both other fields are empty, so the required-field message would be due as well. Getting the
    // character message proves that this check runs first.
    Enter(L"", L"pass\xFF01", L"");
    EXPECT_EQ(AnswerMessageBox(), StringOf(IDS_PASSWORD_CHINESE));
    // Comparing the box with StringOf alone would pass whatever the resource said, so the wording
    // is pinned here too.
    EXPECT_EQ(StringOf(IDS_PASSWORD_CHINESE), L"New password cannot contain Chinese characters");
    ASSERT_TRUE(WaitUntil([&] { return ButtonsEnabled(); }, 5000));
    EXPECT_NE(GetLogText().find(L"New password cannot contain Chinese characters!"), std::wstring::npos);
    EXPECT_TRUE(m_files.Requests(QM_CHANGE_PASSWORD).empty());
}

// Current or new: "??????" would be sent for a password the code page cannot carry.
TEST_F(ChangePasswordTest, PasswordsTheCodePageCannotCarryAreNotSent) {
    // Under a Cyrillic code page the first two entries could be converted and sent, and the test
    // would prove nothing.
    ASSERT_EQ(GetACP(), 1252u) << "the values are chosen for the Western code page of the test prefix";
    const std::wstring cyrillic = L"\x043F\x0430\x0440\x043E\x043B\x044C";
    // In each case the focus must land on the field with the unsuitable text. U+0100 is the subtle
    // one: Windows can silently map it to a plain A in code page 1252, which would set a different
    // password. Its literal is split because d and a are hex digits and would otherwise be read as
    // part of the escape.
    const struct {
        std::wstring current, fresh;
        int nFocus;
    } cases[] = {{L"old1", cyrillic, IDC_CHPWD_NEW}, {cyrillic, L"new1", IDC_CHPWD_CURRENT},
                 {L"old1", L"\x0100" L"da", IDC_CHPWD_NEW}};
    ASSERT_NE(Open(""), nullptr);
    for (const auto& c : cases) {
        // The new password is repeated as the confirmation, so a mismatch cannot be the reason for
        // the refusal.
        Enter(c.current, c.fresh, c.fresh);
        EXPECT_EQ(AnswerMessageBox(), L"The entry holds characters that the system code page cannot represent");
        ASSERT_TRUE(WaitUntil([&] { return ButtonsEnabled(); }, 5000));
        EXPECT_TRUE(IsWindow(m_hDlg));
        EXPECT_EQ(FocusOf(m_hDlg), GetDlgItem(m_hDlg, c.nFocus));
    }
    EXPECT_TRUE(m_files.Requests(QM_CHANGE_PASSWORD).empty());
}

struct RefusalCase {
    const wchar_t* pszCurrent;
    const wchar_t* pszNew;
    const wchar_t* pszConfirm;
    UINT uMessage;
};

class ChangePasswordRefusalTest : public ChangePasswordTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ChangePasswordRefusalTest, SendsNothingAndReenablesTheButtons) {
    ASSERT_NE(Open(""), nullptr);
    const RefusalCase& c = GetParam();
    Enter(c.pszCurrent, c.pszNew, c.pszConfirm);
    EXPECT_EQ(AnswerMessageBox(), StringOf(c.uMessage));
    ASSERT_TRUE(WaitUntil([&] { return ButtonsEnabled(); }, 5000));
    EXPECT_TRUE(IsWindow(m_hDlg));
    EXPECT_TRUE(m_files.Requests(QM_CHANGE_PASSWORD).empty());
}

// The second case has an empty confirmation that also differs from the new password, and expects
// the required-field text: emptiness is checked before equality. In the last case the three
// entries agree, which leaves the unchanged password as the reason.
INSTANTIATE_TEST_SUITE_P(Fields, ChangePasswordRefusalTest,
                         ::testing::Values(RefusalCase{L"", L"new1", L"new1", IDS_REQUIRED_FIELD},
                                           RefusalCase{L"old1", L"new1", L"", IDS_REQUIRED_FIELD},
                                           RefusalCase{L"old1", L"new1", L"new2", IDS_PASSWORDS_MISMATCH},
                                           RefusalCase{L"same", L"same", L"same", IDS_PASSWORD_UNCHANGED}));

TEST_F(ChangePasswordTest, SuccessStoresTheNewPasswordOfTheCurrentConnection) {
    corvane::test::TempFolder dir;
    ASSERT_NE(Open("on 9 after 200 password-info 16\n", dir.File(L"CorvaneConfig.xml")), nullptr);
    Enter(L"old1", L"new1", L"new1");
    HWND hOwner = nullptr;
    std::wstring title;
    EXPECT_EQ(AnswerMessageBox(10000, &hOwner, &title), StringOf(IDS_CHANGE_PWD_OK));
    EXPECT_EQ(hOwner, m_hDlg);
    EXPECT_EQ(title, L"Ferrowyn Corvane");
    ASSERT_TRUE(WaitForEnd());
    EXPECT_TRUE(m_bLoaded);
    EXPECT_EQ(m_nEnd, IDC_CHPWD_OK);
    // Asserted, not expected, because the next line indexes the first request.
    ASSERT_EQ(m_files.Requests(QM_CHANGE_PASSWORD).size(), 1u);
    EXPECT_EQ(RequestHex(m_files, QM_CHANGE_PASSWORD)[0], ChangeRequest("alice", "old1", "new1"));
    USER_INFO stored;
    // The list entry and the current record were stored by separate calls, so both are read back;
    // updating one would leave the old password in the other.
    ASSERT_TRUE(g_objXMLConfig.FindUser(L"alice@vpn.example.com:443", &stored));
    EXPECT_STREQ(stored.szPassword, L"new1");
    ASSERT_TRUE(g_objXMLConfig.GetCurrentUser(&stored));
    EXPECT_STREQ(stored.szPassword, L"new1");
    EXPECT_NE(GetLogText().find(L"Change PassWord Success!"), std::wstring::npos);
    EXPECT_EQ(GetLogText().find(L"new1"), std::wstring::npos) << "no password in the log";
}

// The same three entries are refused under AUTH_PASSWORD; with a certificate login the comparison
// of old and new must not block the request.
TEST_F(ChangePasswordTest, CertificateLoginSendsAnUnchangedPassword) {
    g_conn.authtype = AUTH_CERT;
    ASSERT_NE(Open("on 9 after 200 password-info 1044\n"), nullptr);
    Enter(L"same", L"same", L"same");
    EXPECT_EQ(AnswerMessageBox(), StringOf(IDS_CHANGE_PWD_RETRY)) << "any other result shows its own string";
    ASSERT_TRUE(WaitForEnd());
    // The OK id says that the exchange ran to its end, not that the password was changed: here the
    // result was not a success.
    EXPECT_EQ(m_nEnd, IDC_CHPWD_OK);
    EXPECT_EQ(RequestHex(m_files, QM_CHANGE_PASSWORD)[0], ChangeRequest("alice", "same", "same"));
}

struct CorrectableCase {
    int32_t nResult;
    UINT uMessage;
    int nFocus;
};

class ChangePasswordCorrectableTest : public ChangePasswordTest, public ::testing::WithParamInterface<CorrectableCase> {};

// These two results point at an entry the user can correct, so the dialog stays open for another
// try, unlike the other failing results tested here, which close it.
TEST_P(ChangePasswordCorrectableTest, KeepsTheDialogWithTheFocusOnTheFieldToCorrect) {
    const CorrectableCase& c = GetParam();
    ASSERT_NE(Open("on 9 after 200 password-info " + std::to_string(c.nResult) + "\n"), nullptr);
    Enter(L"old1", L"new1", L"new1");
    EXPECT_EQ(AnswerMessageBox(), StringOf(c.uMessage));
    ASSERT_TRUE(WaitUntil([&] { return ButtonsEnabled(); }, 5000));
    EXPECT_TRUE(IsWindow(m_hDlg));
    EXPECT_EQ(FocusOf(m_hDlg), GetDlgItem(m_hDlg, c.nFocus));
}

INSTANTIATE_TEST_SUITE_P(Results, ChangePasswordCorrectableTest,
                         ::testing::Values(CorrectableCase{1006, IDS_CURRENT_PASSWORD_ERROR, IDC_CHPWD_CURRENT},
                                           CorrectableCase{1061, IDS_PASSWORD_HISTORY, IDC_CHPWD_NEW}));

// A string-table id has 16 bits: a larger result must not show another id's text.
struct ResultTextCase {
    int32_t nResult;
    UINT uMessage;
};

class ChangePasswordResultTextTest : public ChangePasswordTest, public ::testing::WithParamInterface<ResultTextCase> {};

TEST_P(ChangePasswordResultTextTest, OnlyAnIdWithATextShowsItsOwnText) {
    const ResultTextCase& c = GetParam();
    ASSERT_EQ(StringOf(IDS_CHANGE_PWD_FAILED), L"Change password failed");
    ASSERT_NE(Open("on 9 after 200 password-info " + std::to_string(c.nResult) + "\n"), nullptr);
    Enter(L"old1", L"new1", L"new1");
    EXPECT_EQ(AnswerMessageBox(), StringOf(c.uMessage));
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(m_nEnd, IDC_CHPWD_OK);
}

// Cut to 16 bits, 0x10010 becomes 16, the success result, 70000 becomes 4464 and -5 becomes 65531.
// 60000 fits in 16 bits but has no text, so a range check alone would not do. 1044 is the
// counter-example that keeps its own message.
INSTANTIATE_TEST_SUITE_P(Results, ChangePasswordResultTextTest,
                         ::testing::Values(ResultTextCase{0x10010, IDS_CHANGE_PWD_FAILED},  // low bits: 16
                                           ResultTextCase{70000, IDS_CHANGE_PWD_FAILED},
                                           ResultTextCase{-5, IDS_CHANGE_PWD_FAILED},
                                           ResultTextCase{60000, IDS_CHANGE_PWD_FAILED},  // no such string
                                           ResultTextCase{1044, IDS_CHANGE_PWD_RETRY}));

TEST_F(ChangePasswordTest, PasswordsThatDoNotFitTheRequestAreNotSent) {
    Start("");
    g_objExportAPI.m_bExportMode = 1;  // no box: the sender's refusal is what is looked at
    // A password field has 128 bytes and one is kept for the closing zero, so 128 characters are
    // one too many and 127, sent below, just fit.
    EXPECT_NE(SendChangePassword(std::string(128, 'o').c_str(), "new1"), 0);
    EXPECT_NE(SendChangePassword("old1", std::string(128, 'n').c_str()), 0);
    g_objExportAPI.m_bExportMode = 0;
    // A missing request cannot be polled for; the pause gives one sent by mistake time to be
    // recorded.
    Sleep(300);
    EXPECT_TRUE(m_files.Requests(QM_CHANGE_PASSWORD).empty());
    EXPECT_NE(GetLogText().find(L"Change password refused: a password is longer than 127 bytes"), std::wstring::npos);
    CChangePwdTurn turn;  // a change is sent only by the flow whose turn it is
    ASSERT_TRUE(turn.IsOwned());
    EXPECT_EQ(SendChangePassword(std::string(127, 'o').c_str(), std::string(127, 'n').c_str()), 0);
    // Exactly one request also confirms that neither of the two refused calls reached the pipe
    // late.
    ASSERT_EQ(m_files.Requests(QM_CHANGE_PASSWORD).size(), 1u);
    EXPECT_EQ(RequestHex(m_files, QM_CHANGE_PASSWORD)[0],
              ChangeRequest("alice", std::string(127, 'o'), std::string(127, 'n')));
}

// While the verdict is awaited the dialog's thread serves its messages, and Esc does not
// drop a change that went out.
TEST_F(ChangePasswordTest, NoResultTimesOutAndClosesWhileTheDialogKeepsAnswering) {
    ASSERT_NE(Open(""), nullptr);
    Enter(L"old1", L"new1", L"new1");
    // Esc has to come after the change went out; sent earlier, it could simply cancel the dialog.
    ASSERT_TRUE(WaitUntil([&] { return m_files.Requests(QM_CHANGE_PASSWORD).size() == 1; }, 5000));
    DWORD_PTR nIgnored = 0;
    // WM_NULL does nothing, but the call returns nonzero only if the dialog's thread handles it
    // within 500 ms, which a thread blocked on the verdict could not do.
    EXPECT_NE(SendMessageTimeoutW(m_hDlg, WM_NULL, 0, 0, SMTO_NORMAL, 500, &nIgnored), 0);
    PostMessageW(m_hDlg, WM_COMMAND, IDCANCEL, 0);
    EXPECT_EQ(AnswerMessageBox(), StringOf(IDS_CHANGE_PWD_TIMEOUT));
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(m_nEnd, IDC_CHPWD_OK);
    EXPECT_NE(GetLogText().find(L"Change PassWord Time out!"), std::wstring::npos);
    EXPECT_EQ(m_files.Requests(QM_CHANGE_PASSWORD).size(), 1u);
}

// A menu of the dialog's thread (the tray's, when the dialog runs on the main window's
// thread) runs its own loop: the time-out still comes on time, in a box in front.
const UINT g_uOpenMenu = RegisterWindowMessageW(L"CorvaneTestOpenMenu");
// The dialog's previous window procedure, to which MenuOpeningProc passes on the messages it does
// not handle.
WNDPROC g_pfnDialogProc = nullptr;

// TrackPopupMenu has to run on the thread that owns the window, so the test posts a registered
// message and the menu is opened from here. The call returns when the menu closes, and until then
// the menu's own loop dispatches the thread's messages.
LRESULT CALLBACK MenuOpeningProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == g_uOpenMenu) {
        HMENU hMenu = CreatePopupMenu();
        AppendMenuW(hMenu, MF_STRING, 40099, L"Item");
        SetForegroundWindow(hWnd);
        TrackPopupMenu(hMenu, TPM_RIGHTALIGN, 200, 200, 0, hWnd, nullptr);
        DestroyMenu(hMenu);
        return 0;
    }
    return CallWindowProcW(g_pfnDialogProc, hWnd, uMsg, wParam, lParam);
}

TEST_F(ChangePasswordTest, TimeOutComesOnTimeWhileAMenuLoopRunsAndTheBoxIsInFront) {
    g_dwChangePwdWaitMs = 1500;
    ASSERT_NE(Open(""), nullptr);
    g_pfnDialogProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(m_hDlg, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(MenuOpeningProc)));
    ASSERT_NE(nullptr, g_pfnDialogProc);
    Enter(L"old1", L"new1", L"new1");
    ASSERT_TRUE(WaitUntil([&] { return m_files.Requests(QM_CHANGE_PASSWORD).size() == 1; }, 5000));
    // Posted once the request is out, so the menu opens during the wait for the verdict; a sent
    // message would hold the test thread until the menu closed.
    PostMessageW(m_hDlg, g_uOpenMenu, 0, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            // The menu flag proves that the menu's loop is really running; without it a time-out
            // on time would say nothing about menus.
            GUITHREADINFO info = {sizeof(info)};
            return GetGUIThreadInfo(GetWindowThreadProcessId(m_hDlg, nullptr), &info) && (info.flags & GUI_INMENUMODE);
        },
        3000))
        << "the menu's loop runs on the dialog's thread";
    // The box is looked up without being answered, because its owner and its place in front can be
    // checked only while it is open.
    HWND hBox = corvane::test::WaitForMessageBox(GetCurrentProcessId(), 6000);
    // Clean-up before the assertion below leaves the test: with the menu still open, the dialog's
    // thread would be stuck in its loop when TearDown wants it to end.
    if (!hBox) {
        PostMessageW(m_hDlg, WM_CANCELMODE, 0, 0);  // the menu ends, and with it the wait
        AnswerMessageBox(10000);
    }
    ASSERT_NE(nullptr, hBox) << "the time-out waited for the menu to close";
    EXPECT_EQ(corvane::test::GetMessageBoxText(hBox), StringOf(IDS_CHANGE_PWD_TIMEOUT));
    EXPECT_EQ(GetWindow(hBox, GW_OWNER), m_hDlg) << "the dialog owns its box";
    EXPECT_TRUE(WaitUntil([&] { return GetForegroundWindow() == hBox; }, 3000)) << "the box comes to the front";
    corvane::test::PressButton(hBox, IDOK);
    ASSERT_TRUE(WaitForEnd());
    EXPECT_EQ(m_nEnd, IDC_CHPWD_OK);
}

TEST_F(ChangePasswordTest, RefusedSendKeepsTheDialogOpen) {
    // Here the sending itself fails, before a verdict is awaited, so the user can try again in the
    // same dialog; after a time-out it closes.
    ASSERT_NE(Open("echo 9 99\n"), nullptr);
    Enter(L"old1", L"new1", L"new1");
    EXPECT_EQ(AnswerMessageBox(), StringOf(IDS_ERROR_COMMAND));
    ASSERT_TRUE(WaitUntil([&] { return ButtonsEnabled(); }, 5000));
    EXPECT_TRUE(IsWindow(m_hDlg));
}

}  // namespace
}  // namespace prompts
