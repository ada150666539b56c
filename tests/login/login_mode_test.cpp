// The Login Mode dialog: the radio and selection buttons of each mode, the mode it stores in
// the current saved connection, and the login dialog reopened with the template of that mode.
#include "control/startup.h"
#include "res/resource.h"
#include "tests/login/login_fixture.h"
#include "ui/login_mode.h"

namespace login {
namespace {

// All six radio buttons, so that a check can cover the ones that must be off as well as the one
// that is on.
const int kRadios[] = {IDC_LOGINMODE_PASSWORD,    IDC_LOGINMODE_PASSWORD_PIN,    IDC_LOGINMODE_PIN,
                       IDC_LOGINMODE_GM_PASSWORD, IDC_LOGINMODE_GM_PASSWORD_PIN, IDC_LOGINMODE_GM_PIN};

// Adds a second thread for the mode dialog beside the one LoginTest has for the login dialog. The
// last test needs only the inherited one, because there the login dialog opens the mode dialog
// itself.
class LoginModeTest : public LoginTest {
protected:
    // Runs the dialog on its own thread; the dialog window, or NULL.
    HWND OpenModeDialog() {
        if (m_modeThread.joinable()) m_modeThread.join();
        m_modeThread = std::thread(
            [] { DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_LOGIN_MODE), nullptr, LoginModeDlgProc, 0); });
        return corvane::test::WaitForWindow(L"#32770", L"Login Mode", GetCurrentProcessId(), 5000);
    }
    void Finish(HWND hMode, int nButton) {
        corvane::test::PressButton(hMode, nButton);
        // The join makes sure that the dialog procedure has finished, with whatever it writes to
        // the configuration, before the caller reads it.
        if (m_modeThread.joinable()) m_modeThread.join();
    }
    // A click on a radio button (0: every one left unchecked).
    void Click(HWND hMode, int nId) {
        // CheckDlgButton changes the marks but sends no notification, so the click is reported
        // separately. With 0 there is nothing to report and the dialog is left without a choice.
        for (int id : kRadios) CheckDlgButton(hMode, id, id == nId ? BST_CHECKED : BST_UNCHECKED);
        if (nId)
            SendMessageW(hMode, WM_COMMAND, MAKEWPARAM(nId, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hMode, nId)));
    }
    std::wstring StoredMode(const wchar_t* alias) {
        USER_INFO u;
        // "?" is no mode text, so a missing connection fails the comparison and cannot pass for a
        // stored mode.
        return g_objXMLConfig.FindUser(alias, &u) ? u.szLoginMode : L"?";
    }
    void TearDown() override {
        HWND h = FindWindowW(L"#32770", L"Login Mode");
        // A test that stopped early may have left the dialog open. It is cancelled and its thread
        // joined before the base class cleans up, since destroying a thread that is still joinable
        // ends the whole process.
        if (h) corvane::test::PressButton(h, IDCANCEL);
        if (m_modeThread.joinable()) m_modeThread.join();
        LoginTest::TearDown();
    }

    std::thread m_modeThread;
};

TEST_F(LoginModeTest, OpensWithTheRadioAndButtonsOfTheCurrentMode) {
    struct Case {
        uint16_t mode;
        int radio;
        bool cert, gm;
    } cases[] = {
        {MODE_PASSWORD, IDC_LOGINMODE_PASSWORD, false, false},
        {MODE_PASSWORD_PIN, IDC_LOGINMODE_PASSWORD_PIN, true, false},
        {MODE_PIN, IDC_LOGINMODE_PIN, true, false},
        {MODE_GM_PASSWORD, IDC_LOGINMODE_GM_PASSWORD, false, false},
        {MODE_GM_PASSWORD_PIN, IDC_LOGINMODE_GM_PASSWORD_PIN, false, true},
        {MODE_GM_PIN, IDC_LOGINMODE_GM_PIN, false, true},
        {MODE_NONE, IDC_LOGINMODE_PASSWORD, false, false},
        {9, IDC_LOGINMODE_PASSWORD, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        g_wLoginMode = c.mode;
        HWND hMode = OpenModeDialog();
        ASSERT_TRUE(hMode);
        // Compares every button with the expected one, so a second checked button fails too.
        // MODE_NONE and the unknown 9 both fall back to the password button, but 9 leaves both
        // selection buttons enabled.
        for (int id : kRadios) EXPECT_EQ(id == c.radio, IsDlgButtonChecked(hMode, id) == BST_CHECKED) << id;
        EXPECT_EQ(c.cert, IsWindowEnabled(GetDlgItem(hMode, IDC_SELECT_CERT)) != FALSE);
        EXPECT_EQ(c.gm, IsWindowEnabled(GetDlgItem(hMode, IDC_SELECT_GM_CERT)) != FALSE);
        Finish(hMode, IDCANCEL);
    }
}

TEST_F(LoginModeTest, ClickingARadioSetsTheSelectionButtons) {
    struct Case {
        int radio;
        bool cert, gm;
    } cases[] = {
        {IDC_LOGINMODE_PASSWORD_PIN, true, false},    {IDC_LOGINMODE_GM_PIN, false, true},
        {IDC_LOGINMODE_GM_PASSWORD, false, false},    {IDC_LOGINMODE_PIN, true, false},
        {IDC_LOGINMODE_GM_PASSWORD_PIN, false, true}, {IDC_LOGINMODE_PASSWORD, false, false},
    };
    HWND hMode = OpenModeDialog();
    ASSERT_TRUE(hMode);
    // The rows are ordered so that each click changes at least one selection button: certificate,
    // GM, neither, and the same again. A click that had no effect would therefore show at once.
    for (const Case& c : cases) {
        Click(hMode, c.radio);
        EXPECT_EQ(c.cert, IsWindowEnabled(GetDlgItem(hMode, IDC_SELECT_CERT)) != FALSE) << c.radio;
        EXPECT_EQ(c.gm, IsWindowEnabled(GetDlgItem(hMode, IDC_SELECT_GM_CERT)) != FALSE) << c.radio;
    }
    Finish(hMode, IDCANCEL);
}

TEST_F(LoginModeTest, OkStoresTheChosenModeInTheCurrentSavedConnection) {
    AddSaved(MakeSaved(L"conn", L"kim", L"10.0.0.1", L"443", L"0"), true);
    struct Case {
        int radio;  // 0: none checked
        const wchar_t* stored;
    } cases[] = {{IDC_LOGINMODE_GM_PASSWORD, L"3"}, {IDC_LOGINMODE_PIN, L"2"}, {0, L"6"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(road::Narrow(c.stored));
        HWND hMode = OpenModeDialog();
        ASSERT_TRUE(hMode);
        Click(hMode, c.radio);
        Finish(hMode, IDOK);
        // The new mode is checked in the saved list, in the current record and in the file on
        // disk, since updating one does not prove the others. With no button checked the stored
        // text is "6", which is MODE_NONE.
        EXPECT_EQ(c.stored, StoredMode(L"conn"));
        USER_INFO current;
        ASSERT_TRUE(g_objXMLConfig.GetCurrentUser(&current));
        EXPECT_STREQ(c.stored, current.szLoginMode);
        std::string text;
        ASSERT_TRUE(corvane::test::ReadFileAnsi(g_objXMLConfig.GetFilePath(), &text));
        EXPECT_NE(std::string::npos, text.find("<LOGINMODE>" + road::Narrow(c.stored) + "</LOGINMODE>"));
        // The mode dialog changes only the configuration. As the global stays at MODE_PASSWORD,
        // each round opens with the password button again, whatever the round before has stored.
        EXPECT_EQ(MODE_PASSWORD, g_wLoginMode) << "left to the login dialog";
    }
}

TEST_F(LoginModeTest, CancelAndTheCurrentModeWriteNothing) {
    AddSaved(MakeSaved(L"conn", L"lee", L"10.0.0.1", L"443", L"0"), true);
    std::vector<BYTE> before, after;
    ASSERT_TRUE(corvane::test::ReadFileBytes(g_objXMLConfig.GetFilePath(), &before));
    HWND hMode = OpenModeDialog();
    ASSERT_TRUE(hMode);
    // Two ways to change nothing: OK on the mode already stored, then Cancel after choosing
    // another. Comparing the bytes of the file covers both at once, and the stored "0" confirms it
    // for the record.
    Click(hMode, IDC_LOGINMODE_PASSWORD);
    Finish(hMode, IDOK);
    hMode = OpenModeDialog();
    ASSERT_TRUE(hMode);
    Click(hMode, IDC_LOGINMODE_GM_PIN);
    Finish(hMode, IDCANCEL);
    ASSERT_TRUE(corvane::test::ReadFileBytes(g_objXMLConfig.GetFilePath(), &after));
    EXPECT_EQ(before, after);
    EXPECT_EQ(L"0", StoredMode(L"conn"));
}

TEST_F(LoginModeTest, ModeButtonReopensTheLoginDialogWithTheNewTemplate) {
    AddSaved(MakeSaved(L"conn", L"mia", L"10.0.0.1", L"443", L"0"), true);
    HWND hDlg = Open();
    ASSERT_TRUE(hDlg);
    EXPECT_FALSE(GetDlgItem(hDlg, IDC_PIN));
    corvane::test::PressButton(hDlg, IDC_MODE);
    HWND hMode = corvane::test::WaitForWindow(L"#32770", L"Login Mode", GetCurrentProcessId(), 5000);
    ASSERT_TRUE(hMode);
    Click(hMode, IDC_LOGINMODE_GM_PIN);
    corvane::test::PressButton(hMode, IDOK);
    HWND hNew = WaitForNewDialog(hDlg);
    ASSERT_TRUE(hNew);
    // Here the global does change, unlike after the mode dialog alone: the login dialog takes over
    // the stored mode and opens itself again with the matching template. The stop flag set below
    // keeps the new dialog from logging in by itself.
    EXPECT_EQ(MODE_GM_PIN, g_wLoginMode);
    EXPECT_TRUE(GetDlgItem(hNew, IDC_PIN));
    EXPECT_FALSE(GetDlgItem(hNew, IDC_USERNAME)) << "template 115";
    EXPECT_EQ(1, g_bStopAutoConnect);
    EXPECT_EQ(L"5", StoredMode(L"conn"));
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"Login mode changed from 0 to 5"));
}

}  // namespace
}  // namespace login
