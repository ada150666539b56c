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
extern BYTE g_bStopAutoConnect;
extern int32_t g_bForgotPwdMenu;

constexpr UINT_PTR LOGIN_AUTO_TIMER_ID = 18;
// Posted to the open dialog when saved connections were added, changed or deleted.
constexpr UINT WM_LOGIN_CONNECTIONS_CHANGED = WM_APP + 18;
constexpr UINT WM_LOGIN_END = WM_APP + 19;  // ends the dialog on its own thread
constexpr UINT LOGIN_AUTO_TIMER_MS = 500;
constexpr int LOGIN_USER_EDIT_LIMIT = 95;
constexpr int LOGIN_PASSWORD_EDIT_LIMIT = 31;

// Opens the dialog of the current mode modally when none is open (returns when it ends);
// with one open and bShow set, shows it, brings it to the front and refreshes it.
void ShowLoginDialog(HWND hOwner, BOOL bShow);
void ReshowLoginDialog(HWND hDlg);
void EndLoginDialog(HWND hDlg);
void HideLoginDialog();
// Busy ("Logging in") leaves only Cancel usable, with the focus. Idle makes Login the
// default button again and puts the focus on the field the error that ended the attempt
// names (nErrorId: its string id, 0 for none), else on the first empty one; a dialog that
// the tunnel program hid during the attempt shows again, unless the attempt connected.
void SetLoginDialogState(HWND hDlg, BOOL bIdle, int nErrorId = 0);
// The field an error of that string id names (0 for none).
int LoginFieldForError(int nErrorId);
// A dialog hidden by the tunnel program during the attempt shows again (the RSA PIN prompt
// leaves it waiting for the new password).
void ShowLoginDialogHiddenByTunnel(HWND hDlg);
// Labels follow the enabled state of their fields.
void SyncLoginLabels(HWND hDlg);
bool IsLoginDialogBusy(HWND hDlg);
// The status poll marks a busy dialog once it sees the tunnel on its way (connecting,
// reconnecting or connected) during that attempt; a new attempt starts unmarked.
void MarkLoginAttemptUnderWay(HWND hDlg);
bool IsLoginAttemptUnderWay(HWND hDlg);
// The open dialog refreshes its list of saved connections on its own thread.
void NotifySavedConnectionsChanged();
// The same, for a saved connection renamed, or deleted: a dialog showing it shows the new
// name, or what it would show when opened afresh.
void NotifySavedConnectionRenamed(const wchar_t* pszOld, const wchar_t* pszNew);
void NotifySavedConnectionDeleted(const wchar_t* pszAlias);
// The list anew; the connection shown (or the text typed) stays, and a dialog showing none
// takes the current one.
void RefreshSavedConnectionList(HWND hDlg);
// False when no field the login needs is empty.
bool FocusFirstEmptyField(HWND hDlg);
void RefreshLoginDialog(HWND hDlg);
// Fills the combo box with the saved connections; the index of the current one, else 0.
int FillSavedConnectionCombo(HWND hDlg);
// Server, user name, port and the remembered password and PIN of the named saved connection.
void FillLoginFields(HWND hDlg, const wchar_t* pszName);
void CALLBACK AutoLoginTimerProc(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
INT_PTR CALLBACK LoginDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

// The template of a mode (IDD_LOGIN, IDD_LOGIN_PIN, IDD_LOGIN_CERT_FILE,
// IDD_LOGIN_PASSWORD_PIN); 0 for a value that is no mode.
int LoginTemplateForMode(uint16_t wMode, DWORD dwUseFileCert);
// A stored mode text as a mode; anything that is not "0".."6" counts as MODE_NONE.
uint16_t ParseLoginMode(const wchar_t* pszText);

// The pending saved connection (the login in progress) is replaced whole and read as a copy:
// several threads build and read it. Builds it from the dialog's fields, or from a record
// when one is given.
void BuildPendingUserInfo(HWND hDlg, const USER_INFO* pRecord);
// A copy of it (when pOut is given); false when there is none.
bool GetPendingUserInfo(USER_INFO* pOut);
void ClearPendingUserInfo();
// Stores the pending saved connection once the tunnel reports the connected state, with the
// forgotten-password address when one is given, in one save; true when it became the
// current connection.
bool SaveConnectedUserInfo(const USER_INFO* pPending, const wchar_t* pszForgotPwdUrl = nullptr);
void SetAutoLoginFlag(CONN_INFO* pRequest, const wchar_t* pszAlias);
// New text of at most 260 characters owned by the caller (free with delete[]); NULL for NULL.
wchar_t* MakeUniqueAlias(const wchar_t* pszBase);

// The password of a certificate-only login, which the tunnel program takes as such.
extern const char g_szCertOnlyPassword[];  // six letters
// The lock-out check of the Login step: when the login key is locked out, string 1150 with
// the time it becomes available is shown (owned by hOwner) and true returned.
bool ShowLoginLockOut(HWND hOwner, const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort);

// Unused by the program. Appends "user@host:port" of the record to the text in the buffer;
// false (buffer unchanged) when it does not fit.
bool BuildAliasFromRecord(const USER_INFO* pRecord, wchar_t* pszBuffer, size_t nCapacity);
// Writes g_wLoginMode into the current saved connection and its LOGINMODE element when it
// differs; true when it was written.
bool SaveCurrentLoginMode();
// Sets g_hRelivoHandle, the event the dormant update check waits for.
void SetRelivoHandle();
