// The web-control pipe "\\.\pipe\BrackmoorWebVpn" served to the in-browser control.
#pragma once
#include <windows.h>

// Starts the server thread; false when it could not be started.
bool StartWebVpnPipeServer();
// Ends the server thread and waits for it; does nothing when none runs.
void StopWebVpnPipeServer();
