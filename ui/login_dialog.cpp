#include "ui/login_dialog.h"
#include "config/xml_config.h"
#include "control/brute_force_guard.h"
#include "control/conn_info.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "platform/log.h"
#include "platform/text.h"
#include "res/resource.h"
#include <cwchar>

HWND g_hLoginDlg = nullptr;
uint16_t g_wLoginMode = MODE_PASSWORD;
USER_INFO* g_pPendingUserInfo = nullptr;
BYTE g_bStopAutoConnect = 0;
wchar_t g_szForgotPwdMenuUrl[264] = L"";
int32_t g_bForgotPwdMenu = 0;

const char g_szCertOnlyPassword[] = "USBKEY";

namespace {

const int kLoginControls[] = {IDC_SAVED_CONNECTION, IDC_SERVER, IDC_PORT, IDC_USERNAME, IDC_PASSWORD,
                              IDC_PIN, IDC_MODE, IDOK, IDC_LOGIN_CANCEL};

void ReadField(HWND hDlg, int nId, wchar_t* pszOut, int nCapacity) {
    pszOut[0] = 0;
    if (hDlg) GetDlgItemTextW(hDlg, nId, pszOut, nCapacity);
    pszOut[nCapacity - 1] = 0;
}

bool IsCertOnlyMode(uint16_t wMode) { return wMode == MODE_PIN || wMode == MODE_GM_PIN; }

void FillPendingFromDialog(HWND hDlg, USER_INFO* pRec) {
    ReadField(hDlg, IDC_SAVED_CONNECTION, pRec->szAliasId, USER_ALIAS_LEN);
    ReadField(hDlg, IDC_SERVER, pRec->szHost, USER_HOST_LEN);
    ReadField(hDlg, IDC_USERNAME, pRec->szName, USER_NAME_LEN);
    ReadField(hDlg, IDC_PORT, pRec->szPort, USER_PORT_LEN);
    ReadField(hDlg, IDC_PASSWORD, pRec->szPassword, USER_SECRET_LEN);
    ReadField(hDlg, IDC_PIN, pRec->szPin, USER_SECRET_LEN);
    if (IsCertOnlyMode(g_wLoginMode)) {
        char szUser[65] = {};
        int nResult = g_wLoginMode == MODE_PIN ? GetUsbKeyCertUserName(szUser) : GetGMCertUserName(szUser);
        if (nResult != 0) szUser[0] = 0;
        AnsiToWide(szUser, pRec->szName, USER_NAME_LEN);
        AnsiToWide(g_szCertOnlyPassword, pRec->szPassword, USER_SECRET_LEN);
    }
    FormatW(pRec->szLoginMode, USER_FLAG_LEN, L"%d", g_wLoginMode);
    USER_INFO saved;
    if (g_objXMLConfig.FindUser(pRec->szAliasId, &saved)) {
        CopyUserField(pRec->szRemPassword, saved.szRemPassword);
        CopyUserField(pRec->szRemPinWord, saved.szRemPinWord);
        CopyUserField(pRec->szProxDetect, saved.szProxDetect);
    }
}

}  // namespace

// The login dialog's templates are a later step: with none open there is nothing to show,
// and the caller (the Connect command, a notification thread) goes on at once.
void ShowLoginDialog(HWND hOwner, BOOL bShow) {
    (void)hOwner;
    if (g_hLoginDlg && bShow) {
        ShowWindow(g_hLoginDlg, SW_SHOW);
        SetForegroundWindow(g_hLoginDlg);
        RefreshLoginDialog(g_hLoginDlg);
    }
}

void ReshowLoginDialog(HWND hDlg) {
    EndLoginDialog(hDlg);
    ShowLoginDialog(nullptr, TRUE);
}

void EndLoginDialog(HWND hDlg) {
    HWND hTarget = hDlg ? hDlg : g_hLoginDlg;
    if (hTarget) EndDialog(hTarget, 0);
    g_hLoginDlg = nullptr;
}

void HideLoginDialog() {
    if (g_hLoginDlg) ShowWindow(g_hLoginDlg, SW_HIDE);
}

void SetLoginDialogState(HWND hDlg, BOOL bIdle) {
    if (!hDlg) return;
    wchar_t szCaption[256] = {};
    LoadStringW(g_hResInstance, bIdle ? IDS_LOGIN : IDS_LOGGING_IN, szCaption, ARRAYSIZE(szCaption));
    SetWindowTextW(hDlg, szCaption);
    for (int nId : kLoginControls) {
        HWND hItem = GetDlgItem(hDlg, nId);
        if (hItem) EnableWindow(hItem, bIdle);
    }
}

void RefreshLoginDialog(HWND hDlg) { (void)hDlg; }

void BuildPendingUserInfo(HWND hDlg, const USER_INFO* pRecord) {
    delete g_pPendingUserInfo;
    g_pPendingUserInfo = new USER_INFO();
    if (pRecord) {
        g_pPendingUserInfo->Copy(*pRecord);
        return;
    }
    FillPendingFromDialog(hDlg, g_pPendingUserInfo);
}

void SaveConnectedUserInfo(USER_INFO* pPending) {
    if (!pPending) return;
    if (!g_objXMLConfig.FindUser(pPending->szAliasId)) {
        USER_INFO copy(*pPending);
        if (!copy.RemembersPassword()) SecureZeroMemory(copy.szPassword, sizeof(copy.szPassword));
        if (!copy.RemembersPin()) SecureZeroMemory(copy.szPin, sizeof(copy.szPin));
        g_objXMLConfig.AddUserToList(copy);
        g_objXMLConfig.AddUser(&copy);
    } else if (g_conn.authtype == AUTH_PASSWORD) {
        g_objXMLConfig.UpdateListEntry(*pPending);
        g_objXMLConfig.UpdateUser(pPending);
    }
    g_objXMLConfig.SetCurrentUser(pPending->szAliasId);
    g_objXMLConfig.SetCurrentUserRecord(*pPending);
}

void SetAutoLoginFlag(CONN_INFO* pRequest, const wchar_t* pszAlias) {
    if (!pRequest || !pszAlias) return;
    std::wstring szAutoLogin;
    USER_INFO current;
    if (!g_objXMLConfig.GetCurrentUser(&current) || !current.szAliasId[0]) return;
    if (g_objXMLConfig.GetAutoLogin(&szAutoLogin) && szAutoLogin == L"1" && wcscmp(pszAlias, current.szAliasId) == 0)
        pRequest->init |= KV_FLAG_AUTO_LOGIN;
}

wchar_t* MakeUniqueAlias(const wchar_t* pszBase) {
    if (!pszBase) return nullptr;
    wchar_t* pszAlias = new wchar_t[USER_ALIAS_LEN]();
    FormatW(pszAlias, USER_ALIAS_LEN, L"%s", pszBase);
    for (int i = 1; i <= USER_ALIAS_MAX_SUFFIX && g_objXMLConfig.FindUser(pszAlias); ++i) {
        SleepEx(0, TRUE);
        FormatW(pszAlias, USER_ALIAS_LEN, L"%s_%d", pszBase, i);
    }
    return pszAlias;
}

bool ShowLoginLockOut(HWND hOwner, const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort) {
    SYSTEMTIME stUntil = {};
    if (!g_pBruteForceGuard || !g_pBruteForceGuard->IsLockedOut(pszUser, pszServer, pszPort, &stUntil)) return false;
    wchar_t szTime[64] = {}, szFormat[512] = {}, szText[600] = {};
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &stUntil, nullptr, szTime, ARRAYSIZE(szTime));
    LoadStringW(g_hResInstance, IDS_LOGIN_LOCKED_OUT, szFormat, ARRAYSIZE(szFormat));
    FormatW(szText, ARRAYSIZE(szText), szFormat, szTime);
    TopMostMessageBoxEx(hOwner, szText, MB_ICONERROR);
    return true;
}
