// The two-step verification prompt.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>

class CTwoStepVrfy {
public:
    // Ends an open two-step dialog with the result; 0.
    int CloseDialog(int nResult);
    // The prompt text of the next dialog: at most 255 characters are kept (nBytes bounds it).
    void SetPrompt(const wchar_t* pszPrompt, size_t nBytes);
    // A QM_TWO_STEP_VERIFY event (on a notification client thread). The dialog is not built
    // yet: the code is only kept.
    void ProcessVantorCommand(int32_t nCode);
    wchar_t m_szPrompt[256] = {};
    int32_t m_nResult = 0;

private:
    HWND m_hDlg = nullptr;
};

extern CTwoStepVrfy g_objTwoStepVrfy;
