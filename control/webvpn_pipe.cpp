#include "control/webvpn_pipe.h"

// The in-browser control's requests are not served yet: no server thread is started.
bool StartWebVpnPipeServer() { return true; }

void StopWebVpnPipeServer() {}
