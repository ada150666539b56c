// The program's log must be set up before the first WriteLog.
#include "platform/log.h"

namespace {
const int s_nLogReady = (InitLog(L"ui_info_tests.txt"), 0);
}
