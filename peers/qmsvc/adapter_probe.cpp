// Writes the AdapterName ("{GUID}") of every IPv4 adapter, one per line, into the file named
// by the first argument, so that a prefix fixture can point the "qmsvc" record at a real one.
// Exit code 0 when at least one adapter was written.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    ULONG cb = 0;
    if (GetAdaptersInfo(nullptr, &cb) != ERROR_BUFFER_OVERFLOW) return 3;
    std::vector<BYTE> buffer(cb);
    auto* pInfo = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    if (GetAdaptersInfo(pInfo, &cb) != NO_ERROR) return 4;
    FILE* f = _wfopen(argv[1], L"wb");
    if (!f) return 5;
    int n = 0;
    for (IP_ADAPTER_INFO* p = pInfo; p; p = p->Next) {
        p->AdapterName[sizeof(p->AdapterName) - 1] = 0;
        fprintf(f, "%s\n", p->AdapterName);
        ++n;
    }
    fclose(f);
    return n > 0 ? 0 : 1;
}
