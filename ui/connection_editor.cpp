#include "ui/connection_editor.h"
#include "config/xml_config.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "platform/log.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include <cstdlib>

// The position in this table is the login mode: it becomes the combo box index and is saved as the
// record's mode number. Reordering the entries would change the meaning of stored connections and
// of the mode tests below.
const UINT g_uLoginModeStrings[6] = {IDS_MODE_PASSWORD,    IDS_MODE_PASSWORD_UKEY,    IDS_MODE_UKEY,
                                     IDS_MODE_GM_PASSWORD, IDS_MODE_GM_PASSWORD_UKEY, IDS_MODE_GM_UKEY};

namespace {

constexpr int kHostChars = 40;  // 39 characters and the terminator
constexpr LANGID kLangChinese = 2052;

bool IsChecked(HWND hPage, int nId) { return IsDlgButtonChecked(hPage, nId) == BST_CHECKED; }
void SetCheck(HWND hPage, int nId, bool bOn) { CheckDlgButton(hPage, nId, bOn ? BST_CHECKED : BST_UNCHECKED); }
void Enable(HWND hPage, int nId, bool bOn) { EnableWindow(GetDlgItem(hPage, nId), bOn); }
void Empty(HWND hPage, int nId) { SetDlgItemTextW(hPage, nId, L""); }

// A secret field and its label are usable, or grayed, together.
void EnableSecret(HWND hPage, int nFieldId, bool bOn) {
    Enable(hPage, nFieldId, bOn);
    // Any id other than the PIN field gets the password label, so this is meant for the two secret
    // fields alone.
    Enable(hPage, nFieldId == IDC_CONN_PIN ? IDC_CONN_PIN_LABEL : IDC_CONN_PASSWORD_LABEL, bOn);
}

// Characters each field may hold: what its record field holds.
struct FieldLimit {
    int nId;
    // Counted without the terminator, as EM_LIMITTEXT and GetWindowTextLengthW count.
    int nChars;
};
// Used twice: as the typing limit when the page is created and as the length check on Apply. Five
// characters for the port are enough for 65535.
const FieldLimit kFieldLimits[] = {
    {IDC_CONN_NAME, USER_ALIAS_LEN - 1},     {IDC_CONN_SERVER, kHostChars - 1},
    {IDC_CONN_PORT, 5},                      {IDC_CONN_USERNAME, USER_NAME_LEN - 1},
    {IDC_CONN_PASSWORD, USER_SECRET_LEN - 1}, {IDC_CONN_PIN, USER_SECRET_LEN - 1},
};

// A failed check of the Apply: error box, focus to the field when there is one.
void Refuse(HWND hPage, UINT uTextId, int nFocusId = 0) {
    ProfileMessageBox(uTextId, 0, MB_OK | MB_ICONERROR);
    if (nFocusId) SetFocus(GetDlgItem(hPage, nFocusId));
}

// The folder is recognised by its caption in the loaded language, so the comparison must use the
// same string resource as the tree item.
bool IsFolderText(const wchar_t* pszText) {
    wchar_t szFolder[PROFILE_TEXT_LEN] = {};
    LoadStringW(g_hResInstance, IDS_OPTIONS_SAVED_CONNECTION, szFolder, ARRAYSIZE(szFolder));
    return wcscmp(pszText, szFolder) == 0;
}

// Turns the stored mode text into a valid combo box index. Text without a number and numbers
// outside 1-5 fall back to mode 0: "4" gives 4, while "7" and "abc" give 0.
int LoginModeOf(const wchar_t* pszText) {
    int nMode = _wtoi(pszText);
    return (nMode >= 1 && nMode <= 5) ? nMode : 0;
}

// In modes 2 and 5 the certificate supplies the user name, so nothing is typed for it.
bool IsCertOnlyMode(int nMode) { return nMode == 2 || nMode == 5; }
// Modes 1, 2, 4 and 5 involve a certificate and its PIN; 0 and 3 use a password alone.
bool UsesPinMode(int nMode) { return nMode == 1 || nMode == 2 || nMode == 4 || nMode == 5; }

// Enabled and disabled fields for the chosen mode; the remember boxes and secrets are cleared.
void OnLoginModeChange(HWND hPage) {
    SetCheck(hPage, IDC_CONN_REM_PASSWORD, false);
    SetCheck(hPage, IDC_CONN_REM_PIN, false);
    Empty(hPage, IDC_CONN_PASSWORD);
    Empty(hPage, IDC_CONN_PIN);
    // Both secret fields start gray because their remember boxes were just unticked;
    // OnRememberCheck enables a field once its box is ticked.
    EnableSecret(hPage, IDC_CONN_PASSWORD, false);
    EnableSecret(hPage, IDC_CONN_PIN, false);
    // CB_GETCURSEL gives -1 when nothing is selected, which counts as mode 0.
    int nMode = static_cast<int>(SendDlgItemMessageW(hPage, IDC_CONN_LOGIN_MODE, CB_GETCURSEL, 0, 0));
    if (nMode < 0 || nMode > 5) nMode = 0;
    Enable(hPage, IDC_CONN_USERNAME, !IsCertOnlyMode(nMode));
    Enable(hPage, IDC_CONN_REM_PASSWORD, !IsCertOnlyMode(nMode));
    Enable(hPage, IDC_CONN_REM_PIN, UsesPinMode(nMode));
}

void OnRememberCheck(HWND hPage, int nBoxId, int nFieldId) {
    bool bOn = IsChecked(hPage, nBoxId);
    EnableSecret(hPage, nFieldId, bOn);
    // Unticking also erases the text, so a secret that is not to be remembered does not linger in
    // a grayed field.
    if (!bOn) Empty(hPage, nFieldId);
}

void OnConnectionInitDialog(HWND hPage) {
    HWND hCombo = GetDlgItem(hPage, IDC_CONN_LOGIN_MODE);
    // The strings are added in table order, and the box must keep that order because its index is
    // taken as the mode.
    for (UINT uId : g_uLoginModeStrings) {
        wchar_t szText[128] = {};
        LoadStringW(g_hResInstance, uId, szText, ARRAYSIZE(szText));
        SendMessageW(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(szText));
    }
    // EM_LIMITTEXT restricts typing and pasting but not text set by the program, so a loaded
    // record can still exceed a limit; FieldsFit catches that on Apply.
    for (const FieldLimit& limit : kFieldLimits) SendDlgItemMessageW(hPage, limit.nId, EM_LIMITTEXT, limit.nChars, 0);
}

// A text longer than its field holds is refused, never cut.
bool FieldsFit(HWND hPage, int* pnTooLong) {
    for (const FieldLimit& limit : kFieldLimits) {
        HWND hItem = GetDlgItem(hPage, limit.nId);
        // A text of exactly the limit passes: a port of five characters is accepted here, one of
        // six is refused. A control that does not exist is skipped.
        if (hItem && GetWindowTextLengthW(hItem) > limit.nChars) {
            *pnTooLong = limit.nId;
            return false;
        }
    }
    return true;
}

void RefuseTooLong(HWND hPage, int nFocusId) {
    // The owner is the top-level window and not the page, so the whole options window is blocked
    // while the box is open.
    MessageBoxW(GetAncestor(hPage, GA_ROOT),
                g_wUILangId == kLangChinese ? L"\x8F93\x5165\x5185\x5BB9\x8FC7\x957F" : L"The entry is too long",
                g_szProductTitle, MB_OK | MB_ICONERROR);
    if (nFocusId) SetFocus(GetDlgItem(hPage, nFocusId));
}

void RefuseText(HWND hPage, const wchar_t* pszText, int nFocusId) {
    MessageBoxW(GetAncestor(hPage, GA_ROOT), pszText, g_szProductTitle, MB_OK | MB_ICONERROR);
    if (nFocusId) SetFocus(GetDlgItem(hPage, nFocusId));
}

// What the configuration file cannot carry, and a secret to remember that cannot be stored
// exactly, are refused where they are typed: 0, or the field to go back to.
int UnstorableField(const USER_INFO& u, const wchar_t** ppszText) {
    const struct { int nId; const wchar_t* pszText; } fields[] = {
        {IDC_CONN_NAME, u.szAliasId}, {IDC_CONN_SERVER, u.szHost},   {IDC_CONN_USERNAME, u.szName},
        {IDC_CONN_PASSWORD, u.szPassword}, {IDC_CONN_PIN, u.szPin},
    };
    *ppszText = NotInCodePageText();
    for (const auto& f : fields)
        if (!IsXmlText(f.pszText)) return f.nId;
    *ppszText = SecretNotStorableText();
    if (u.RemembersPassword() && !CanProtectSecret(u.szPassword)) return IDC_CONN_PASSWORD;
    if (u.RemembersPin() && !CanProtectSecret(u.szPin)) return IDC_CONN_PIN;
    return 0;
}

// The certificate identity as the user name of a certificate login.
bool GetCertUserName(int nMode, wchar_t* pszOut, size_t nCapacity) {
    // Modes 4 and 5 ask the GM certificate, the others the USB key. A non-zero result, an empty
    // identity or a failed conversion all count as "no certificate", and the caller then refuses
    // the Apply.
    char szIdentity[65] = {};
    int nResult = (nMode == 4 || nMode == 5) ? GetGMCertUserName(szIdentity) : GetUsbKeyCertUserName(szIdentity);
    // Guarantees a terminator before the buffer is read as a string, whatever the call left in the
    // last byte.
    szIdentity[sizeof(szIdentity) - 1] = '\0';
    if (nResult != 0 || !szIdentity[0]) return false;
    return AnsiToWide(szIdentity, pszOut, static_cast<int>(nCapacity)) > 0;
}

// hItem is the starting point for relations such as parent or child; the caret query needs none,
// hence the null default.
HTREEITEM TreeNext(HWND hTree, UINT uFlag, HTREEITEM hItem = nullptr) {
    return reinterpret_cast<HTREEITEM>(
        SendMessageW(hTree, TVM_GETNEXTITEM, uFlag, reinterpret_cast<LPARAM>(hItem)));
}

HTREEITEM SelectedItem(HWND hTree) { return TreeNext(hTree, TVGN_CARET); }

// What the page does not show stays as it was, renamed or not.
void KeepUnshownFields(const USER_INFO& saved, USER_INFO* pChanged) {
    // The record read from the page lacks these values, so saving it without this copy would lose
    // them.
    CopyUserField(pChanged->szForgotPasswordUrl, saved.szForgotPasswordUrl);
    pChanged->vecProxServer = saved.vecProxServer;
    CopyUserField(pChanged->szIsCurrent, saved.szIsCurrent);
}

// What the page shows of a connection: the same as the saved one of that name.
bool IsUnchanged(const USER_INFO& user, const wchar_t* pszEditedName) {
    USER_INFO saved;
    if (wcscmp(user.szAliasId, pszEditedName) != 0 || !g_objXMLConfig.FindUser(pszEditedName, &saved)) return false;
    auto same = [](const wchar_t* a, const wchar_t* b) { return wcscmp(a, b) == 0; };
    const bool bRemPassword = saved.RemembersPassword(), bRemPin = saved.RemembersPin();
    return same(user.szHost, saved.szHost) && same(user.szPort, saved.szPort) && same(user.szName, saved.szName) &&
           same(user.szLoginMode, saved.szLoginMode) && same(user.szProxDetect, saved.szProxDetect) &&
           same(user.szRemPassword, bRemPassword ? L"1" : L"0") && same(user.szRemPinWord, bRemPin ? L"1" : L"0") &&
           same(user.szPassword, bRemPassword ? saved.szPassword : L"") && same(user.szPin, bRemPin ? saved.szPin : L"");
}

}  // namespace

// Accepts decimal digits only, with a value of 1-65535; signs, blanks and an empty text fail.
// *puPort is written only on success. Leading zeros are allowed: "0080" gives 80.
bool ParsePort(const wchar_t* pszText, unsigned* puPort) {
    if (!pszText || !puPort || !*pszText) return false;
    unsigned uPort = 0;
    for (const wchar_t* p = pszText; *p; ++p) {
        if (*p < L'0' || *p > L'9') return false;
        uPort = uPort * 10 + static_cast<unsigned>(*p - L'0');
        // Checked after every digit, so the value cannot overflow however long the text is: at
        // most 65535 enters the next round, which yields at most 655359. "65536" fails at its last
        // digit.
        if (uPort > 65535) return false;
    }
    if (uPort == 0) return false;
    *puPort = uPort;
    return true;
}

INT_PTR CALLBACK CProfile::ConnectionPageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    CProfile* pProfile = m_pInstance;
    // Handled before the instance check because the setup needs no CProfile object.
    if (uMsg == WM_INITDIALOG) {
        OnConnectionInitDialog(hPage);
        return TRUE;
    }
    if (!pProfile) return 0;
    switch (uMsg) {
    case WM_COMMAND:
        pProfile->OnConnectionCommand(hPage, wParam);
        break;
    case WM_PROFILE_LOAD_CONNECTION:
        // Delete stays disabled unless OnLoadConnection finds a stored record for the text; the
        // order matters, since that method enables it again.
        Enable(hPage, IDC_CONN_DELETE, false);
        pProfile->OnLoadConnection(hPage, reinterpret_cast<const wchar_t*>(lParam));
        break;
    case WM_PROFILE_NEW_CONNECTION:
        pProfile->OnNewConnection(hPage);
        break;
    case WM_PROFILE_DELETE_CONNECTION:
        // SendMessage waits for the result, so the alias may sit in the sender's local buffer.
        pProfile->DelUserInfo(reinterpret_cast<const wchar_t*>(lParam));
        break;
    default:
        break;
    }
    return 0;
}

void CProfile::OnConnectionCommand(HWND hPage, WPARAM wParam) {
    switch (LOWORD(wParam)) {
    case IDC_CONN_DELETE:
        // The page deletes nothing itself: with a name present it asks the owning dialog to put
        // the question.
        if (GetWindowTextLengthW(GetDlgItem(hPage, IDC_CONN_NAME)) > 0 && m_hDialog)
            SendMessageW(m_hDialog, WM_PROFILE_ASK_DELETE, 0, 0);
        break;
    case IDC_CONN_LOGIN_MODE:
        // The combo box sends other notifications under the same id, for example when its list
        // opens; reacting to those would wipe the secrets without a change of mode.
        if (HIWORD(wParam) == CBN_SELCHANGE) OnLoginModeChange(hPage);
        break;
    case IDC_CONN_REM_PASSWORD:
        OnRememberCheck(hPage, IDC_CONN_REM_PASSWORD, IDC_CONN_PASSWORD);
        break;
    case IDC_CONN_REM_PIN:
        OnRememberCheck(hPage, IDC_CONN_REM_PIN, IDC_CONN_PIN);
        break;
    case IDC_OPT_APPLY:
        ApplyConnection(hPage);
        break;
    case IDC_OPT_CLOSE:
        CloseOptions();
        break;
    default:
        break;
    }
}

// Shows the connection with this alias and switches to change mode. An empty text, the folder's
// caption or an unknown alias gives a blank page in new mode; a null pointer leaves page and mode
// as they are.
void CProfile::OnLoadConnection(HWND hPage, const wchar_t* pszItemText) {
    if (!pszItemText) return;
    if (pszItemText[0] && !IsFolderText(pszItemText)) {
        USER_INFO user;
        if (g_objXMLConfig.FindUser(pszItemText, &user)) {
            Enable(hPage, IDC_CONN_DELETE, true);
            LoadConnectionFields(hPage, user);
            // Remembers the alias as stored. The user may overtype the name field, and
            // ChangeConnection needs the original to recognise the same connection.
            WcsNCpyS(m_szEditedName, ARRAYSIZE(m_szEditedName), user.szAliasId, ARRAYSIZE(m_szEditedName) - 1);
            m_nEditMode = EDIT_MODE_CHANGE;
            return;
        }
    }
    m_nEditMode = EDIT_MODE_NEW;
    ClearConnectionFields(hPage);
}

void CProfile::OnNewConnection(HWND hPage) {
    m_nEditMode = EDIT_MODE_NEW;
    ClearConnectionFields(hPage);
}

// Shows a record and brings every box and field into the state that its mode and remember flags
// call for. Secrets are set first and emptied again when they are not marked as remembered.
void CProfile::LoadConnectionFields(HWND hPage, const USER_INFO& user) {
    SetDlgItemTextW(hPage, IDC_CONN_NAME, user.szAliasId);
    SetDlgItemTextW(hPage, IDC_CONN_SERVER, user.szHost);
    SetDlgItemTextW(hPage, IDC_CONN_PORT, user.szPort);
    SetDlgItemTextW(hPage, IDC_CONN_USERNAME, user.szName);
    SetDlgItemTextW(hPage, IDC_CONN_PASSWORD, user.szPassword);
    SetDlgItemTextW(hPage, IDC_CONN_PIN, user.szPin);

    bool bRemPassword = user.RemembersPassword();
    SetCheck(hPage, IDC_CONN_REM_PASSWORD, bRemPassword);
    EnableSecret(hPage, IDC_CONN_PASSWORD, bRemPassword);
    if (!bRemPassword) Empty(hPage, IDC_CONN_PASSWORD);

    int nMode = LoginModeOf(user.szLoginMode);
    // CB_SETCURSEL sends no CBN_SELCHANGE, so OnLoginModeChange does not run and wipe the loaded
    // secrets; the enabling it would do is therefore done below.
    SendDlgItemMessageW(hPage, IDC_CONN_LOGIN_MODE, CB_SETCURSEL, static_cast<WPARAM>(nMode), 0);
    Enable(hPage, IDC_CONN_REM_PASSWORD, !IsCertOnlyMode(nMode));
    Enable(hPage, IDC_CONN_USERNAME, !IsCertOnlyMode(nMode));
    // The name is read anew from the certificate on Apply, so a stored one is not shown.
    if (IsCertOnlyMode(nMode)) Empty(hPage, IDC_CONN_USERNAME);

    // A remembered PIN counts only in a mode that uses one: for a record in mode 3 the box is
    // unticked and the field emptied, even if the flag is set.
    bool bRemPin = UsesPinMode(nMode) && user.RemembersPin();
    Enable(hPage, IDC_CONN_REM_PIN, UsesPinMode(nMode));
    SetCheck(hPage, IDC_CONN_REM_PIN, bRemPin);
    EnableSecret(hPage, IDC_CONN_PIN, bRemPin);
    if (!bRemPin) Empty(hPage, IDC_CONN_PIN);

    SetCheck(hPage, IDC_CONN_PROX_DETECT, wcscmp(user.szProxDetect, L"1") == 0);
}

// Blank page in the state of mode 0: user name and password box usable, the PIN box and both
// secret fields gray. As CB_SETCURSEL raises no change notification, the states are set
// explicitly.
void CProfile::ClearConnectionFields(HWND hPage) {
    const int kTexts[] = {IDC_CONN_NAME,     IDC_CONN_SERVER,   IDC_CONN_PORT,
                          IDC_CONN_USERNAME, IDC_CONN_PASSWORD, IDC_CONN_PIN};
    for (int nId : kTexts) Empty(hPage, nId);
    SetCheck(hPage, IDC_CONN_REM_PASSWORD, false);
    SetCheck(hPage, IDC_CONN_REM_PIN, false);
    SetCheck(hPage, IDC_CONN_PROX_DETECT, false);
    EnableSecret(hPage, IDC_CONN_PASSWORD, false);
    EnableSecret(hPage, IDC_CONN_PIN, false);
    Enable(hPage, IDC_CONN_REM_PIN, false);
    Enable(hPage, IDC_CONN_REM_PASSWORD, true);
    Enable(hPage, IDC_CONN_USERNAME, true);
    SendDlgItemMessageW(hPage, IDC_CONN_LOGIN_MODE, CB_SETCURSEL, 0, 0);
    SetFocus(GetDlgItem(hPage, IDC_CONN_NAME));
}

// The page's fields into a record; false (after telling why) when a field is not acceptable.
bool CProfile::ReadConnectionPage(HWND hPage, USER_INFO* pUser) {
    USER_INFO& u = *pUser;
    int nTooLong = 0;
    if (!FieldsFit(hPage, &nTooLong)) return RefuseTooLong(hPage, nTooLong), false;
    GetDlgItemTextW(hPage, IDC_CONN_NAME, u.szAliasId, ARRAYSIZE(u.szAliasId));
    wchar_t szHost[kHostChars] = {};
    GetDlgItemTextW(hPage, IDC_CONN_SERVER, szHost, ARRAYSIZE(szHost));
    if (!szHost[0]) return Refuse(hPage, IDS_INPUT_SERVER, IDC_CONN_SERVER), false;
    CopyUserField(u.szHost, szHost);
    wchar_t szPort[16] = {};
    unsigned uPort = 0;
    GetDlgItemTextW(hPage, IDC_CONN_PORT, szPort, ARRAYSIZE(szPort));
    if (!ParsePort(szPort, &uPort)) return Refuse(hPage, IDS_PORT_OUT_OF_RANGE, IDC_CONN_PORT), false;
    FormatW(u.szPort, ARRAYSIZE(u.szPort), L"%u", uPort);

    LRESULT nSel = SendDlgItemMessageW(hPage, IDC_CONN_LOGIN_MODE, CB_GETCURSEL, 0, 0);
    int nMode = (nSel >= 1 && nSel <= 5) ? static_cast<int>(nSel) : 0;
    if (UsesPinMode(nMode)) {
        wchar_t szIdentity[USER_NAME_LEN] = {};
        if (!GetCertUserName(nMode, szIdentity, ARRAYSIZE(szIdentity))) return Refuse(hPage, IDS_CERT_NOT_FOUND), false;
        if (IsCertOnlyMode(nMode)) CopyUserField(u.szName, szIdentity);
    }
    if (!IsCertOnlyMode(nMode)) {
        GetDlgItemTextW(hPage, IDC_CONN_USERNAME, u.szName, ARRAYSIZE(u.szName));
        if (!u.szName[0]) return Refuse(hPage, IDS_INPUT_USER, IDC_CONN_USERNAME), false;
    }
    if (IsChecked(hPage, IDC_CONN_REM_PASSWORD)) {
        GetDlgItemTextW(hPage, IDC_CONN_PASSWORD, u.szPassword, ARRAYSIZE(u.szPassword));
        if (!u.szPassword[0]) return Refuse(hPage, IDS_PASSWORD_EMPTY), false;
        CopyUserField(u.szRemPassword, L"1");
    } else {
        CopyUserField(u.szRemPassword, L"0");
    }
    if (IsChecked(hPage, IDC_CONN_REM_PIN)) {
        GetDlgItemTextW(hPage, IDC_CONN_PIN, u.szPin, ARRAYSIZE(u.szPin));
        if (!u.szPin[0]) return Refuse(hPage, IDS_PIN_EMPTY), false;
        CopyUserField(u.szRemPinWord, L"1");
    } else {
        CopyUserField(u.szRemPinWord, L"0");
    }
    FormatW(u.szLoginMode, ARRAYSIZE(u.szLoginMode), L"%d", nMode);
    CopyUserField(u.szProxDetect, IsChecked(hPage, IDC_CONN_PROX_DETECT) ? L"1" : L"0");
    if (!u.szAliasId[0]) {
        wchar_t szBase[USER_ALIAS_LEN] = {};
        // A name that cannot be made would leave a connection Options can never show.
        if (!FormatDefaultAlias(u.szName, u.szHost, u.szPort, szBase, ARRAYSIZE(szBase)))
            return RefuseTooLong(hPage, IDC_CONN_NAME), false;
        wchar_t* pszUnique = MakeUniqueConnectionName(szBase);
        if (pszUnique) CopyUserField(u.szAliasId, pszUnique);
        delete[] pszUnique;
    }
    const wchar_t* pszRefusal = nullptr;
    if (int nField = UnstorableField(u, &pszRefusal)) return RefuseText(hPage, pszRefusal, nField), false;
    return true;
}

void CProfile::ApplyConnection(HWND hPage) {
    USER_INFO* pUser = new USER_INFO();  // wipes its secrets when released
    // A refused page has already told the user why, and neither configuration nor tree has been
    // touched.
    if (ReadConnectionPage(hPage, pUser)) {
        if (m_nEditMode == EDIT_MODE_NEW)
            AddConnection(hPage, *pUser);
        else if (m_nEditMode == EDIT_MODE_CHANGE)
            ChangeConnection(hPage, *pUser);
    }
    delete pUser;
}

void CProfile::InsertConnectionItem(const wchar_t* pszAlias) {
    HWND hTree = GetTree();
    if (!hTree || !m_hFolderItem) return;
    HTREEITEM hItem = InsertTreeItem(hTree, m_hFolderItem, pszAlias, m_pConnectionTag);
    // Making the item the caret causes the tree view to notify its parent of the new selection,
    // just as a click would.
    if (hItem) SendMessageW(hTree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(hItem));
}

void CProfile::AddConnection(HWND hPage, const USER_INFO& user) {
    // The alias identifies a connection, so a taken one is refused before the user is asked to
    // confirm. Nothing typed is lost.
    if (g_objXMLConfig.FindUser(user.szAliasId)) {
        ProfileMessageBox(IDS_CONNECTION_EXISTS, IDS_TITLE_OPTIONS, MB_OK);
        SetFocus(GetDlgItem(hPage, IDC_CONN_NAME));
        return;
    }
    if (ProfileMessageBox(IDS_ASK_ADD_CONNECTION, IDS_TITLE_OPTIONS, MB_OKCANCEL) != IDOK) return;
    if (!g_objXMLConfig.AddUser(&user)) {
        ShowConfigSaveFailure();
        return;
    }
    // List and tree follow only after the save succeeded, so a failed one adds no entry to either.
    g_objXMLConfig.AddUserToList(user);
    InsertConnectionItem(user.szAliasId);
    // The connection now exists, so the next Apply must go to ChangeConnection.
    m_nEditMode = EDIT_MODE_CHANGE;
    NotifySavedConnectionsChanged();
}

void CProfile::ChangeConnection(HWND, const USER_INFO& user) {
    // Nothing changed (Enter on a connection only looked at): nothing to ask or store.
    if (IsUnchanged(user, m_szEditedName)) return;
    if (ProfileMessageBox(IDS_ASK_CHANGE_CONNECTION, IDS_TITLE_OPTIONS, MB_OKCANCEL) != IDOK) {
        ReloadSelectedConnection();
        return;
    }
    USER_INFO saved;
    if (!g_objXMLConfig.FindUser(user.szAliasId, &saved)) {
        wchar_t szOld[PROFILE_TEXT_LEN] = {};
        if (!RenameSelectedTreeItem(user.szAliasId, szOld)) return;
        USER_INFO renamed(user);
        USER_INFO old;
        if (g_objXMLConfig.FindUser(szOld, &old)) KeepUnshownFields(old, &renamed);
        // The new connection is written before the old one goes, so a failed save loses nothing.
        if (!g_objXMLConfig.AddUser(&renamed)) {
            TVITEMW item = {};
            item.mask = TVIF_TEXT;
            item.hItem = SelectedItem(GetTree());
            item.pszText = szOld;
            SendMessageW(GetTree(), TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item));
            ShowConfigSaveFailure();
            return;
        }
        if (!renamed.vecProxServer.empty()) g_objXMLConfig.SetUserProxServers(&renamed);
        if (renamed.szIsCurrent[0]) g_objXMLConfig.UpdateUserField(&renamed, L"ISCURRENT");
        NotifySavedConnectionRenamed(szOld, renamed.szAliasId);  // before the old one goes
        DelUserInfo(szOld);
        g_objXMLConfig.AddUserToList(renamed);
        WcsNCpyS(m_szEditedName, ARRAYSIZE(m_szEditedName), user.szAliasId, ARRAYSIZE(m_szEditedName) - 1);
        NotifySavedConnectionsChanged();
        return;
    }
    if (wcscmp(saved.szAliasId, m_szEditedName) == 0) {
        USER_INFO changed(user);
        KeepUnshownFields(saved, &changed);
        g_objXMLConfig.UpdateListEntry(changed);
        if (!g_objXMLConfig.UpdateUser(&changed)) ShowConfigSaveFailure();
        NotifySavedConnectionsChanged();
        return;
    }
    ProfileMessageBox(IDS_CONNECTION_EXISTS, IDS_TITLE_OPTIONS, MB_OK);
    ReloadSelectedConnection();
}

// Returns a new[] buffer of PROFILE_TEXT_LEN characters that the caller must release with
// delete[]; null only for a null base. The name is not guaranteed to be free, but AddConnection
// and ChangeConnection look it up again before saving.
wchar_t* CProfile::MakeUniqueConnectionName(const wchar_t* pszBase) {
    if (!pszBase) return nullptr;
    wchar_t* pszOut = new wchar_t[PROFILE_TEXT_LEN]();
    wchar_t szBase[PROFILE_TEXT_LEN] = {};
    WcsNCpyS(szBase, ARRAYSIZE(szBase), pszBase, ARRAYSIZE(szBase) - 1);
    if (g_objXMLConfig.MakeUniqueAlias(szBase, pszOut, PROFILE_TEXT_LEN)) return pszOut;
    // Every suffix is taken (or the base too long for one): the last candidate, untested.
    if (!szBase[0] || !FormatW(pszOut, PROFILE_TEXT_LEN, L"%s_%d", szBase, USER_ALIAS_MAX_SUFFIX))
        WcsCpyS(pszOut, PROFILE_TEXT_LEN, szBase);
    return pszOut;
}

// Gives the selected item a new caption and hands back the old one; pszOldText must hold
// PROFILE_TEXT_LEN characters. Fails without a selection and for the folder. The old text is
// already filled in when only the final tree update fails.
bool CProfile::RenameSelectedTreeItem(const wchar_t* pszNewText, wchar_t* pszOldText) {
    HWND hTree = GetTree();
    HTREEITEM hItem = SelectedItem(hTree);
    wchar_t szText[PROFILE_TEXT_LEN] = {};
    if (!pszNewText || !pszOldText || !hItem || !GetTreeItemInfo(hTree, hItem, szText, ARRAYSIZE(szText), nullptr))
        return false;
    if (IsFolderText(szText)) return false;
    WcsCpyS(pszOldText, PROFILE_TEXT_LEN, szText);
    wchar_t szNew[PROFILE_TEXT_LEN] = {};
    // TVITEMW takes a non-const text pointer, hence the local copy.
    WcsNCpyS(szNew, ARRAYSIZE(szNew), pszNewText, ARRAYSIZE(szNew) - 1);
    TVITEMW item = {};
    item.mask = TVIF_TEXT;
    item.hItem = hItem;
    item.pszText = szNew;
    return SendMessageW(hTree, TVM_SETITEMW, 0, reinterpret_cast<LPARAM>(&item)) != 0;
}

// Discards the page's edits by loading the selected item again. Without a readable selection the
// text stays empty, which puts the page into new mode.
void CProfile::ReloadSelectedConnection() {
    HWND hPage = m_pages[1].hWnd;
    if (!hPage) return;
    HWND hTree = GetTree();
    wchar_t szText[PROFILE_TEXT_LEN] = {};
    GetTreeItemInfo(hTree, SelectedItem(hTree), szText, ARRAYSIZE(szText), nullptr);
    SendMessageW(hPage, WM_PROFILE_LOAD_CONNECTION, 0, reinterpret_cast<LPARAM>(szText));
}

void CProfile::ConfirmDeleteConnection() {
    if (ProfileMessageBox(IDS_ASK_DELETE_CONNECTION, IDS_TITLE_OPTIONS, MB_OKCANCEL) == IDOK)
        DeleteSelectedConnection();
}

void CProfile::DeleteSelectedConnection() {
    HWND hTree = GetTree();
    HWND hPage = m_pages[1].hWnd;
    HTREEITEM hItem = SelectedItem(hTree);
    wchar_t szText[PROFILE_TEXT_LEN] = {};
    if (!hItem || !GetTreeItemInfo(hTree, hItem, szText, ARRAYSIZE(szText), nullptr) || IsFolderText(szText)) return;
    PROFILE_TAG* pTag = nullptr;
    GetTreeItemInfo(hTree, hItem, nullptr, 0, &pTag);
    if (!pTag || pTag->nKind != PROFILE_TAG_CONNECTION) return;  // "Options" and "General" are no connections
    HTREEITEM hParent = TreeNext(hTree, TVGN_PARENT, hItem);
    SendMessageW(hTree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(hItem));
    if (!hPage) return;
    SendMessageW(hPage, WM_PROFILE_DELETE_CONNECTION, 0, reinterpret_cast<LPARAM>(szText));
    NotifySavedConnectionDeleted(szText);
    HTREEITEM hChild = hParent ? TreeNext(hTree, TVGN_CHILD, hParent) : nullptr;
    wchar_t szChild[PROFILE_TEXT_LEN] = {};
    if (hChild) {
        SendMessageW(hTree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(hChild));
        GetTreeItemInfo(hTree, hChild, szChild, ARRAYSIZE(szChild), nullptr);
    }
    SendMessageW(hPage, WM_PROFILE_LOAD_CONNECTION, 0, reinterpret_cast<LPARAM>(szChild));
    // The Delete button that had the focus was disabled on the way: the keyboard goes on
    // in the connection list.
    if (m_hDialog) SendMessageW(m_hDialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hTree), TRUE);
}

void CProfile::DelUserInfo(const wchar_t* pszAlias) {
    if (!pszAlias) return;
    if (!g_objXMLConfig.FindUser(pszAlias)) return;
    WriteLog(LOG_DEBUG, L"CProfile::DelUserInfo szAlias = %s\n", pszAlias);
    // One step under the store's lock (USER, list record, current connection): a connected
    // report cannot find it half deleted and write it back.
    const CXMLConfig::DeleteResult result = g_objXMLConfig.DeleteConnection(pszAlias);
    NotifySavedConnectionsChanged();
    if (result == CXMLConfig::DeleteResult::SaveFailed) ShowConfigSaveFailure();
}
