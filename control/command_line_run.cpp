// Running what the command line asks for: the certificate and PIN step and the main window.
#include "control/command_line.h"
#include "control/conn_state.h"
#include "control/main_window.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "credentials/usbkey_pin.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "res/resource.h"
#include <cstring>

namespace {

void ApplyToConnection(const CMD_LINE_OPTIONS& opts) {
    char szUser[sizeof(g_conn.user)] = {};
    memcpy(szUser, opts.conn.user, sizeof(szUser) - 1);
    memcpy(g_conn.host, opts.conn.host, sizeof(g_conn.host));
    g_conn.port = opts.conn.port;
    g_conn.authtype = opts.conn.authtype;
    g_conn.init |= opts.conn.init;
    memcpy(g_conn.password, opts.conn.password, sizeof(g_conn.password));
    memcpy(g_conn.pin, opts.conn.pin, sizeof(g_conn.pin));
    SetConnUserName(szUser);
    g_bCmdConnect = opts.bConnect ? 1 : 0;
    g_bCmdQuiet = opts.bQuiet ? 1 : 0;
}

void ShowBoxOwned(HWND hOwner, UINT uId) {
    wchar_t szText[256] = {};
    LoadStringW(g_hResInstance, uId, szText, ARRAYSIZE(szText));
    TopMostMessageBoxEx(hOwner, szText, MB_ICONERROR);
}

}  // namespace

int ProcessCommandLine(int argc, wchar_t** argv) {
    CMD_LINE_OPTIONS opts;
    corvane::ScopedWipe<CMD_LINE_OPTIONS> wipe(opts);
    ParseCommandLineOptions(argc, argv, &opts);
    ApplyToConnection(opts);
    if (!g_bCmdConnect) return 0;
    if ((g_conn.init & KV_FLAG_USBKEY_PIN) && !SelectCertAndGetPin()) return 0;
    return SVCMain(g_hInstance, nullptr, const_cast<LPWSTR>(L""), 0);
}

int SelectCertAndGetPin() {
    // In-browser logins run this on their web-control threads, several at once: a selector of
    // their own, whose entries live as long as its dialog.
    CCertInfo info = {};
    CCertSelector selector;
    selector.m_hParentWnd = GetDesktopWindow();
    selector.m_hInstance = g_hResInstance;
    if (selector.SelectCertificate(&info) != 0) return 0;
    SaveCertInfo(info);
    if (info.m_dwIsUseFileCert && info.m_dwIsUseDefaultCert != 1) return 1;
    if (DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_USBKEY_PIN), GetDesktopWindow(), UsbKeyPinDlgProc, 0) !=
        IDOK)
        return 0;
    corvane::ScopedWipe<char[sizeof(g_szUsbKeyPin)]> wipePin(g_szUsbKeyPin);
    if (!SetUsbKeyPin(g_szUsbKeyPin)) {
        ShowBoxOwned(GetDesktopWindow(), IDS_USBKEY_PIN_INVALID);
        return 0;
    }
    SecureZeroMemory(g_conn.pin, sizeof(g_conn.pin));
    memcpy(g_conn.pin, g_szUsbKeyPin, sizeof(g_conn.pin) - 1);
    return 1;
}

INT_PTR CALLBACK UsbKeyPinDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM) {
    switch (uMsg) {
    case WM_INITDIALOG:
        SetWindowPos(hDlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            corvane::SecretBuffer<char> pin(sizeof(g_szUsbKeyPin));
            GetDlgItemTextA(hDlg, IDC_USBKEY_PIN, pin.data(), static_cast<int>(pin.size()));
            pin.data()[pin.size() - 1] = 0;
            if (!pin.data()[0]) {
                ShowBoxOwned(hDlg, IDS_PIN_EMPTY);
                return TRUE;
            }
            SecureZeroMemory(g_szUsbKeyPin, sizeof(g_szUsbKeyPin));
            StrCpyS(g_szUsbKeyPin, sizeof(g_szUsbKeyPin), pin.data());
            EndDialog(hDlg, IDOK);
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            EndDialog(hDlg, IDCANCEL);
            return TRUE;
        }
        break;
    }
    return FALSE;
}
