// Handing a USB-key PIN to the provider that holds the certificate's key. The PIN is never
// logged; the callers wipe their PIN buffers after the call.
#pragma once
#include <windows.h>

// Non-zero when the PIN was accepted (always 1 for a file certificate), 0 when not.
BOOL SetUsbKeyPin(const char* pszPin);
// Non-zero when the provider accepted the PIN on a silent verification context.
BOOL SetCSPPin(const wchar_t* pszCSPName, const char* pszPin);
// Sets only the key-exchange PIN; kept for providers that need the older hand-over.
BOOL SetUsbKeyPinWithCSP(const char* pszCSPName, const char* pszPin);
