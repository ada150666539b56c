/*
 * Turns the in-memory log, addresses, bytes and wide text into values that tests can compare, and
 * polls for conditions, as EnsureServiceRunning does after asking a service to start.
 */
#include "tests/support/driver.h"

#include "platform/log.h"
#include "platform/win_service.h"

#include <cstdlib>
#include <cstring>

namespace corvane {
namespace test {

std::wstring GetLogText() {
    wchar_t* psz = GetLogLines();
    std::wstring text = psz ? psz : L"";
    free(psz);
    return text;
}

DWORD NetAddress(BYTE a, BYTE b, BYTE c, BYTE d) {
    const BYTE bytes[4] = {a, b, c, d};
    DWORD v = 0;
    memcpy(&v, bytes, sizeof(v));
    return v;
}

std::string HexOf(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    // Unsigned, because a signed byte from 0x80 up would make b >> 4 a negative index.
    for (unsigned char b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

std::string Narrow(const std::wstring& text) {
    std::string s;
    for (wchar_t ch : text) s += ch < 128 ? static_cast<char>(ch) : '?';
    return s;
}

bool WaitUntil(const std::function<bool()>& fn, DWORD dwTimeoutMs) {
    ULONGLONG end = GetTickCount64() + dwTimeoutMs;
    do {
        if (fn()) return true;
        Sleep(50);
    } while (GetTickCount64() < end);
    return fn();
}

bool EnsureServiceRunning(const wchar_t* pszService, DWORD dwTimeoutMs) {
    CWinService service;
    service.SetNames(pszService, nullptr, nullptr);
    if (service.QueryState() == SERVICE_RUNNING) return true;
    service.Start();
    // The polled state alone decides the result; what Start returns is not looked at.
    return WaitUntil([&] { return service.QueryState() == SERVICE_RUNNING; }, dwTimeoutMs);
}

}  // namespace test
}  // namespace corvane
