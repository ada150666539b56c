// The hidden main window of class and title "Ferrowyn Corvane".
#pragma once
#include <windows.h>

extern HWND g_hMainWnd;
