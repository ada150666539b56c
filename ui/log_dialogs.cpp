#include "ui/log_dialogs.h"
#include "control/command_pipe.h"
#include "control/main_window.h"
#include "control/startup.h"
#include "control/status_poll.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "res/resource.h"
#include <shellapi.h>
#include <shlobj.h>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace {

constexpr int kVersionChars = 256;
constexpr int kMessageChars = 256;

// Never null: SetDebugLevelSender puts SendDebugLevel back when given null, so the Debug dialog
// calls it unchecked.
PFN_SEND_DEBUG_LEVEL s_pfnSendDebugLevel = SendDebugLevel;

void OpenInNotepad(const wchar_t* pszParameter) {
    ShellExecuteW(g_hMainWnd, L"open", L"notepad.exe", pszParameter, nullptr, SW_SHOW);
}

PFN_OPEN_LOG_FILE s_pfnOpenLogFile = OpenInNotepad;

// ---- Log ---------------------------------------------------------------------------------

// Whether the edit's text begins with the whole of pszLog. Only as many characters as the
// log has are read, so a long log is compared in full rather than against a cut copy.
bool EditBeginsWith(HWND hEdit, const wchar_t* pszLog) {
    size_t nLog = wcslen(pszLog);
    size_t nEdit = static_cast<size_t>(GetWindowTextLengthW(hEdit));
    // A shorter edit cannot hold the log. An empty log passes here and matches any text, so a
    // refresh then leaves the edit alone.
    if (nEdit < nLog) return false;
    std::vector<wchar_t> text(nLog + 2, L'\0');
    GetWindowTextW(hEdit, text.data(), static_cast<int>(text.size()));
    return wmemcmp(text.data(), pszLog, nLog) == 0;
}

// The caret at the end of the text, nothing selected, and the last lines in view.
void ScrollLogView(HWND hEdit) {
    const int nLength = GetWindowTextLengthW(hEdit);
    SendMessageW(hEdit, EM_SETSEL, nLength, nLength);
    // EM_SETSEL moves the caret without scrolling. The line count is simply large: the edit stops
    // at its last line.
    SendMessageW(hEdit, EM_LINESCROLL, 0, LOG_VIEW_SCROLL_LINES);
}

// "<common application data>\Ferrowyn\Ferrowyn Corvane" when that folder exists.
bool FindLogFolder(wchar_t* pszFolder, int nCapacity) {
    wchar_t szCommon[MAX_PATH] = {};
    // The create flag covers the common data folder only; the subfolder below is merely looked
    // for.
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                                szCommon)))
        return false;
    if (!FormatW(pszFolder, nCapacity, L"%s\\%s\\%s", szCommon, L"Ferrowyn", L"Ferrowyn Corvane")) return false;
    DWORD dwAttributes = GetFileAttributesW(pszFolder);
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled
    // out first.
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

void ShowStringBox(UINT uId, UINT uFlags) {
    wchar_t szText[kMessageChars] = {};
    LoadStringW(g_hResInstance, uId, szText, ARRAYSIZE(szText));
    TopMostMessageBox(szText, uFlags);
}

INT_PTR OnLogDetail() {
    wchar_t szPath[MAX_PATH] = {};
    if (!FindLogFolder(szPath, MAX_PATH) || WcsCatS(szPath, MAX_PATH, L"\\log.txt") != 0) {
        ShowStringBox(IDS_OPEN_LOG_FAILED, MB_ICONERROR);
        return FALSE;
    }
    // Quoted: the folder name has a blank.
    wchar_t szParameter[MAX_PATH + 2] = {};
    FormatW(szParameter, ARRAYSIZE(szParameter), L"\"%s\"", szPath);
    // Without the log's lock: the shell may take long, and every thread that logs would wait.
    // Each line is appended whole under the lock, so the editor reads whole lines.
    s_pfnOpenLogFile(szParameter);
    return TRUE;
}

INT_PTR OnLogCommand(HWND hDlg, WORD wId) {
    switch (wId) {
    case IDOK:
    case IDCANCEL: EndDialog(hDlg, 0); return TRUE;
    case IDC_LOG_CLEAR: ClearLogView(hDlg); return TRUE;
    case IDC_LOG_DETAIL: return OnLogDetail();
    default: return FALSE;
    }
}

// ---- Debug -------------------------------------------------------------------------------

bool IsChecked(HWND hDlg, int nId) { return IsDlgButtonChecked(hDlg, nId) == BST_CHECKED; }

void SetDialogClassIcon(HWND hDlg) {
    HICON hIcon = LoadIconW(g_hResInstance, MAKEINTRESOURCEW(IDI_MAIN));
    // The icon belongs to the window class, so other dialogs of the same class take it too.
    // LoadIconW hands out a shared icon, which needs no destroying.
    SetClassLongPtrW(hDlg, GCLP_HICON, reinterpret_cast<LONG_PTR>(hIcon));
}

// ---- About -------------------------------------------------------------------------------

void ShowProductVersion(HWND hDlg) {
    wchar_t szVersion[kVersionChars] = {};
    int nCapacity = kVersionChars;
    // A failed read and an empty value are treated alike: both are logged and show the default
    // version.
    if (ReadProductRegString(L"ProductVer", szVersion, &nCapacity) != 0 || !szVersion[0]) {
        WriteLog(LOG_ERR, L"Get product version failed\n");
        WcsCpyS(szVersion, kVersionChars, DEFAULT_PRODUCT_VERSION);
    }
    szVersion[kVersionChars - 1] = L'\0';
    SendDlgItemMessageW(hDlg, IDC_ABOUT_VERSION, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(szVersion));
}

}  // namespace

// ---- Log ---------------------------------------------------------------------------------

VOID CALLBACK LogTimerProc(HWND hWnd, UINT, UINT_PTR, DWORD) { RefreshLogView(hWnd); }

int RefreshLogView(HWND hDlg) {
    HWND hEdit = GetDlgItem(hDlg, IDC_LOG_TEXT);
    if (!hEdit) return 0;
    wchar_t* pszLog = GetLogLines();
    if (!pszLog) return 0;
    // Rewriting only on a difference keeps the user's selection and scroll position between ticks.
    // With "ab" shown, a log of "ab" changes nothing, while "abc" replaces the text and scrolls to
    // its end.
    if (!EditBeginsWith(hEdit, pszLog)) {
        SetLogViewText(hEdit, pszLog);
        ScrollLogView(hEdit);
    }
    // GetLogLines hands over a malloc-style buffer, which this function must free whether or not
    // the edit was rewritten.
    free(pszLog);
    return 0;
}

int ClearLogView(HWND hDlg) {
    HWND hEdit = GetDlgItem(hDlg, IDC_LOG_TEXT);
    if (!hEdit) return -1;
    SetLogViewText(hEdit, L"");
    ScrollLogView(hEdit);
    // Without this step the next timer tick would find the edit shorter than the log and put the
    // old text back.
    ClearLogLines();
    return 0;
}

void SetLogViewText(HWND hEdit, const wchar_t* pszText) { SetWindowTextW(hEdit, pszText); }

void AppendLogView(HWND hEdit, const wchar_t* pszText) {
    int nLength = GetWindowTextLengthW(hEdit);
    SendMessageW(hEdit, EM_SETSEL, nLength, nLength);
    SendMessageW(hEdit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(pszText));
}

INT_PTR CALLBACK LogDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM) {
    switch (uMsg) {
    case WM_INITDIALOG:
        // Filled at once, or the window would stay empty until the first tick a second later.
        RefreshLogView(hDlg);
        SetTimer(hDlg, LOG_TIMER_ID, LOG_TIMER_MS, LogTimerProc);
        // Focus given by the dialog manager would select the whole text.
        if (HWND hEdit = GetDlgItem(hDlg, IDC_LOG_TEXT)) {
            SetFocus(hEdit);
            ScrollLogView(hEdit);
            // FALSE tells the dialog manager to keep the focus set here; TRUE would let it choose
            // the control and select the text again.
            return FALSE;
        }
        return TRUE;
    case WM_DESTROY: KillTimer(hDlg, LOG_TIMER_ID); return TRUE;
    case WM_COMMAND: return OnLogCommand(hDlg, LOWORD(wParam));
    default: return FALSE;
    }
}

// ---- Debug -------------------------------------------------------------------------------

int32_t ComputeDebugMask(bool bUndebug, bool bBasic, bool bEvents, bool bPackets) {
    if (bUndebug) return 0;
    // Each box adds its own bit: basic and packets give 1 | 4 = 5. No box ticked gives 0, the same
    // as "Undebug".
    return (bBasic ? DEBUG_MASK_BASIC : 0) | (bEvents ? DEBUG_MASK_EVENTS : 0) | (bPackets ? DEBUG_MASK_PACKETS : 0);
}

int32_t ReadDebugMask(HWND hDlg) {
    return ComputeDebugMask(IsChecked(hDlg, IDC_DEBUG_OFF), IsChecked(hDlg, IDC_DEBUG_BASIC),
                            IsChecked(hDlg, IDC_DEBUG_EVENTS), IsChecked(hDlg, IDC_DEBUG_PACKETS));
}

PFN_SEND_DEBUG_LEVEL SetDebugLevelSender(PFN_SEND_DEBUG_LEVEL pfnSender) {
    PFN_SEND_DEBUG_LEVEL pfnOld = s_pfnSendDebugLevel;
    s_pfnSendDebugLevel = pfnSender ? pfnSender : SendDebugLevel;
    // The previous sender is returned so that a caller can put it back afterwards.
    return pfnOld;
}

PFN_OPEN_LOG_FILE SetLogFileOpener(PFN_OPEN_LOG_FILE pfnOpener) {
    PFN_OPEN_LOG_FILE pfnOld = s_pfnOpenLogFile;
    s_pfnOpenLogFile = pfnOpener ? pfnOpener : OpenInNotepad;
    return pfnOld;
}

INT_PTR CALLBACK DebugDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM) {
    SetDialogClassIcon(hDlg);
    switch (uMsg) {
    case WM_INITDIALOG:
    case WM_DESTROY: return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            // The mask goes out on the status poll's thread, behind the commands queued before
            // it: the dialog closes at once whether or not the tunnel program answers.
            const int32_t nMask = ReadDebugMask(hDlg);
            const PFN_SEND_DEBUG_LEVEL pfnSend = s_pfnSendDebugLevel;
            RunOnStatusPoller([pfnSend, nMask] { pfnSend(nMask); });
            EndDialog(hDlg, 0);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(hDlg, 0);
            return TRUE;
        }
        return FALSE;
    default: return FALSE;
    }
}

// ---- About -------------------------------------------------------------------------------

INT_PTR CALLBACK AboutDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM) {
    if (uMsg == WM_INITDIALOG) {
        ShowProductVersion(hDlg);
        return TRUE;
    }
    // Esc and the close button arrive as IDCANCEL, so they close the box just as OK does.
    if (uMsg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(hDlg, 0);
        return TRUE;
    }
    return FALSE;
}
