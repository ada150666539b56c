#include "ui/profile.h"
#include "config/xml_config.h"
#include "control/command_pipe.h"
#include "control/messages.h"
#include "control/startup.h"
#include "control/status_poll.h"
#include "credentials/cert_info.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "platform/task_library.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/connection_editor.h"
#include <new>
#include <vector>

// GeneralPageProc reads this pointer while OptionsDlgProc reads g_pProfile, so both must be set
// before the dialog opens.
CProfile* CProfile::m_pInstance = nullptr;
CProfile* g_pProfile = nullptr;

namespace {

// Used twice per switch: as the limit on waiting for a busy pipe, then again in full for the
// exchange itself.
constexpr DWORD kSwitchTimeoutMs = 500;
// IsAutoStartSet looks up this value name and ApplyAutoStart writes or deletes it, so the three
// uses must agree.
constexpr wchar_t kRunValue[] = L"Corvane";
constexpr wchar_t kNoTaskEntry[] = L"Can't get Get g_objVistaTaskwell function address";

bool IsChecked(HWND hPage, int nId) { return IsDlgButtonChecked(hPage, nId) == BST_CHECKED; }

void SetCheck(HWND hPage, int nId, bool bOn) { CheckDlgButton(hPage, nId, bOn ? BST_CHECKED : BST_UNCHECKED); }

void ShowAutoLoginRefusal(UINT uTextId) { ProfileMessageBox(uTextId, 0, MB_OK | MB_ICONERROR); }

// Boxes of the Options dialog are its own: it cannot be used behind them.
HWND OptionsBoxOwner() {
    // CloseOptions does not clear the stored handle, so it is tested as a window before use. With
    // the dialog gone or hidden the box simply gets no owner.
    HWND hDialog = g_pProfile ? g_pProfile->GetDialog() : nullptr;
    return hDialog && IsWindow(hDialog) && IsWindowVisible(hDialog) ? hDialog : nullptr;
}

}  // namespace

// A caption id of 0, or one whose string cannot be loaded, falls back to the product title. A text
// that cannot be loaded leaves the box empty. The result is the MessageBoxW button id, which
// ApplyGeneral compares with IDOK.
int ProfileMessageBox(UINT uTextId, UINT uCaptionId, UINT uFlags) {
    wchar_t szText[512] = {};
    wchar_t szCaption[256] = {};
    LoadStringW(g_hResInstance, uTextId, szText, ARRAYSIZE(szText));
    if (uCaptionId == 0 || LoadStringW(g_hResInstance, uCaptionId, szCaption, ARRAYSIZE(szCaption)) <= 0)
        WcsCpyS(szCaption, ARRAYSIZE(szCaption), g_szProductTitle);
    // A question asks with the question icon.
    if ((uFlags & MB_TYPEMASK) == MB_OKCANCEL && !(uFlags & MB_ICONMASK)) uFlags |= MB_ICONQUESTION;
    return MessageBoxW(OptionsBoxOwner(), szText, szCaption, uFlags);
}

void ShowConfigSaveFailure() {
    WriteLog(LOG_ERR, L"The options could not be saved to the configuration file\n");
    MessageBoxW(OptionsBoxOwner(), L"The settings could not be saved to the configuration file.", g_szProductTitle,
                MB_OK | MB_ICONERROR);
}

// Both outputs are cleared before the first exit, so a caller may ignore the result and test the
// tag instead, as OnTreeSelChanged does with the null old item of a first selection. Pass a null
// pszText to fetch the tag alone.
bool GetTreeItemInfo(HWND hTree, HTREEITEM hItem, wchar_t* pszText, int nCapacity, PROFILE_TAG** ppTag) {
    if (pszText && nCapacity > 0) pszText[0] = L'\0';
    if (ppTag) *ppTag = nullptr;
    if (!hTree || !hItem) return false;
    TVITEMW item = {};
    item.mask = TVIF_HANDLE | TVIF_PARAM | (pszText ? TVIF_TEXT : 0);
    item.hItem = hItem;
    item.pszText = pszText;
    item.cchTextMax = nCapacity;
    if (!SendMessageW(hTree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item))) return false;
    // Forces an end to the text, so an item longer than the buffer comes back cut.
    if (pszText && nCapacity > 0) pszText[nCapacity - 1] = L'\0';
    if (ppTag) *ppTag = reinterpret_cast<PROFILE_TAG*>(item.lParam);
    return true;
}

// ---- Instance ----------------------------------------------------------------------------

CProfile::CProfile() {
    // The order matters: OnInitDialog shows index 0, and OnCommand takes index 0 as General and
    // index 1 as the saved connections.
    m_pages[0] = {nullptr, GeneralPageProc, IDD_OPTIONS_GENERAL, IDD_OPTIONS_GENERAL};
    m_pages[1] = {nullptr, ConnectionPageProc, IDD_OPTIONS_CONNECTION, IDD_OPTIONS_CONNECTION};
}

CProfile::~CProfile() { FreeTags(); }

// Gives null when memory runs out, because of the nothrow allocation. The test and the creation
// are not locked, so the first call must not run on two threads at once.
CProfile* CProfile::GetInstance() {
    if (!m_pInstance) m_pInstance = new (std::nothrow) CProfile();
    return m_pInstance;
}

// Harmless without an instance. The destructor frees the tags that tree items point to, so no tree
// filled by this object may be used afterwards.
void CProfile::DeleteInstance() {
    delete m_pInstance;
    m_pInstance = nullptr;
}

// ---- Pipe client and switches ------------------------------------------------------------

int CProfile::SendPipeCommand(const void* pRequest, DWORD dwRequestLength, void* pReply, DWORD* pdwReplyLength,
                              DWORD dwTimeoutMs) {
    // The reply buffer and its length are required even from a caller that has no use for the
    // answer, as in SendSwitch.
    if (!pRequest || dwRequestLength == 0 || !pReply || !pdwReplyLength) return ERROR_INVALID_PARAMETER;
    corvane::UniqueHandle pipe;
    // A busy pipe is waited for no longer than the exchange's own time-out.
    const ULONGLONG ullBusyUntil = GetTickCount64() + dwTimeoutMs;
    // Another client can take the free instance between the wait and the next open, so a busy pipe
    // may be met several times. The deadline is fixed before the loop, which keeps repeated waits
    // within one time-out in total.
    for (;;) {
        DWORD dwErr = corvane::OpenCommandPipe(&pipe);
        if (dwErr == ERROR_SUCCESS) break;
        *pdwReplyLength = 0;
        // Returned without a log line of its own: before the tunnel program has its pipe up this
        // is an expected result, and the callers log it.
        if (dwErr == ERROR_FILE_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
        if (dwErr == ERROR_PIPE_BUSY) {
            if (corvane::WaitForCommandPipeInstance(ullBusyUntil)) continue;
            return ERROR_PIPE_BUSY;
        }
        WriteLog(LOG_ERR, L"Could not open pipe {dwError = %ld}\n", dwErr);
        return static_cast<int>(dwErr);
    }
    return corvane::ExchangeOnCommandPipe(pipe.get(), pRequest, dwRequestLength, pReply, pdwReplyLength, dwTimeoutMs,
                                          false);
}

// Any non-zero flag goes out as 1, so a flag of 5 with QM_RECONNECT sends the bytes QM_RECONNECT,
// 1, 0. The reply is received but not looked at; 0 means only that the exchange succeeded.
int CProfile::SendSwitch(BYTE bCode, BOOL bFlag) {
    BYTE request[3] = {bCode, static_cast<BYTE>(bFlag ? 1 : 0), 0};
    BYTE reply[PIPE_BUFFER_SIZE] = {};
    DWORD dwReply = sizeof(reply);
    return SendPipeCommand(request, sizeof(request), reply, &dwReply, kSwitchTimeoutMs);
}

// Unlike the reconnect switch, one that fails here is logged and not kept for later.
void CProfile::SetKeepLiveStatus(BOOL bFlag) {
    try {
        const int nResult = SendSwitch(QM_KEEPLIVE, bFlag);
        if (nResult == 0)
            WriteLog(LOG_INFO, L"Set the KeepLive Status = %d", bFlag ? 1 : 0);
        else
            WriteLog(LOG_WARNING, L"No answer to the KeepLive Status = %d {dwError = %d}", bFlag ? 1 : 0, nResult);
    } catch (...) {
        WriteLog(LOG_ERR, L"There is something wrong with the KeepLive Named Pipes");
    }
}

// Under m_reconnectLock. The switch is a plain setting: sending it again does no harm.
void CProfile::SendReconnectLocked(BOOL bFlag) {
    const int nFlag = bFlag ? 1 : 0;
    const int nResult = SendSwitch(QM_RECONNECT, bFlag);
    if (nResult == 0) {
        // Success also drops an older kept switch. If 1 was kept and 0 now gets through, the 1
        // must not be sent afterwards.
        m_bReconnectPending = false;
        WriteLog(LOG_INFO, L"Set the Reconnect Status = %d...in Profile", nFlag);
        return;
    }
    // There is room for one kept value, and the latest wins: after a failed 1 and a failed 0, only
    // the 0 is sent again.
    m_bPendingReconnect = bFlag;
    m_bReconnectPending = true;
    WriteLog(LOG_WARNING, L"No answer to the Reconnect Status = %d {dwError = %d}; sent again once the tunnel program answers",
             nFlag, nResult);
}

void CProfile::SetReconnectStatus(BOOL bFlag) {
    try {
        // Held during the whole pipe exchange, so a second caller waits until the first has its
        // answer or has timed out.
        std::lock_guard<std::mutex> lock(m_reconnectLock);
        SendReconnectLocked(bFlag);
    } catch (...) {
        WriteLog(LOG_ERR, L"There is something wrong with the Reconnect Named Pipes");
    }
}

void CProfile::QueueKeepLiveStatus(BOOL bFlag) {
    RunOnStatusPoller([bFlag] {
        if (CProfile* pProfile = m_pInstance) pProfile->SetKeepLiveStatus(bFlag);
    });
}

void CProfile::QueueReconnectStatus(BOOL bFlag) {
    RunOnStatusPoller([bFlag] {
        if (CProfile* pProfile = m_pInstance) pProfile->SetReconnectStatus(bFlag);
    });
}

void CProfile::DeliverPendingReconnect() {
    try {
        std::lock_guard<std::mutex> lock(m_reconnectLock);
        if (m_bReconnectPending) SendReconnectLocked(m_bPendingReconnect);
    } catch (...) {
        WriteLog(LOG_ERR, L"There is something wrong with the Reconnect Named Pipes");
    }
}

// ---- Dialog 158 --------------------------------------------------------------------------

INT_PTR CALLBACK OptionsDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    CProfile* pProfile = g_pProfile;
    // Without the object the dialog ends itself during initialisation instead of staying open with
    // nothing to serve it.
    if (!pProfile) {
        if (uMsg == WM_INITDIALOG) EndDialog(hDlg, 0);
        return uMsg == WM_INITDIALOG;
    }
    switch (uMsg) {
    case WM_INITDIALOG:
        // Stores the handle before anything else, since PlacePage and GetTree depend on it.
        pProfile->OnInitDialog(hDlg);
        return TRUE;
    case WM_COMMAND:
        pProfile->OnCommand(hDlg, LOWORD(wParam));
        return 0;
    case WM_NOTIFY:
        pProfile->OnNotify(hDlg, reinterpret_cast<const NMHDR*>(lParam));
        return 0;
    case WM_CLOSE:
    case WM_DESTROY:
        pProfile->CloseDialog(hDlg);
        return 0;
    case WM_PROFILE_ASK_DELETE:
        pProfile->ConfirmDeleteConnection();
        return 0;
    default:
        return 0;
    }
}

HWND CProfile::GetTree() const { return m_hDialog ? GetDlgItem(m_hDialog, IDC_OPTIONS_TREE) : nullptr; }

BOOL CProfile::OnInitDialog(HWND hDlg) {
    m_hDialog = hDlg;
    // The main window finds an open Options dialog by this caption, whatever the template says.
    wchar_t szCaption[256] = {};
    if (LoadStringW(g_hResInstance, IDS_TITLE_OPTIONS, szCaption, ARRAYSIZE(szCaption)) > 0)
        SetWindowTextW(hDlg, szCaption);
    InitTree(GetDlgItem(hDlg, IDC_OPTIONS_TREE));
    CreatePages(hDlg);
    // Must follow CreatePages, because the page handle does not exist earlier. The other page
    // stays as its template created it until a tree selection asks for it.
    PlacePage(m_pages[0].hWnd);
    return TRUE;
}

void CProfile::CloseDialog(HWND hDlg) {
    EndDialog(hDlg, 0);
}

// The object outlives the dialog, so the edit mode is reset here; otherwise it would still hold an
// unfinished add or change after closing.
void CProfile::CloseOptions() {
    m_nEditMode = EDIT_MODE_NONE;
    if (m_hDialog) EndDialog(m_hDialog, 0);
}

void CProfile::OnCommand(HWND, UINT uId) {
    // Esc and Enter as in every property dialog: Esc closes, Enter applies the page shown.
    if (uId == IDCANCEL) {
        CloseOptions();
    } else if (uId == IDOK || uId == IDC_OPT_APPLY) {
        // The visible page decides what Enter applies. The saved-connection page is asked first,
        // the General page only when that one is missing or hidden.
        if (m_pages[1].hWnd && IsWindowVisible(m_pages[1].hWnd))
            ApplyConnection(m_pages[1].hWnd);
        else if (m_pages[0].hWnd && IsWindowVisible(m_pages[0].hWnd))
            ApplyGeneral(m_pages[0].hWnd);
    } else if (uId == IDM_ADD_USER) {
        if (m_pages[1].hWnd) SendMessageW(m_pages[1].hWnd, WM_PROFILE_NEW_CONNECTION, 0, 0);
    } else if (uId == IDM_DELETE_USER) {
        ConfirmDeleteConnection();
    }
}

// There is one tag per kind, shared by all items of that kind, so three deletes are enough.
// Clearing the pointers lets InitTree create the tags anew.
void CProfile::FreeTags() {
    delete m_pGeneralTag;
    delete m_pFolderTag;
    delete m_pConnectionTag;
    m_pGeneralTag = m_pFolderTag = m_pConnectionTag = nullptr;
}

// The text is copied to a local buffer because the item structure takes a writable pointer; the
// buffer has room for 259 characters and the terminator. The tree stores only the address of the
// tag and does not own it. Null means the insertion failed.
HTREEITEM CProfile::InsertTreeItem(HWND hTree, HTREEITEM hParent, const wchar_t* pszText, PROFILE_TAG* pTag) {
    wchar_t szText[PROFILE_TEXT_LEN] = {};
    WcsNCpyS(szText, ARRAYSIZE(szText), pszText ? pszText : L"", ARRAYSIZE(szText) - 1);
    TVINSERTSTRUCTW insert = {};
    insert.hParent = hParent;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM;
    insert.item.pszText = szText;
    insert.item.lParam = reinterpret_cast<LPARAM>(pTag);
    return reinterpret_cast<HTREEITEM>(SendMessageW(hTree, TVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&insert)));
}

void CProfile::InitTree(HWND hTree) {
    // The tags live as long as the instance: a tree of an earlier opening that is still up
    // (the login dialog can open a second one) keeps pointing at them.
    if (!m_pGeneralTag) m_pGeneralTag = new PROFILE_TAG{PROFILE_TAG_GENERAL, IDD_OPTIONS_GENERAL};
    // Folder and connection tags name the same page but differ in kind: moving between them keeps
    // the page in place, while the right-click menu still differs.
    if (!m_pFolderTag) m_pFolderTag = new PROFILE_TAG{PROFILE_TAG_FOLDER, IDD_OPTIONS_CONNECTION};
    if (!m_pConnectionTag) m_pConnectionTag = new PROFILE_TAG{PROFILE_TAG_CONNECTION, IDD_OPTIONS_CONNECTION};
    if (!hTree) return;
    wchar_t szText[PROFILE_TEXT_LEN] = {};
    LoadStringW(g_hResInstance, IDS_OPTIONS_ROOT, szText, ARRAYSIZE(szText));
    // The root carries the General tag too, so selecting it shows the same page as the General
    // item below it.
    HTREEITEM hRoot = InsertTreeItem(hTree, TVI_ROOT, szText, m_pGeneralTag);
    LoadStringW(g_hResInstance, IDS_OPTIONS_GENERAL, szText, ARRAYSIZE(szText));
    InsertTreeItem(hTree, hRoot, szText, m_pGeneralTag);
    LoadStringW(g_hResInstance, IDS_OPTIONS_SAVED_CONNECTION, szText, ARRAYSIZE(szText));
    m_hFolderItem = InsertTreeItem(hTree, hRoot, szText, m_pFolderTag);
    std::vector<USER_INFO> users;
    g_objXMLConfig.GetUserList(&users);
    // An entry without an alias is left out, as it would give an item with no text to load the
    // connection by.
    for (const USER_INFO& user : users)
        if (user.szAliasId[0]) InsertTreeItem(hTree, m_hFolderItem, user.szAliasId, m_pConnectionTag);
    SendMessageW(hTree, TVM_EXPAND, TVE_EXPAND | TVE_EXPANDPARTIAL, reinterpret_cast<LPARAM>(hRoot));
}

// CreateDialogParamW sends WM_INITDIALOG before it returns, so a page procedure first runs while
// its own entry in m_pages is not yet filled. A page that cannot be created leaves a null handle,
// which the users of m_pages test for.
void CProfile::CreatePages(HWND hDlg) {
    for (PROFILE_PAGE& page : m_pages)
        page.hWnd = CreateDialogParamW(g_hResInstance, MAKEINTRESOURCEW(page.uTemplate), hDlg, page.pfnProc, 0);
}

void CProfile::PlacePage(HWND hPage) {
    if (!hPage || !m_hDialog) return;
    RECT rc = {};
    if (!GetWindowRect(GetDlgItem(m_hDialog, IDC_OPTIONS_PAGE_FRAME), &rc)) return;
    POINT topLeft = {rc.left, rc.top};
    // The frame is measured in screen coordinates, but a child window is moved in the client
    // coordinates of its parent.
    ScreenToClient(m_hDialog, &topLeft);
    // Keeps the page inside the frame's border. A frame of 300 by 200 at client position 100, 20
    // gives a page of 294 by 190 at 102, 22, leaving 4 pixels on the right and 8 below.
    MoveWindow(hPage, topLeft.x + 2, topLeft.y + 2, (rc.right - rc.left) - 6, (rc.bottom - rc.top) - 10, FALSE);
    ShowWindow(hPage, SW_SHOW);
}

// Expects an array of exactly the two entries of m_pages. An id that matches neither gives null.
HWND PageOf(const PROFILE_PAGE* pPages, int nPageId) {
    for (int i = 0; i < 2; ++i)
        if (pPages[i].nPageId == nPageId) return pPages[i].hWnd;
    return nullptr;
}

LRESULT CProfile::OnNotify(HWND hDlg, const NMHDR* pHeader) {
    if (!pHeader || pHeader->idFrom != IDC_OPTIONS_TREE) return 0;
    if (pHeader->code == TVN_SELCHANGEDW)
        OnTreeSelChanged(reinterpret_cast<const NMTREEVIEWW*>(pHeader));
    else if (pHeader->code == NM_RCLICK)
        OnTreeRightClick(hDlg);
    return 0;
}

void CProfile::OnTreeSelChanged(const NMTREEVIEWW* pView) {
    HWND hTree = pView->hdr.hwndFrom;
    wchar_t szNew[PROFILE_TEXT_LEN] = {};
    PROFILE_TAG* pNewTag = nullptr;
    PROFILE_TAG* pOldTag = nullptr;
    GetTreeItemInfo(hTree, pView->itemNew.hItem, szNew, ARRAYSIZE(szNew), &pNewTag);
    GetTreeItemInfo(hTree, pView->itemOld.hItem, nullptr, 0, &pOldTag);
    // The first selection has no old item and therefore no old tag; it ends here and leaves the
    // page placed by OnInitDialog in view.
    if (!pNewTag || !pOldTag) return;
    HWND hNewPage = PageOf(m_pages, pNewTag->nPageId);
    // From one saved connection to another the page id is equal, so nothing is moved or hidden and
    // only the fields are loaded again below.
    if (pNewTag->nPageId != pOldTag->nPageId) {
        PlacePage(hNewPage);
        HWND hOldPage = PageOf(m_pages, pOldTag->nPageId);
        if (hOldPage) ShowWindow(hOldPage, SW_HIDE);
    }
    // The text lies in a local buffer, so the message must be sent and not posted: SendMessageW
    // returns only after the page has handled it. The folder shares this page id, so its caption
    // is sent in the same way.
    if (pNewTag->nPageId == IDD_OPTIONS_CONNECTION && hNewPage)
        SendMessageW(hNewPage, WM_PROFILE_LOAD_CONNECTION, 0, reinterpret_cast<LPARAM>(szNew));
    else if (pNewTag->nPageId == IDD_OPTIONS_GENERAL && hNewPage)
        RefreshGeneralPage(hNewPage);
}

HMENU CProfile::MakeTreeMenu(short nKind, HMENU* phOwner) {
    if (phOwner) *phOwner = nullptr;
    if (!phOwner || (nKind != PROFILE_TAG_FOLDER && nKind != PROFILE_TAG_CONNECTION)) return nullptr;
    HMENU hMenu = LoadMenuW(g_hResInstance, MAKEINTRESOURCEW(IDR_TRAY_MENU));
    HMENU hSub = hMenu ? GetSubMenu(hMenu, 1) : nullptr;
    if (!hSub) {
        // Reached both when the menu did not load and when it has no submenu 1; only in the second
        // case is there something to destroy.
        if (hMenu) DestroyMenu(hMenu);
        return nullptr;
    }
    // The folder keeps the item at position 0 and a connection the one at position 1. The submenu
    // belongs to the loaded menu, so it stays valid only until the caller destroys *phOwner.
    RemoveMenu(hSub, nKind == PROFILE_TAG_FOLDER ? 1 : 0, MF_BYPOSITION);
    *phOwner = hMenu;
    return hSub;
}

void CProfile::OnTreeRightClick(HWND hDlg) {
    HWND hTree = GetDlgItem(hDlg, IDC_OPTIONS_TREE);
    POINT ptScreen = {};
    GetCursorPos(&ptScreen);
    TVHITTESTINFO hit = {};
    // The hit test needs client coordinates, while TrackPopupMenu below needs the screen position,
    // so both are kept.
    hit.pt = ptScreen;
    ScreenToClient(hTree, &hit.pt);
    HTREEITEM hItem = reinterpret_cast<HTREEITEM>(SendMessageW(hTree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    // Only a click on the item's text opens a menu; the icon, the indent and empty space do not.
    if (!hItem || !(hit.flags & TVHT_ONITEMLABEL)) return;
    // A right click alone does not move the selection. Selecting the item first makes
    // OnTreeSelChanged load it, so the menu command works on the item that was clicked.
    SendMessageW(hTree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(hItem));
    PROFILE_TAG* pTag = nullptr;
    GetTreeItemInfo(hTree, hItem, nullptr, 0, &pTag);
    if (!pTag) return;
    HMENU hOwner = nullptr;
    HMENU hSub = MakeTreeMenu(pTag->nKind, &hOwner);
    if (!hSub) return;
    // Returns once the menu is closed. The choice reaches hDlg as WM_COMMAND carrying just the id,
    // so the menu can be destroyed straight away.
    TrackPopupMenu(hSub, TPM_LEFTALIGN | TPM_RIGHTBUTTON, ptScreen.x, ptScreen.y, 0, hDlg, nullptr);
    DestroyMenu(hOwner);
}

// ---- General page (159) ------------------------------------------------------------------

INT_PTR CALLBACK CProfile::GeneralPageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM) {
    CProfile* pProfile = m_pInstance;
    if (!pProfile) return uMsg == WM_INITDIALOG;
    switch (uMsg) {
    case WM_INITDIALOG:
        pProfile->RefreshGeneralPage(hPage);
        return TRUE;
    case WM_COMMAND:
        pProfile->OnGeneralCommand(hPage, LOWORD(wParam));
        return 0;
    default:
        return 0;
    }
}

namespace {

void FillDefaultConnectionCombo(HWND hPage) {
    HWND hCombo = GetDlgItem(hPage, IDC_OPT_DEFAULT_CONNECTION);
    // RefreshGeneralPage runs at creation, on tree selection and after a cancelled apply; without
    // the reset the names would pile up.
    SendMessageW(hCombo, CB_RESETCONTENT, 0, 0);
    std::vector<USER_INFO> users;
    g_objXMLConfig.GetUserList(&users);
    USER_INFO current;
    bool bCurrent = g_objXMLConfig.GetCurrentUser(&current);
    // The first entry is chosen when there is no current connection or its name is not in the
    // list. The comparison is case-sensitive.
    LRESULT nSelect = 0;
    for (const USER_INFO& user : users) {
        LRESULT n = SendMessageW(hCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(user.szAliasId));
        if (n >= 0 && bCurrent && current.szAliasId[0] && wcscmp(user.szAliasId, current.szAliasId) == 0)
            nSelect = n;
    }
    SendMessageW(hCombo, CB_SETCURSEL, static_cast<WPARAM>(nSelect), 0);
}

// The default connection and its label are usable, or grayed, together.
void EnableDefaultConnection(HWND hPage, bool bOn) {
    EnableWindow(GetDlgItem(hPage, IDC_OPT_DEFAULT_CONNECTION), bOn);
    EnableWindow(GetDlgItem(hPage, IDC_OPT_DEFAULT_CONNECTION_LABEL), bOn);
}

void OnAutoLoginCheck(HWND hPage) { EnableDefaultConnection(hPage, IsChecked(hPage, IDC_OPT_AUTO_LOGIN)); }

// Start at logon could not be changed: the user hears it from Options itself.
void ShowAutoStartFailure(bool bOn) {
    WriteLog(LOG_ERR, L"Auto Start could not be %s\n", bOn ? L"set" : L"cleared");
    MessageBoxW(OptionsBoxOwner(),
                bOn ? L"Auto Start could not be set: the task library Taskwell.dll is missing or incomplete."
                    : L"Auto Start could not be cleared: the task library Taskwell.dll is missing or incomplete.",
                g_szProductTitle, MB_OK | MB_ICONERROR);
}

void OnSelectCert(HWND hPage) {
    CCertSelector selector;
    selector.m_hInstance = g_hResInstance;
    selector.m_hParentWnd = hPage;
    CCertInfo choice = {};
    // Any non-zero result leaves the stored certificate as it was. A choice that was made is saved
    // at once, without waiting for Apply.
    if (selector.SelectCertificate(&choice) != 0) return;
    if (SaveCertInfo(choice) != 0) ShowConfigSaveFailure();
}

void OnSelectGMCert(HWND hPage) {
    CGMCertSelector selector;
    selector.m_hInstance = g_hResInstance;
    selector.m_hParentWnd = hPage;
    CGMCertInfo choice = {};
    if (selector.SelectCertificate(&choice) != 0) return;
    if (SaveGMCertInfo(choice) != 0) ShowConfigSaveFailure();
}

}  // namespace

void CProfile::OnGeneralCommand(HWND hPage, UINT uId) {
    switch (uId) {
    case IDC_SELECT_GM_CERT:
        OnSelectGMCert(hPage);
        break;
    case IDC_SELECT_CERT:
        OnSelectCert(hPage);
        break;
    case IDC_OPT_AUTO_LOGIN:
        OnAutoLoginCheck(hPage);
        break;
    case IDC_OPT_APPLY:
        ApplyGeneral(hPage);
        break;
    case IDC_OPT_CLOSE:
        CloseOptions();
        break;
    default:
        break;
    }
}

// On Vista and later a missing library entry or an exception counts as not set. For the Run value
// only its presence matters; the path in it is not compared with this program.
bool CProfile::IsAutoStartSet(bool bVista) {
    if (bVista) {
        if (!g_objVistaTaskwell.ExistsEntry()) {
            WriteLog(LOG_ERR, kNoTaskEntry);
            return false;
        }
        try {
            return g_objVistaTaskwell.IsTaskPresent();
        } catch (...) {
            return false;
        }
    }
    wchar_t szValue[MAX_PATH] = {};
    int nCapacity = MAX_PATH;
    return ReadUserRegString(g_szRunKey, kRunValue, szValue, &nCapacity) == 0;
}

bool CProfile::ApplyAutoStart(bool bVista, bool bOn, const wchar_t* pszProgramPath) {
    if (!bVista) {
        if (bOn) return WriteUserRegString(g_szRunKey, kRunValue, pszProgramPath) == 0;
        DeleteUserRegValue(g_szRunKey, kRunValue);
        return true;
    }
    PFN_CREATE_KOVRA_TASK pfnCreate = g_objVistaTaskwell.CreateEntry();
    PFN_REMOVE_KOVRA_TASK pfnRemove = g_objVistaTaskwell.RemoveEntry();
    if (!pfnCreate || !pfnRemove) {
        WriteLog(LOG_ERR, kNoTaskEntry);
        return false;
    }
    try {
        if (bOn)
            pfnCreate(pszProgramPath);
        else
            pfnRemove();
    } catch (...) {
        WriteLog(LOG_ERR, L"The task library failed to change the logon task\n");
        return false;
    }
    return true;
}

void CProfile::RefreshGeneralPage(HWND hPage) {
    FillDefaultConnectionCombo(hPage);
    std::wstring szAutoLogin;
    if (g_objXMLConfig.GetAutoLogin(&szAutoLogin)) {
        bool bOn = szAutoLogin == L"1";
        SetCheck(hPage, IDC_OPT_AUTO_LOGIN, bOn);
        EnableDefaultConnection(hPage, bOn);
    }
    bool bAutoStart = IsAutoStartSet(IsVistaOrLater());
    SetCheck(hPage, IDC_OPT_AUTO_START, bAutoStart);
    m_nAutoStart = bAutoStart ? 1 : 0;
    SetCheck(hPage, IDC_OPT_AUTO_RECONNECT, g_objXMLConfig.IsReconnect());
}

// A default connection that cannot log on by itself is refused with the reason.
bool CProfile::CheckAutoLoginConnection(const wchar_t* pszAlias) {
    USER_INFO user;
    // An alias that is not found passes, since there is no record to judge.
    if (!g_objXMLConfig.FindUser(pszAlias, &user)) return true;
    const CCertInfo certInfo = ReloadCertInfo();
    const std::wstring mode = user.szLoginMode;
    // Modes 1 and 2 need a stored PIN unless a file certificate is in use; modes 4 and 5 need it
    // regardless. Mode 2 with m_dwIsUseFileCert at 1 therefore passes with neither PIN nor
    // password.
    bool bNeedsPin = ((mode == L"1" || mode == L"2") && certInfo.m_dwIsUseFileCert != 1) || mode == L"4" ||
                     mode == L"5";
    if (bNeedsPin && !user.szPin[0]) {
        ShowAutoLoginRefusal(IDS_AUTOLOGIN_NO_PIN);
        return false;
    }
    // Tested after the PIN, so a mode 4 connection lacking both is refused with the PIN message.
    // Mode 1 with a file certificate needs the password alone.
    bool bNeedsPassword = mode == L"1" || mode == L"4";
    if (bNeedsPassword && !user.szPassword[0]) {
        ShowAutoLoginRefusal(IDS_AUTOLOGIN_NO_PASSWORD);
        return false;
    }
    return true;
}

void CProfile::ApplyGeneral(HWND hPage) {
    if (ProfileMessageBox(IDS_ASK_CHANGE_SETTING, IDS_TITLE_OPTIONS, MB_OKCANCEL) != IDOK) {
        RefreshGeneralPage(hPage);
        return;
    }
    bool bAutoStart = IsChecked(hPage, IDC_OPT_AUTO_START);
    wchar_t szPath[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    if ((bAutoStart ? 1 : 0) != m_nAutoStart) {
        if (ApplyAutoStart(IsVistaOrLater(), bAutoStart, szPath)) {
            m_nAutoStart = bAutoStart ? 1 : 0;
        } else {
            // The box shows what is in force, not what was asked for.
            SetCheck(hPage, IDC_OPT_AUTO_START, m_nAutoStart == 1);
            ShowAutoStartFailure(bAutoStart);
        }
    }
    bool bSaved = true;
    bool bAutoLogin = IsChecked(hPage, IDC_OPT_AUTO_LOGIN);
    if (bAutoLogin) {
        wchar_t szAlias[PROFILE_TEXT_LEN] = {};
        GetDlgItemTextW(hPage, IDC_OPT_DEFAULT_CONNECTION, szAlias, ARRAYSIZE(szAlias));
        if (!szAlias[0]) {
            ShowAutoLoginRefusal(IDS_AUTOLOGIN_NO_CONNECTION);
            SetCheck(hPage, IDC_OPT_AUTO_LOGIN, false);
            return;
        }
        if (!CheckAutoLoginConnection(szAlias)) {
            SetCheck(hPage, IDC_OPT_AUTO_LOGIN, false);
            return;
        }
        USER_INFO current;
        g_objXMLConfig.GetCurrentUser(&current);
        if (wcscmp(current.szAliasId, szAlias) != 0) {
            bSaved = g_objXMLConfig.SetCurrentUser(szAlias) && bSaved;
            USER_INFO chosen;
            if (g_objXMLConfig.FindUser(szAlias, &chosen)) g_objXMLConfig.SetCurrentUserRecord(chosen);
        }
    }
    QueueKeepLiveStatus(bAutoLogin);
    bSaved = g_objXMLConfig.SetAutoLogin(bAutoLogin ? L"1" : L"0") && bSaved;
    bool bReconnect = IsChecked(hPage, IDC_OPT_AUTO_RECONNECT);
    QueueReconnectStatus(bReconnect);
    bSaved = g_objXMLConfig.SetReconnect(bReconnect) && bSaved;
    if (!bSaved) ShowConfigSaveFailure();
}
