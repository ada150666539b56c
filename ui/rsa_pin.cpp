#include "ui/rsa_pin.h"

CRsaPinUI g_objRsaPinUI;

void CRsaPinUI::ProcessVantorCommand(int32_t nCode) { m_nResult = nCode; }
