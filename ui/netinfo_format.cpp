/*
 * Turns raw connection and adapter figures into display text: byte counts, durations, addresses,
 * adapter types, cipher names and compression ratios. The functions that write text take a buffer
 * with its capacity in characters and leave a null or zero-sized one alone. Two others ask the IP
 * Helper API for an adapter's state or address, first for the table size and then for the table
 * itself. No call depends on an earlier one, as the only shared data are constant tables.
 */
#include "ui/netinfo_format.h"
#include "control/startup.h"
#include "platform/adapter.h"
#include "platform/log.h"
#include "platform/text.h"
#include "res/resource.h"
#include <iphlpapi.h>
#include <cwchar>
#include <vector>

namespace {

constexpr size_t kDescriptionScan = 60;
constexpr size_t kDescriptionKeep = 55;

struct CodeName {
    uint16_t wCode;
    const wchar_t* pszName;
};

const CodeName kCiphers[] = {{2, L"DES"},  {3, L"3DES"},    {11, L"Null"}, {12, L"AES"},
                             {14, L"AES192"}, {15, L"AES256"}, {127, L"SM4"}};
const CodeName kHashes[] = {{1, L"MD5"},     {2, L"SHA-1"}, {5, L"SHA-256"}, {6, L"SHA-384"},
                            {7, L"SHA-512"}, {8, L"Null"},  {20, L"SM3"}};
const CodeName kProtocols[] = {{1, L"TLSv1"}, {2, L"SSLv2"}, {3, L"SSLv3"}, {4, L"TLSv1.2"}, {5, L"GMSSLv1"}};
const CodeName kCompressions[] = {{0, L"None"}, {2, L"Deflate"}};

// A code that the table lacks gives a null pointer, which callers must test before they print the
// name.
template <size_t N>
const wchar_t* FindName(const CodeName (&table)[N], uint16_t wCode) {
    for (const CodeName& c : table)
        if (c.wCode == wCode) return c.pszName;
    return nullptr;
}

void SetEmpty(wchar_t* pszOut, int nCapacity) {
    if (pszOut && nCapacity > 0) pszOut[0] = L'\0';
}

}  // namespace

// Splits the value into groups of three digits, lowest first, and prints them in reverse. 1234567
// gives the groups 567, 234 and 1, hence "1,234,567". The largest 32-bit value, 4,294,967,295,
// fills all four groups and needs 13 characters, so the local buffer of 16 holds every result.
bool FormatThousands(uint32_t dwValue, wchar_t* pszOut, int nCapacity) {
    if (!pszOut || nCapacity <= 0) return false;
    uint32_t groups[4] = {};
    int nGroups = 0;
    // The loop body runs at least once so that zero yields one group and prints as "0".
    do {
        groups[nGroups++] = dwValue % 1000;
        dwValue /= 1000;
    } while (dwValue != 0);
    wchar_t szText[16] = {};
    int nLen = _snwprintf(szText, ARRAYSIZE(szText), L"%d", static_cast<int>(groups[nGroups - 1]));
    // Lower groups are padded to three digits; without that 1005 would read "1,5".
    for (int i = nGroups - 2; i >= 0; --i)
        nLen += _snwprintf(szText + nLen, ARRAYSIZE(szText) - nLen, L",%03d", static_cast<int>(groups[i]));
    if (WcsCpyS(pszOut, nCapacity, szText) != 0) return false;
    return true;
}

void LoadAdapterTypeText(UINT uType, wchar_t* pszOut, int nCapacity) {
    UINT uId = IDS_IFTYPE_INVALID;
    switch (uType) {
    case MIB_IF_TYPE_OTHER: uId = IDS_IFTYPE_OTHER; break;
    case MIB_IF_TYPE_ETHERNET: uId = IDS_IFTYPE_ETHERNET; break;
    case MIB_IF_TYPE_TOKENRING: uId = IDS_IFTYPE_TOKEN_RING; break;
    case MIB_IF_TYPE_FDDI: uId = IDS_IFTYPE_FDDI; break;
    case MIB_IF_TYPE_PPP: uId = IDS_IFTYPE_PPP; break;
    case MIB_IF_TYPE_LOOPBACK: uId = IDS_IFTYPE_LOOPBACK; break;
    case MIB_IF_TYPE_SLIP: uId = IDS_IFTYPE_SLIP; break;
    default: break;
    }
    SetEmpty(pszOut, nCapacity);
    // LoadStringW treats a capacity of 0 as a request for a pointer to the resource, so that case
    // must not reach it. The text was emptied first and stays empty if the string cannot be
    // loaded.
    if (pszOut && nCapacity > 0) LoadStringW(g_hResInstance, uId, pszOut, nCapacity);
}

// Returns the operational status of the virtual adapter, or -1 when any step fails or the system
// lists no interfaces. The table serves only for that last test; the status comes from the single
// row fetched by index.
int GetAdapterOperStatus() {
    ULONG cbTable = 0;
    GetIfTable(nullptr, &cbTable, FALSE);
    std::vector<BYTE> buffer(cbTable ? cbTable : sizeof(MIB_IFTABLE));
    auto* pTable = reinterpret_cast<MIB_IFTABLE*>(buffer.data());
    cbTable = static_cast<ULONG>(buffer.size());
    if (GetIfTable(pTable, &cbTable, FALSE) != NO_ERROR) {
        WriteLog(LOG_ERR, L"GetIfTable failed (%d)\n", static_cast<int>(GetLastError()));
        return -1;
    }
    if (pTable->dwNumEntries == 0) return -1;
    int nIndex = -1;
    if (GetVirtualAdapterIndex(&nIndex) != 0) {
        WriteLog(LOG_ERR, L"Get interface index failed (%d)\n", static_cast<int>(GetLastError()));
        return -1;
    }
    MIB_IFROW row = {};
    // GetIfEntry takes the index from the row it is about to fill, so this must be set before the
    // call.
    row.dwIndex = static_cast<DWORD>(nIndex);
    if (GetIfEntry(&row) != NO_ERROR) {
        WriteLog(LOG_ERR, L"GetIfEntry failed (%d)\n", static_cast<int>(GetLastError()));
        return -1;
    }
    return static_cast<int>(row.dwOperStatus);
}

// Returns the first address listed for the interface, in network byte order. Zero stands for a
// failed query as well as for an interface without an entry.
DWORD GetInterfaceAddress(DWORD dwIfIndex) {
    ULONG cbTable = 0;
    GetIpAddrTable(nullptr, &cbTable, FALSE);
    std::vector<BYTE> buffer;
    try {
        buffer.resize(cbTable ? cbTable : sizeof(MIB_IPADDRTABLE));
    } catch (...) {
        WriteLog(LOG_ERR, L"Memory allocation failed\n");
        return 0;
    }
    auto* pTable = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
    cbTable = static_cast<ULONG>(buffer.size());
    if (GetIpAddrTable(pTable, &cbTable, FALSE) != NO_ERROR) {
        WriteLog(LOG_ERR, L"Call to GetIpAddrTable failed.\n");
        return 0;
    }
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i)
        if (pTable->table[i].dwIndex == dwIfIndex) return pTable->table[i].dwAddr;
    return 0;
}

void FormatIPv4(uint32_t dwNetOrder, wchar_t* pszOut, int nCapacity) {
    if (!pszOut || nCapacity <= 0) return;
    const BYTE* b = reinterpret_cast<const BYTE*>(&dwNetOrder);
    FormatW(pszOut, nCapacity, L"%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

void FormatTunnelAddress(uint32_t dwNetOrder, wchar_t* pszOut, int nCapacity) {
    FormatIPv4(dwNetOrder == 0xFFFFFFFFu ? 0 : dwNetOrder, pszOut, nCapacity);
}

void FormatDurationText(double dSeconds, wchar_t* pszOut, int nCapacity) {
    if (!pszOut || nCapacity <= 0) return;
    // Negative or absurd values from the pipe must not overflow the conversion.
    long long nTotal = (dSeconds > 0.0 && dSeconds < 9.0e15) ? static_cast<long long>(dSeconds) : 0;
    // Hours are not wrapped into days and may take more than two digits. 3725.9 seconds is cut to
    // 3725 and gives "01:02:05"; 360000 gives "100:00:00".
    FormatW(pszOut, nCapacity, L"%02I64d:%02d:%02d", nTotal / 3600, static_cast<int>(nTotal % 3600 / 60),
            static_cast<int>(nTotal % 60));
}

const wchar_t* CipherName(uint16_t wCipher) { return FindName(kCiphers, wCipher); }
const wchar_t* HashName(uint16_t wHash) { return FindName(kHashes, wHash); }
const wchar_t* ProtocolName(uint16_t wProtocol) { return FindName(kProtocols, wProtocol); }
const wchar_t* CompressionName(uint16_t wCompression) { return FindName(kCompressions, wCompression); }

// Codes 15 and 5 give "AES256,SHA-256". When only one code is known its name stands alone, without
// the comma; when neither is, the text is empty and the result false.
bool BuildCipherSuiteText(uint16_t wCipher, uint16_t wHash, wchar_t* pszOut, int nCapacity) {
    SetEmpty(pszOut, nCapacity);
    if (!pszOut || nCapacity <= 0) return false;
    const wchar_t* pszCipher = CipherName(wCipher);
    const wchar_t* pszHash = HashName(wHash);
    if (pszCipher && pszHash) return FormatW(pszOut, nCapacity, L"%s,%s", pszCipher, pszHash);
    if (pszCipher || pszHash) return WcsCpyS(pszOut, nCapacity, pszCipher ? pszCipher : pszHash) == 0;
    return false;
}

double CompressionRatio(uint32_t dwValue, uint32_t dwBase) {
    if (dwBase == 0) return 0.0;
    // Both values are converted before dividing, since an integer division of 50 by 200 would give
    // 0 instead of 25 percent.
    return static_cast<double>(dwValue) / static_cast<double>(dwBase) * 100.0;
}

bool FormatCompressionRatio(double dRatio, wchar_t* pszOut, int nCapacity) {
    // Written as a negated comparison so that NaN is refused along with ratios of 100 or more. The
    // buffer is then left untouched, so the caller must check the result before showing it.
    if (!pszOut || nCapacity <= 0 || !(dRatio < 100.0)) return false;
    return FormatW(pszOut, nCapacity, L"%2.1f%%", dRatio);
}

// Keeps the part before the first dash when that dash is at index 55 or lower. Otherwise a text
// shorter than 55 characters is copied whole, and a longer one becomes its first 55 characters
// plus "...".
void ShortenAdapterDescription(const wchar_t* pszDescription, wchar_t* pszOut, int nCapacity) {
    SetEmpty(pszOut, nCapacity);
    if (!pszDescription || !pszOut || nCapacity <= 0) return;
    size_t nLen = wcslen(pszDescription);
    size_t nScan = nLen < kDescriptionScan ? nLen : kDescriptionScan;
    for (size_t i = 0; i < nScan; ++i) {
        if (pszDescription[i] != L'-') continue;
        if (i <= kDescriptionKeep) {
            WcsNCpyS(pszOut, nCapacity, pszDescription, i);
            return;
        }
        // A first dash at index 56 to 59 lies too far back to cut at, so the search ends and the
        // length decides.
        break;
    }
    if (nLen < kDescriptionKeep) {
        WcsCpyS(pszOut, nCapacity, pszDescription);
        return;
    }
    // Room for 55 characters, three dots and the terminator.
    wchar_t szShort[kDescriptionKeep + 4] = {};
    wmemcpy(szShort, pszDescription, kDescriptionKeep);
    wcscpy(szShort + kDescriptionKeep, L"...");
    WcsCpyS(pszOut, nCapacity, szShort);
}
