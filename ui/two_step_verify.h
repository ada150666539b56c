// The two-step verification prompt: a second code asked for by the server, with the
// server's own prompt text.
#pragma once
#include <windows.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

class CTwoStepVrfy {
public:
    CTwoStepVrfy();
    ~CTwoStepVrfy();
    CTwoStepVrfy(const CTwoStepVrfy&) = delete;
    CTwoStepVrfy& operator=(const CTwoStepVrfy&) = delete;

    // The prompt text of the next dialog: at most 255 characters are kept (nBytes bounds it).
    void SetPrompt(const wchar_t* pszPrompt, size_t nBytes);
    // A QM_TWO_STEP_VERIFY/PROMPT code (on a notification client thread): 123 opens the
    // dialog on this thread, 1047 closes it, others are verdicts.
    void ProcessVantorCommand(int32_t nCode);
    // The login dialog first, then the modal dialog; 0 when it ended, -1 on a fault.
    int ShowTwoStepVrfyDialog();
    // Ends an open dialog with the result; from another thread the end is posted to the
    // dialog's own. 0.
    int CloseDialog(int nResult);
    // The code edit and Verify (not Cancel, which stays usable while a verdict is awaited),
    // and the message text shown (enable) or hidden.
    void EnableControls(BOOL bEnable);
    // [QM_TWO_STEP_VERIFY][code][NUL]; 0, the exchange's failure, or -1.
    int SendVerificationCodeToVantor(const char* pszCode);

    std::atomic<HWND> m_hDlg{nullptr};
    int32_t m_nResult = 0;
    HANDLE m_hEvent = nullptr;  // a verdict arrived
    wchar_t m_szPrompt[256];

private:
    friend INT_PTR CALLBACK TwoStepVrfyDlgProc(HWND, UINT, WPARAM, LPARAM);
    void OnInitDialog(HWND hDlg);
    void OnVerify(HWND hDlg);
    // Dispatches this thread's messages until the verdict or the dialog's end; true on a verdict.
    bool WaitForVerdict(HWND hDlg);

    bool m_bRequiredShown = false;  // the message text asks for the empty code
};

INT_PTR CALLBACK TwoStepVrfyDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

extern CTwoStepVrfy g_objTwoStepVrfy;
extern CTwoStepVrfy* g_pTwoStepVrfyDlg;
