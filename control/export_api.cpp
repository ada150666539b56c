#include "control/export_api.h"

CExportAPI g_objExportAPI;

// The automation channel is not served yet: it is never found.
int CExportAPI::Open() { return -1; }

void CExportAPI::Close() {}
