#include "ui/sms_auth.h"

CSmsAuth g_objSmsAuth;

void CSmsAuth::CloseSmsAuthDialog(int nResult) {
    if (!m_hDlg) return;
    EndDialog(m_hDlg, nResult);
    m_hDlg = nullptr;
}

void CSmsAuth::ProcessVantorCommand(int32_t nCode) { m_nResult = nCode; }
