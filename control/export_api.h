// The automation interface: shared memory written by an automation client.
#pragma once
#include <windows.h>

class CExportAPI {
public:
    BYTE m_bExportMode = 0;  // automation mode: no message box is shown
};

extern CExportAPI g_objExportAPI;
