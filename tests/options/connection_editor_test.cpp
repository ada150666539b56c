// The saved-connection page: loading, checking, adding, changing, renaming and deleting
// saved connections, each read back from the XML file by a second store.
#include "tests/options/options_fixture.h"
#include "platform/secret.h"
#include "platform/text.h"

using namespace opttest;

namespace {

// Node path handed to RereadNode to see which alias the file names as the default. The rename test
// expects it to come back empty.
const wchar_t kCurrentUser[] = L"/CORVANECONFIG/LOGININFO/CURRENTUSER";

// The tests act only through the controls of m_hEditor and the dialog's commands, then compare up
// to three views that can drift apart: the file read back (Reread, RereadAliases), the tree
// (ConnectionItems) and the list held by g_objXMLConfig.
class EditorTest : public OptionsTest {
protected:
    // Sets the four text fields and nothing else. The login mode and the two remember boxes stay
    // as earlier steps left them, so a test that needs them sets them itself.
    void FillNew(const wchar_t* pszName, const wchar_t* pszHost, const wchar_t* pszPort, const wchar_t* pszUser) {
        SetText(m_hEditor, IDC_CONN_NAME, pszName);
        SetText(m_hEditor, IDC_CONN_SERVER, pszHost);
        SetText(m_hEditor, IDC_CONN_PORT, pszPort);
        SetText(m_hEditor, IDC_CONN_USERNAME, pszUser);
    }
    // Apply with the given answers; the texts of the boxes shown.
    std::vector<std::wstring> Apply(std::vector<int> answers) {
        // The answerer has to be running before the click. Click sends its message and returns
        // only when Apply has finished, so a box shown on the way must be closed by the second
        // thread.
        BoxAnswerer boxes(std::move(answers));
        Click(m_hEditor, IDC_OPT_APPLY);
        // Texts ends the watching, so it may come only after the click. A box beyond the queued
        // answers is still closed, and it shows up as an extra text that fails the caller's
        // comparison.
        return boxes.Texts();
    }
    // Opens the saved connection's page, changes one field and confirms the change on Apply.
    void ChangeSaved(const wchar_t* pszAlias, int nId, const wchar_t* pszText) {
        // The connection must have been saved before this call, because the dialog is opened here
        // and the alias is then looked up in it.
        Open();
        SelectConnection(pszAlias);
        SetText(m_hEditor, nId, pszText);
        // Exactly one box is expected, so a change that is refused with a further message fails
        // here. EXPECT lets the caller go on and show what was stored.
        EXPECT_EQ(Apply({IDOK}), (std::vector<std::wstring>{StringOf(IDS_ASK_CHANGE_CONNECTION)}));
    }
};

}  // namespace

TEST_F(EditorTest, LoadingFollowsTheLoginModeOfEachConnection) {
    ASSERT_TRUE(AddSaved(MakeUser(L"gm", L"4", L"pw", L"4321")));
    ASSERT_TRUE(AddSaved(MakeUser(L"plain1", L"1", L"pw", L"")));
    // Mode 6 and, below, an empty mode stand for values that the page does not take over: both are
    // expected to load as selection 0.
    ASSERT_TRUE(AddSaved(MakeUser(L"odd", L"6", L"", L"")));
    ASSERT_TRUE(AddSaved(MakeUser(L"empty", L"", L"", L"")));
    // MakeUser fills in the name alice by default, so the empty user name field expected for this
    // connection comes from its mode and not from an empty record.
    ASSERT_TRUE(AddSaved(MakeUser(L"ukey", L"2", L"", L"99")));
    Open();
    SelectConnection(L"gm");
    EXPECT_EQ(ComboSelection(m_hEditor, IDC_CONN_LOGIN_MODE), 4);
    EXPECT_TRUE(IsChecked(m_hEditor, IDC_CONN_REM_PIN));
    EXPECT_TRUE(IsEnabled(m_hEditor, IDC_CONN_PIN));
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_PIN), L"4321");
    EXPECT_TRUE(IsChecked(m_hEditor, IDC_CONN_REM_PASSWORD));
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_PASSWORD), L"pw");

    // The same page was just showing the PIN 4321, so this also proves that loading a connection
    // without a PIN empties the field and unticks its box.
    SelectConnection(L"plain1");
    EXPECT_EQ(ComboSelection(m_hEditor, IDC_CONN_LOGIN_MODE), 1);
    EXPECT_TRUE(IsEnabled(m_hEditor, IDC_CONN_REM_PIN));
    EXPECT_FALSE(IsChecked(m_hEditor, IDC_CONN_REM_PIN));
    EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_PIN));
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_PIN), L"");

    for (const wchar_t* alias : {L"odd", L"empty"}) {
        SelectConnection(alias);
        EXPECT_EQ(ComboSelection(m_hEditor, IDC_CONN_LOGIN_MODE), 0);
        EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_REM_PIN));
        EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_PIN));
        EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_PASSWORD));  // nothing remembered
        EXPECT_TRUE(IsEnabled(m_hEditor, IDC_CONN_USERNAME));
    }

    // In mode 2 the user name and the password box are off, while the saved PIN 99 still ticks its
    // own box.
    SelectConnection(L"ukey");
    EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_USERNAME));
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_USERNAME), L"");
    EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_REM_PASSWORD));
    EXPECT_TRUE(IsChecked(m_hEditor, IDC_CONN_REM_PIN));

    // Choosing a mode clears the secrets and sets the fields by the mode.
    SelectCombo(m_hEditor, IDC_CONN_LOGIN_MODE, 3);
    EXPECT_TRUE(IsEnabled(m_hEditor, IDC_CONN_USERNAME));
    EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_REM_PIN));
    EXPECT_FALSE(IsChecked(m_hEditor, IDC_CONN_REM_PIN));
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_PIN), L"");
    Click(m_hEditor, IDC_CONN_REM_PASSWORD);
    EXPECT_TRUE(IsEnabled(m_hEditor, IDC_CONN_PASSWORD));
    SetText(m_hEditor, IDC_CONN_PASSWORD, L"typed");
    // Unticking must empty the field as well as disable it, or the typed password would stay
    // behind in a disabled control.
    Click(m_hEditor, IDC_CONN_REM_PASSWORD);
    EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_PASSWORD));
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_PASSWORD), L"");
}

TEST_F(EditorTest, AddsNewConnectionsUnderTheDefaultAliasMadeUnique) {
    Open();
    SelectFolder();
    ASSERT_EQ(g_pProfile->GetEditMode(), EDIT_MODE_NEW);
    FillNew(L"", L"vpn.example.com", L"443", L"bob");
    EXPECT_EQ(Apply({IDOK}), (std::vector<std::wstring>{StringOf(IDS_ASK_ADD_CONNECTION)}));
    EXPECT_EQ(RereadAliases(), (std::vector<std::wstring>{L"bob@vpn.example.com:443"}));
    EXPECT_EQ(ConnectionItems(), (std::vector<std::wstring>{L"bob@vpn.example.com:443"}));
    // A successful add selects the new item and turns the page to changing it. Another add
    // therefore has to go back through IDM_ADD_USER, as the loop below does.
    EXPECT_EQ(g_pProfile->GetEditMode(), EDIT_MODE_CHANGE);
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_NAME), L"bob@vpn.example.com:443");  // loaded by the selection

    // The same fields are entered three times in all. The plain alias is taken by the first add,
    // so the next two get _1 and _2.
    for (const wchar_t* expected : {L"bob@vpn.example.com:443_1", L"bob@vpn.example.com:443_2"}) {
        SendMessageW(m_hDlg, WM_COMMAND, IDM_ADD_USER, 0);
        ASSERT_EQ(g_pProfile->GetEditMode(), EDIT_MODE_NEW);
        FillNew(L"", L"vpn.example.com", L"443", L"bob");
        Apply({IDOK});
        USER_INFO u;
        ASSERT_TRUE(Reread(expected, &u));
        EXPECT_EQ(std::wstring(u.szName), L"bob");
        // Choices left alone are stored as the text 0, not as empty strings.
        EXPECT_EQ(std::wstring(u.szLoginMode), L"0");
        EXPECT_EQ(std::wstring(u.szRemPassword), L"0");
    }
    EXPECT_EQ(ConnectionItems().size(), 3u);
}

TEST_F(EditorTest, AddStoresRememberedSecretsAndRefusesAKnownName) {
    ASSERT_TRUE(AddSaved(MakeUser(L"taken")));
    Open();
    SelectFolder();
    FillNew(L"office", L"10.0.0.1", L"8443", L"carol");
    Click(m_hEditor, IDC_CONN_REM_PASSWORD);
    SetText(m_hEditor, IDC_CONN_PASSWORD, L"S3cret!");
    Click(m_hEditor, IDC_CONN_PROX_DETECT);
    Apply({IDOK});
    USER_INFO u;
    ASSERT_TRUE(Reread(L"office", &u));
    EXPECT_EQ(std::wstring(u.szHost), L"10.0.0.1");
    EXPECT_EQ(std::wstring(u.szPort), L"8443");
    EXPECT_EQ(std::wstring(u.szPassword), L"S3cret!");
    EXPECT_EQ(std::wstring(u.szRemPassword), L"1");
    EXPECT_EQ(std::wstring(u.szProxDetect), L"1");
    // The second store returns the password as typed, yet the raw bytes of the file do not contain
    // it: it is written in a converted form.
    EXPECT_EQ(ReadAnsi(ConfigPath()).find("S3cret!"), std::string::npos);

    SendMessageW(m_hDlg, WM_COMMAND, IDM_ADD_USER, 0);
    FillNew(L"taken", L"10.0.0.2", L"443", L"dave");
    // On an add the name is checked before the question, so the refusal is the only box although
    // an IDOK was queued.
    EXPECT_EQ(Apply({IDOK}), (std::vector<std::wstring>{StringOf(IDS_CONNECTION_EXISTS)}));
    USER_INFO kept;
    ASSERT_TRUE(Reread(L"taken", &kept));
    // The saved connection still has the default user alice and not the dave just typed, so the
    // refused add did not overwrite it.
    EXPECT_EQ(std::wstring(kept.szName), L"alice");
    // A cancelled add keeps the typed fields and stores nothing.
    FillNew(L"fresh", L"10.0.0.3", L"443", L"erin");
    // No IDM_ADD_USER is needed before this: the refused add left the page in its new mode, which
    // the add question confirms.
    EXPECT_EQ(Apply({IDCANCEL}), (std::vector<std::wstring>{StringOf(IDS_ASK_ADD_CONNECTION)}));
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_NAME), L"fresh");
    EXPECT_FALSE(Reread(L"fresh", &kept));
}

TEST_F(EditorTest, ApplyChecksEveryField) {
    Open();
    SelectFolder();
    // One row for each check on Apply. The port rows sit on both edges of the range: 0 and 65536
    // are refused, 1 and 65535 pass, and an empty port gets the range message too. A focus of 0
    // means that the focus is not compared.
    struct Case {
        const wchar_t* host;
        const wchar_t* port;
        const wchar_t* user;
        int nMode;
        bool bRememberPassword;
        UINT uMessage;  // IDS_ASK_ADD_CONNECTION: the checks passed
        int nFocus;
    } cases[] = {
        {L"", L"443", L"u", 0, false, IDS_INPUT_SERVER, IDC_CONN_SERVER},
        {L"h", L"0", L"u", 0, false, IDS_PORT_OUT_OF_RANGE, IDC_CONN_PORT},
        {L"h", L"65536", L"u", 0, false, IDS_PORT_OUT_OF_RANGE, IDC_CONN_PORT},
        {L"h", L"", L"u", 0, false, IDS_PORT_OUT_OF_RANGE, IDC_CONN_PORT},
        {L"h", L"1", L"u", 0, false, IDS_ASK_ADD_CONNECTION, 0},
        {L"h", L"65535", L"u", 3, false, IDS_ASK_ADD_CONNECTION, 0},
        {L"h", L"443", L"", 0, false, IDS_INPUT_USER, IDC_CONN_USERNAME},
        {L"h", L"443", L"u", 0, true, IDS_PASSWORD_EMPTY, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SendMessageW(m_hDlg, WM_COMMAND, IDM_ADD_USER, 0);
        // The mode comes before the texts and the remember box, because choosing one clears the
        // secrets and sets again which fields are enabled.
        SelectCombo(m_hEditor, IDC_CONN_LOGIN_MODE, c.nMode);
        FillNew(L"", c.host, c.port, c.user);
        if (c.bRememberPassword) Click(m_hEditor, IDC_CONN_REM_PASSWORD);
        // The rows that pass the checks are cancelled at the question, so no row stores a
        // connection and the file is still empty at the end.
        EXPECT_EQ(Apply({IDCANCEL}), (std::vector<std::wstring>{StringOf(c.uMessage)})) << "case " << n;
        if (c.nFocus) EXPECT_EQ(GetFocus(), GetDlgItem(m_hEditor, c.nFocus)) << "case " << n;
        ++n;
    }
    // A PIN remembered without one.
    SendMessageW(m_hDlg, WM_COMMAND, IDM_ADD_USER, 0);
    FillNew(L"", L"h", L"443", L"u");
    // Mode 0 keeps the PIN box disabled. CB_SETCURSEL sends no CBN_SELCHANGE, so the page does not
    // react to it, and the box is then enabled by hand to reach the check for an empty PIN.
    SendDlgItemMessageW(m_hEditor, IDC_CONN_LOGIN_MODE, CB_SETCURSEL, 0, 0);
    EnableWindow(GetDlgItem(m_hEditor, IDC_CONN_REM_PIN), TRUE);
    Click(m_hEditor, IDC_CONN_REM_PIN);
    EXPECT_EQ(Apply({IDCANCEL}), (std::vector<std::wstring>{StringOf(IDS_PIN_EMPTY)}));
    EXPECT_TRUE(RereadAliases().empty());
}

TEST_F(EditorTest, CertificateModesNeedTheCertificateIdentity) {
    Open();
    SelectFolder();
    // Modes 0 and 3 are left out: the table above takes both as far as the add question without
    // any certificate.
    for (int nMode : {1, 2, 4, 5}) {
        SendMessageW(m_hDlg, WM_COMMAND, IDM_ADD_USER, 0);
        SelectCombo(m_hEditor, IDC_CONN_LOGIN_MODE, nMode);
        FillNew(L"", L"h", L"443", L"u");
        // No GM token library and no USB-key certificate in the test machine.
        EXPECT_EQ(Apply({IDOK}), (std::vector<std::wstring>{StringOf(IDS_CERT_NOT_FOUND)})) << nMode;
    }
    EXPECT_TRUE(RereadAliases().empty());
}

TEST_F(EditorTest, ChangingThePasswordRewritesTheSameConnection) {
    USER_INFO saved = MakeUser(L"home", L"0", L"old-pass");
    saved.vecProxServer = {L"10.1.1.1:443"};
    CopyUserField(saved.szForgotPasswordUrl, L"https://example.com/forgot");
    ASSERT_TRUE(AddSaved(saved));
    ASSERT_TRUE(AddSaved(MakeUser(L"other")));
    ChangeSaved(L"home", IDC_CONN_PASSWORD, L"new-pass");
    USER_INFO u;
    ASSERT_TRUE(Reread(L"home", &u));
    EXPECT_EQ(std::wstring(u.szPassword), L"new-pass");
    // The order matters: a change that keeps the alias leaves the connection in its place, whereas
    // a rename moves it to the end of the file.
    EXPECT_EQ(RereadAliases(), (std::vector<std::wstring>{L"home", L"other"}));
    EXPECT_EQ(ConnectionItems(), (std::vector<std::wstring>{L"home", L"other"}));
    USER_INFO inMemory;
    // The file was checked through a second store. This looks at the list that the running program
    // uses, which has to take the new password too.
    ASSERT_TRUE(g_objXMLConfig.FindUser(L"home", &inMemory));
    EXPECT_EQ(std::wstring(inMemory.szPassword), L"new-pass");
    EXPECT_EQ(inMemory.vecProxServer, saved.vecProxServer);  // not on the page, kept
    EXPECT_EQ(std::wstring(inMemory.szForgotPasswordUrl), L"https://example.com/forgot");

    // Cancel reloads the stored values.
    SetText(m_hEditor, IDC_CONN_SERVER, L"changed.example.com");
    // Cancelling a change brings back the stored host, unlike a cancelled add, which keeps what
    // was typed.
    EXPECT_EQ(Apply({IDCANCEL}), (std::vector<std::wstring>{StringOf(IDS_ASK_CHANGE_CONNECTION)}));
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_SERVER), L"vpn.example.com");
    ASSERT_TRUE(Reread(L"home", &u));
    EXPECT_EQ(std::wstring(u.szHost), L"vpn.example.com");
}

TEST_F(EditorTest, RenamingMovesTheConnectionAndClearsTheDefault) {
    ASSERT_TRUE(AddSaved(MakeUser(L"old-name", L"0", L"pw")));
    ASSERT_TRUE(AddSaved(MakeUser(L"second")));
    ASSERT_TRUE(g_objXMLConfig.SetCurrentUser(L"old-name"));
    // Loading again lets the store start from the file, with the default that was just written to
    // it.
    ASSERT_TRUE(g_objXMLConfig.Load(ConfigPath().c_str()));
    ChangeSaved(L"old-name", IDC_CONN_NAME, L"new-name");
    EXPECT_EQ(ConnectionItems(), (std::vector<std::wstring>{L"new-name", L"second"}));
    // The tree item keeps its position but the file lists the new name last, so the two orders
    // differ on purpose.
    EXPECT_EQ(RereadAliases(), (std::vector<std::wstring>{L"second", L"new-name"}));
    // The default named the old alias, which no longer exists, so it is emptied and not carried
    // over to the new name.
    EXPECT_EQ(RereadNode(kCurrentUser), L"");
    EXPECT_EQ(std::wstring(g_pProfile->GetEditedName()), L"new-name");
    USER_INFO u;
    ASSERT_TRUE(Reread(L"new-name", &u));
    EXPECT_EQ(std::wstring(u.szPassword), L"pw");

    // A name that another connection has is refused and the stored values come back.
    SetText(m_hEditor, IDC_CONN_NAME, L"second");
    SetText(m_hEditor, IDC_CONN_USERNAME, L"mallory");
    // On a change the question comes first and the name check second, so two answers are queued.
    // On an add it is the other way round.
    EXPECT_EQ(Apply({IDOK, IDOK}), (std::vector<std::wstring>{StringOf(IDS_ASK_CHANGE_CONNECTION),
                                                                StringOf(IDS_CONNECTION_EXISTS)}));
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_NAME), L"new-name");
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_USERNAME), L"alice");
    ASSERT_TRUE(Reread(L"second", &u));
    EXPECT_EQ(std::wstring(u.szName), L"alice");
}

TEST_F(EditorTest, DeletingLeavesTheNextConnectionOrAnEmptyPage) {
    ASSERT_TRUE(AddSaved(MakeUser(L"one")));
    ASSERT_TRUE(AddSaved(MakeUser(L"two")));
    Open();
    SelectConnection(L"one");
    {
        // Each answerer lives in a block of its own, so its watching thread has ended before the
        // next one starts and cannot take that one's boxes.
        BoxAnswerer boxes({IDCANCEL});
        Click(m_hEditor, IDC_CONN_DELETE);
        EXPECT_EQ(boxes.Texts(), (std::vector<std::wstring>{StringOf(IDS_ASK_DELETE_CONNECTION)}));
    }
    EXPECT_EQ(RereadAliases().size(), 2u);
    {
        BoxAnswerer boxes({IDOK});
        Click(m_hEditor, IDC_CONN_DELETE);
        boxes.Texts();
    }
    EXPECT_EQ(RereadAliases(), (std::vector<std::wstring>{L"two"}));
    EXPECT_EQ(ConnectionItems(), (std::vector<std::wstring>{L"two"}));
    // Deleting the selected connection selects the one that is left and loads it into the page.
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_NAME), L"two");
    EXPECT_EQ(g_pProfile->GetEditMode(), EDIT_MODE_CHANGE);
    {
        BoxAnswerer boxes({IDOK});
        // The second delete uses the dialog's command instead of the page's button, and must end
        // in the same state.
        SendMessageW(m_hDlg, WM_COMMAND, IDM_DELETE_USER, 0);
        boxes.Texts();
    }
    EXPECT_TRUE(RereadAliases().empty());
    EXPECT_TRUE(ConnectionItems().empty());
    EXPECT_EQ(g_pProfile->GetEditMode(), EDIT_MODE_NEW);
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_NAME), L"");
    EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_DELETE));
    EXPECT_EQ(g_objXMLConfig.GetUserCount(), 0);
}

TEST_F(EditorTest, UniqueNamesAndDeletesOfUnknownNames) {
    ASSERT_TRUE(AddSaved(MakeUser(L"base")));
    ASSERT_TRUE(AddSaved(MakeUser(L"base_1")));
    wchar_t* psz = g_pProfile->MakeUniqueConnectionName(L"base");
    ASSERT_NE(psz, nullptr);
    EXPECT_EQ(std::wstring(psz), L"base_2");
    // The name comes back in an array made with new[], which the caller has to release.
    delete[] psz;
    EXPECT_EQ(g_pProfile->MakeUniqueConnectionName(nullptr), nullptr);
    // Deleting a null or an unknown name is a quiet no-op: both saved connections are still in the
    // file.
    g_pProfile->DelUserInfo(nullptr);
    g_pProfile->DelUserInfo(L"unknown");
    EXPECT_EQ(RereadAliases().size(), 2u);
    Open();
    wchar_t szOld[PROFILE_TEXT_LEN] = {};
    SelectFolder();
    EXPECT_FALSE(g_pProfile->RenameSelectedTreeItem(L"x", szOld));  // the folder keeps its name
}

TEST_F(EditorTest, RenamingKeepsWhatThePageDoesNotShow) {
    USER_INFO old = MakeUser(L"old-name", L"0", L"pw");
    CopyUserField(old.szForgotPasswordUrl, L"https://portal.example.com/forgot");
    CopyUserField(old.szIsCurrent, L"1");
    ASSERT_TRUE(AddSaved(old));
    ASSERT_TRUE(g_objXMLConfig.SetCurrentUser(L"old-name"));
    ASSERT_TRUE(g_objXMLConfig.SetCurrentUserRecord(old));
    // The record saved above has no proxy addresses, so the two read back under the new name can
    // come only from this call. They belong to the connection made current just before it.
    ASSERT_EQ(0, g_objXMLConfig.SetCurProxIPList({L"10.0.0.7:443", L"10.0.0.8:8443"}));
    ChangeSaved(L"old-name", IDC_CONN_NAME, L"new-name");
    USER_INFO u;
    ASSERT_TRUE(Reread(L"new-name", &u));
    EXPECT_EQ(std::wstring(u.szForgotPasswordUrl), L"https://portal.example.com/forgot");
    EXPECT_EQ(u.vecProxServer, (std::vector<std::wstring>{L"10.0.0.7:443", L"10.0.0.8:8443"}));
    EXPECT_FALSE(Reread(L"old-name", &u));
    ASSERT_TRUE(g_objXMLConfig.FindUser(L"new-name", &u));
    EXPECT_EQ(std::wstring(u.szIsCurrent), L"1") << "the list keeps the current flag";
    EXPECT_EQ(u.vecProxServer.size(), 2u);
}

TEST_F(EditorTest, ADefaultNameThatDoesNotFitIsRefusedAndTheEditsAreLimited) {
    Open();
    SelectFolder();
    // These limits bound typing only. A text set by a program may be longer, which is how the
    // 300-letter name below gets into a field limited to 259.
    EXPECT_EQ(SendDlgItemMessageW(m_hEditor, IDC_CONN_NAME, EM_GETLIMITTEXT, 0, 0), 259);
    EXPECT_EQ(SendDlgItemMessageW(m_hEditor, IDC_CONN_SERVER, EM_GETLIMITTEXT, 0, 0), 39);
    EXPECT_EQ(SendDlgItemMessageW(m_hEditor, IDC_CONN_PORT, EM_GETLIMITTEXT, 0, 0), 5);
    EXPECT_EQ(SendDlgItemMessageW(m_hEditor, IDC_CONN_USERNAME, EM_GETLIMITTEXT, 0, 0), 259);
    // user + "@" + host + ":" + port is 263 characters: no name can be made from it.
    const std::wstring user(250, L'u');
    FillNew(L"", L"10.0.0.1", L"443", user.c_str());
    std::vector<std::wstring> texts = Apply({IDOK});
    // Asserted and not just expected, because the next line reads the first text.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0], StringOf(IDS_ASK_ADD_CONNECTION)) << "refused before the question";
    EXPECT_TRUE(RereadAliases().empty()) << "nothing is stored";
    EXPECT_TRUE(ConnectionItems().empty());
    // A field longer than its record holds is refused too, not cut.
    FillNew(std::wstring(300, L'n').c_str(), L"10.0.0.1", L"443", L"bob");
    texts = Apply({IDOK});
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0], StringOf(IDS_ASK_ADD_CONNECTION));
    EXPECT_TRUE(RereadAliases().empty());
}

// A text that the configuration file cannot carry, and a password or PIN to remember that the
// OEM code page cannot hold exactly, are refused on Apply with their message: nothing stored.
TEST_F(EditorTest, TextsTheFileCannotCarryAreRefusedWhereTyped) {
    // The password row needs a code page without the character U+4E2D. Code page 437 has none,
    // while a Chinese one would hold it and the password would be accepted.
    if (GetOEMCP() != 437) GTEST_SKIP() << "OEM code page " << GetOEMCP();
    Open();
    SelectFolder();
    struct Case {
        const char* name;
        const wchar_t* alias;
        const wchar_t* user;
        const wchar_t* password;  // remembered when given
        std::wstring said;
        int nFocus;
    } cases[] = {
        {"control character", L"ctl\x01x", L"u", nullptr, NotInCodePageText(), IDC_CONN_NAME},
        {"lone surrogate", L"n", L"u\xD800", nullptr, NotInCodePageText(), IDC_CONN_USERNAME},
        {"password outside OEM", L"n", L"u", L"pw\u4e2d", SecretNotStorableText(), IDC_CONN_PASSWORD},
    };
    // The escape in the first alias ends before the final x, which is no hex digit, so the alias
    // holds the single control character 1. The second row's user name ends in half of a surrogate
    // pair.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendMessageW(m_hDlg, WM_COMMAND, IDM_ADD_USER, 0);
        FillNew(c.alias, L"10.0.0.1", L"443", c.user);
        if (c.password) {
            Click(m_hEditor, IDC_CONN_REM_PASSWORD);
            SetText(m_hEditor, IDC_CONN_PASSWORD, c.password);
        }
        EXPECT_EQ(Apply({IDOK}), (std::vector<std::wstring>{c.said}));
        EXPECT_EQ(GetFocus(), GetDlgItem(m_hEditor, c.nFocus));
        EXPECT_TRUE(RereadAliases().empty()) << "nothing is stored";
    }
}
