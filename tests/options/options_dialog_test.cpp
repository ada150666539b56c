// The Options dialog frame, its tree and the General page, driven by window messages.
#include "credentials/cert_info.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "tests/options/options_fixture.h"
#include "tests/skeleton/standin.h"
#include <cstdlib>
#include <functional>
#include <thread>

using namespace opttest;

namespace {

// The three settings that Apply on the General page writes. The tests reread them from the file,
// so that a value held just in memory does not pass.
const wchar_t kCurrentUser[] = L"/CORVANECONFIG/LOGININFO/CURRENTUSER";
const wchar_t kAutoLogin[] = L"/CORVANECONFIG/LOGININFO/AUTOLOGIN";
const wchar_t kReconnect[] = L"/CORVANECONFIG/LOGININFO/RECONNECT";

// Path of the running test program, which is what start at logon has to register here.
std::wstring ExePath() {
    wchar_t sz[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, sz, MAX_PATH);
    return sz;
}

// Item ids in menu order, so a comparison checks the order too. A null menu gives an empty list,
// and an item that opens a submenu gives the id -1.
std::vector<UINT> MenuIds(HMENU hMenu) {
    std::vector<UINT> ids;
    for (int i = 0; hMenu && i < GetMenuItemCount(hMenu); ++i) ids.push_back(GetMenuItemID(hMenu, i));
    return ids;
}

// The certificate settings are the test user's: the key is made and the values removed
// afterwards, as the credential tests do.
class CertSettingsGuard {
public:
    CertSettingsGuard() {
        HKEY hKey = nullptr;
        // Opens the key if it is there and makes it if not, so the tests can count on it in both
        // cases.
        RegCreateKeyExW(HKEY_CURRENT_USER, g_szCertSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                        nullptr);
        if (hKey) RegCloseKey(hKey);
    }
    ~CertSettingsGuard() {
        HKEY hKey = nullptr;
        // Without the key there are no values to remove.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, g_szCertSettingsKey, 0, KEY_SET_VALUE, &hKey) != ERROR_SUCCESS) return;
        // A value that a test did not set makes its delete fail, which does no harm, so the
        // results are not looked at. The key itself stays.
        for (const wchar_t* pszValue : {L"CertName", L"CSPName", L"CertFingerPrint", L"IsUseDefaultCert",
                                        L"DefaultCSPName", L"IsUseFileCert"})
            RegDeleteValueW(hKey, pszValue);
        RegCloseKey(hKey);
    }
    void UseFileCertificate(bool bOn) {
        // The record starts zeroed and is written whole, so the other settings are reset on each
        // call and only the file flag differs between cases.
        CCertInfo info = {};
        info.m_dwIsUseFileCert = bOn ? 1 : 0;
        // A failed ASSERT leaves this method and not the test that called it: the failure is
        // recorded and the caller goes on.
        ASSERT_EQ(CCertSelector().SetCertInfo(&info, g_szCertSettingsKey), 0);
    }
};

}  // namespace

TEST_F(OptionsTest, OpensWithTheTreeAndTheGeneralPage) {
    ASSERT_TRUE(AddSaved(MakeUser(L"first")));
    ASSERT_TRUE(AddSaved(MakeUser(L"second")));
    Open();
    EXPECT_EQ(TextOf(m_hDlg), StringOf(IDS_TITLE_OPTIONS));
    EXPECT_EQ(ItemTextOf(Root()), StringOf(IDS_OPTIONS_ROOT));
    EXPECT_EQ(ItemTextOf(GeneralItem()), StringOf(IDS_OPTIONS_GENERAL));
    EXPECT_EQ(ItemTextOf(FolderItem()), StringOf(IDS_OPTIONS_SAVED_CONNECTION));
    EXPECT_EQ(ConnectionItems(), (std::vector<std::wstring>{L"first", L"second"}));
    // The message takes the item in wParam and a mask of state bits in lParam. The reply may hold
    // other bits too, which is why the checks below test the one bit with &.
    auto state = [&](HTREEITEM h) {
        return static_cast<UINT>(SendMessageW(m_hTree, TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(h), TVIS_EXPANDED));
    };
    UINT uRoot = state(Root());
    UINT uFolder = state(FolderItem());
    EXPECT_TRUE(uRoot & TVIS_EXPANDED);
    // The folder starts closed although it has two connections under it.
    EXPECT_FALSE(uFolder & TVIS_EXPANDED);
    // Both pages exist from the start as windows; the frame shows one and hides the other.
    EXPECT_TRUE(IsWindowVisible(m_hGeneral));
    EXPECT_FALSE(IsWindowVisible(m_hEditor));
    EXPECT_EQ(GetParent(m_hGeneral), m_hDlg);
}

TEST_F(OptionsTest, SelectionSwitchesBetweenThePages) {
    ASSERT_TRUE(AddSaved(MakeUser(L"work", L"0", L"pw1")));
    Open();
    Select(GeneralItem());  // the first selection only
    EXPECT_TRUE(IsWindowVisible(m_hGeneral));
    SelectFolder();
    EXPECT_TRUE(IsWindowVisible(m_hEditor));
    EXPECT_FALSE(IsWindowVisible(m_hGeneral));
    // The folder itself stands for a connection not yet made, so the editor opens in the new mode
    // with nothing to delete.
    EXPECT_EQ(g_pProfile->GetEditMode(), EDIT_MODE_NEW);
    EXPECT_FALSE(IsEnabled(m_hEditor, IDC_CONN_DELETE));
    SelectConnection(L"work");
    EXPECT_EQ(g_pProfile->GetEditMode(), EDIT_MODE_CHANGE);
    // Selecting a connection also notes its alias as the one being edited, besides filling the
    // fields.
    EXPECT_EQ(std::wstring(g_pProfile->GetEditedName()), L"work");
    EXPECT_EQ(ItemText(m_hEditor, IDC_CONN_NAME), L"work");
    EXPECT_TRUE(IsEnabled(m_hEditor, IDC_CONN_DELETE));
    Select(GeneralItem());
    EXPECT_TRUE(IsWindowVisible(m_hGeneral));
    EXPECT_FALSE(IsWindowVisible(m_hEditor));
    // Close from either page ends the dialog and leaves the edit mode.
    Click(m_hGeneral, IDC_OPT_CLOSE);
    EXPECT_EQ(g_pProfile->GetEditMode(), EDIT_MODE_NONE);
}

TEST_F(OptionsTest, TreeMenuOffersWhatTheItemAllows) {
    // The menus are made without opening the dialog, so the resource module is set here.
    g_hResInstance = GetModuleHandleW(nullptr);
    struct Case {
        short nKind;
        std::vector<UINT> ids;
    } cases[] = {{PROFILE_TAG_FOLDER, {IDM_ADD_USER}}, {PROFILE_TAG_CONNECTION, {IDM_DELETE_USER}}};
    for (const Case& c : cases) {
        HMENU hOwner = nullptr;
        HMENU hSub = CProfile::MakeTreeMenu(c.nKind, &hOwner);
        ASSERT_NE(hSub, nullptr);
        EXPECT_EQ(MenuIds(hSub), c.ids) << c.nKind;
        // The submenu belongs to the menu returned in hOwner, and destroying that one frees both.
        // The caller has to do it after use.
        DestroyMenu(hOwner);
    }
    HMENU hOwner = nullptr;
    // The General item has no menu. The owner stays null as well, so there is nothing to destroy.
    EXPECT_EQ(CProfile::MakeTreeMenu(PROFILE_TAG_GENERAL, &hOwner), nullptr);
    EXPECT_EQ(hOwner, nullptr);
}

TEST_F(OptionsTest, GeneralPageShowsTheStoredSettings) {
    ASSERT_TRUE(AddSaved(MakeUser(L"a")));
    ASSERT_TRUE(AddSaved(MakeUser(L"b")));
    ASSERT_TRUE(g_objXMLConfig.SetCurrentUser(L"b"));
    ASSERT_TRUE(g_objXMLConfig.Load(ConfigPath().c_str()));  // the current record follows the file
    ASSERT_TRUE(g_objXMLConfig.SetAutoLogin(L"1"));
    ASSERT_TRUE(g_objXMLConfig.SetReconnect(true));
    Open();
    EXPECT_EQ(ComboText(m_hGeneral, IDC_OPT_DEFAULT_CONNECTION), L"b");
    // One entry for each saved connection; the default one, "b", is the selected text.
    EXPECT_EQ(SendDlgItemMessageW(m_hGeneral, IDC_OPT_DEFAULT_CONNECTION, CB_GETCOUNT, 0, 0), 2);
    EXPECT_TRUE(IsChecked(m_hGeneral, IDC_OPT_AUTO_LOGIN));
    // The list can be used here because Auto Login is stored as on.
    EXPECT_TRUE(IsEnabled(m_hGeneral, IDC_OPT_DEFAULT_CONNECTION));
    EXPECT_TRUE(IsChecked(m_hGeneral, IDC_OPT_AUTO_RECONNECT));
    // The list follows the Auto Login box.
    Click(m_hGeneral, IDC_OPT_AUTO_LOGIN);
    EXPECT_FALSE(IsEnabled(m_hGeneral, IDC_OPT_DEFAULT_CONNECTION));
    Click(m_hGeneral, IDC_OPT_AUTO_LOGIN);
    EXPECT_TRUE(IsEnabled(m_hGeneral, IDC_OPT_DEFAULT_CONNECTION));
}

// Two boxes are changed, one kept in the XML file and one kept by the task library, so that Cancel
// is checked for both kinds of setting.
TEST_F(OptionsTest, CancelledApplyReloadsAndChangesNothing) {
    ASSERT_TRUE(AddSaved(MakeUser(L"a")));
    ASSERT_TRUE(g_objXMLConfig.SetReconnect(false));
    Open();
    EXPECT_FALSE(IsChecked(m_hGeneral, IDC_OPT_AUTO_RECONNECT));
    Click(m_hGeneral, IDC_OPT_AUTO_RECONNECT);
    Click(m_hGeneral, IDC_OPT_AUTO_START);
    BoxAnswerer boxes({IDCANCEL});
    Click(m_hGeneral, IDC_OPT_APPLY);
    EXPECT_EQ(boxes.Texts(), (std::vector<std::wstring>{StringOf(IDS_ASK_CHANGE_SETTING)}));
    EXPECT_FALSE(IsChecked(m_hGeneral, IDC_OPT_AUTO_RECONNECT));
    EXPECT_FALSE(IsChecked(m_hGeneral, IDC_OPT_AUTO_START));
    EXPECT_EQ(RereadNode(kReconnect), L"0");
    // The log holds the calls made to the task library; a create call in it would mean that Cancel
    // came too late.
    EXPECT_EQ(ReadAnsi(m_taskLog).find("CreateKOVRATask"), std::string::npos);
}

TEST_F(OptionsTest, AutoLoginNeedsTheSecretsOfItsLoginMode) {
    CertSettingsGuard certGuard;
    // Modes 0 and 3 need no secret, 1 and 4 a password, and 1, 2 and 5 a PIN. A file certificate
    // takes the place of the PIN in modes 1 and 2 but not in 5: {"1", "pw", ""} is refused without
    // it and accepted with it.
    struct Case {
        const wchar_t* mode;
        const wchar_t* password;
        const wchar_t* pin;
        bool bFileCert;
        UINT uRefusal;  // 0: accepted
    } cases[] = {
        {L"0", L"", L"", false, 0},
        {L"3", L"", L"", false, 0},
        {L"1", L"pw", L"", false, IDS_AUTOLOGIN_NO_PIN},
        {L"1", L"", L"1234", false, IDS_AUTOLOGIN_NO_PASSWORD},
        {L"1", L"pw", L"1234", false, 0},
        {L"1", L"pw", L"", true, 0},
        {L"2", L"", L"", true, 0},
        {L"2", L"", L"", false, IDS_AUTOLOGIN_NO_PIN},
        {L"5", L"", L"", true, IDS_AUTOLOGIN_NO_PIN},
        {L"4", L"", L"1234", false, IDS_AUTOLOGIN_NO_PASSWORD},
    };
    // The default before each case, so a refusal can be seen to leave it alone.
    ASSERT_TRUE(AddSaved(MakeUser(L"other")));
    Open();
    int n = 0;
    for (const Case& c : cases) {
        std::wstring alias = L"conn" + std::to_wstring(n++);
        ASSERT_TRUE(AddSaved(MakeUser(alias.c_str(), c.mode, c.password, c.pin)));
        certGuard.UseFileCertificate(c.bFileCert);
        // An accepted case leaves Auto Login on and its own alias as the default. Both are set
        // back, so that the click below ticks the box instead of clearing it.
        ASSERT_TRUE(g_objXMLConfig.SetAutoLogin(L"0"));
        ASSERT_TRUE(g_objXMLConfig.SetCurrentUser(L"other"));
        // The connection was added after the page was opened, so the list must be filled again
        // before it can be found there.
        g_pProfile->RefreshGeneralPage(m_hGeneral);
        HWND hCombo = GetDlgItem(m_hGeneral, IDC_OPT_DEFAULT_CONNECTION);
        // -1 searches from the top, and the whole text has to match. The result is negative when
        // there is no such entry, which the ASSERT below catches.
        LRESULT nIndex = SendMessageW(hCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(alias.c_str()));
        ASSERT_GE(nIndex, 0);
        // This sends no notice to the page, so Apply has to read the selection when it runs.
        SendMessageW(hCombo, CB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
        Click(m_hGeneral, IDC_OPT_AUTO_LOGIN);
        ASSERT_TRUE(IsChecked(m_hGeneral, IDC_OPT_AUTO_LOGIN));
        // The second answer is for a refusal; an accepted case shows the question alone and leaves
        // it unused.
        BoxAnswerer boxes({IDOK, IDOK});
        Click(m_hGeneral, IDC_OPT_APPLY);
        std::vector<std::wstring> texts = boxes.Texts();
        std::vector<std::wstring> expected = {StringOf(IDS_ASK_CHANGE_SETTING)};
        if (c.uRefusal) expected.push_back(StringOf(c.uRefusal));
        EXPECT_EQ(texts, expected) << "case " << n - 1;
        // After a refusal the box is cleared again and both nodes keep their old values, "0" and
        // "other".
        EXPECT_EQ(IsChecked(m_hGeneral, IDC_OPT_AUTO_LOGIN), c.uRefusal == 0) << "case " << n - 1;
        EXPECT_EQ(RereadNode(kAutoLogin), c.uRefusal ? L"0" : L"1") << "case " << n - 1;
        EXPECT_EQ(RereadNode(kCurrentUser), c.uRefusal ? L"other" : alias) << "case " << n - 1;
        if (!c.uRefusal) {
            USER_INFO current;
            // The current record in memory must change with the default, not just the alias in the
            // file.
            ASSERT_TRUE(g_objXMLConfig.GetCurrentUser(&current));
            EXPECT_EQ(std::wstring(current.szAliasId), alias);
        }
    }
}

TEST_F(OptionsTest, AutoLoginWithoutADefaultConnectionIsRefused) {
    ASSERT_TRUE(g_objXMLConfig.SetReconnect(false));
    Open();  // no saved connection: the list is empty
    Click(m_hGeneral, IDC_OPT_AUTO_LOGIN);
    // Ticked as well, to show that the refusal of Auto Login stops Apply before it gets to this
    // setting.
    Click(m_hGeneral, IDC_OPT_AUTO_RECONNECT);
    BoxAnswerer boxes({IDOK, IDOK});
    Click(m_hGeneral, IDC_OPT_APPLY);
    EXPECT_EQ(boxes.Texts(),
              (std::vector<std::wstring>{StringOf(IDS_ASK_CHANGE_SETTING), StringOf(IDS_AUTOLOGIN_NO_CONNECTION)}));
    EXPECT_FALSE(IsChecked(m_hGeneral, IDC_OPT_AUTO_LOGIN));
    EXPECT_EQ(RereadNode(kReconnect), L"0");  // the rest of this Apply does not run
}

TEST_F(OptionsTest, ApplySendsTheSwitchesToTheTunnelProgram) {
    ASSERT_TRUE(AddSaved(MakeUser(L"a")));
    ASSERT_TRUE(g_objXMLConfig.SetReconnect(false));
    skeleton::StandInFiles tunnel;
    corvane::test::Process vantor;
    ASSERT_TRUE(skeleton::StartStandIn(&vantor, tunnel, skeleton::StandInPath()));
    Open();
    Click(m_hGeneral, IDC_OPT_AUTO_LOGIN);
    Click(m_hGeneral, IDC_OPT_AUTO_RECONNECT);
    {
        BoxAnswerer boxes({IDOK});
        Click(m_hGeneral, IDC_OPT_APPLY);
        EXPECT_EQ(boxes.Texts().size(), 1u);
    }
    Click(m_hGeneral, IDC_OPT_AUTO_LOGIN);
    Click(m_hGeneral, IDC_OPT_AUTO_RECONNECT);
    {
        BoxAnswerer boxes({IDOK});
        Click(m_hGeneral, IDC_OPT_APPLY);
        EXPECT_EQ(boxes.Texts().size(), 1u);
    }
    std::vector<std::string> requests;
    // The record has lines of other kinds too; the requests are picked out in the order in which
    // they came.
    for (const skeleton::RecordLine& line : tunnel.Lines())
        if (line.kind == "req") requests.push_back(line.rest);
    // Each Apply sends request 4 and then request 17: with 0100 while both boxes are ticked, with
    // 0000 once both are cleared.
    EXPECT_EQ(requests, (std::vector<std::string>{"4 0100", "17 0100", "4 0000", "17 0000"}));
    EXPECT_EQ(RereadNode(kAutoLogin), L"0");
    EXPECT_EQ(RereadNode(kReconnect), L"0");
}

TEST_F(OptionsTest, ApplyWithoutTheTunnelProgramCompletesAtOnce) {
    ASSERT_TRUE(AddSaved(MakeUser(L"a")));
    ASSERT_TRUE(g_objXMLConfig.SetReconnect(false));
    Open();
    Click(m_hGeneral, IDC_OPT_AUTO_RECONNECT);
    BoxAnswerer boxes({IDOK});
    // The unsigned difference of two tick counts stays right even if the counter wraps round in
    // between.
    DWORD dwStart = GetTickCount();
    Click(m_hGeneral, IDC_OPT_APPLY);
    EXPECT_EQ(boxes.Texts().size(), 1u);
    EXPECT_LT(GetTickCount() - dwStart, 5000u);
    std::wstring log = corvane::test::GetLogText();
    // The log says what happened: neither switch reached a tunnel program.
    EXPECT_NE(log.find(L"No answer to the KeepLive Status = 0 {dwError = 2}"), std::wstring::npos);
    // Error 2 is ERROR_FILE_NOT_FOUND: there was nothing to open, so Apply has no reason to wait
    // for an answer.
    EXPECT_NE(log.find(L"No answer to the Reconnect Status = 1 {dwError = 2}"), std::wstring::npos);
    // These are the lines for a switch that was delivered; they must not stand beside the failures
    // above.
    EXPECT_EQ(log.find(L"Set the Reconnect Status = 1...in Profile"), std::wstring::npos);
    EXPECT_EQ(log.find(L"Set the KeepLive Status = 0"), std::wstring::npos);
    // The setting is stored even though no tunnel program took it.
    EXPECT_EQ(RereadNode(kReconnect), L"1");
}

TEST_F(OptionsTest, StartAtLogonGoesThroughTheTaskLibrary) {
    // Start at logon is done in one of two ways, by Windows version. This test is for the newer
    // one and cannot run on an older system.
    ASSERT_TRUE(IsVistaOrLater());
    Open();
    EXPECT_FALSE(IsChecked(m_hGeneral, IDC_OPT_AUTO_START));
    EXPECT_EQ(g_pProfile->GetAutoStartState(), 0);
    Click(m_hGeneral, IDC_OPT_AUTO_START);
    {
        BoxAnswerer boxes({IDOK});
        Click(m_hGeneral, IDC_OPT_APPLY);
        boxes.Texts();
    }
    std::string calls = ReadAnsi(m_taskLog);
    std::wstring exe = ExePath();
    // The path is narrowed character by character, which is right as long as it is plain ASCII.
    EXPECT_NE(calls.find("CreateKOVRATask " + std::string(exe.begin(), exe.end())), std::string::npos) << calls;
    EXPECT_EQ(g_pProfile->GetAutoStartState(), 1);
    // Reads the state anew, so the tick seen next comes from the registered task and not from the
    // click above.
    g_pProfile->RefreshGeneralPage(m_hGeneral);
    EXPECT_TRUE(IsChecked(m_hGeneral, IDC_OPT_AUTO_START));

    Click(m_hGeneral, IDC_OPT_AUTO_START);
    {
        BoxAnswerer boxes({IDOK});
        Click(m_hGeneral, IDC_OPT_APPLY);
        boxes.Texts();
    }
    // Clearing the box and applying must remove the task, not just leave the create call out.
    EXPECT_NE(ReadAnsi(m_taskLog).find("RemoveKOVRATask"), std::string::npos);
    g_pProfile->RefreshGeneralPage(m_hGeneral);
    EXPECT_FALSE(IsChecked(m_hGeneral, IDC_OPT_AUTO_START));
    EXPECT_EQ(g_pProfile->GetAutoStartState(), 0);
}

TEST_F(OptionsTest, StartAtLogonBeforeVistaUsesTheRunValue) {
    g_hResInstance = GetModuleHandleW(nullptr);
    // A value left by an earlier run would make the first check fail.
    DeleteUserRegValue(g_szRunKey, L"Corvane");
    EXPECT_FALSE(CProfile::IsAutoStartSet(false));
    std::wstring exe = ExePath();
    // The first argument says whether the system is Vista or later. Passing false takes the older
    // way on a newer system too, and the second argument turns the start on or off.
    CProfile::ApplyAutoStart(false, true, exe.c_str());
    wchar_t sz[MAX_PATH] = {};
    int nCapacity = MAX_PATH;
    ASSERT_EQ(ReadUserRegString(g_szRunKey, L"Corvane", sz, &nCapacity), 0);
    EXPECT_EQ(std::wstring(sz), exe);  // no quotation marks
    EXPECT_TRUE(CProfile::IsAutoStartSet(false));
    CProfile::ApplyAutoStart(false, false, exe.c_str());
    EXPECT_FALSE(CProfile::IsAutoStartSet(false));
}

namespace {

// Waits on a second thread for this process's dialog with the caption and runs the action on
// it; the dialog's owner is kept.
class DialogAnswerer {
public:
    DialogAnswerer(const wchar_t* pszCaption, std::function<void(HWND)> action)
        : m_caption(pszCaption), m_action(std::move(action)) {
        // A second thread is needed because the dialog is modal and holds the test's own thread
        // inside the click. It starts in the body, when all members it uses are set.
        m_thread = std::thread([this] {
            HWND h = corvane::test::WaitForWindow(L"#32770", m_caption.c_str(), GetCurrentProcessId(), 10000);
            // If no dialog comes within 10 seconds the action is left out and the owner stays
            // null.
            if (!h) return;
            m_hOwner = GetWindow(h, GW_OWNER);
            m_action(h);
        });
    }
    // A std::thread that is destroyed before it is joined ends the program, so the join must
    // happen even when a test leaves early.
    ~DialogAnswerer() { Join(); }
    // The thread writes m_hOwner, so it is joined before the value is read.
    HWND Owner() {
        Join();
        return m_hOwner;
    }

private:
    void Join() {
        // Owner and the destructor both come here; the second time there is nothing left to join.
        if (m_thread.joinable()) m_thread.join();
    }
    std::wstring m_caption;
    std::function<void(HWND)> m_action;
    HWND m_hOwner = nullptr;
    std::thread m_thread;
};

}  // namespace

TEST_F(OptionsTest, SelectCertStoresTheChoiceOnlyWhenConfirmed) {
    CertSettingsGuard certGuard;
    certGuard.UseFileCertificate(false);
    Open();
    {
        DialogAnswerer answer(L"Select Certificate", [](HWND h) {
            // BM_SETCHECK changes the button without a click notice, so no other box is cleared by
            // it. The confirmed run below therefore clears the other two itself.
            SendMessageW(GetDlgItem(h, IDC_USE_FILE_CERT), BM_SETCHECK, BST_CHECKED, 0);
            corvane::test::PressButton(h, IDCANCEL);
        });
        Click(m_hGeneral, IDC_SELECT_CERT);
        // The owner is the Options dialog and not the page with the button, since a child window
        // cannot own another window.
        EXPECT_EQ(answer.Owner(), m_hDlg);
    }
    CCertInfo stored = {};
    ASSERT_EQ(CCertSelector().GetCertInfo(&stored, g_szCertSettingsKey), 0);
    EXPECT_EQ(stored.m_dwIsUseFileCert, 0u);
    {
        DialogAnswerer answer(L"Select Certificate", [](HWND h) {
            SendMessageW(GetDlgItem(h, IDC_USE_DEFAULT_CERT), BM_SETCHECK, BST_UNCHECKED, 0);
            SendMessageW(GetDlgItem(h, IDC_USE_USBKEY_CERT), BM_SETCHECK, BST_UNCHECKED, 0);
            SendMessageW(GetDlgItem(h, IDC_USE_FILE_CERT), BM_SETCHECK, BST_CHECKED, 0);
            corvane::test::PressButton(h, IDOK);
        });
        Click(m_hGeneral, IDC_SELECT_CERT);
        // Called just to wait until the action has ended.
        answer.Owner();
    }
    ASSERT_EQ(CCertSelector().GetCertInfo(&stored, g_szCertSettingsKey), 0);
    EXPECT_EQ(stored.m_dwIsUseFileCert, 1u);
    // The shared copy in memory has to follow the registry once the choice is confirmed.
    EXPECT_EQ(GetSharedCertInfo().m_dwIsUseFileCert, 1u);
}
