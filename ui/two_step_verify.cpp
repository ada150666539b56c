#include "ui/two_step_verify.h"

CTwoStepVrfy g_objTwoStepVrfy;

int CTwoStepVrfy::CloseDialog(int nResult) {
    if (m_hDlg) EndDialog(m_hDlg, nResult);
    m_hDlg = nullptr;
    return 0;
}

void CTwoStepVrfy::SetPrompt(const wchar_t* pszPrompt, size_t nBytes) {
    SecureZeroMemory(m_szPrompt, sizeof(m_szPrompt));
    if (!pszPrompt) return;
    size_t nChars = nBytes / sizeof(wchar_t);
    for (size_t i = 0; i < nChars && i + 1 < ARRAYSIZE(m_szPrompt) && pszPrompt[i]; ++i) m_szPrompt[i] = pszPrompt[i];
}

void CTwoStepVrfy::ProcessVantorCommand(int32_t nCode) { m_nResult = nCode; }
