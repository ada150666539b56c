// The floors a tray program is measured against: a hidden window that asks the tunnel program
// for its status once a second and does nothing else. Its arguments, in any order:
//   icon           it also sets its tray icon at each tick
//   start <file>   first it starts the tunnel program of its own folder and loads the
//                  configuration file into a new document by path (the floor of a launch)
#include <windows.h>
#include <msxml.h>
#include <objbase.h>
#include <shellapi.h>
#include <cwchar>
#include <string>

namespace {

bool g_bIcon = false;

// {2933BF90-7B36-11D2-B20E-00C04F983E60}, the XML DOM document.
const CLSID kClsidDomDocument = {0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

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

void StartTunnelProgram() {
    wchar_t szPath[MAX_PATH] = {};
    if (!GetModuleFileNameW(nullptr, szPath, MAX_PATH)) return;
    std::wstring exe(szPath);
    exe = exe.substr(0, exe.find_last_of(L'\\') + 1) + L"Vantor.exe";
    std::wstring command = L"\"" + exe + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

void LoadConfiguration(const wchar_t* pszPath) {
    IXMLDOMDocument* pDoc = nullptr;
    if (FAILED(CoCreateInstance(kClsidDomDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                reinterpret_cast<void**>(&pDoc))) || !pDoc)
        return;
    pDoc->put_async(VARIANT_FALSE);
    VARIANT file;
    VariantInit(&file);
    file.vt = VT_BSTR;
    file.bstrVal = SysAllocString(pszPath);
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    pDoc->load(file, &bLoaded);
    VariantClear(&file);
    pDoc->Release();
}

void TakeArguments() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return;
    for (int i = 1; i < argc; ++i) {
        if (wcscmp(argv[i], L"icon") == 0) g_bIcon = true;
        if (wcscmp(argv[i], L"start") == 0 && i + 1 < argc) {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            StartTunnelProgram();
            LoadConfiguration(argv[++i]);
        }
    }
    LocalFree(argv);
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

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    TakeArguments();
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
