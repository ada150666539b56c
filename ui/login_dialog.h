// The login dialog and the saved connection of the login in progress.
#pragma once
#include <windows.h>
#include <cstdint>

struct USER_INFO;
struct CONN_INFO;

enum LOGIN_MODE : uint16_t {
    MODE_PASSWORD = 0,
    MODE_PASSWORD_PIN = 1,
    MODE_PIN = 2,
    MODE_GM_PASSWORD = 3,
    MODE_GM_PASSWORD_PIN = 4,
    MODE_GM_PIN = 5,
    MODE_NONE = 6,
};

extern HWND g_hLoginDlg;
extern uint16_t g_wLoginMode;
extern USER_INFO* g_pPendingUserInfo;
extern BYTE g_bStopAutoConnect;
extern wchar_t g_szForgotPwdMenuUrl[264];
extern int32_t g_bForgotPwdMenu;

void ShowLoginDialog(HWND hOwner, BOOL bShow);
void ReshowLoginDialog(HWND hDlg);
void EndLoginDialog(HWND hDlg);
void HideLoginDialog();
void SetLoginDialogState(HWND hDlg, BOOL bIdle);
void RefreshLoginDialog(HWND hDlg);
// Builds g_pPendingUserInfo from the dialog's fields, or from a record when one is given.
void BuildPendingUserInfo(HWND hDlg, const USER_INFO* pRecord);
// Stores the pending saved connection once the tunnel reports the connected state.
void SaveConnectedUserInfo(USER_INFO* pPending);
void SetAutoLoginFlag(CONN_INFO* pRequest, const wchar_t* pszAlias);
// New text of at most 260 characters owned by the caller (free with delete[]); NULL for NULL.
wchar_t* MakeUniqueAlias(const wchar_t* pszBase);

// The password of a certificate-only login, which the tunnel program takes as such.
extern const char g_szCertOnlyPassword[];  // six letters
// The lock-out check of the Login step: when the login key is locked out, string 1150 with
// the time it becomes available is shown (owned by hOwner) and true returned.
bool ShowLoginLockOut(HWND hOwner, const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort);
