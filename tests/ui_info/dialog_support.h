// Helpers of the in-process dialog tests: the program's own templates and strings.
#pragma once
#include "control/startup.h"
#include <windows.h>
#include <string>

namespace uitest {

inline void UseOwnResources() { g_hResInstance = GetModuleHandleW(nullptr); }

inline std::wstring TextOf(HWND hWnd) {
    int n = GetWindowTextLengthW(hWnd);
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    GetWindowTextW(hWnd, &s[0], n + 1);
    s.resize(static_cast<size_t>(n));
    return s;
}

inline std::wstring ItemText(HWND hDlg, int nId) { return TextOf(GetDlgItem(hDlg, nId)); }

inline std::wstring StringOf(UINT uId) {
    wchar_t sz[256] = {};
    LoadStringW(g_hResInstance, uId, sz, 256);
    return sz;
}

// Dispatches the thread's messages for about nMs (timers included).
inline void Pump(DWORD nMs, HWND hDialog = nullptr) {
    DWORD dwEnd = GetTickCount() + nMs;
    while (static_cast<int>(dwEnd - GetTickCount()) > 0) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (hDialog && IsDialogMessageW(hDialog, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

}  // namespace uitest
