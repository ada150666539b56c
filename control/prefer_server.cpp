/*
 * Walks a login through a list of alternative servers, one connection attempt at a time, and back
 * to the starting server when the list is used up. The list is filled from offered addresses or
 * from stored entries; ProcessPreferServIP then remembers the starting point and starts
 * PreferIPThread. The worker sleeps on an auto-reset event, and each signal lets it try the next
 * entry not yet marked as tried. Whoever ends the search from outside must clear g_bProcessProxIP
 * before setting the event, or the worker takes the signal as an order for one more attempt.
 */
#include "control/prefer_server.h"
#include "config/xml_config.h"
#include "control/conn_info.h"
#include "control/connect.h"
#include "control/conn_state.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "ui/login_dialog.h"
#include <winsock2.h>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

std::vector<PREFER_SERV_IP> g_vecPreferServIP;
BYTE g_bPreferListOpen = 0;
BYTE g_bProcessProxIP = 0;
BYTE g_bNotProcessProxIP = 0;
BYTE g_bPreferListTried = 0;
BYTE g_bPreferThreadStarted = 0;
HANDLE g_hPreferIPEvent = nullptr;
int32_t g_nProxDetectMode = 0;
wchar_t g_szOrigAlias[260] = L"";
wchar_t g_szOrigServer[256] = L"";
wchar_t g_szOrigPort[256] = L"";
PreferStartConnectFn g_pfnPreferStartConnect = StartConnect;

namespace {

// Reachability failures of the tunnel program (string-table ids): connect, socket, host,
// server, send, receive, SSL connect and close, select, login time-out, server time-out.
const int32_t kReachabilityCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 1002};

bool IsValidPort(int nPort) { return nPort >= 1 && nPort <= 65535; }

// The pending saved connection becomes a copy of the record (the login dialog owns it).
void ReplacePending(const USER_INFO& record) { BuildPendingUserInfo(nullptr, &record); }

// Alias, host and port of the login in progress: g_conn is the server really being used;
// the alias is the pending saved connection's, else the current one's.
void RememberOrigin() {
    // Emptied first, so that a search without a pending or current record does not inherit the
    // alias of an earlier one.
    g_szOrigAlias[0] = g_szOrigServer[0] = g_szOrigPort[0] = 0;
    USER_INFO pending;
    if (GetPendingUserInfo(&pending)) {
        WcsCpyN(g_szOrigAlias, pending.szAliasId, ARRAYSIZE(g_szOrigAlias));
    } else {
        USER_INFO current;
        if (g_objXMLConfig.GetCurrentUser(&current)) WcsCpyN(g_szOrigAlias, current.szAliasId, ARRAYSIZE(g_szOrigAlias));
    }
    // Copied now because TryAddress overwrites the host and port of g_conn with each candidate.
    AnsiToWide(g_conn.host, g_szOrigServer, ARRAYSIZE(g_szOrigServer));
    FormatW(g_szOrigPort, ARRAYSIZE(g_szOrigPort), L"%d", g_conn.port);
}

// Writes the form that ParsePreferEntry splits again: address, colon, port. An entry that cannot
// be formatted is left out.
void StoreReceivedList() {
    WriteLog(LOG_DEBUG, L"begin Fresh xml SetCurProxIPList\n");
    std::vector<std::wstring> entries;
    for (const PREFER_SERV_IP& rec : g_vecPreferServIP) {
        wchar_t szIP[50] = {}, szPort[50] = {}, szEntry[256] = {};
        AnsiToWide(rec.szIP, szIP, ARRAYSIZE(szIP));
        AnsiToWide(rec.szPort, szPort, ARRAYSIZE(szPort));
        if (FormatW(szEntry, ARRAYSIZE(szEntry), L"%s:%s", szIP, szPort)) entries.push_back(szEntry);
    }
    SetCurProxIPList(entries);
}

bool StartWorker() {
    // Both flags go up before the thread exists: PreferIPThread tests g_bProcessProxIP in its loop
    // and could otherwise leave at once. If creation fails they are taken back, so new offers are
    // accepted and the next login is saved as usual.
    g_bPreferThreadStarted = 1;
    g_bProcessProxIP = 1;
    HANDLE hThread = CreateThread(nullptr, 0, PreferIPThread, nullptr, 0, nullptr);
    if (!hThread) {
        WriteLog(LOG_ERR, L"Create PreferIPThread failed [%d]\n", GetLastError());
        g_bPreferThreadStarted = 0;
        g_bProcessProxIP = 0;
        return false;
    }
    // Closing the handle does not end the thread; it runs detached, and nothing here waits for it.
    CloseHandle(hThread);
    return true;
}

// The pending record for the preferred address: an existing saved connection that matches
// it, or a new record with the alias, the user name, the address and the port.
void PendingForAddress(const wchar_t* pszAlias, const wchar_t* pszUser, const wchar_t* pszHost,
                       const wchar_t* pszPort) {
    USER_INFO saved;
    if (g_objXMLConfig.FindUser(pszAlias, &saved)) {
        // When the alias exists with another host, port or user, the pending record stays as it
        // is, and no second record is made under that alias.
        if (wcscmp(saved.szHost, pszHost) == 0 && wcscmp(saved.szPort, pszPort) == 0 &&
            wcscmp(saved.szName, pszUser) == 0)
            ReplacePending(saved);
        return;
    }
    USER_INFO fresh;
    CopyUserField(fresh.szAliasId, pszAlias);
    CopyUserField(fresh.szName, pszUser);
    CopyUserField(fresh.szHost, pszHost);
    CopyUserField(fresh.szPort, pszPort);
    USER_INFO pending;
    // The login mode has to be read before ReplacePending overwrites the record it comes from.
    if (GetPendingUserInfo(&pending)) CopyUserField(fresh.szLoginMode, pending.szLoginMode);
    ReplacePending(fresh);
}

bool TryAddress(PREFER_SERV_IP& rec, size_t nPosition) {
    // Marked before any check: an unusable entry left unmarked would be picked again and again by
    // the inner loop of PreferIPThread.
    rec.bTried = 1;
    int nPort = atoi(rec.szPort);
    // atoi gives 0 for text without a leading number, so that fails the range test just as 70000
    // does. The port is tested first, which leaves g_conn.host untouched when it is bad.
    if (!IsValidPort(nPort) || StrCpyS(g_conn.host, sizeof(g_conn.host), rec.szIP) != 0) {
        WriteLog(LOG_ERR, L"Preferred server %d has an unusable address or port; skipped\n",
                 static_cast<int>(nPosition));
        return false;
    }
    g_conn.port = nPort;
    wchar_t szUser[USER_NAME_LEN] = {}, szHost[50] = {}, szPort[USER_PORT_LEN] = {}, szAlias[260] = {};
    USER_INFO pending;
    if (GetPendingUserInfo(&pending)) {
        WcsCpyN(szUser, pending.szName, ARRAYSIZE(szUser));
    } else {
        USER_INFO current;
        if (g_objXMLConfig.GetCurrentUser(&current)) WcsCpyN(szUser, current.szName, ARRAYSIZE(szUser));
    }
    AnsiToWide(rec.szIP, szHost, ARRAYSIZE(szHost));
    FormatW(szPort, ARRAYSIZE(szPort), L"%d", nPort);
    // User "anna", host "vpn1" and port 443 give "anna@vpn1:443", the alias under which a saved
    // connection is looked up.
    FormatW(szAlias, ARRAYSIZE(szAlias), L"%s@%s:%d", szUser, szHost, nPort);
    WriteLog(LOG_DEBUG, L"szTempAlias = %s\n", szAlias);
    PendingForAddress(szAlias, szUser, szHost, szPort);
    // A start that fails returns false, so the worker goes to the next entry without waiting for a
    // status code.
    return g_pfnPreferStartConnect() == 0;
}

void ReturnToOrigin() {
    // Set before the last attempt starts, so that its failure codes reach the user instead of
    // beginning another search. Clearing g_bProcessProxIP also ends the worker's loops.
    g_bNotProcessProxIP = 1;
    g_bProcessProxIP = 0;
    char szHost[256] = {};
    if (WideToAnsi(g_szOrigServer, szHost, sizeof(szHost)) > 0) StrCpyS(g_conn.host, sizeof(g_conn.host), szHost);
    g_conn.port = static_cast<int32_t>(wcstol(g_szOrigPort, nullptr, 10));
    USER_INFO saved;
    // The candidates replaced the pending record during the search; the starting connection is put
    // back if it is still saved.
    if (GetPendingUserInfo(nullptr) && g_objXMLConfig.FindUser(g_szOrigAlias, &saved)) ReplacePending(saved);
    g_pfnPreferStartConnect();
}

}  // namespace

bool IsReachabilityFailure(int32_t nCode) {
    // The table is not a range: 9 and 12 match, 10 and 11 do not.
    for (int32_t c : kReachabilityCodes)
        if (c == nCode) return true;
    return false;
}

bool IsProxDetectOn() {
    if (g_nProxDetectMode == 1) return true;
    USER_INFO current;
    return g_objXMLConfig.GetCurrentUser(&current) && wcscmp(current.szProxDetect, L"1") == 0;
}

bool ParsePreferEntry(const std::wstring& szEntry, PREFER_SERV_IP* pOut) {
    // Splits at the first colon, so the address itself must not contain one. The port is not
    // checked as a number here; TryAddress does that. On failure *pOut is left unchanged.
    size_t nColon = szEntry.find(L':');
    if (!pOut || nColon == std::wstring::npos) return false;
    PREFER_SERV_IP rec = {};
    std::wstring szIP = szEntry.substr(0, nColon), szPort = szEntry.substr(nColon + 1);
    if (szIP.empty() || szPort.empty() || WideToAnsi(szIP.c_str(), rec.szIP, sizeof(rec.szIP)) <= 0 ||
        WideToAnsi(szPort.c_str(), rec.szPort, sizeof(rec.szPort)) <= 0)
        return false;
    *pOut = rec;
    return true;
}

int AddPreferServIPandPort(uint32_t dwAddress, uint32_t dwPort) {
    // The worker holds a reference into the vector while it tries an entry, so the vector must not
    // grow or be cleared during a search.
    if (g_bProcessProxIP) {
        WriteLog(LOG_DEBUG, L"AddPreferServIPandPort---Not accepet new IP\n");
        return 0;
    }
    if (dwAddress == 0) {
        g_bPreferListOpen = 0;
        if (!g_vecPreferServIP.empty()) ProcessPreferServIP(false);
        return 0;
    }
    // The first entry of a new list drops what an earlier list left, with its tried marks; later
    // ones are appended until address 0 closes the list.
    if (!g_bPreferListOpen) {
        g_vecPreferServIP.clear();
        g_bPreferListOpen = 1;
    }
    PREFER_SERV_IP rec = {};
    in_addr addr;
    addr.s_addr = dwAddress;
    StrCpyS(rec.szIP, sizeof(rec.szIP), inet_ntoa(addr));
    // The port fills 32 bits in network order, hence ntohl and not ntohs: 443 arrives as the bytes
    // 00 00 01 BB.
    snprintf(rec.szPort, sizeof(rec.szPort), "%d", static_cast<int>(ntohl(dwPort)));
    g_vecPreferServIP.push_back(rec);
    WriteLog(LOG_DEBUG, L"AddPreferServIPandPort ip = %d ,Port = %d\n", dwAddress, static_cast<int>(ntohl(dwPort)));
    return 0;
}

int ProcessPreferServIP(bool bFromStoredList) {
    WriteLog(LOG_DEBUG, L"begin ProcessPreferServIP \n");
    RememberOrigin();
    if (!bFromStoredList) StoreReceivedList();
    if (g_vecPreferServIP.empty()) return 0;
    // Compared as text, so a host name that resolves to this address does not match. With a stored
    // list the search follows a failure of the current server, so a matching first entry is marked
    // as tried and the next one gets its turn.
    if (strcmp(g_vecPreferServIP[0].szIP, g_conn.host) == 0) {
        if (!bFromStoredList) {
            // Already on the preferred server: the search is over before it began.
            g_bNotProcessProxIP = 1;
            return 0;
        }
        g_vecPreferServIP[0].bTried = 1;
    }
    // A received list has been stored by now even when detection is off; only the search depends
    // on it.
    if (!IsProxDetectOn()) return 0;
    return StartWorker() ? 1 : 0;
}

DWORD WINAPI PreferIPThread(LPVOID) {
    WriteLog(LOG_DEBUG, L" begin PreferIPThread \n");
    // Created signalled, so the first wait returns at once and the first address needs no failure
    // code to start it.
    HANDLE hEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    g_hPreferIPEvent = hEvent;
    while (g_bProcessProxIP && hEvent) {
        WaitForSingleObject(hEvent, INFINITE);
        // An address that could not be used is passed over at once.
        while (g_bProcessProxIP && !ConnectNextPreferIP()) {
        }
    }
    // Cleared before the handle is closed, so that a later SetEvent through the global does not
    // meet a closed handle.
    g_hPreferIPEvent = nullptr;
    if (hEvent) CloseHandle(hEvent);
    WriteLog(LOG_DEBUG, L" End PreferIPThread \n");
    return 0;
}

bool ConnectNextPreferIP() {
    // Progress lives in the tried marks, not in an index, so each step scans from the start. The
    // position passed on counts from 1 for the log.
    for (size_t i = 0; i < g_vecPreferServIP.size(); ++i) {
        if (!g_vecPreferServIP[i].bTried) return TryAddress(g_vecPreferServIP[i], i + 1);
    }
    ReturnToOrigin();
    return true;
}

bool IsProxIP(uint32_t dwAddress) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    uint32_t dwHost = inet_addr(g_conn.host);
    if (dwHost != INADDR_NONE) {
        WriteLog(LOG_DEBUG, L"IsProxIP() : Is Use Ip Login\n");
    } else if (hostent* pHost = gethostbyname(g_conn.host)) {
        WriteLog(LOG_DEBUG, L"IsProxIP() : Is Use Ip DNS \n");
        // Only the first resolved address is compared. If the name cannot be resolved, dwHost
        // stays INADDR_NONE and matches no ordinary address.
        if (pHost->h_addr_list && pHost->h_addr_list[0]) memcpy(&dwHost, pHost->h_addr_list[0], 4);
    } else {
        WriteLog(LOG_ERR, L"IsProxIP() : bad ip address or host name\n, Last error code = %d\n", WSAGetLastError());
    }
    WSACleanup();
    return dwAddress == dwHost;
}

bool LoadSavedPreferIPs() {
    std::vector<std::wstring> entries;
    g_objXMLConfig.GetCurProxIPList(&entries);
    bool bAdded = false;
    // Entries are appended without clearing the vector or looking for duplicates, and malformed
    // ones are skipped.
    for (const std::wstring& e : entries) {
        PREFER_SERV_IP rec;
        if (!ParsePreferEntry(e, &rec)) continue;
        g_vecPreferServIP.push_back(rec);
        WriteLog(LOG_DEBUG, L"AddPreferServIPandPort ip = %S\n", rec.szIP);
        bAdded = true;
    }
    return bAdded;
}
