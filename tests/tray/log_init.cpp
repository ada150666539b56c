// The program's log and shared locks must exist before the code under test runs.
#include "control/conn_state.h"
#include "platform/log.h"

namespace {
const int s_nReady = (InitLog(L"tray_tests.txt"), CreateSharedLocks(), 0);
}
