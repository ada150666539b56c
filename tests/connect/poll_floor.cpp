// The floor of idle CPU for a tray program: a hidden window that asks the tunnel program
// for its status once a second and does nothing else; with the argument "icon" it also sets
// its tray icon at each tick.
#include <windows.h>
#include <shellapi.h>
#include <cwchar>

namespace {

bool g_bIcon = false;

NOTIFYICONDATAW IconData(HWND hWnd) {
    NOTIFYICONDATAW nid = {};
    nid.cbSize = NOTIFYICONDATAW_V3_SIZE;
    nid.hWnd = hWnd;
    nid.uID = 1;
    nid.uFlags = NIF_ICON | NIF_TIP;
    nid.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wcscpy(nid.szTip, L"floor - Connected");
    return nid;
}

LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_TIMER) {
        BYTE request[1] = {3}, reply[4096];
        DWORD dwRead = 0;
        CallNamedPipeW(L"\\\\.\\pipe\\BrackmoorVantor", request, sizeof(request), reply, sizeof(reply), &dwRead, 2000);
        if (g_bIcon) {
            NOTIFYICONDATAW nid = IconData(hWnd);
            Shell_NotifyIconW(NIM_MODIFY, &nid);
        }
        return 0;
    }
    if (uMsg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR pszCmdLine, int) {
    g_bIcon = pszCmdLine && wcsstr(pszCmdLine, L"icon");
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = hInstance;
    wc.lpszClassName = L"PollFloor";
    RegisterClassW(&wc);
    HWND hWnd = CreateWindowW(L"PollFloor", L"PollFloor", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                              hInstance, nullptr);
    if (g_bIcon) {
        NOTIFYICONDATAW nid = IconData(hWnd);
        Shell_NotifyIconW(NIM_ADD, &nid);
    }
    SetTimer(hWnd, 1, 1000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
