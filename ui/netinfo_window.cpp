/*
 * Hosts dialogs as the pages of a tab control and runs the Network Information window on top of
 * that. CreateTabPages builds the pages and ties a TAB_STATE to the tab control through
 * GWLP_USERDATA; notifications then reach OnTabNotify, which switches the visible page or handles
 * a key. Entering a page runs a nested message loop until the exit command or the end of the
 * window. Handlers that receive no state use g_pTabState, the state looked up last. The window
 * keeps its own state in statics, so only one can be open at a time.
 */
#include "ui/netinfo_window.h"
#include "control/startup.h"
#include "res/resource.h"
#include "ui/netinfo_pages.h"
#include <cstdlib>

// Set by CreateTabPages and by each successful StateOf. It still points at the state after
// DestroyTabPages, so that memory must stay valid; the cleared page count then makes PageAt return
// nullptr.
TAB_STATE* g_pTabState = nullptr;

namespace {

constexpr int kTitleChars = 32;

// Ends a single page loop: the loop that sees it clears it again, so an enclosing loop goes on.
bool s_bExitPageLoop = false;
// The window of the pages was ended: every page loop, however nested, ends too, so that the
// dialog's own modal loop sees its end (an OK or Close taken inside a page loop).
bool s_bTabDialogEnded = false;

// The window's static page set; titles are loaded anew each time the window opens.
TAB_STATE s_netInfoState = {};
// Static because the page records keep pointers to these texts, not copies.
wchar_t s_szTitles[3][kTitleChars] = {};
const wchar_t* const s_ppszTitles[] = {s_szTitles[0], s_szTitles[1], s_szTitles[2]};
// The closing 0 is the end mark that CreateTabPages counts up to. The title and procedure arrays
// have no such mark, so they need one entry per template, in the same order.
const UINT s_templates[] = {IDD_NETINFO_GENERAL, IDD_NETINFO_INTERFACE, IDD_NETINFO_ROUTE, 0};
const DLGPROC s_procs[] = {StatisticsPageProc, InterfacePageProc, RoutePageProc};
// False while the pages are being made, so that a WM_SIZE arriving meanwhile is ignored.
bool s_bNetInfoPagesMade = false;

// Also makes the found state current in g_pTabState. ShowSelectedTabPage and OnTabKeyDown take no
// tab argument and depend on this having run first. The control's user data must be 0 or a
// TAB_STATE pointer.
TAB_STATE* StateOf(HWND hTab) {
    auto* pState = reinterpret_cast<TAB_STATE*>(GetWindowLongPtrW(hTab, GWLP_USERDATA));
    if (pState) g_pTabState = pState;
    return pState;
}

// Also gives nullptr for a page whose dialog could not be created, so callers have one value to
// test for.
HWND PageAt(const TAB_STATE* pState, int nIndex) {
    if (!pState || nIndex < 0 || nIndex >= pState->nPages || !pState->ppPages[nIndex]) return nullptr;
    return pState->ppPages[nIndex]->hWnd;
}

// The caller owns the table and must destroy it. Without modifier flags the entries match plain
// Escape and Enter, not combinations with Shift, Ctrl or Alt.
HACCEL CreateTabAccelerators() {
    ACCEL accel[2] = {{FVIRTKEY, VK_ESCAPE, TAB_CMD_EXIT_PAGE}, {FVIRTKEY, VK_RETURN, TAB_CMD_ENTER}};
    return CreateAcceleratorTableW(accel, 2);
}

bool AddTabPage(TAB_STATE* pState, HINSTANCE hModule, int i, const wchar_t* pszTitle, UINT uTemplate,
                DLGPROC pfnProc) {
    auto* pPage = static_cast<TAB_PAGE*>(calloc(1, sizeof(TAB_PAGE)));
    if (!pPage) return false;
    pPage->pszTitle = pszTitle;
    pPage->uTemplate = uTemplate;
    pPage->pfnProc = pfnProc ? pfnProc : DefTabPageProc;
    pState->ppPages[i] = pPage;
    // Raised before the page is sized, because pfnStretch and pfnCenter find it through PageAt,
    // which rejects an index at or above nPages.
    pState->nPages = i + 1;
    TCITEMW item = {};
    item.mask = TCIF_TEXT | TCIF_IMAGE;
    item.pszText = const_cast<wchar_t*>(pszTitle ? pszTitle : L"");
    item.iImage = -1;
    SendMessageW(pState->hTab, TCM_INSERTITEMW, i, reinterpret_cast<LPARAM>(&item));
    // The page becomes a child of the tab control's parent, so it is placed in the parent's
    // coordinates. While it handles WM_INITDIALOG, pPage->hWnd is still null.
    pPage->hWnd = CreateDialogParamW(hModule, MAKEINTRESOURCEW(uTemplate), GetParent(pState->hTab), pPage->pfnProc, 0);
    if (pState->bStretch)
        pState->pfnStretch(pState->hTab, i);
    else
        pState->pfnCenter(pState->hTab, i);
    return true;
}

// Sets the selection to nIndex and the focus to nFocus; a move below 0 does nothing.
void SelectTab(HWND hTab, int nIndex, int nFocus) {
    if (nIndex < 0) return;
    // TCM_SETCURSEL sends no TCN_SELCHANGE, which is why OnTabNotify calls ShowSelectedTabPage
    // itself after a key.
    SendMessageW(hTab, TCM_SETCURSEL, nIndex, 0);
    SendMessageW(hTab, TCM_SETCURFOCUS, nFocus, 0);
}

// Returns only when the page loop ends, so the key notification that led here stays open all that
// time.
void EnterPageAt(const TAB_STATE* pState, int nIndex) {
    HWND hPage = PageAt(pState, nIndex);
    if (!hPage) return;
    SetFocus(hPage);
    RunTabPageLoop(hPage);
}

void OnTabPageCommand(HWND hPage, WORD wId, HWND hControl, WORD wCode) {
    if (wId == TAB_CMD_EXIT_PAGE) {
        // Takes effect once this command has been handled and RunTabPageLoop tests the flag.
        s_bExitPageLoop = true;
        if (g_pTabState) SetFocus(g_pTabState->hTab);
        return;
    }
    if (g_pTabState && g_pTabState->pfnFrameProc)
        g_pTabState->pfnFrameProc(hPage, WM_COMMAND, MAKEWPARAM(wId, wCode), reinterpret_cast<LPARAM>(hControl));
    // A button click has code 0 and goes on to enter the page. An accelerator has code 1 and stops
    // here, as do control notifications with other codes.
    if (wCode != 0) return;
    EnterTabPage(hPage);
    // Reached only after the page loop has ended. The first message moves the focus one control
    // forward, the second one back.
    SendMessageW(hPage, WM_NEXTDLGCTL, 0, FALSE);
    SendMessageW(hPage, WM_NEXTDLGCTL, 1, FALSE);
}

// ---- The Network Information window ------------------------------------------------------

void LoadNetInfoTitles() {
    const UINT ids[] = {IDS_TAB_GENERAL, IDS_TAB_INTERFACE, IDS_TAB_ROUTE};
    for (int i = 0; i < 3; ++i) {
        // Cleared so that a failed load gives an empty title rather than the one from the last
        // opening.
        s_szTitles[i][0] = L'\0';
        LoadStringW(g_hResInstance, ids[i], s_szTitles[i], kTitleChars);
    }
}

void InitNetInfoDialog(HWND hDlg) {
    SetWindowPos(hDlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    // Must come before CreateTabPages, which hands the texts to the tab control.
    LoadNetInfoTitles();
    s_bNetInfoPagesMade = false;
    CreateTabPages(&s_netInfoState, g_hResInstance, GetDlgItem(hDlg, IDC_NETINFO_TAB), s_ppszTitles, s_templates,
                   s_procs, NetInfoFrameProc, nullptr, TRUE);
    s_bNetInfoPagesMade = true;
}

void ResizeNetInfoDialog(HWND hDlg) {
    // Skips sizes that arrive before the pages exist, or while the state belongs to the tab
    // control of another window.
    if (!s_bNetInfoPagesMade || s_netInfoState.hTab != GetDlgItem(hDlg, IDC_NETINFO_TAB)) return;
    RECT rc = {};
    GetClientRect(hDlg, &rc);
    // The tab control moves first, because StretchTabPage derives each page's place from it. Its
    // own repaint is off; the RedrawWindow below paints everything at once.
    MoveWindow(s_netInfoState.hTab, 0, 0, rc.right / 2 - 4, rc.bottom, FALSE);
    for (int i = 0; i < s_netInfoState.nPages; ++i) StretchTabPage(s_netInfoState.hTab, i);
    RedrawWindow(hDlg, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
}

LRESULT OnNetInfoNotify(const NMHDR* pHeader) {
    if (!pHeader || pHeader->idFrom != IDC_NETINFO_TAB) return 0;
    TAB_STATE* pState = StateOf(pHeader->hwndFrom);
    if (!pState || !pState->pfnNotify) return 0;
    return pState->pfnNotify(pHeader);
}

void EndNetInfoDialog(HWND hDlg) {
    s_bTabDialogEnded = true;
    EndDialog(hDlg, 0);
}

// The dialog manager turns Enter into IDOK and Escape into IDCANCEL, so these keys can close the
// window while no page loop is handling them.
void OnNetInfoCommand(HWND hDlg, WORD wId) {
    if (wId == IDOK || wId == IDCANCEL) EndNetInfoDialog(hDlg);
}

}  // namespace

// Returns 0, or -1 when memory runs out. Pages made before a failure stay recorded in pState,
// where DestroyTabPages can release them. pState and the titles must outlive the tab control's use
// of them.
int CreateTabPages(TAB_STATE* pState, HINSTANCE hModule, HWND hTab, const wchar_t* const* ppszTitles,
                   const UINT* pTemplates, const DLGPROC* ppfnProcs, WNDPROC pfnFrameProc,
                   PFN_TAB_PAGE_SIZE pfnPageSize, BOOL bStretch) {
    SetWindowLongPtrW(hTab, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pState));
    // Set before the first page is made, because the page procedures already consult it while
    // their dialogs are being created.
    g_pTabState = pState;
    s_bTabDialogEnded = false;
    *pState = TAB_STATE{};
    pState->hTab = hTab;
    pState->bStretch = bStretch;
    pState->pfnFrameProc = pfnFrameProc;
    pState->pfnPageSize = pfnPageSize ? pfnPageSize : TabNoOp;
    pState->pfnNotify = OnTabNotify;
    pState->pfnStretch = StretchTabPage;
    pState->pfnCenter = CenterTabPage;
    int nCount = 0;
    while (pTemplates[nCount] != 0) ++nCount;
    // At least one slot is requested, since calloc of 0 elements may return null and would look
    // like a failure.
    pState->ppPages = static_cast<TAB_PAGE**>(calloc(nCount > 0 ? nCount : 1, sizeof(TAB_PAGE*)));
    if (!pState->ppPages) return -1;
    for (int i = 0; i < nCount; ++i)
        if (!AddTabPage(pState, hModule, i, ppszTitles[i], pTemplates[i], ppfnProcs ? ppfnProcs[i] : nullptr))
            return -1;
    HWND hFirst = PageAt(pState, 0);
    if (hFirst) {
        ShowWindow(hFirst, SW_SHOW);
        pState->hCurrentPage = hFirst;
    }
    return 0;
}

// Each window is destroyed before its record is freed. Clearing ppPages and nPages makes a second
// call do nothing.
void DestroyTabPages(TAB_STATE* pState) {
    if (!pState || !pState->ppPages) return;
    for (int i = 0; i < pState->nPages && pState->ppPages[i]; ++i) {
        DestroyWindow(pState->ppPages[i]->hWnd);
        free(pState->ppPages[i]);
        pState->ppPages[i] = nullptr;
    }
    free(pState->ppPages);
    pState->ppPages = nullptr;
    pState->nPages = 0;
    pState->hCurrentPage = nullptr;
}

void TabNoOp(HWND, UINT, int, int) {}

RECT GetTabPageRect(HWND hTab) {
    RECT rcTab = {};
    GetWindowRect(hTab, &rcTab);
    // Converts the rectangle as two corner points, from screen coordinates to those of the parent,
    // which the pages use too.
    MapWindowPoints(HWND_DESKTOP, GetParent(hTab), reinterpret_cast<POINT*>(&rcTab), 2);
    RECT rcItem = {};
    SendMessageW(hTab, TCM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&rcItem));
    const int x = rcTab.left, y = rcTab.top, w = rcTab.right - rcTab.left, h = rcTab.bottom - rcTab.top;
    const int iw = rcItem.right - rcItem.left, ih = rcItem.bottom - rcItem.top;
    LONG_PTR style = GetWindowLongPtrW(hTab, GWL_STYLE);
    bool bBottom = (style & TCS_BOTTOM) != 0, bVertical = (style & TCS_VERTICAL) != 0;
    RECT r = {};  // left, top, then width and height in right and bottom
    // The tab strip takes its width off a vertical control and its height off a horizontal one.
    // For a 300 x 200 control at 0,0 with tabs 20 high on top, the result is left 4, top 26, width
    // 288, height 164; with tabs at the bottom only the top changes, to 6.
    if (bVertical && !bBottom)
        r = {x + iw + 4, y + 6, w - iw - 12, h - 12};
    else if (bVertical)
        r = {x + 4, y + 6, w - iw - 12, h - 12};
    else if (bBottom)
        r = {x + 4, y + 6, w - 12, h - ih - 16};
    else
        r = {x + 4, y + ih + 6, w - 12, h - ih - 16};
    return r;
}

void StretchTabPage(HWND hTab, int nIndex) {
    HWND hPage = PageAt(StateOf(hTab), nIndex);
    if (!hPage) return;
    RECT r = GetTabPageRect(hTab);
    SetWindowPos(hPage, nullptr, r.left, r.top, r.right, r.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
}

void CenterTabPage(HWND hTab, int nIndex) {
    HWND hPage = PageAt(StateOf(hTab), nIndex);
    if (!hPage) return;
    RECT r = GetTabPageRect(hTab);
    RECT rcPage = {};
    GetClientRect(hPage, &rcPage);
    int x = r.left, y = r.top;
    // The page keeps its size and gets half of the spare room on each side: 200 wide in an area of
    // 288 moves it 44 to the right. A larger page stays at the corner.
    if (rcPage.right < r.right) x += (r.right - rcPage.right) / 2;
    if (rcPage.bottom < r.bottom) y += (r.bottom - rcPage.bottom) / 2;
    SetWindowPos(hPage, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT OnTabNotify(const NMHDR* pHeader) {
    if (!pHeader || !StateOf(pHeader->hwndFrom)) return 0;
    switch (pHeader->code) {
    case TCN_SELCHANGE: return ShowSelectedTabPage();
    case TCN_KEYDOWN:
        OnTabKeyDown(reinterpret_cast<const NMTCKEYDOWN*>(pHeader));
        return ShowSelectedTabPage();
    default: return 0;
    }
}

int ShowSelectedTabPage() {
    TAB_STATE* pState = g_pTabState;
    if (!pState) return 0;
    int nIndex = static_cast<int>(SendMessageW(pState->hTab, TCM_GETCURSEL, 0, 0));
    // Hiding the old page sends it WM_SHOWWINDOW, which stops its refresh timer; showing the new
    // one starts that page's timer.
    if (pState->hCurrentPage) ShowWindow(pState->hCurrentPage, SW_HIDE);
    HWND hPage = PageAt(pState, nIndex);
    if (!hPage) return 0;
    ShowWindow(hPage, SW_SHOWNORMAL);
    pState->hCurrentPage = hPage;
    return 1;
}

// The arrows that run along the tabs change the selection, and the two that run across them enter
// the page. Horizontal tabs thus use Left and Right to move and Up and Down to enter; vertical
// tabs swap the roles. With one page or none, keys do nothing.
void OnTabKeyDown(const NMTCKEYDOWN* pKey) {
    TAB_STATE* pState = g_pTabState;
    if (!pState || pState->nPages <= 1) return;
    HWND hTab = pState->hTab;
    const int c = static_cast<int>(SendMessageW(hTab, TCM_GETCURSEL, 0, 0));
    const bool bVertical = (GetWindowLongPtrW(hTab, GWL_STYLE) & TCS_VERTICAL) != 0;
    switch (pKey->wVKey) {
    case VK_PRIOR: bVertical ? SelectTab(hTab, c - 1, c - 1) : SelectTab(hTab, c + 1, c + 1); break;
    case VK_NEXT: bVertical ? SelectTab(hTab, c + 1, c + 1) : SelectTab(hTab, c - 1, c - 1); break;
    case VK_LEFT: bVertical ? EnterPageAt(pState, c) : SelectTab(hTab, c - 1, c); break;
    case VK_RIGHT: bVertical ? EnterPageAt(pState, c) : SelectTab(hTab, c + 1, c); break;
    case VK_UP: bVertical ? SelectTab(hTab, c - 1, c) : EnterPageAt(pState, c); break;
    case VK_DOWN: bVertical ? SelectTab(hTab, c + 1, c) : EnterPageAt(pState, c); break;
    default: break;
    }
}

INT_PTR CALLBACK DefTabPageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_SIZE:
        if (g_pTabState && g_pTabState->pfnPageSize)
            g_pTabState->pfnPageSize(hPage, static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
        return 0;
    case WM_INITDIALOG: return DefWindowProcW(hPage, uMsg, wParam, lParam);
    case WM_COMMAND:
        OnTabPageCommand(hPage, LOWORD(wParam), reinterpret_cast<HWND>(lParam), HIWORD(wParam));
        return 0;
    // Clicks on the page's bare area arrive here; a click on a control goes to that control
    // instead.
    case WM_LBUTTONDOWN: EnterTabPage(hPage); return 0;
    default:
        if (g_pTabState && g_pTabState->pfnFrameProc) return g_pTabState->pfnFrameProc(hPage, uMsg, wParam, lParam);
        return 0;
    }
}

void EnterTabPage(HWND hPage) {
    // Cleared so that an exit request left from earlier does not end the new loop after its first
    // message.
    s_bExitPageLoop = false;
    SetFocus(hPage);
    RunTabPageLoop(hPage);
}

// Returns -1 when GetMessageW fails, otherwise 0. It takes the messages of all windows of the
// thread, so timers and the rest of the window keep working while it runs.
int RunTabPageLoop(HWND hPage) {
    HACCEL hAccel = CreateTabAccelerators();
    int nResult = 0;
    MSG msg = {};
    for (;;) {
        BOOL bGot = GetMessageW(&msg, nullptr, 0, 0);
        if (bGot == -1) {
            nResult = -1;
            break;
        }
        if (!bGot) {
            // WM_QUIT has been taken from the queue here, so it is posted again for the enclosing
            // loop to end as well.
            PostQuitMessage(0);
            break;
        }
        // Accelerators go first: IsDialogMessageW would otherwise turn Escape and Enter into
        // IDCANCEL and IDOK before they could become tab commands.
        if (!TranslateAcceleratorW(hPage, hAccel, &msg) && !IsDialogMessageW(hPage, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (s_bTabDialogEnded) break;
        if (s_bExitPageLoop) {
            s_bExitPageLoop = false;
            break;
        }
    }
    if (hAccel) DestroyAcceleratorTable(hAccel);
    return nResult;
}

// The pages are dialogs: "not handled" hands a message to the dialog manager, whose default
// processing ends in DefWindowProc. Calling DefWindowProc here instead would report every
// message with a non-zero default result (WM_NCHITTEST among them) as handled with result 0.
LRESULT CALLBACK NetInfoFrameProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

INT_PTR CALLBACK NetInfoDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // The tab and list-view classes must exist before the dialog manager makes the controls.
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_TAB_CLASSES | ICC_LISTVIEW_CLASSES};
    InitCommonControlsEx(&icc);
    switch (uMsg) {
    case WM_INITDIALOG: InitNetInfoDialog(hDlg); return TRUE;
    case WM_SIZE: ResizeNetInfoDialog(hDlg); return 0;
    case WM_NOTIFY: return OnNetInfoNotify(reinterpret_cast<const NMHDR*>(lParam));
    case WM_COMMAND: OnNetInfoCommand(hDlg, LOWORD(wParam)); return 0;
    case WM_CLOSE: EndNetInfoDialog(hDlg); return 0;
    default: return 0;
    }
}
