// The options object: one instance for the whole run. It owns the Options dialog (tree,
// General page, saved-connection page) and the two switches it sends to the tunnel program
// through its own pipe client. The saved-connection page lives in ui/connection_editor.cpp.
#pragma once
#include <windows.h>
#include <commctrl.h>
#include <atomic>
#include <mutex>

struct USER_INFO;

// Private messages of the Options dialog and its saved-connection page.
constexpr UINT WM_PROFILE_LOAD_CONNECTION = WM_USER + 200;    // page 160, lParam: item text
constexpr UINT WM_PROFILE_NEW_CONNECTION = WM_USER + 201;     // page 160
constexpr UINT WM_PROFILE_DELETE_CONNECTION = WM_USER + 202;  // page 160, lParam: alias
constexpr UINT WM_PROFILE_ASK_DELETE = WM_USER + 300;         // dialog 158

constexpr int PROFILE_TEXT_LEN = 260;

// What a tree item stands for; each item's data is the address of one of these.
struct PROFILE_TAG {
    short nKind;    // PROFILE_TAG_GENERAL, PROFILE_TAG_FOLDER, PROFILE_TAG_CONNECTION
    short nPageId;  // template id of the page it shows
};
constexpr short PROFILE_TAG_GENERAL = 0;
constexpr short PROFILE_TAG_FOLDER = 1;
constexpr short PROFILE_TAG_CONNECTION = 2;

struct PROFILE_PAGE {
    HWND hWnd;
    DLGPROC pfnProc;
    int nPageId;
    UINT uTemplate;
};

enum PROFILE_EDIT_MODE { EDIT_MODE_NONE = 0, EDIT_MODE_NEW = 1, EDIT_MODE_CHANGE = 2 };

class CProfile {
public:
    static CProfile* GetInstance();
    static void DeleteInstance();

    // QM_KEEPLIVE / QM_RECONNECT with the flag as 0 or 1; failures are only logged. A
    // reconnect switch that the tunnel program did not take (at start-up its pipe is not up
    // yet) is kept and sent again by DeliverPendingReconnect.
    void SetKeepLiveStatus(BOOL bFlag);
    void SetReconnectStatus(BOOL bFlag);
    // The same switches for the user-interface thread, which never waits on the pipe: queued
    // on the status poll's thread, where they go out in the order given, after the commands
    // queued before them; on the caller's thread when the poll's thread does not run.
    void QueueKeepLiveStatus(BOOL bFlag);
    void QueueReconnectStatus(BOOL bFlag);
    // Sends the kept reconnect switch, if there is one; called by the status poll's owner after
    // a poll that the tunnel program answered, on the poll's thread.
    void DeliverPendingReconnect();

    // One exchange on the command pipe without the retries, the restart and the lock of
    // SendAndRecv: 0, ERROR_FILE_NOT_FOUND when the pipe does not exist, ERROR_IO_PENDING
    // when no reply came in time, otherwise the Windows error of the failed step.
    static int SendPipeCommand(const void* pRequest, DWORD dwRequestLength, void* pReply, DWORD* pdwReplyLength,
                               DWORD dwTimeoutMs);

    // ---- Dialog 158 ----
    BOOL OnInitDialog(HWND hDlg);
    void OnCommand(HWND hDlg, UINT uId);
    LRESULT OnNotify(HWND hDlg, const NMHDR* pHeader);
    void CloseDialog(HWND hDlg);
    void CloseOptions();
    // Submenu 1 of the tray menu resource without the item the tag kind does not offer;
    // NULL for the general kind. The caller destroys *phOwner (the loaded menu).
    static HMENU MakeTreeMenu(short nKind, HMENU* phOwner);

    // ---- General page (159) ----
    static INT_PTR CALLBACK GeneralPageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void RefreshGeneralPage(HWND hPage);
    void ApplyGeneral(HWND hPage);
    // Start at logon: through the task library on Vista and later, else the Run value.
    static bool IsAutoStartSet(bool bVista);
    // False when it could not be changed (no task library entry, a failed registry write).
    static bool ApplyAutoStart(bool bVista, bool bOn, const wchar_t* pszProgramPath);

    // ---- Saved-connection page (160), ui/connection_editor.cpp ----
    static INT_PTR CALLBACK ConnectionPageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnLoadConnection(HWND hPage, const wchar_t* pszItemText);
    void OnNewConnection(HWND hPage);
    void LoadConnectionFields(HWND hPage, const USER_INFO& user);
    void ClearConnectionFields(HWND hPage);
    void ApplyConnection(HWND hPage);
    void AddConnection(HWND hPage, const USER_INFO& user);
    void ChangeConnection(HWND hPage, const USER_INFO& user);
    void DelUserInfo(const wchar_t* pszAlias);
    void ConfirmDeleteConnection();
    void DeleteSelectedConnection();
    // New buffer of PROFILE_TEXT_LEN characters owned by the caller (delete[]); NULL for NULL.
    wchar_t* MakeUniqueConnectionName(const wchar_t* pszBase);
    bool RenameSelectedTreeItem(const wchar_t* pszNewText, wchar_t* pszOldText);
    void ReloadSelectedConnection();

    // ---- State, for the pages and for checks ----
    HWND GetDialog() const { return m_hDialog; }
    HWND GetPage(int nIndex) const { return (nIndex == 0 || nIndex == 1) ? m_pages[nIndex].hWnd : nullptr; }
    int GetEditMode() const { return m_nEditMode; }
    const wchar_t* GetEditedName() const { return m_szEditedName; }
    int GetAutoStartState() const { return m_nAutoStart; }
    HWND GetTree() const;

    static CProfile* m_pInstance;

private:
    CProfile();
    ~CProfile();
    CProfile(const CProfile&) = delete;
    CProfile& operator=(const CProfile&) = delete;
    int SendSwitch(BYTE bCode, BOOL bFlag);
    void SendReconnectLocked(BOOL bFlag);

    void InitTree(HWND hTree);
    HTREEITEM InsertTreeItem(HWND hTree, HTREEITEM hParent, const wchar_t* pszText, PROFILE_TAG* pTag);
    void FreeTags();
    void CreatePages(HWND hDlg);
    void PlacePage(HWND hPage);
    void OnTreeSelChanged(const NMTREEVIEWW* pView);
    void OnTreeRightClick(HWND hDlg);
    void OnGeneralCommand(HWND hPage, UINT uId);
    bool CheckAutoLoginConnection(const wchar_t* pszAlias);
    bool ReadConnectionPage(HWND hPage, USER_INFO* pUser);
    void OnConnectionCommand(HWND hPage, WPARAM wParam);
    void InsertConnectionItem(const wchar_t* pszAlias);

    // The reconnect switch goes out one at a time, so that a kept one never overtakes a newer.
    std::mutex m_reconnectLock;
    bool m_bReconnectPending = false;  // guarded by m_reconnectLock
    BOOL m_bPendingReconnect = FALSE;  // guarded by m_reconnectLock
    PROFILE_PAGE m_pages[2];
    PROFILE_TAG* m_pGeneralTag = nullptr;
    PROFILE_TAG* m_pFolderTag = nullptr;
    PROFILE_TAG* m_pConnectionTag = nullptr;
    HWND m_hDialog = nullptr;
    int m_nEditMode = EDIT_MODE_NONE;
    HTREEITEM m_hFolderItem = nullptr;
    wchar_t m_szEditedName[PROFILE_TEXT_LEN] = {};
    int m_nAutoStart = 0;
};

extern CProfile* g_pProfile;

// Procedure of dialog 158 (menu command IDM_OPTION and the login dialog's hidden button).
INT_PTR CALLBACK OptionsDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

// Message box without owner; returns the button pressed.
int ProfileMessageBox(UINT uTextId, UINT uCaptionId, UINT uFlags);
