#include "control/main_window.h"

HWND g_hMainWnd = nullptr;
