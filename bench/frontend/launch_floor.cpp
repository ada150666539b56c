// The floor of a tray program's launch: it starts the tunnel program of its own folder, loads
// the configuration file named on its command line into a new document by path, and makes a
// hidden window whose 1 s timer asks the tunnel program for its status. Nothing else.
#include <windows.h>
#include <msxml.h>
#include <objbase.h>
#include <shellapi.h>
#include <string>

namespace {

// {2933BF90-7B36-11D2-B20E-00C04F983E60}, the XML DOM document.
const CLSID kClsidDomDocument = {0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

void StartTunnelProgram() {
    wchar_t szPath[MAX_PATH] = {};
    if (!GetModuleFileNameW(nullptr, szPath, MAX_PATH)) return;
    std::wstring exe(szPath);
    exe = exe.substr(0, exe.find_last_of(L'\\') + 1) + L"Vantor.exe";
    std::wstring command = L"\"" + exe + L"\"";
    STARTUPINFOW si = {sizeof(si)};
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

LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_TIMER) {
        BYTE request[1] = {3}, reply[4096];
        DWORD dwRead = 0;
        CallNamedPipeW(L"\\\\.\\pipe\\BrackmoorVantor", request, sizeof(request), reply, sizeof(reply), &dwRead, 2000);
        return 0;
    }
    if (uMsg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    StartTunnelProgram();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc > 1) LoadConfiguration(argv[1]);
    if (argv) LocalFree(argv);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = hInstance;
    wc.lpszClassName = L"LaunchFloor";
    RegisterClassW(&wc);
    HWND hWnd = CreateWindowW(L"LaunchFloor", L"LaunchFloor", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                              hInstance, nullptr);
    SetTimer(hWnd, 1, 1000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
