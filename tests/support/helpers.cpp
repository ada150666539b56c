#include "tests/support/driver.h"

#include "platform/log.h"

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

}  // namespace test
}  // namespace corvane
