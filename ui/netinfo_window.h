// The Network Information window (dialog 119) and the tab-control helper it uses: pages
// created from child dialog templates beside the tab control, page switching, and keyboard
// navigation from the tab strip into a page through a nested message loop. The helper
// serves one tab control at a time. NetInfoDlgProc is declared in ui/dialog_procs.h.
#pragma once
#include "ui/dialog_procs.h"
#include <windows.h>
#include <commctrl.h>

struct TAB_PAGE {
    HWND hWnd;
    const wchar_t* pszTitle;  // only used to insert the tab item
    UINT uTemplate;
    DLGPROC pfnProc;
};

using PFN_TAB_PAGE_SIZE = void (*)(HWND hPage, UINT uSizeType, int nWidth, int nHeight);
using PFN_TAB_NOTIFY = LRESULT (*)(const NMHDR* pHeader);
using PFN_TAB_PLACE = void (*)(HWND hTab, int nIndex);

struct TAB_STATE {
    HWND hTab;
    TAB_PAGE** ppPages;
    HWND hCurrentPage;
    int nPages;
    int bStretch;
    WNDPROC pfnFrameProc;        // what a page does not handle itself
    PFN_TAB_PAGE_SIZE pfnPageSize;
    PFN_TAB_NOTIFY pfnNotify;    // OnTabNotify
    PFN_TAB_PLACE pfnStretch;    // StretchTabPage
    PFN_TAB_PLACE pfnCenter;     // CenterTabPage
};

extern TAB_STATE* g_pTabState;

constexpr WORD TAB_CMD_EXIT_PAGE = 101;   // Esc inside a page
constexpr WORD TAB_CMD_ENTER = 102;       // Enter inside a page

// 0, or -1 when memory runs out. pTemplates ends with 0; ppszTitles and ppfnProcs have one
// entry per template (a null procedure gives DefTabPageProc); a null size hook gives TabNoOp.
int CreateTabPages(TAB_STATE* pState, HINSTANCE hModule, HWND hTab, const wchar_t* const* ppszTitles,
                   const UINT* pTemplates, const DLGPROC* ppfnProcs, WNDPROC pfnFrameProc,
                   PFN_TAB_PAGE_SIZE pfnPageSize, BOOL bStretch);
void DestroyTabPages(TAB_STATE* pState);
void TabNoOp(HWND hPage, UINT uSizeType, int nWidth, int nHeight);
// The page area in the coordinates of the tab control's parent.
RECT GetTabPageRect(HWND hTab);
void StretchTabPage(HWND hTab, int nIndex);
void CenterTabPage(HWND hTab, int nIndex);
LRESULT OnTabNotify(const NMHDR* pHeader);
// 1 when the selected tab names a page, which is then shown; else 0.
int ShowSelectedTabPage();
void OnTabKeyDown(const NMTCKEYDOWN* pKey);
INT_PTR CALLBACK DefTabPageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam);
void EnterTabPage(HWND hPage);
// Runs until Esc (command 101) or WM_QUIT (posted again): 0, or -1 when GetMessage fails.
int RunTabPageLoop(HWND hPage);
LRESULT CALLBACK NetInfoFrameProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
