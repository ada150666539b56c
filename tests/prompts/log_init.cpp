// The program's log and the shared locks must be set up before the first WriteLog.
#include "control/conn_state.h"
#include "platform/log.h"

namespace {
const int s_nReady = (InitLog(L"prompts_tests.txt"), CreateSharedLocks(), 0);
}
