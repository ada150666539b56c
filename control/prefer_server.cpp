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
#include <cstring>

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
PreferStartConnectFn g_pfnPreferStartConnect = static_cast<int (*)(const CONN_INFO&, CLoginTurn*)>(StartConnect);

namespace {

// Reachability failures of the tunnel program (string-table ids): connect, socket, host,
// server, send, receive, SSL connect and close, select, login time-out, server time-out.
const int32_t kReachabilityCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 1002};

bool IsValidPort(int nPort) { return nPort >= 1 && nPort <= 65535; }

// The list and its open flag are changed by notification threads and walked by the worker:
// only under this lock, and read as copies.
CRITICAL_SECTION& PreferListLock() {
    static CRITICAL_SECTION& s_cs = corvane::NewProcessLock();
    return s_cs;
}

std::vector<PREFER_SERV_IP> CopyPreferList() {
    corvane::CritSecLock lock(PreferListLock());
    return g_vecPreferServIP;
}

// The request of the login being made, for a new attempt of its own.
CONN_INFO CurrentRequest() {
    CONN_INFO request;
    GetConnRequest(&request);
    return request;
}

std::string CurrentHost() {
    CONN_INFO request = CurrentRequest();
    std::string host(request.host, strnlen(request.host, sizeof(request.host)));
    SecureZeroMemory(&request, sizeof(request));
    return host;
}

// The pending saved connection becomes a copy of the record (the login dialog owns it).
void ReplacePending(const USER_INFO& record) { BuildPendingUserInfo(nullptr, &record); }

// Alias, host and port of the login in progress: g_conn is the server really being used;
// the alias is the pending saved connection's, else the current one's. Written with the
// list's lock, for the worker that goes back to them.
void RememberOrigin() {
    wchar_t szAlias[ARRAYSIZE(g_szOrigAlias)] = {}, szServer[ARRAYSIZE(g_szOrigServer)] = {};
    wchar_t szPort[ARRAYSIZE(g_szOrigPort)] = {};
    USER_INFO pending;
    if (GetPendingUserInfo(&pending)) {
        WcsCpyN(szAlias, pending.szAliasId, ARRAYSIZE(szAlias));
    } else {
        USER_INFO current;
        if (g_objXMLConfig.GetCurrentUser(&current)) WcsCpyN(szAlias, current.szAliasId, ARRAYSIZE(szAlias));
    }
    CONN_INFO request = CurrentRequest();
    corvane::ScopedWipe<CONN_INFO> wipe(request);
    request.host[sizeof(request.host) - 1] = 0;
    AnsiToWide(request.host, szServer, ARRAYSIZE(szServer));
    FormatW(szPort, ARRAYSIZE(szPort), L"%d", request.port);
    corvane::CritSecLock lock(PreferListLock());
    memcpy(g_szOrigAlias, szAlias, sizeof(szAlias));
    memcpy(g_szOrigServer, szServer, sizeof(szServer));
    memcpy(g_szOrigPort, szPort, sizeof(szPort));
}

void StoreReceivedList(const std::vector<PREFER_SERV_IP>& list) {
    WriteLog(LOG_DEBUG, L"begin Fresh xml SetCurProxIPList\n");
    std::vector<std::wstring> entries;
    for (const PREFER_SERV_IP& rec : list) {
        wchar_t szIP[50] = {}, szPort[50] = {}, szEntry[256] = {};
        AnsiToWide(rec.szIP, szIP, ARRAYSIZE(szIP));
        AnsiToWide(rec.szPort, szPort, ARRAYSIZE(szPort));
        if (FormatW(szEntry, ARRAYSIZE(szEntry), L"%s:%s", szIP, szPort)) entries.push_back(szEntry);
    }
    SetCurProxIPList(entries);
}

bool StartWorker() {
    {
        // One search at a time, also when two lists end at the same moment.
        corvane::CritSecLock lock(PreferListLock());
        if (g_bProcessProxIP && g_bPreferThreadStarted) return false;
        g_bPreferThreadStarted = 1;
        g_bProcessProxIP = 1;
    }
    HANDLE hThread = CreateThread(nullptr, 0, PreferIPThread, nullptr, 0, nullptr);
    if (!hThread) {
        WriteLog(LOG_ERR, L"Create PreferIPThread failed [%d]\n", GetLastError());
        g_bPreferThreadStarted = 0;
        g_bProcessProxIP = 0;
        return false;
    }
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

// Another login is being started: it is not the search's to replace; the search ends.
bool EndSearchForAnotherLogin() {
    WriteLog(LOG_INFO, L"PreferIPThread: another login is being started; the search ends\n");
    g_bNotProcessProxIP = 1;
    g_bProcessProxIP = 0;
    return true;
}

// rec is a copy; the list entry was marked tried.
bool TryAddress(const PREFER_SERV_IP& rec, size_t nPosition) {
    CLoginTurn turn;
    if (!turn.Owned()) return EndSearchForAnotherLogin();
    CONN_INFO request = CurrentRequest();
    corvane::ScopedWipe<CONN_INFO> wipe(request);
    int nPort = atoi(rec.szPort);
    SecureZeroMemory(request.host, sizeof(request.host));
    if (!IsValidPort(nPort) || StrCpyS(request.host, sizeof(request.host), rec.szIP) != 0) {
        WriteLog(LOG_ERR, L"Preferred server %d has an unusable address or port; skipped\n",
                 static_cast<int>(nPosition));
        return false;
    }
    request.port = nPort;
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
    FormatW(szAlias, ARRAYSIZE(szAlias), L"%s@%s:%d", szUser, szHost, nPort);
    WriteLog(LOG_DEBUG, L"szTempAlias = %s\n", szAlias);
    PendingForAddress(szAlias, szUser, szHost, szPort);
    return g_pfnPreferStartConnect(request, &turn) == 0;
}

void ReturnToOrigin() {
    CLoginTurn turn;
    if (!turn.Owned()) {
        EndSearchForAnotherLogin();
        return;
    }
    g_bNotProcessProxIP = 1;
    g_bProcessProxIP = 0;
    wchar_t szAlias[ARRAYSIZE(g_szOrigAlias)] = {}, szServer[ARRAYSIZE(g_szOrigServer)] = {};
    wchar_t szPort[ARRAYSIZE(g_szOrigPort)] = {};
    {
        corvane::CritSecLock lock(PreferListLock());
        memcpy(szAlias, g_szOrigAlias, sizeof(szAlias));
        memcpy(szServer, g_szOrigServer, sizeof(szServer));
        memcpy(szPort, g_szOrigPort, sizeof(szPort));
    }
    CONN_INFO request = CurrentRequest();
    corvane::ScopedWipe<CONN_INFO> wipe(request);
    char szHost[256] = {};
    if (WideToAnsi(szServer, szHost, sizeof(szHost)) > 0) {
        SecureZeroMemory(request.host, sizeof(request.host));
        StrCpyS(request.host, sizeof(request.host), szHost);
    }
    request.port = static_cast<int32_t>(wcstol(szPort, nullptr, 10));
    USER_INFO saved;
    if (GetPendingUserInfo(nullptr) && g_objXMLConfig.FindUser(szAlias, &saved)) ReplacePending(saved);
    g_pfnPreferStartConnect(request, &turn);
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
    if (g_bProcessProxIP) {
        WriteLog(LOG_DEBUG, L"AddPreferServIPandPort---Not accepet new IP\n");
        return 0;
    }
    if (dwAddress == 0) {
        bool bHasList = false;
        {
            corvane::CritSecLock lock(PreferListLock());
            g_bPreferListOpen = 0;
            bHasList = !g_vecPreferServIP.empty();
        }
        if (bHasList) ProcessPreferServIP(false);
        return 0;
    }
    PREFER_SERV_IP rec = {};
    in_addr addr;
    addr.s_addr = dwAddress;
    StrCpyS(rec.szIP, sizeof(rec.szIP), inet_ntoa(addr));
    snprintf(rec.szPort, sizeof(rec.szPort), "%d", static_cast<int>(ntohl(dwPort)));
    {
        corvane::CritSecLock lock(PreferListLock());
        if (!g_bPreferListOpen) {
            g_vecPreferServIP.clear();
            g_bPreferListOpen = 1;
        }
        g_vecPreferServIP.push_back(rec);
    }
    WriteLog(LOG_DEBUG, L"AddPreferServIPandPort ip = %d ,Port = %d\n", dwAddress, static_cast<int>(ntohl(dwPort)));
    return 0;
}

int ProcessPreferServIP(bool bFromStoredList) {
    WriteLog(LOG_DEBUG, L"begin ProcessPreferServIP \n");
    RememberOrigin();
    const std::vector<PREFER_SERV_IP> list = CopyPreferList();
    if (!bFromStoredList) StoreReceivedList(list);
    if (list.empty()) return 0;
    if (CurrentHost() == list[0].szIP) {
        if (!bFromStoredList) {
            // Already on the preferred server: the search is over before it began.
            g_bNotProcessProxIP = 1;
            return 0;
        }
        corvane::CritSecLock lock(PreferListLock());
        if (!g_vecPreferServIP.empty()) g_vecPreferServIP[0].bTried = 1;
    }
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
    PREFER_SERV_IP next = {};
    size_t nPosition = 0;
    {
        corvane::CritSecLock lock(PreferListLock());
        for (size_t i = 0; i < g_vecPreferServIP.size() && !nPosition; ++i) {
            if (g_vecPreferServIP[i].bTried) continue;
            g_vecPreferServIP[i].bTried = 1;
            next = g_vecPreferServIP[i];
            nPosition = i + 1;
        }
    }
    if (nPosition) return TryAddress(next, nPosition);
    ReturnToOrigin();
    return true;
}

bool IsProxIP(uint32_t dwAddress) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    const std::string host = CurrentHost();
    uint32_t dwHost = inet_addr(host.c_str());
    if (dwHost != INADDR_NONE) {
        WriteLog(LOG_DEBUG, L"IsProxIP() : Is Use Ip Login\n");
    } else if (hostent* pHost = gethostbyname(host.c_str())) {
        WriteLog(LOG_DEBUG, L"IsProxIP() : Is Use Ip DNS \n");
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
    for (const std::wstring& e : entries) {
        PREFER_SERV_IP rec;
        if (!ParsePreferEntry(e, &rec)) continue;
        {
            corvane::CritSecLock lock(PreferListLock());
            g_vecPreferServIP.push_back(rec);
        }
        WriteLog(LOG_DEBUG, L"AddPreferServIPandPort ip = %S\n", rec.szIP);
        bAdded = true;
    }
    return bAdded;
}
