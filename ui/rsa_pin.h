// The RSA-style token PIN prompt.
#pragma once
#include <windows.h>
#include <cstdint>

class CRsaPinUI {
public:
    // A QM_RSA_PIN_STATUS event (on a notification client thread). The dialog is not built
    // yet: the code is only kept.
    void ProcessVantorCommand(int32_t nCode);
    int32_t m_nResult = 0;
};

extern CRsaPinUI g_objRsaPinUI;
