// Formatting and IP Helper lookups of the Network Information pages, shared with the
// diagnostics files. Texts are always NUL-terminated within the given capacity.
#pragma once
#include <windows.h>
#include <cstdint>

// Decimal with "," between groups of three digits ("4,294,967,295"); at most 13 characters.
// False (and an empty text) when the capacity is too small.
bool FormatThousands(uint32_t dwValue, wchar_t* pszOut, int nCapacity);
// The name of an IP Helper interface type (MIB_IF_TYPE_*) from the string table of
// g_hResInstance; unknown types give "Invalid Adapter Type".
void LoadAdapterTypeText(UINT uType, wchar_t* pszOut, int nCapacity);
// dwOperStatus of the virtual adapter's interface, or -1 (logged) when it cannot be read.
int GetAdapterOperStatus();
// The IPv4 address (network byte order) of the first address row of the interface, or 0.
DWORD GetInterfaceAddress(DWORD dwIfIndex);

// ---- Pure formatting of the General and Interface pages ----------------------------------
// "%d.%d.%d.%d", the first octet of the network-order address first.
void FormatIPv4(uint32_t dwNetOrder, wchar_t* pszOut, int nCapacity);
// As FormatIPv4, but 0xFFFFFFFF (no address reported) shows "0.0.0.0".
void FormatTunnelAddress(uint32_t dwNetOrder, wchar_t* pszOut, int nCapacity);
// "%02d:%02d:%02d" of whole hours, minutes and seconds; hours take more digits past 99.
void FormatDurationText(double dSeconds, wchar_t* pszOut, int nCapacity);
// Names by the tunnel program's codes; nullptr for codes without a name.
const wchar_t* CipherName(uint16_t wCipher);
const wchar_t* HashName(uint16_t wHash);
const wchar_t* ProtocolName(uint16_t wProtocol);
const wchar_t* CompressionName(uint16_t wCompression);
// "<cipher>,<hash>", or whichever of the two is known; false (empty) when neither is.
bool BuildCipherSuiteText(uint16_t wCipher, uint16_t wHash, wchar_t* pszOut, int nCapacity);
// value / base x 100, 0 for a zero base.
double CompressionRatio(uint32_t dwValue, uint32_t dwBase);
// "%2.1f%%" for a ratio below 100; false (output untouched) for 100 and more.
bool FormatCompressionRatio(double dRatio, wchar_t* pszOut, int nCapacity);
// The adapter description as the Interface page shows it: the text before a "-" within
// the first 56 characters, else the whole text when shorter than 55 characters, else its
// first 55 characters and "...".
void ShortenAdapterDescription(const wchar_t* pszDescription, wchar_t* pszOut, int nCapacity);
