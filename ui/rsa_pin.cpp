#include "ui/rsa_pin.h"
#include "control/command_pipe.h"
#include "control/main_window.h"
#include "control/messages.h"
#include "control/startup.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include "ui/prompt_wait.h"
#include <cstring>
#include <cwchar>

CRsaPinUI g_objRsaPinUI;
// Windows passes the object only with WM_INITDIALOG, so the dialog procedure finds it here for
// later messages.
CRsaPinUI* g_pRsaPinDlg = nullptr;

namespace {

// Limits the typing in both edits and is also the upper bound in IsValidPin.
constexpr int RSA_PIN_MAX = 8;
// The command byte and the closing NUL add two, so the longest request is 4096 bytes.
constexpr size_t RSA_SEND_MAX = 4094;

void ShowString(HWND hOwner, UINT uId, UINT uFlags) {
    // Zeroed so that a string that fails to load gives an empty text instead of stack contents.
    wchar_t szText[512] = {};
    LoadStringW(g_hResInstance, uId, szText, ARRAYSIZE(szText));
    if (hOwner)
        TopMostMessageBoxEx(hOwner, szText, uFlags);
    else
        TopMostMessageBox(szText, uFlags);
}

void EnableItem(HWND hDlg, int nId, BOOL bEnable) {
    if (HWND hItem = GetDlgItem(hDlg, nId)) EnableWindow(hItem, bEnable);
}

}  // namespace

CRsaPinUI::CRsaPinUI() {
    try {
        // Auto-reset and initially unsignaled: one verdict releases one wait, and a verdict that
        // comes before the wait begins is kept until then.
        m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    } catch (...) {
        WriteLog(LOG_ERR, L"oh, my god, CRsaPinUI has exception...\n");
    }
}

CRsaPinUI::~CRsaPinUI() {
    try {
        if (m_hEvent && m_hEvent != INVALID_HANDLE_VALUE) CloseHandle(m_hEvent);
        m_hEvent = nullptr;
    } catch (...) {
        WriteLog(LOG_ERR, L"Oh, my god, ~CRsaPinUI has exception...\n");
    }
}

void CRsaPinUI::ProcessVantorCommand(int32_t nCode) {
    try {
        switch (nCode) {
        case 28:
            ShowString(nullptr, IDS_RSA_NEXT_TOKENCODE, MB_ICONINFORMATION);
            SetLoginDialogPinState(g_hLoginDlg, FALSE);
            break;
        case 29:
            // Returns only after the dialog has ended, so the verdict on the PIN has to be
            // delivered while this call is still running.
            ShowRsaPinUIDialog();
            break;
        case IDS_RSA_PIN_TIMEOUT:  // posted: the dialog's thread may be waiting itself
            if (HWND hDlg = m_hDlg.load()) PostMessageW(hDlg, WM_RSAPIN_CLOSE, 0, 0);
            break;
        default:  // 0 accepted, 1035 refused, or another verdict
            // The result must be stored before the event is set, because OnOk reads it as soon as
            // it wakes.
            m_nResult = nCode;
            SetEvent(m_hEvent);
            break;
        }
    } catch (...) {
        WriteLog(LOG_ERR, L"Oh, my god, Rsa PIN ProcessVantorCommand has exception...\n");
    }
}

int CRsaPinUI::ShowRsaPinUIDialog() {
    try {
        // A second prompt while one is open would take over the first one's state.
        if (m_hDlg.load()) {
            WriteLog(LOG_ERR, L"PIN Configuration dialog already open; request ignored\n");
            return -2;
        }
        ShowLoginDialog(g_hMainWnd, FALSE);
        // The login dialog is the owner, so it takes no input while the PIN dialog is open.
        INT_PTR nEnd = DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_RSA_PIN), g_hLoginDlg, RsaPinDlgProc,
                        reinterpret_cast<LPARAM>(this));
        WriteLog(LOG_DEBUG, L"PIN Configuration dialog ended with %d\n", static_cast<int>(nEnd));
        // A handle left here would make the next request be ignored as a second prompt.
        m_hDlg = nullptr;
        return -2;
    } catch (...) {
        WriteLog(LOG_ERR, L"Oh, my god, ShowRsaPinUIDialog has exception...\n");
        return -1;
    }
}

// The exchange lets one caller take the handle, so two racing closes end the dialog once. The null
// left behind also turns the fnOpen of WaitForResult false, which makes an OnOk still waiting
// return without touching the dialog.
void CRsaPinUI::CloseDialog(int nResult) {
    if (HWND hDlg = m_hDlg.exchange(nullptr)) EndPromptDialog(hDlg, nResult);
}

bool CRsaPinUI::IsValidPin(const wchar_t* pszPin) {
    if (!pszPin) return false;
    // Counting stops at 9, which is enough to refuse a longer text. "1234" passes, "123" and
    // "123456789" fail on length, and "12a4" fails in the loop.
    size_t n = wcsnlen(pszPin, RSA_PIN_MAX + 1);
    if (n < 4 || n > RSA_PIN_MAX) return false;
    for (size_t i = 0; i < n; ++i)
        if (pszPin[i] < L'0' || pszPin[i] > L'9') return false;
    return true;
}

int SendRsaPinToVantor(const char* pszPin) {
    try {
        if (!pszPin) return -1;
        size_t nLength = strnlen(pszPin, RSA_SEND_MAX + 1);
        if (nLength > RSA_SEND_MAX) {
            WriteLog(LOG_ERR, L"rsa pin is too long\n");
            return -1;
        }
        BYTE request[PIPE_BUFFER_SIZE] = {QM_RSA_PIN};
        corvane::ScopedWipe<decltype(request)> wipe(request);
        memcpy(request + 1, pszPin, nLength);
        request[nLength + 1] = 0;
        BYTE reply[PIPE_BUFFER_SIZE] = {};
        DWORD dwReply = sizeof(reply);
        // Off the dialog's thread when the PIN dialog runs on this one.
        CRsaPinUI* pUi = g_pRsaPinDlg ? g_pRsaPinDlg : &g_objRsaPinUI;
        HWND hDlg = pUi->m_hDlg.load();
        int nResult = ExchangeServingDialog(hDlg, [pUi, hDlg] { return pUi->m_hDlg.load() == hDlg; }, request,
                                            static_cast<DWORD>(nLength + 2), reply, &dwReply);
        if (nResult == PROMPT_SEND_ENDED) return nResult;
        if (nResult != 0) {
            ShowString(nullptr, IDS_SERVICE_CONNECT_FAILED, MB_ICONERROR);
            WriteLog(LOG_ERR, L"Connect to the service failed\n");
            return nResult;
        }
        if (dwReply < 1 || reply[0] != QM_RSA_PIN) {
            ShowString(nullptr, IDS_ERROR_COMMAND, MB_ICONERROR);
            WriteLog(LOG_ERR, L"rsa pin Error command\n");
            return -1;
        }
        return 0;
    } catch (...) {
        WriteLog(LOG_ERR, L"Oh, my god, SendRsaPinToVantor has exception...\n");
        return -1;
    }
}

void SetLoginDialogPinState(HWND hLoginDlg, BOOL bEnable) {
    if (!hLoginDlg) return;
    wchar_t szCaption[256] = {};
    LoadStringW(g_hResInstance, bEnable ? IDS_LOGIN : IDS_LOGGING_IN, szCaption, ARRAYSIZE(szCaption));
    SetWindowTextW(hLoginDlg, szCaption);
    for (int nId : {IDC_SAVED_CONNECTION, IDC_SERVER, IDC_PORT, IDC_USERNAME, IDC_PIN, IDC_MODE})
        EnableItem(hLoginDlg, nId, bEnable);
    if (!bEnable) SetDlgItemTextW(hLoginDlg, IDC_PASSWORD, L"");
    EnableItem(hLoginDlg, IDC_PASSWORD, TRUE);
    EnableItem(hLoginDlg, IDOK, TRUE);
    SyncLoginLabels(hLoginDlg);
    // The new password is typed there: a dialog the tunnel program hid shows again.
    ShowLoginDialogHiddenByTunnel(hLoginDlg);
}

namespace {
// Served meanwhile; the edits and OK rest so that nothing typed or clicked while the PIN goes
// out and its answer is awaited is sent as a second PIN. Cancel stays usable.
const int kResting[] = {IDC_RSAPIN_PIN, IDC_RSAPIN_CONFIRM, IDC_RSAPIN_OK};
}  // namespace

void CRsaPinUI::RestControls(HWND hDlg) {
    for (int nId : kResting) EnableItem(hDlg, nId, FALSE);
    m_bWaiting = true;
}

PromptWait CRsaPinUI::WaitForResult(HWND hDlg) {
    PromptWait wait = WaitPumping(m_hEvent, m_dwWaitMs, hDlg, [this, hDlg] { return m_hDlg.load() == hDlg; });
    m_bWaiting = false;
    if (wait != PromptWait::Ended)
        for (int nId : kResting) EnableItem(hDlg, nId, TRUE);
    return wait;
}

void CRsaPinUI::OnOk(HWND hDlg) {
    ResetEvent(m_hEvent);
    wchar_t szPin[261] = {};
    wchar_t szConfirm[261] = {};
    char szAnsi[4 * 261] = {};
    corvane::ScopedWipe<decltype(szPin)> wipePin(szPin);
    corvane::ScopedWipe<decltype(szConfirm)> wipeConfirm(szConfirm);
    corvane::ScopedWipe<decltype(szAnsi)> wipeAnsi(szAnsi);
    GetDlgItemTextW(hDlg, IDC_RSAPIN_PIN, szPin, ARRAYSIZE(szPin));
    GetDlgItemTextW(hDlg, IDC_RSAPIN_CONFIRM, szConfirm, ARRAYSIZE(szConfirm));
    UINT uRefusal = 0;
    if (wcscmp(szPin, szConfirm) != 0)
        uRefusal = IDS_RSA_PIN_MISMATCH;
    else if (!szPin[0])
        uRefusal = IDS_RSA_PIN_REQUIRED;
    else if (!IsValidPin(szPin))
        uRefusal = IDS_RSA_PIN_LENGTH;
    if (uRefusal) {
        ShowString(hDlg, uRefusal, MB_ICONERROR);
        return;
    }
    RestControls(hDlg);
    if (WideToAnsi(szPin, szAnsi, sizeof(szAnsi)) > 0) SendRsaPinToVantor(szAnsi);
    if (m_hDlg.load() != hDlg) return;  // closed while the PIN went out
    PromptWait wait = WaitForResult(hDlg);
    if (wait == PromptWait::Ended) return;
    if (wait == PromptWait::TimedOut) {
        ShowString(hDlg, IDS_RSA_PIN_TIMEOUT, MB_ICONERROR);
        return;
    }
    int32_t nResult = m_nResult;
    if (nResult == 0) {
        CloseDialog(IDC_RSAPIN_OK);
        ShowString(nullptr, IDS_RSA_PIN_SET, MB_ICONINFORMATION);
        SetLoginDialogPinState(g_hLoginDlg, FALSE);
    } else if (nResult == IDS_RSA_PIN_FAILED || nResult == IDS_RSA_PIN_TIMEOUT) {
        WriteLog(LOG_DEBUG, L"Rsa New pin error %d\n", nResult);
        // The login attempt ends here: the login dialog must not stay "Logging in".
        SetLoginDialogState(g_hLoginDlg, TRUE);
        CloseDialog(IDC_RSAPIN_OK);
        ShowString(nullptr, IDS_RSA_PIN_FAILED, MB_ICONERROR);
    } else {
        SetLoginDialogState(g_hLoginDlg, TRUE);
        CloseDialog(LOWORD(nResult));
    }
}

INT_PTR CALLBACK RsaPinDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    try {
        if (uMsg == WM_INITDIALOG) {
            CRsaPinUI* pThis = reinterpret_cast<CRsaPinUI*>(lParam);
            // Without an object nothing is registered, and m_hDlg stays unset.
            if (!pThis) return TRUE;
            g_pRsaPinDlg = pThis;
            pThis->m_hDlg = hDlg;
            SendDlgItemMessageW(hDlg, IDC_RSAPIN_PIN, EM_LIMITTEXT, RSA_PIN_MAX, 0);
            SendDlgItemMessageW(hDlg, IDC_RSAPIN_CONFIRM, EM_LIMITTEXT, RSA_PIN_MAX, 0);
            return TRUE;
        }
        // Handled before the object is looked up, since ending needs only the handle and the
        // result.
        if (uMsg == WM_PROMPT_END) {
            EndDialog(hDlg, static_cast<INT_PTR>(wParam));
            return TRUE;
        }
        CRsaPinUI* pThis = g_pRsaPinDlg;
        if (!pThis) return FALSE;
        if (uMsg == WM_RSAPIN_CLOSE) {
            SetLoginDialogState(g_hLoginDlg, TRUE);
            // Also reached from inside the wait of OnOk, whose pump dispatches this message;
            // clearing the handle then ends that wait.
            pThis->CloseDialog(0);
            return TRUE;
        }
        if (uMsg != WM_COMMAND) return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_RSAPIN_OK:
            // WaitPumping dispatches into this same procedure while OnOk is still on the stack, so
            // a second OK would start a nested send and wait.
            if (!pThis->m_bWaiting) pThis->OnOk(hDlg);
            return TRUE;
        case IDCANCEL:
        case IDC_RSAPIN_CANCEL:
            SetLoginDialogState(g_hLoginDlg, TRUE);
            // Works during a wait as well: OnOk sees Ended and returns, and then the modal loop
            // can finish.
            pThis->CloseDialog(LOWORD(wParam));
            SendDisconnectCommand();
            return TRUE;
        default: return FALSE;
        }
    } catch (...) {
        WriteLog(LOG_ERR, L"Oh, my god, RsaPinDlgProc has exception...\n");
        return 0;
    }
}
