// The automation interface: shared memory written by an automation client.
#pragma once
#include <windows.h>

class CExportAPI {
public:
    BYTE m_bExportMode = 0;  // automation mode: no message box is shown

    // Opens the client's shared memory and starts listening: 0, or -1 when it is not there.
    int Open();
    // Stops listening and closes the channel; nothing when it is not open.
    void Close();
};

extern CExportAPI g_objExportAPI;
