// The SMS verification prompt.
#pragma once
#include <windows.h>
#include <cstdint>

class CSmsAuth {
public:
    // Ends an open SMS dialog with the result.
    void CloseSmsAuthDialog(int nResult);
    // A QM_SMS_AUTH event of the tunnel program (on a notification client thread). The
    // dialog is not built yet: the code is only kept.
    void ProcessVantorCommand(int32_t nCode);
    int32_t m_nResult = 0;

private:
    HWND m_hDlg = nullptr;
};

extern CSmsAuth g_objSmsAuth;
