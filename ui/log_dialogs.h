// The Log window (the in-memory log, refreshed once a second), the Debug dialog (the tunnel
// program's trace mask) and the About box (the product version). Their dialog procedures
// are declared in ui/dialog_procs.h.
#pragma once
#include "ui/dialog_procs.h"
#include <windows.h>
#include <cstdint>

constexpr UINT_PTR LOG_TIMER_ID = 8;
constexpr UINT LOG_TIMER_MS = 1000;
constexpr int LOG_VIEW_SCROLL_LINES = 250;
constexpr wchar_t DEFAULT_PRODUCT_VERSION[] = L"1.0.1.0000";

VOID CALLBACK LogTimerProc(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
// Shows the in-memory log in edit 1030 unless it already begins with it. Always 0.
int RefreshLogView(HWND hDlg);
// Empties edit 1030 and the in-memory log (not the file): 0, or -1 without control 1030.
int ClearLogView(HWND hDlg);
void SetLogViewText(HWND hEdit, const wchar_t* pszText);
// Unused by the program.
void AppendLogView(HWND hEdit, const wchar_t* pszText);
// What the Detail button starts on the quoted path of log.txt (Notepad through the shell);
// tests put a recorder in its place. Returns the one it replaced.
using PFN_OPEN_LOG_FILE = void (*)(const wchar_t* pszParameter);
PFN_OPEN_LOG_FILE SetLogFileOpener(PFN_OPEN_LOG_FILE pfnOpener);

// Debug mask bits of the tunnel program.
constexpr int32_t DEBUG_MASK_BASIC = 1;
constexpr int32_t DEBUG_MASK_EVENTS = 2;
constexpr int32_t DEBUG_MASK_PACKETS = 4;
// "Undebug" wins over every other box.
int32_t ComputeDebugMask(bool bUndebug, bool bBasic, bool bEvents, bool bPackets);
// The mask that the Debug dialog's boxes stand for.
int32_t ReadDebugMask(HWND hDlg);

// The sender of the debug mask (SendDebugLevel), run on the status poll's thread when that
// runs (else on the caller's); tests put a recorder in its place.
using PFN_SEND_DEBUG_LEVEL = int (*)(int32_t nMask);
PFN_SEND_DEBUG_LEVEL SetDebugLevelSender(PFN_SEND_DEBUG_LEVEL pfnSender);
