// The RSA-style token PIN prompt: a new PIN asked for by the server, and the next-token-code
// mode.
#pragma once
#include <windows.h>
#include "ui/prompt_wait.h"
#include <atomic>
#include <cstdint>

constexpr UINT WM_RSAPIN_CLOSE = 1524;  // the tunnel program gave up waiting for the new PIN

class CRsaPinUI {
public:
    CRsaPinUI();
    virtual ~CRsaPinUI();
    CRsaPinUI(const CRsaPinUI&) = delete;
    CRsaPinUI& operator=(const CRsaPinUI&) = delete;

    // A QM_RSA_PIN_STATUS code (on a notification client thread): 28 next-token-code mode,
    // 29 opens the dialog on this thread, 1036 closes it, others are results.
    void ProcessVantorCommand(int32_t nCode);
    // The login dialog first, then the modal PIN dialog; -2 when it ended, -1 on a fault.
    int ShowRsaPinUIDialog();
    // Ends an open dialog with the result; from another thread the end is posted to the
    // dialog's own.
    void CloseDialog(int nResult);
    // 4 to 8 characters, each "0" to "9".
    static bool IsValidPin(const wchar_t* pszPin);

    int32_t m_nResult = 0;
    std::atomic<HWND> m_hDlg{nullptr};
    HANDLE m_hEvent = nullptr;  // a result arrived
    DWORD m_dwWaitMs = 30000;   // how long OK waits for the tunnel program

private:
    friend INT_PTR CALLBACK RsaPinDlgProc(HWND, UINT, WPARAM, LPARAM);
    void OnOk(HWND hDlg);
    // The edits and OK rest before the PIN goes out.
    void RestControls(HWND hDlg);
    // The answer to the sent PIN, serving the dialog meanwhile (its own thread only).
    PromptWait WaitForResult(HWND hDlg);

    bool m_bWaiting = false;  // a sent PIN awaits its answer
};

// [QM_RSA_PIN][PIN][NUL]; 0, the exchange's failure, or -1 for a wrong echo or a PIN too long.
int SendRsaPinToVantor(const char* pszPin);
// Idle (enable) or waiting for a login with the new PIN plus token code: only the emptied
// password and Login usable. Nothing for a NULL window.
void SetLoginDialogPinState(HWND hLoginDlg, BOOL bEnable);
INT_PTR CALLBACK RsaPinDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

extern CRsaPinUI g_objRsaPinUI;
extern CRsaPinUI* g_pRsaPinDlg;
