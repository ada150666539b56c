// The SMS verification prompt: the server's second factor by a code sent to the phone.
#pragma once
#include <windows.h>
#include "ui/prompt_wait.h"
#include <atomic>
#include <cstdint>

constexpr UINT WM_SMSAUTH_CLOSE = 1424;  // the tunnel program logged the idle prompt out
constexpr UINT_PTR SMS_COUNTDOWN_TIMER = 20;
constexpr int32_t SMS_COUNTDOWN_SECONDS = 60;

class CSmsAuth {
public:
    CSmsAuth();
    virtual ~CSmsAuth();
    CSmsAuth(const CSmsAuth&) = delete;
    CSmsAuth& operator=(const CSmsAuth&) = delete;

    // A QM_SMS_AUTH code (on a notification client thread): 26 opens the dialog on this
    // thread; result codes are stored and wake the waiting Verify or Reapply.
    void ProcessVantorCommand(int32_t nCode);
    // The login dialog first, then the modal SMS dialog; -2 when it ended, -1 on a fault.
    int ShowSmsAuthDialog();
    // Ends an open dialog with the result and resets the count-down; from another thread the
    // end is posted to the dialog's own.
    void CloseSmsAuthDialog(int nResult);
    // [QM_SMS_AUTH_CODE][code][NUL]; 0, the exchange's failure, -1 wrong echo, -3 too long.
    int SendSmsAuthCodeToVantor(const char* pszAuthCode);
    // [QM_SMS_REAPPLY]; 0, the exchange's failure, or -1 for a wrong echo.
    int ApplySmsAuthCode();
    static void CALLBACK StartCountDownProc(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);

    HANDLE m_hVerifyEvent = nullptr;   // a result for a sent code arrived
    int32_t m_nResult = 0;
    HANDLE m_hReapplyEvent = nullptr;  // a result for a new-code request arrived
    std::atomic<HWND> m_hDlg{nullptr};
    // How long Verify and Reapply wait for the tunnel program, and the count-down tick.
    DWORD m_dwWaitMs = 30000;
    UINT m_uTickMs = 1000;

private:
    friend INT_PTR CALLBACK SmsAuthDlgProc(HWND, UINT, WPARAM, LPARAM);
    void OnInitDialog(HWND hDlg);
    void OnVerify(HWND hDlg);
    void OnReapply(HWND hDlg);
    void OnCountDownTick(HWND hDlg);
    void ShowMessage(HWND hDlg, UINT uStringId);
    // The code, Verify and Reapply rest before a request goes out.
    void RestControls(HWND hDlg);
    // The answer to a sent request, serving the dialog meanwhile (its own thread only).
    PromptWait WaitForResult(HWND hDlg, HANDLE hEvent);

    bool m_bWaiting = false;       // a Verify or Reapply awaits its answer
    bool m_bReapplyReady = false;  // the count-down has run out
};

INT_PTR CALLBACK SmsAuthDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

extern CSmsAuth g_objSmsAuth;
extern int32_t g_nSmsCountDown;
extern CSmsAuth* g_pSmsAuthDlg;
