#include "control/export_api.h"

CExportAPI g_objExportAPI;
