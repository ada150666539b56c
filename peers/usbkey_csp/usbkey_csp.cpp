// Stand-in USB-key provider: only verification contexts and the two PIN parameters. The
// script CORVANE_CSP_SCRIPT names which PIN parameters the key knows and the right PIN.
#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string>

namespace {

constexpr DWORD kWrongPin = 0x8010006B;  // SCARD_W_WRONG_CHV

// Read afresh on each PIN call, so a changed variable applies at once. Text of 256 characters or
// more counts as unset.
std::string Script() {
    char sz[256] = {};
    DWORD n = GetEnvironmentVariableA("CORVANE_CSP_SCRIPT", sz, sizeof(sz));
    return n > 0 && n < sizeof(sz) ? std::string(sz, n) : std::string();
}

}  // namespace

extern "C" {

BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPSTR, DWORD dwFlags, void*) {
    // Any call without CRYPT_VERIFYCONTEXT fails, whatever other flags it carries.
    if (!(dwFlags & CRYPT_VERIFYCONTEXT)) {
        SetLastError(static_cast<DWORD>(NTE_BAD_FLAGS));
        return FALSE;
    }
    *phProv = 0x5151;
    return TRUE;
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV, DWORD) { return TRUE; }

BOOL WINAPI CPSetProvParam(HCRYPTPROV, DWORD dwParam, const BYTE* pbData, DWORD) {
    std::string script = Script();
    // The form is mode:pin. "kx:1234" splits at index 2 into "kx" and "1234"; without a colon the
    // whole text is the mode and the PIN is empty.
    size_t colon = script.find(':');
    std::string mode = script.substr(0, colon), pin = colon == std::string::npos ? "" : script.substr(colon + 1);
    bool bKnown = (dwParam == PP_KEYEXCHANGE_PIN && (mode == "kx" || mode == "both")) ||
                  (dwParam == PP_SIGNATURE_PIN && (mode == "sig" || mode == "both"));
    // Decided before the PIN is looked at, so an unknown parameter gives NTE_BAD_TYPE even with
    // the right PIN.
    if (!bKnown) {
        SetLastError(static_cast<DWORD>(NTE_BAD_TYPE));
        return FALSE;
    }
    // The data must be a null-terminated string. A null pointer is reported as a wrong PIN, and
    // wrong tries are not counted.
    if (!pbData || pin != reinterpret_cast<const char*>(pbData)) {
        SetLastError(kWrongPin);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CPUnsupported() {
    SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
    return FALSE;
}

}  // extern "C"
