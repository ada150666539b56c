/*
 * Program entry point that passes its arguments straight to CorvaneWinMain.
 */
#include <windows.h>
#include "control/startup.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR pszCmdLine, int nShowCmd) {
    return CorvaneWinMain(hInstance, hPrevInstance, pszCmdLine, nShowCmd);
}
