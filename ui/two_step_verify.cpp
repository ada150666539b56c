#include "ui/two_step_verify.h"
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

CTwoStepVrfy g_objTwoStepVrfy;
// Set at WM_INITDIALOG; while it is null, the dialog procedure leaves WM_COMMAND unhandled.
CTwoStepVrfy* g_pTwoStepVrfyDlg = nullptr;

namespace {

constexpr int TWO_STEP_CODE_MAX = 32;
// The request adds a command byte and a NUL, so the longest one takes 4094 + 2 = 4096 bytes, which
// must fit PIPE_BUFFER_SIZE.
constexpr size_t TWO_STEP_SEND_MAX = 4094;

void ShowStringBox(UINT uId) {
    wchar_t szText[512] = {};
    LoadStringW(g_hResInstance, uId, szText, ARRAYSIZE(szText));
    TopMostMessageBox(szText, MB_ICONERROR);
}

void SetItemString(HWND hDlg, int nId, UINT uStringId) {
    wchar_t szText[512] = {};
    LoadStringW(g_hResInstance, uStringId, szText, ARRAYSIZE(szText));
    SetDlgItemTextW(hDlg, nId, szText);
}

}  // namespace

CTwoStepVrfy::CTwoStepVrfy() {
    SecureZeroMemory(m_szPrompt, sizeof(m_szPrompt));
    // Auto-reset and initially unsignaled: one verdict releases one wait, and the event then
    // clears itself.
    m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CTwoStepVrfy::~CTwoStepVrfy() {
    if (m_hEvent && m_hEvent != INVALID_HANDLE_VALUE) CloseHandle(m_hEvent);
    m_hEvent = nullptr;
}

// The length is in bytes and need not include a NUL: 7 bytes give at most 3 characters, and the
// zeroed buffer terminates them. Null leaves the prompt empty, which hides its control.
void CTwoStepVrfy::SetPrompt(const wchar_t* pszPrompt, size_t nBytes) {
    SecureZeroMemory(m_szPrompt, sizeof(m_szPrompt));
    if (!pszPrompt) return;
    size_t nChars = nBytes / sizeof(wchar_t);
    for (size_t i = 0; i < nChars && i + 1 < ARRAYSIZE(m_szPrompt) && pszPrompt[i]; ++i) m_szPrompt[i] = pszPrompt[i];
}

void CTwoStepVrfy::ProcessVantorCommand(int32_t nCode) {
    switch (nCode) {
    case 123: ShowTwoStepVrfyDialog(); break;
    case IDS_IDLE_LOGOUT:
        // The tunnel program gave the login up: the login dialog is usable again.
        if (m_hDlg.load()) SetLoginDialogState(g_hLoginDlg, TRUE);
        CloseDialog(0);
        break;
    default:  // 124 accepted, 1048 wrong code, or another verdict
        // Stored before the event is set, because OnVerify reads it as soon as it wakes; the other
        // way round it could see the previous verdict.
        m_nResult = nCode;
        SetEvent(m_hEvent);
        break;
    }
}

int CTwoStepVrfy::ShowTwoStepVrfyDialog() {
    try {
        // A second prompt while one is open would take over the first one's state.
        if (m_hDlg.load()) {
            WriteLog(LOG_ERR, L"Two-step verification dialog already open; request ignored\n");
            return 0;
        }
        ShowLoginDialog(g_hMainWnd, FALSE);
        // Blocks until the dialog ends. The instance travels as the parameter that WM_INITDIALOG
        // receives.
        INT_PTR nEnd = DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_TWO_STEP_VERIFY), g_hLoginDlg, TwoStepVrfyDlgProc,
                        reinterpret_cast<LPARAM>(this));
        WriteLog(LOG_DEBUG, L"Two-step verification dialog ended with %d\n", static_cast<int>(nEnd));
        m_hDlg = nullptr;
        return 0;
    } catch (...) {
        WriteLog(LOG_ERR, L"CTwoStepVrfy::ShowTwoStepVrfyDialog has exception...\n");
        return -1;
    }
}

int CTwoStepVrfy::CloseDialog(int nResult) {
    // The exchange hands the handle to one caller only, so a cancel and a verdict arriving
    // together cannot both end the dialog.
    if (HWND hDlg = m_hDlg.exchange(nullptr)) EndPromptDialog(hDlg, nResult);
    return 0;
}

// Enabling also reveals the message text, so callers set that text first. After CloseDialog the
// handle is null and nothing happens.
void CTwoStepVrfy::EnableControls(BOOL bEnable) {
    HWND hDlg = m_hDlg.load();
    if (!hDlg) return;
    EnableWindow(GetDlgItem(hDlg, IDC_TWOSTEP_CODE), bEnable);
    EnableWindow(GetDlgItem(hDlg, IDOK), bEnable);
    ShowWindow(GetDlgItem(hDlg, IDC_TWOSTEP_MESSAGE), bEnable ? SW_SHOW : SW_HIDE);
}

int CTwoStepVrfy::SendVerificationCodeToVantor(const char* pszCode) {
    try {
        if (!pszCode) return -1;
        size_t nLength = strnlen(pszCode, TWO_STEP_SEND_MAX + 1);
        if (nLength > TWO_STEP_SEND_MAX) {
            WriteLog(LOG_ERR, L"Verification code is too long\n");
            return -1;
        }
        BYTE request[PIPE_BUFFER_SIZE] = {QM_TWO_STEP_VERIFY};
        corvane::ScopedWipe<decltype(request)> wipe(request);
        memcpy(request + 1, pszCode, nLength);
        request[nLength + 1] = 0;
        BYTE reply[PIPE_BUFFER_SIZE] = {};
        DWORD dwReply = sizeof(reply);
        // Off the dialog's thread when the dialog runs on this one; its controls rest meanwhile.
        HWND hDlg = m_hDlg.load();
        int nResult = ExchangeServingDialog(hDlg, [this, hDlg] { return m_hDlg.load() == hDlg; }, request,
                                            static_cast<DWORD>(nLength + 2), reply, &dwReply);
        if (nResult == PROMPT_SEND_ENDED) return nResult;
        if (nResult != 0) {
            ShowStringBox(IDS_SERVICE_CONNECT_FAILED);
            WriteLog(LOG_ERR, L"Failed to connect Vantor\n");
            return nResult;
        }
        if (dwReply < 1 || reply[0] != QM_TWO_STEP_VERIFY) {
            ShowStringBox(IDS_ERROR_COMMAND);
            WriteLog(LOG_ERR, L"Invalid response from Vantor\n");
            return -1;
        }
        return 0;
    } catch (...) {
        WriteLog(LOG_ERR, L"CTwoStepVrfy::SendVerificationCodeToVantor has exception\n");
        return -1;
    }
}

void CTwoStepVrfy::OnInitDialog(HWND hDlg) {
    m_hDlg = hDlg;
    m_bRequiredShown = false;
    ShowWindow(GetDlgItem(hDlg, IDC_TWOSTEP_MESSAGE), SW_HIDE);
    HWND hPrompt = GetDlgItem(hDlg, IDC_TWOSTEP_PROMPT);
    m_szPrompt[ARRAYSIZE(m_szPrompt) - 1] = 0;
    if (m_szPrompt[0]) {
        SetWindowTextW(hPrompt, m_szPrompt);
        ShowWindow(hPrompt, SW_SHOW);
    } else {
        ShowWindow(hPrompt, SW_HIDE);
    }
    SetDlgItemTextW(hDlg, IDC_TWOSTEP_CODE, L"");
    SendDlgItemMessageW(hDlg, IDC_TWOSTEP_CODE, EM_LIMITTEXT, TWO_STEP_CODE_MAX, 0);
}

// There is no timeout. The condition compares with this very dialog, so the wait also ends when
// CloseDialog clears the handle.
bool CTwoStepVrfy::WaitForVerdict(HWND hDlg) {
    return WaitPumping(m_hEvent, INFINITE, hDlg, [this, hDlg] { return m_hDlg.load() == hDlg; }) ==
           PromptWait::Signaled;
}

void CTwoStepVrfy::OnVerify(HWND hDlg) {
    ResetEvent(m_hEvent);
    EnableControls(FALSE);
    m_bRequiredShown = false;
    wchar_t szCode[261] = {};
    char szAnsi[4 * 261] = {};
    corvane::ScopedWipe<decltype(szCode)> wipeCode(szCode);
    corvane::ScopedWipe<decltype(szAnsi)> wipeAnsi(szAnsi);
    GetDlgItemTextW(hDlg, IDC_TWOSTEP_CODE, szCode, ARRAYSIZE(szCode));
    if (!szCode[0]) {
        SetItemString(hDlg, IDC_TWOSTEP_MESSAGE, IDS_CODE_REQUIRED);
        EnableControls(TRUE);
        m_bRequiredShown = true;
        SetFocus(GetDlgItem(hDlg, IDC_TWOSTEP_CODE));
        return;
    }
    if (WideToAnsi(szCode, szAnsi, sizeof(szAnsi)) > 0) SendVerificationCodeToVantor(szAnsi);
    SecureZeroMemory(szAnsi, sizeof(szAnsi));
    if (m_hDlg.load() != hDlg) return;  // closed while the code went out
    if (!WaitForVerdict(hDlg)) return;
    int32_t nResult = m_nResult;
    if (nResult == 124) {
        CloseDialog(1);
    } else if (nResult == IDS_TWO_STEP_WRONG_CODE) {
        SetItemString(hDlg, IDC_TWOSTEP_MESSAGE, IDS_TWO_STEP_WRONG_CODE);
        EnableControls(TRUE);
        SetDlgItemTextW(hDlg, IDC_TWOSTEP_CODE, L"");
        SetFocus(GetDlgItem(hDlg, IDC_TWOSTEP_CODE));
    } else {
        CloseDialog(1);
        SetLoginDialogState(g_hLoginDlg, TRUE);
    }
}

INT_PTR CALLBACK TwoStepVrfyDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    try {
        if (uMsg == WM_INITDIALOG) {
            CTwoStepVrfy* pThis = reinterpret_cast<CTwoStepVrfy*>(lParam);
            g_pTwoStepVrfyDlg = pThis;
            if (pThis) pThis->OnInitDialog(hDlg);
            return TRUE;
        }
        // EndDialog has to run on the dialog's own thread, which is why the end arrives as a
        // message carrying the result in wParam.
        if (uMsg == WM_PROMPT_END) {
            EndDialog(hDlg, static_cast<INT_PTR>(wParam));
            return TRUE;
        }
        CTwoStepVrfy* pThis = g_pTwoStepVrfyDlg;
        if (!pThis || uMsg != WM_COMMAND) return FALSE;
        switch (LOWORD(wParam)) {
        case IDC_TWOSTEP_CODE:
            // The reminder of an empty code goes once something is typed.
            if (HIWORD(wParam) == EN_CHANGE && pThis->m_bRequiredShown) {
                pThis->m_bRequiredShown = false;
                ShowWindow(GetDlgItem(hDlg, IDC_TWOSTEP_MESSAGE), SW_HIDE);
            }
            return TRUE;
        case IDOK:
            if (IsWindowEnabled(GetDlgItem(hDlg, IDOK))) pThis->OnVerify(hDlg);  // Enter while waiting
            return TRUE;
        case IDCANCEL:
            // Works during a pending wait as well: closing clears m_hDlg, OnVerify returns without
            // a verdict, and the disconnect command drops the login attempt.
            SetLoginDialogState(g_hLoginDlg, TRUE);
            pThis->CloseDialog(IDCANCEL);
            SendDisconnectCommand();
            return TRUE;
        default: return FALSE;
        }
    } catch (...) {
        WriteLog(LOG_ERR, L"TwoStepVrfyDlgProc has exception...\n");
        return 0;
    }
}
