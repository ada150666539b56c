// Running what the command line asks for: the certificate and PIN step and the main window.
#include "control/command_line.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/main_window.h"
#include "control/startup.h"
#include "credentials/cert_info.h"
#include "credentials/cert_store.h"
#include "credentials/usbkey_pin.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "res/resource.h"
#include <cstring>
#include <vector>

namespace {

// The request of the connection at start; the main window takes it whole.
CONN_INFO s_cmdRequest;

void ApplyToConnection(const CMD_LINE_OPTIONS& opts) {
    CONN_INFO conn;
    GetConnRequest(&conn);
    memcpy(conn.host, opts.conn.host, sizeof(conn.host));
    conn.port = opts.conn.port;
    conn.authtype = opts.conn.authtype;
    conn.init |= opts.conn.init;
    memcpy(conn.user, opts.conn.user, sizeof(conn.user) - 1);
    conn.user[sizeof(conn.user) - 1] = 0;
    memcpy(conn.password, opts.conn.password, sizeof(conn.password));
    memcpy(conn.pin, opts.conn.pin, sizeof(conn.pin));
    SetConnRequest(conn);
    s_cmdRequest = conn;
    SecureZeroMemory(&conn, sizeof(conn));
    g_bCmdConnect = opts.bConnect ? 1 : 0;
    g_bCmdQuiet = opts.bQuiet ? 1 : 0;
}

void ShowBoxOwned(HWND hOwner, UINT uId) {
    wchar_t szText[256] = {};
    LoadStringW(g_hResInstance, uId, szText, ARRAYSIZE(szText));
    TopMostMessageBoxEx(hOwner, szText, MB_ICONERROR);
}

// The box shows the option letter and the reason but not the value, which may be a password.
void ShowRefusedOption(const CMD_LINE_OPTIONS& opts) {
    wchar_t szText[256] = {};
    FormatW(szText, ARRAYSIZE(szText), L"Command line option -%c: %s", opts.chRefused,
            opts.bRefusedNotExact ? NotInCodePageText() : EntryTooLongText());
    TopMostMessageBoxEx(nullptr, szText, MB_ICONERROR);
}

}  // namespace

int ProcessCommandLine(int argc, wchar_t** argv) {
    CMD_LINE_OPTIONS opts;
    corvane::ScopedWipe<CMD_LINE_OPTIONS> wipe(opts);
    ParseCommandLineOptions(argc, argv, &opts);
    // A refused value is never replaced by an empty or different one: nothing is started.
    if (opts.chRefused) {
        ShowRefusedOption(opts);
        return 0;
    }
    ApplyToConnection(opts);
    if (!g_bCmdConnect) return 0;
    if ((s_cmdRequest.init & KV_FLAG_USBKEY_PIN) && !SelectCertAndGetPin(&s_cmdRequest)) return 0;
    return SVCMain(g_hInstance, nullptr, const_cast<LPWSTR>(L""), 0);
}

int StartCommandLineConnection() {
    CONN_INFO request = s_cmdRequest;
    corvane::ScopedWipe<CONN_INFO> wipe(request);
    SecureZeroMemory(&s_cmdRequest, sizeof(s_cmdRequest));
    request.init |= KV_FLAG_NEW_SERVER_CERT;
    WriteLog(LOG_INFO, L"SVCMain g_conn.init |= KV_FLAG_NEW_SERVER_CERT;\n");
    request.authtype = AUTH_COOKIE;
    CLoginTurn turn;
    return ConnectToServerWithUsbKey(request, &turn);
}

int SelectCertAndGetPin(CONN_INFO* pRequest) {
    if (!pRequest) return 0;
    // In-browser logins run this on their web-control threads, several at once: a selector of
    // their own, whose entries live as long as its dialog.
    CCertInfo info = {};
    CCertSelector selector;
    selector.m_hParentWnd = GetDesktopWindow();
    selector.m_hInstance = g_hResInstance;
    if (selector.SelectCertificate(&info) != 0) return 0;
    SaveCertInfo(info);
    if (info.m_dwIsUseFileCert && info.m_dwIsUseDefaultCert != 1) return 1;
    // The PIN typed belongs to this request alone: other logins may have their dialog open.
    char szPin[USBKEY_PIN_BUF] = {};
    corvane::ScopedWipe<decltype(szPin)> wipePin(szPin);
    if (DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_USBKEY_PIN), GetDesktopWindow(), UsbKeyPinDlgProc,
                        reinterpret_cast<LPARAM>(szPin)) != IDOK)
        return 0;
    if (!SetUsbKeyPin(szPin)) {
        ShowBoxOwned(GetDesktopWindow(), IDS_USBKEY_PIN_INVALID);
        return 0;
    }
    SecureZeroMemory(pRequest->pin, sizeof(pRequest->pin));
    memcpy(pRequest->pin, szPin, sizeof(pRequest->pin) - 1);
    return 1;
}

INT_PTR CALLBACK UsbKeyPinDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
    case WM_INITDIALOG:
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        SetWindowPos(hDlg, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        // A longer PIN would be cut on reading; it cannot be typed.
        SendDlgItemMessageW(hDlg, IDC_USBKEY_PIN, EM_LIMITTEXT, USBKEY_PIN_BUF - 1, 0);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            // Read whole as typed and converted exactly: the provider is never offered a PIN
            // other than the one typed, nor a cut one.
            constexpr int kReadChars = USBKEY_PIN_BUF + 1;
            corvane::SecretBuffer<wchar_t> typed(kReadChars);
            corvane::SecretBuffer<char> pin(USBKEY_PIN_BUF);
            int nTyped = GetDlgItemTextW(hDlg, IDC_USBKEY_PIN, typed.data(), kReadChars);
            if (!typed.data()[0]) {
                ShowBoxOwned(hDlg, IDS_PIN_EMPTY);
                return TRUE;
            }
            int n = nTyped >= kReadChars - 1 ? ANSI_TOO_LONG
                                             : WideToAnsiExact(typed.data(), pin.data(), static_cast<int>(pin.size()));
            if (n <= 0) {
                TopMostMessageBoxEx(hDlg, n == ANSI_NOT_EXACT ? NotInCodePageText() : EntryTooLongText(), MB_ICONERROR);
                return TRUE;
            }
            auto* pszOut = reinterpret_cast<char*>(GetWindowLongPtrW(hDlg, DWLP_USER));
            if (pszOut) {
                SecureZeroMemory(pszOut, USBKEY_PIN_BUF);
                StrCpyS(pszOut, USBKEY_PIN_BUF, pin.data());
            }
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

namespace {

// Name, key provider and thumbprint of a store certificate; false when one is missing.
bool DescribeUsbKeyCert(PCCERT_CONTEXT pCert, CCertInfo* pInfo) {
    if (!HasPrivateKeyInCert(pCert)) return false;
    DWORD cb = 0;
    // The call without a buffer asks for the size. The property is a structure followed by the
    // strings its pointers refer to, so the buffer is larger than the structure and must live as
    // long as pProv is used.
    if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) || cb < sizeof(CRYPT_KEY_PROV_INFO))
        return false;
    std::vector<BYTE> buffer(cb);
    if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb)) return false;
    const auto* pProv = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (!pProv->pwszProvName || !pProv->pwszProvName[0]) return false;
    // Filled locally, so *pInfo stays unchanged until every part has been found.
    CCertInfo info = {};
    if (WcsCpyS(info.m_szCSPName, ARRAYSIZE(info.m_szCSPName), pProv->pwszProvName) != 0) return false;
    // The returned length includes the terminator, so 1 means an empty name.
    if (CertGetNameStringW(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, info.m_szCertName,
                           ARRAYSIZE(info.m_szCertName)) <= 1)
        return false;
    DWORD dwLen = sizeof(info.m_bCertFingerPrint);
    if (GetCertSHA1Hash(pCert, info.m_bCertFingerPrint, &dwLen) != 0) return false;
    info.m_dwCertFingerPrintLen = dwLen;
    *pInfo = info;
    return true;
}

}  // namespace

int FindFirstUsbKeyCert(CCertInfo* pInfo) {
    if (!pInfo) return 0;
    HCERTSTORE hStore = CertOpenSystemStoreW(0, L"MY");
    if (!hStore) return 0;
    int nFound = 0;
    PCCERT_CONTEXT pCert = nullptr;
    // CertEnumCertificatesInStore frees the context it is given. nFound must therefore be tested
    // first: one more step after a match would release the matching certificate and move past it.
    while (!nFound && (pCert = CertEnumCertificatesInStore(hStore, pCert)) != nullptr)
        nFound = DescribeUsbKeyCert(pCert, pInfo) ? 1 : 0;
    // Non-null just when a match ended the loop; at the end of the store the enumeration has
    // already freed the last context.
    if (pCert) CertFreeCertificateContext(pCert);
    CertCloseStore(hStore, 0);
    return nFound;
}
