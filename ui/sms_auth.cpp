#include "ui/sms_auth.h"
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

CSmsAuth g_objSmsAuth;
// Seconds left until Reapply opens; set back to the full count when a dialog starts, when one is
// closed and when the count runs out.
int32_t g_nSmsCountDown = SMS_COUNTDOWN_SECONDS;
// Neither the timer callback nor messages after WM_INITDIALOG carry the object, so both look it up
// here.
CSmsAuth* g_pSmsAuthDlg = nullptr;

namespace {

constexpr int SMS_CODE_MAX = 8;
constexpr size_t SMS_SEND_MAX = 4094;  // the code and its two framing bytes fit the pipe buffer

void LoadText(UINT uId, wchar_t* pszOut, int nCapacity) {
    // Callers pass uninitialized buffers, so this is what makes a failed load an empty string.
    pszOut[0] = 0;
    LoadStringW(g_hResInstance, uId, pszOut, nCapacity);
}

void ShowStringBox(UINT uId) {
    wchar_t szText[512];
    LoadText(uId, szText, ARRAYSIZE(szText));
    TopMostMessageBox(szText, MB_ICONERROR);
}

// One exchange of a prompt's request, off the dialog's thread when it has one; the echo of
// the code must come back.
int SendPromptRequest(HWND hDlg, const std::function<bool()>& fnOpen, const BYTE* pRequest, DWORD dwLength,
                      const wchar_t* pszEchoError) {
    BYTE reply[PIPE_BUFFER_SIZE] = {};
    DWORD dwReply = sizeof(reply);
    int nResult = ExchangeServingDialog(hDlg, fnOpen, pRequest, dwLength, reply, &dwReply);
    if (nResult == PROMPT_SEND_ENDED) return nResult;
    if (nResult != 0) {
        ShowStringBox(IDS_SERVICE_CONNECT_FAILED);
        WriteLog(LOG_ERR, L"Connect to the service failed\n");
        return nResult;
    }
    if (dwReply < 1 || reply[0] != pRequest[0]) {
        ShowStringBox(IDS_ERROR_COMMAND);
        WriteLog(LOG_ERR, pszEchoError);
        return -1;
    }
    return 0;
}

void FocusItem(HWND hDlg, int nId) {
    // Unlike plain SetFocus, WM_NEXTDLGCTL also moves the default-button border; TRUE says that
    // wParam is a window handle.
    SendMessageW(hDlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(hDlg, nId)), TRUE);
}

}  // namespace

CSmsAuth::CSmsAuth() {
    try {
        // Two auto-reset events, so that an answer meant for one action doesn't wake the wait of
        // the other.
        m_hReapplyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        m_hVerifyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    } catch (...) {
        WriteLog(LOG_ERR, L"Quorbel said: CSmsAuth::CSmsAuth has exception...\n");
    }
}

CSmsAuth::~CSmsAuth() {
    try {
        for (HANDLE h : {m_hVerifyEvent, m_hReapplyEvent})
            if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        m_hVerifyEvent = m_hReapplyEvent = nullptr;
    } catch (...) {
        WriteLog(LOG_ERR, L"Quorbel said: CSmsAuth::~CSmsAuth has exception...\n");
    }
}

void CSmsAuth::ProcessVantorCommand(int32_t nCode) {
    try {
        switch (nCode) {
        case 26:
            // Blocks this thread until the dialog ends, so later codes must be delivered while
            // this call is still running.
            ShowSmsAuthDialog();
            break;
        case IDS_SMS_IDLE_LOGOUT:  // posted: the dialog's thread may be waiting itself
            if (HWND hDlg = m_hDlg.load()) PostMessageW(hDlg, WM_SMSAUTH_CLOSE, 0, 0);
            break;
        case 27:
        case IDS_SMS_REAPPLY_LIMIT:
        case IDS_SMS_DEVICE_ERROR:
            // Stored before the event is set, as the woken action reads it at once. These three
            // codes answer a request for a new code, so a waiting Verify is not disturbed.
            m_nResult = nCode;
            SetEvent(m_hReapplyEvent);
            WriteLog(LOG_DEBUG, L"QM_ERR_SMS_REQ_OK................\n");
            break;
        case IDS_SMS_WRONG_CODE:
            m_nResult = nCode;
            SetEvent(m_hVerifyEvent);
            WriteLog(LOG_ERR, L"Ceritificate sms auth code error!\n");
            break;
        default:  // 25 (accepted) and every other verdict end either wait
            m_nResult = nCode;
            // At most one action is waiting, so the other event stays signaled until that action
            // resets it at its next start.
            SetEvent(m_hVerifyEvent);
            SetEvent(m_hReapplyEvent);
            break;
        }
    } catch (...) {
        WriteLog(LOG_ERR, L"Quorbel said: CSmsAuth::ProcessVantorCommand has exception...\n");
    }
}

int CSmsAuth::ShowSmsAuthDialog() {
    try {
        // A second prompt while one is open would take over the first one's state.
        if (m_hDlg.load()) {
            WriteLog(LOG_ERR, L"SMS Auth dialog already open; request ignored\n");
            return -2;
        }
        ShowLoginDialog(g_hMainWnd, FALSE);
        INT_PTR nEnd = DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_SMS_AUTH), g_hLoginDlg, SmsAuthDlgProc,
                        reinterpret_cast<LPARAM>(this));
        WriteLog(LOG_DEBUG, L"SMS Auth dialog ended with %d\n", static_cast<int>(nEnd));
        // Lets the next prompt open; while the handle is set, requests are ignored.
        m_hDlg = nullptr;
        return -2;
    } catch (...) {
        WriteLog(LOG_ERR, L"Quorbel said: CSmsAuth::ShowSmsAuthDialog has exception...\n");
        return -1;
    }
}

// Taking the handle by exchange lets just one of several racing callers end the dialog. It also
// ends a running wait, because WaitForResult compares the handle with its own.
void CSmsAuth::CloseSmsAuthDialog(int nResult) {
    HWND hDlg = m_hDlg.exchange(nullptr);
    g_nSmsCountDown = SMS_COUNTDOWN_SECONDS;
    if (hDlg) EndPromptDialog(hDlg, nResult);  // the timer goes on the dialog's thread
}

int CSmsAuth::SendSmsAuthCodeToVantor(const char* pszAuthCode) {
    try {
        if (!pszAuthCode) return -3;
        size_t nLength = strnlen(pszAuthCode, SMS_SEND_MAX + 1);
        if (nLength > SMS_SEND_MAX) {
            WriteLog(LOG_ERR, L"szAuthCode is too long...\n");
            return -3;
        }
        BYTE request[PIPE_BUFFER_SIZE] = {QM_SMS_AUTH_CODE};
        corvane::ScopedWipe<decltype(request)> wipe(request);
        memcpy(request + 1, pszAuthCode, nLength);
        request[nLength + 1] = 0;
        HWND hDlg = m_hDlg.load();
        return SendPromptRequest(hDlg, [this, hDlg] { return m_hDlg.load() == hDlg; }, request,
                                 static_cast<DWORD>(nLength + 2), L"Sms Auth Error command\n");
    } catch (...) {
        WriteLog(LOG_ERR, L"Quorbel said: CSmsAuth::SendSmsAuthCodeToVantor has exception...\n");
        return -1;
    }
}

int CSmsAuth::ApplySmsAuthCode() {
    try {
        WriteLog(LOG_DEBUG, L"ApplySmsAuthCode...");
        const BYTE request[1] = {QM_SMS_REAPPLY};
        HWND hDlg = m_hDlg.load();
        return SendPromptRequest(hDlg, [this, hDlg] { return m_hDlg.load() == hDlg; }, request, sizeof(request),
                                 L"Sms Auth Error command\n");
    } catch (...) {
        WriteLog(LOG_ERR, L"Quorbel said: CSmsAuth::ApplySmsAuthCode has exception...\n");
        return -1;
    }
}

void CALLBACK CSmsAuth::StartCountDownProc(HWND hWnd, UINT, UINT_PTR, DWORD) {
    try {
        CSmsAuth* pThis = g_pSmsAuthDlg;
        // A tick already queued when the dialog was closed can still be dispatched; the handle
        // check drops it.
        if (pThis && pThis->m_hDlg.load() == hWnd) pThis->OnCountDownTick(hWnd);
    } catch (...) {
        WriteLog(LOG_ERR, L"Quorbel said: CSmsAuth::StartCountDownProc has exception...\n");
    }
}

// One tick of the count-down, run on the dialog's thread even during a wait, because WaitPumping
// dispatches the timer too. The first tick takes 60 and shows 59, the sixtieth takes 1 and shows
// 0, and the next takes 0 and opens Reapply, so with 1000 ms ticks the button opens after about 61
// seconds.
void CSmsAuth::OnCountDownTick(HWND hDlg) {
    int32_t nTaken = g_nSmsCountDown--;
    HWND hReapply = GetDlgItem(hDlg, IDC_SMS_REAPPLY);
    wchar_t szReapply[128];
    LoadText(IDS_REAPPLY, szReapply, ARRAYSIZE(szReapply));
    if (nTaken <= 0) {
        // Refilled here so that OnReapply only has to start the timer again.
        g_nSmsCountDown = SMS_COUNTDOWN_SECONDS;
        KillTimer(hDlg, SMS_COUNTDOWN_TIMER);
        m_bReapplyReady = true;
        // During a wait the button stays disabled; m_bReapplyReady tells WaitForResult to enable
        // it afterwards.
        if (!m_bWaiting) EnableWindow(hReapply, TRUE);
        SetWindowTextW(hReapply, szReapply);
        return;
    }
    wchar_t szCaption[192];
    const wchar_t* pszFormat = g_wUILangId == 2052 ? L"%s\xFF08%d\x79D2\xFF09" : L"%s(%ds)";
    if (FormatW(szCaption, ARRAYSIZE(szCaption), pszFormat, szReapply, nTaken - 1)) SetWindowTextW(hReapply, szCaption);
}

void CSmsAuth::ShowMessage(HWND hDlg, UINT uStringId) {
    wchar_t szText[512];
    LoadText(uStringId, szText, ARRAYSIZE(szText));
    SetDlgItemTextW(hDlg, IDC_SMS_MESSAGE, szText);
    // OnInitDialog hides this label, so the first message has to make it visible.
    ShowWindow(GetDlgItem(hDlg, IDC_SMS_MESSAGE), SW_SHOW);
}

// The object can serve one dialog after another, so each start puts back the flags and the count
// that the last one left. Reapply begins disabled and waits for a full count-down.
void CSmsAuth::OnInitDialog(HWND hDlg) {
    g_pSmsAuthDlg = this;
    // From here on, close requests reach this window and the timer accepts its ticks.
    m_hDlg = hDlg;
    g_nSmsCountDown = SMS_COUNTDOWN_SECONDS;
    m_bWaiting = false;
    m_bReapplyReady = false;
    EnableWindow(GetDlgItem(hDlg, IDC_SMS_REAPPLY), FALSE);
    SetTimer(hDlg, SMS_COUNTDOWN_TIMER, m_uTickMs, StartCountDownProc);
    ShowWindow(GetDlgItem(hDlg, IDC_SMS_MESSAGE), SW_HIDE);
    SetDlgItemTextW(hDlg, IDC_SMS_HELP_TOGGLE, L">>>");
    ShowWindow(GetDlgItem(hDlg, IDC_SMS_HELP_TEXT), SW_HIDE);
    SendDlgItemMessageW(hDlg, IDC_SMS_CODE, EM_LIMITTEXT, SMS_CODE_MAX, 0);
}

void CSmsAuth::OnVerify(HWND hDlg) {
    ResetEvent(m_hVerifyEvent);
    wchar_t szCode[261] = {};
    corvane::ScopedWipe<decltype(szCode)> wipeCode(szCode);
    GetDlgItemTextW(hDlg, IDC_SMS_CODE, szCode, ARRAYSIZE(szCode));
    if (!szCode[0]) {
        ShowMessage(hDlg, IDS_CODE_REQUIRED);
        SetFocus(GetDlgItem(hDlg, IDC_SMS_CODE));
        return;
    }
    SetDlgItemTextW(hDlg, IDC_SMS_MESSAGE, L"");
    ShowWindow(GetDlgItem(hDlg, IDC_SMS_MESSAGE), SW_SHOW);
    char szAnsi[4 * 261] = {};
    corvane::ScopedWipe<decltype(szAnsi)> wipeAnsi(szAnsi);
    RestControls(hDlg);
    if (WideToAnsi(szCode, szAnsi, sizeof(szAnsi)) > 0) SendSmsAuthCodeToVantor(szAnsi);
    if (m_hDlg.load() != hDlg) return;  // closed while the code went out
    PromptWait wait = WaitForResult(hDlg, m_hVerifyEvent);
    if (wait == PromptWait::Ended) return;
    if (wait == PromptWait::TimedOut) {
        ShowMessage(hDlg, IDS_SMS_TIMEOUT);
        return;
    }
    int32_t nResult = m_nResult;
    if (nResult == 25) {
        CloseSmsAuthDialog(1);
    } else if (nResult >= IDS_SMS_TIMEOUT && nResult <= IDS_SMS_DEVICE_ERROR) {
        WriteLog(LOG_DEBUG, L"Quorbel said: sms auth error %d\n", nResult);
        CloseSmsAuthDialog(1);
        SetLoginDialogState(g_hLoginDlg, TRUE);
    } else if (nResult == IDS_SMS_WRONG_CODE) {
        ShowMessage(hDlg, IDS_SMS_WRONG_CODE);
        SetDlgItemTextW(hDlg, IDC_SMS_CODE, L"");
    } else {
        SetLoginDialogState(g_hLoginDlg, TRUE);
        CloseSmsAuthDialog(LOWORD(nResult));
    }
}

void CSmsAuth::RestControls(HWND hDlg) {
    // The dialog keeps painting and answering while its request goes out and its answer is
    // awaited, but clicks and keys made meanwhile must not turn into a second Verify or
    // Reapply: the code, Verify and Reapply rest until the answer, and their commands are
    // dropped; Cancel stays usable.
    HWND hFocus = GetFocus();
    for (int nId : {IDC_SMS_CODE, IDOK, IDC_SMS_REAPPLY}) {
        HWND hItem = GetDlgItem(hDlg, nId);
        if (hItem == hFocus) FocusItem(hDlg, IDCANCEL);
        EnableWindow(hItem, FALSE);
    }
    m_bWaiting = true;
}

PromptWait CSmsAuth::WaitForResult(HWND hDlg, HANDLE hEvent) {
    PromptWait wait = WaitPumping(hEvent, m_dwWaitMs, hDlg, [this, hDlg] { return m_hDlg.load() == hDlg; });
    m_bWaiting = false;
    if (wait != PromptWait::Ended) {
        EnableWindow(GetDlgItem(hDlg, IDC_SMS_CODE), TRUE);
        EnableWindow(GetDlgItem(hDlg, IDOK), TRUE);
        EnableWindow(GetDlgItem(hDlg, IDC_SMS_REAPPLY), m_bReapplyReady);
        FocusItem(hDlg, IDC_SMS_CODE);
    }
    return wait;
}

void CSmsAuth::OnReapply(HWND hDlg) {
    ResetEvent(m_hReapplyEvent);
    EnableWindow(GetDlgItem(hDlg, IDC_SMS_REAPPLY), FALSE);
    m_bReapplyReady = false;
    SetTimer(hDlg, SMS_COUNTDOWN_TIMER, m_uTickMs, StartCountDownProc);
    RestControls(hDlg);
    ApplySmsAuthCode();
    if (m_hDlg.load() != hDlg) return;  // closed while the request went out
    PromptWait wait = WaitForResult(hDlg, m_hReapplyEvent);
    if (wait == PromptWait::Ended) return;
    if (wait == PromptWait::TimedOut) {
        ShowMessage(hDlg, IDS_SMS_TIMEOUT);
        return;
    }
    int32_t nResult = m_nResult;
    WriteLog(LOG_ERR, L"Quorbel said: sms auth reapply error %d\n", nResult);
    if (nResult == 27) {
        ShowMessage(hDlg, IDS_SMS_CODE_REAPPLIED);
        return;
    }
    if (nResult == IDS_SMS_REAPPLY_LIMIT) {
        if (g_hLoginDlg) SetDlgItemTextW(g_hLoginDlg, IDC_PASSWORD, L"");
        CloseSmsAuthDialog(IDC_SMS_REAPPLY);
    } else if (nResult == IDS_SMS_DEVICE_ERROR) {
        CloseSmsAuthDialog(IDC_SMS_REAPPLY);
    } else {
        CloseSmsAuthDialog(LOWORD(nResult));
    }
    SetLoginDialogState(g_hLoginDlg, TRUE);
}

namespace {

void ToggleHelp(HWND hDlg) {
    HWND hText = GetDlgItem(hDlg, IDC_SMS_HELP_TEXT);
    // The window's own visibility is the state, so there is no flag to keep in step. The arrows
    // and label describe the next click: hiding the text sets ">>>" and the more-help label.
    bool bVisible = IsWindowVisible(hText) != FALSE;
    wchar_t szLabel[128];
    LoadText(bVisible ? IDS_MORE_HELP : IDS_LESS_HELP, szLabel, ARRAYSIZE(szLabel));
    SetDlgItemTextW(hDlg, IDC_SMS_HELP_TOGGLE, bVisible ? L">>>" : L"<<<");
    SetDlgItemTextW(hDlg, IDC_SMS_HELP_LABEL, szLabel);
    ShowWindow(hText, bVisible ? SW_HIDE : SW_SHOW);
}

}  // namespace

INT_PTR CALLBACK SmsAuthDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    try {
        if (uMsg == WM_INITDIALOG) {
            CSmsAuth* pThis = reinterpret_cast<CSmsAuth*>(lParam);
            if (pThis) pThis->OnInitDialog(hDlg);
            return TRUE;
        }
        if (uMsg == WM_PROMPT_END) {
            // Done here because a window's timer can be killed only by the thread that owns the
            // window, while the close may be requested from another.
            KillTimer(hDlg, SMS_COUNTDOWN_TIMER);
            EndDialog(hDlg, static_cast<INT_PTR>(wParam));
            return TRUE;
        }
        CSmsAuth* pThis = g_pSmsAuthDlg;
        // On the first opening, messages such as WM_SETFONT arrive before WM_INITDIALOG has
        // registered an object.
        if (!pThis) return FALSE;
        if (uMsg == WM_SMSAUTH_CLOSE) {
            SetLoginDialogState(g_hLoginDlg, TRUE);
            // Can arrive inside the pump of a waiting Verify or Reapply, which then returns Ended.
            pThis->CloseSmsAuthDialog(0);
            return TRUE;
        }
        if (uMsg != WM_COMMAND) return FALSE;
        switch (LOWORD(wParam)) {
        case IDOK:
            // The wait pumps messages into this procedure, so without the check a second command
            // would nest another request inside the first.
            if (!pThis->m_bWaiting) pThis->OnVerify(hDlg);
            return TRUE;
        case IDC_SMS_REAPPLY:
            if (!pThis->m_bWaiting) pThis->OnReapply(hDlg);
            return TRUE;
        case IDCANCEL:
            SetLoginDialogState(g_hLoginDlg, TRUE);
            pThis->CloseSmsAuthDialog(IDCANCEL);
            SendDisconnectCommand();
            return TRUE;
        case IDC_SMS_HELP_TOGGLE:
        case IDC_SMS_HELP_LABEL:
            // The label also reports other mouse events, such as a double click, through HIWORD;
            // only a plain click toggles the help.
            if (LOWORD(wParam) == IDC_SMS_HELP_TOGGLE || HIWORD(wParam) == STN_CLICKED) ToggleHelp(hDlg);
            return TRUE;
        default: return FALSE;
        }
    } catch (...) {
        WriteLog(LOG_ERR, L"Quorbel said: SmsAuthDlgProc has exception...\n");
        return 0;
    }
}
