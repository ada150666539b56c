// Finding the tunnel's virtual network adapter (component id "qmsvc") in the network class
// key and turning its instance GUID into an IP Helper interface index. Nothing is cached.
#pragma once
#include "platform/registry.h"
#include <windows.h>
#include <functional>
#include <string>

extern const wchar_t g_szNetClassKey[];   // HKLM "SYSTEM\...\Class\{4D36E972-...}"
extern const wchar_t g_szVirtualAdapterComponentId[];  // "qmsvc"

// 0 and the "{GUID}" text in pszGuid (cut to nCapacity - 1 characters) when an adapter with
// component id "qmsvc" is registered (the last one enumerated wins); -1 otherwise.
int GetVirtualAdapterGuid(wchar_t* pszGuid, int nCapacity);
// The interface index of "\DEVICE\TCPIP_<guid>", or -1 with a log line.
int GetAdapterIndexByGuid(const wchar_t* pszGuid);
// 0 with the index stored; -1 when the adapter (out value untouched) or its index (out -1)
// cannot be found.
int GetVirtualAdapterIndex(int* pnIndex);

// Calls visit with the name of each subkey of hKey, in index order. A name of nNameChars or
// more characters is logged and passed over; any other enumeration error is logged and ends
// the walk (returned). ERROR_SUCCESS at the end of the subkeys.
LONG WalkSubkeyNames(HKEY hKey, const wchar_t* pszKeyPath, DWORD nNameChars,
                     const std::function<void(const wchar_t*)>& visit);

// Unused by the program.
int GetAdapterIndexByName(const wchar_t* pszAdapterName);
LONG GetConnectionName(const wchar_t* pszGuid, wchar_t* pszName, DWORD cbName);
// The "Bind" list as line-feed separated text, up to the double NUL that ends it.
int ReadTcpipBindList(CNameString* pText);
int WriteTcpipBindList(const wchar_t* pszText);
