/*
 * Replaces the program's notification-icon function with one that records, and reads the tray menu
 * back through g_hTrayMenu. The recorder and the command window's procedure are plain callbacks,
 * so they store into lists shared by the whole file under one lock. Each Take swaps its list out,
 * so two objects of the same class alive together would take each other's entries.
 */
#include "tests/tray/shell_recorder.h"
#include "control/startup.h"
#include "ui/tray.h"
#include <mutex>

namespace traytest {
namespace {

std::mutex g_lock;
std::vector<ShellCall> g_calls;
std::vector<UINT> g_commands;

BOOL WINAPI Record(DWORD dwMessage, PNOTIFYICONDATAW p) {
    // Copied field by field, texts included, so a record does not depend on the caller's structure
    // afterwards.
    ShellCall c;
    c.dwMessage = dwMessage;
    c.hWnd = p->hWnd;
    c.uID = p->uID;
    c.uFlags = p->uFlags;
    c.uCallbackMessage = p->uCallbackMessage;
    c.hIcon = p->hIcon;
    c.tip = p->szTip;
    c.info = p->szInfo;
    c.infoTitle = p->szInfoTitle;
    c.dwInfoFlags = p->dwInfoFlags;
    c.uTimeout = p->uTimeout;
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.push_back(c);
    return TRUE;
}

LRESULT CALLBACK CommandProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_COMMAND) {
        std::lock_guard<std::mutex> lock(g_lock);
        // The high word holds the notification code, so only the low word is the id.
        g_commands.push_back(LOWORD(wParam));
        return 0;
    }
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

}  // namespace

ShellRecorder::ShellRecorder() {
    // Forgets calls left by an earlier recorder.
    Take();
    g_pfnShellNotifyIcon = Record;
}

ShellRecorder::~ShellRecorder() { g_pfnShellNotifyIcon = Shell_NotifyIconW; }

std::vector<ShellCall> ShellRecorder::Take() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<ShellCall> out;
    out.swap(g_calls);
    return out;
}

HICON TrayIcon(UINT uId) {
    return static_cast<HICON>(LoadImageW(g_hInstance, MAKEINTRESOURCEW(uId), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                         GetSystemMetrics(SM_CYSMICON), LR_SHARED));
}

bool MenuHas(UINT uId) { return g_hTrayMenu && GetMenuState(g_hTrayMenu, uId, MF_BYCOMMAND) != static_cast<UINT>(-1); }

// A missing item gives -1, which has every bit set, so it is ruled out before the grey bits are
// tested.
bool MenuEnabled(UINT uId) {
    UINT uState = g_hTrayMenu ? GetMenuState(g_hTrayMenu, uId, MF_BYCOMMAND) : static_cast<UINT>(-1);
    return uState != static_cast<UINT>(-1) && !(uState & (MF_GRAYED | MF_DISABLED));
}

UINT MenuIdAt(int nPosition) { return g_hTrayMenu ? GetMenuItemID(g_hTrayMenu, nPosition) : 0; }

std::wstring MenuTextAt(int nPosition) {
    // Zeroed, so the result is empty without a menu; longer texts are cut to 127 characters.
    wchar_t sz[128] = {};
    if (g_hTrayMenu) GetMenuStringW(g_hTrayMenu, nPosition, sz, ARRAYSIZE(sz), MF_BYPOSITION);
    return sz;
}

CommandWindow::CommandWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = CommandProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CorvaneTrayTestCommands";
    // Fails harmlessly from the second window on, as the class stays registered.
    RegisterClassW(&wc);
    m_hWnd = CreateWindowW(wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    Take();
}

CommandWindow::~CommandWindow() {
    if (m_hWnd) DestroyWindow(m_hWnd);
}

std::vector<UINT> CommandWindow::Take() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<UINT> out;
    out.swap(g_commands);
    return out;
}

}  // namespace traytest
