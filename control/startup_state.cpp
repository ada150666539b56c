// The process-wide module handles and language, kept apart from start-up so that code that
// only loads strings does not pull the whole start-up in.
#include "control/startup.h"

HINSTANCE g_hInstance = nullptr;
HINSTANCE g_hResInstance = nullptr;
LANGID g_wUILangId = 0;
