/*
 * Lets the user pick one of six login modes for the current saved connection and choose the
 * certificate or token container that some of them need. Opening checks the radio button that fits
 * g_wLoginMode, and a click on a radio button enables just the selection button its mode uses. OK
 * reads the checked button back and hands the mode to StoreMode, which updates the current record,
 * then its list entry, then the saved LOGINMODE value. A certificate choice is passed on for
 * saving as soon as it is made, so Cancel drops a changed mode but not that choice.
 */
#include "ui/login_mode.h"
#include "config/xml_config.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "platform/log.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include <cwchar>

namespace {

struct ModeRadio {
    int nId;
    uint16_t wMode;
};

// In the order that decides when more than one is checked.
const ModeRadio kModeRadios[] = {
    {IDC_LOGINMODE_PASSWORD, MODE_PASSWORD},       {IDC_LOGINMODE_PASSWORD_PIN, MODE_PASSWORD_PIN},
    {IDC_LOGINMODE_PIN, MODE_PIN},                 {IDC_LOGINMODE_GM_PASSWORD, MODE_GM_PASSWORD},
    {IDC_LOGINMODE_GM_PASSWORD_PIN, MODE_GM_PASSWORD_PIN}, {IDC_LOGINMODE_GM_PIN, MODE_GM_PIN},
};

void SetSelectButtons(HWND hDlg, BOOL bCert, BOOL bGMCert) {
    EnableWindow(GetDlgItem(hDlg, IDC_SELECT_CERT), bCert);
    EnableWindow(GetDlgItem(hDlg, IDC_SELECT_GM_CERT), bGMCert);
}

// Which selection buttons a mode uses.
void SetButtonsForMode(HWND hDlg, uint16_t wMode) {
    switch (wMode) {
    case MODE_PASSWORD:
    case MODE_GM_PASSWORD:
    case MODE_NONE:
        SetSelectButtons(hDlg, FALSE, FALSE);
        break;
    case MODE_PASSWORD_PIN:
    case MODE_PIN:
        SetSelectButtons(hDlg, TRUE, FALSE);
        break;
    case MODE_GM_PASSWORD_PIN:
    case MODE_GM_PIN:
        SetSelectButtons(hDlg, FALSE, TRUE);
        break;
    // A value outside the enum leaves both buttons usable, whereas MODE_NONE leaves neither.
    default:
        SetSelectButtons(hDlg, TRUE, TRUE);
        break;
    }
}

// MODE_NONE has no radio button and falls back to the password one. With g_wLoginMode at 6 the
// dialog opens on password, and an OK without any click passes 0 to StoreMode, which treats it as
// a change.
int RadioOfMode(uint16_t wMode) {
    for (const ModeRadio& radio : kModeRadios)
        if (radio.wMode == wMode) return radio.nId;
    return IDC_LOGINMODE_PASSWORD;
}

INT_PTR OnInitDialog(HWND hDlg) {
    for (const ModeRadio& radio : kModeRadios)
        CheckDlgButton(hDlg, radio.nId, radio.nId == RadioOfMode(g_wLoginMode) ? BST_CHECKED : BST_UNCHECKED);
    SetButtonsForMode(hDlg, g_wLoginMode);
    return TRUE;
}

void OnSelectCert(HWND hDlg) {
    CCertSelector selector;
    selector.m_hInstance = g_hResInstance;
    selector.m_hParentWnd = hDlg;
    CCertInfo choice = {};
    // A result other than 0 leaves the saved choice as it was.
    if (selector.SelectCertificate(&choice) == 0) SaveCertInfo(choice);
}

void OnSelectGMCert(HWND hDlg) {
    CGMCertSelector selector;
    selector.m_hInstance = g_hResInstance;
    selector.m_hParentWnd = hDlg;
    CGMCertInfo choice = {};
    if (selector.SelectCertificate(&choice) == 0) SaveGMCertInfo(choice);
}

void StoreMode(uint16_t wMode) {
    if (wMode == g_wLoginMode) return;
    wchar_t szMode[USER_FLAG_LEN] = {};
    FormatW(szMode, ARRAYSIZE(szMode), L"%d", wMode);
    USER_INFO current;
    if (!g_objXMLConfig.GetCurrentUser(&current) || wcscmp(current.szLoginMode, szMode) == 0) return;
    CopyUserField(current.szLoginMode, szMode);
    g_objXMLConfig.SetCurrentUserRecord(current);
    USER_INFO saved;
    // Without an alias, or with one the list does not hold, the new mode goes no further than the
    // current record.
    if (!current.szAliasId[0] || !g_objXMLConfig.FindUser(current.szAliasId, &saved)) return;
    // The entry is read from the list and only its mode replaced, so its other fields survive even
    // where the current record differs from them.
    CopyUserField(saved.szLoginMode, szMode);
    g_objXMLConfig.UpdateListEntry(saved);
    if (!g_objXMLConfig.UpdateUserField(&saved, L"LOGINMODE"))
        WriteLog(LOG_ERR, L"Saving the login mode failed\n");
}

INT_PTR OnCommand(HWND hDlg, WPARAM wParam) {
    const int nId = LOWORD(wParam);
    switch (nId) {
    case IDC_SELECT_CERT:
        OnSelectCert(hDlg);
        return TRUE;
    case IDC_SELECT_GM_CERT:
        OnSelectGMCert(hDlg);
        return TRUE;
    case IDOK:
        StoreMode(GetCheckedLoginMode(hDlg));
        EndDialog(hDlg, 0);
        return TRUE;
    case IDCANCEL:
        EndDialog(hDlg, 0);
        return TRUE;
    default:
        break;
    }
    // The cases above ignore the notification code; from here on only clicks count.
    if (HIWORD(wParam) != BN_CLICKED) return FALSE;
    for (const ModeRadio& radio : kModeRadios) {
        if (radio.nId == nId && IsDlgButtonChecked(hDlg, nId) == BST_CHECKED) {
            SetButtonsForMode(hDlg, radio.wMode);
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

uint16_t GetCheckedLoginMode(HWND hDlg) {
    for (const ModeRadio& radio : kModeRadios)
        if (IsDlgButtonChecked(hDlg, radio.nId) == BST_CHECKED) return radio.wMode;
    return MODE_NONE;
}

INT_PTR CALLBACK LoginModeDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM) {
    switch (uMsg) {
    case WM_INITDIALOG:
        return OnInitDialog(hDlg);
    case WM_COMMAND:
        return OnCommand(hDlg, wParam);
    case WM_DESTROY:
        return TRUE;
    default:
        return FALSE;
    }
}
