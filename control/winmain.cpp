#include <windows.h>
#include "platform/log.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    InitLog(nullptr);
    WriteLog(LOG_DEBUG, L"Start _tWinMain...\n");
    return 0;
}
