#include "control/diagnostics_export.h"

#include "config/user_info.h"
#include "config/xml_config.h"
#include "control/conn_state.h"
#include "control/export_api.h"
#include "control/main_window.h"
#include "control/startup.h"
#include "platform/adapter.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include "ui/netinfo_format.h"
#include "ui/tray.h"
#include <iphlpapi.h>
#include <cstdio>
#include <vector>

namespace {

const wchar_t kCrLf[] = L"\r\n";
const wchar_t kFailedText[] = L"完了，异常了！";
const wchar_t kExportKey[] = L"SOFTWARE\\Brackmoor\\Brackmoor Corvane";
// A busy user-interface thread (a start-up poll, a login step) may take seconds to open
// the Log dialog; the automation client waits far longer than this for its reply.
constexpr DWORD kLogDialogWaitMs = 10000;
// Applied twice in ExportLogonUI, first for the dialog to appear and then for its thread to
// answer, so the two waits together can take about twenty seconds.
constexpr DWORD kLogonUIWaitMs = 10000;

// An id without a string leaves the zeroed buffer untouched, so the result is an empty text.
std::wstring LoadResText(UINT uId) {
    wchar_t szText[512] = {};
    LoadStringW(g_hResInstance, uId, szText, ARRAYSIZE(szText));
    return szText;
}

void AppendLine(std::wstring* pText, const wchar_t* pszLabel, const std::wstring& value) {
    pText->append(pszLabel);
    pText->append(value);
    pText->append(kCrLf);
}

std::wstring Thousands(uint32_t dwValue) {
    wchar_t sz[32] = {};
    FormatThousands(dwValue, sz, ARRAYSIZE(sz));
    return sz;
}

std::wstring Address(uint32_t dwNetOrder) {
    wchar_t sz[32] = {};
    FormatTunnelAddress(dwNetOrder, sz, ARRAYSIZE(sz));
    return sz;
}

// One star for each character, so "abc" becomes "***" and an empty field stays empty.
std::wstring Stars(const wchar_t* pszText) { return std::wstring(wcslen(pszText), L'*'); }

// Only the exact text "1" means yes; an empty or different value counts as no.
const wchar_t* YesNo(const wchar_t* pszFlag) { return wcscmp(pszFlag, L"1") == 0 ? L"是" : L"否"; }

const wchar_t* LoginModeName(const wchar_t* pszMode) {
    if (wcscmp(pszMode, L"0") == 0) return L"密码";
    if (wcscmp(pszMode, L"1") == 0) return L"密码 + PIN码";
    if (wcscmp(pszMode, L"2") == 0) return L"PIN码";
    return L"未知";
}

bool WriteExportPath(const wchar_t* pszName, wchar_t* pszPath) {
    return BuildExportFilePath(pszName, pszPath, MAX_PATH);
}

// ---- Interface and route files -----------------------------------------------------------
std::vector<BYTE> ReadAdaptersInfo() {
    // The first size is a guess. When it is too small, GetAdaptersInfo puts the needed size into
    // cb and the second call uses it. A list that grows between the two calls is not tried a third
    // time. Callers recognize failure by the empty vector.
    ULONG cb = 640;
    std::vector<BYTE> buffer(cb);
    DWORD r = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &cb);
    if (r == ERROR_BUFFER_OVERFLOW) {
        buffer.assign(cb, 0);
        r = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &cb);
    }
    if (r != NO_ERROR) buffer.clear();
    return buffer;
}

std::wstring Widen(const char* pszText) {
    // The room follows the longest adapter description; the addresses and the adapter's GUID that
    // also pass through here are far shorter.
    wchar_t sz[MAX_ADAPTER_DESCRIPTION_LENGTH + 8] = {};
    AnsiToWide(pszText, sz, ARRAYSIZE(sz));
    return sz;
}

bool IsUsableAddress(const char* pszAddress) { return pszAddress[0] && strcmp(pszAddress, "0.0.0.0") != 0; }

void AppendDnsServers(DWORD dwIndex, std::wstring* pText) {
    ULONG cb = 0;
    // Called without a buffer, the function reports the needed size through ERROR_BUFFER_OVERFLOW.
    // Any other answer means there is nothing to read, and the heading written by the caller stays
    // without entries.
    if (GetPerAdapterInfo(dwIndex, nullptr, &cb) != ERROR_BUFFER_OVERFLOW || cb < sizeof(IP_PER_ADAPTER_INFO)) return;
    std::vector<BYTE> buffer(cb);
    auto* pInfo = reinterpret_cast<IP_PER_ADAPTER_INFO*>(buffer.data());
    if (GetPerAdapterInfo(dwIndex, pInfo, &cb) != NO_ERROR) return;
    // The first list entry is part of the structure itself and is present even when no DNS server
    // is set. Its text is then empty and is skipped.
    for (const IP_ADDR_STRING* p = &pInfo->DnsServerList; p; p = p->Next)
        if (p->IpAddress.String[0]) AppendLine(pText, L"", Widen(p->IpAddress.String));
}

void AppendAdapter(const IP_ADAPTER_INFO& a, std::wstring* pText) {
    wchar_t szName[64] = {}, szMac[32] = {}, szType[64] = {};
    std::wstring description = Widen(a.Description).substr(0, 60);
    ShortenAdapterDescription(description.c_str(), szName, ARRAYSIZE(szName));
    AppendLine(pText, L"接口名称: ", szName);
    LoadAdapterTypeText(a.Type, szType, ARRAYSIZE(szType));
    AppendLine(pText, L"接口类型: ", szType);
    FormatW(szMac, ARRAYSIZE(szMac), L"%02X-%02X-%02X-%02X-%02X-%02X", a.Address[0], a.Address[1], a.Address[2],
            a.Address[3], a.Address[4], a.Address[5]);
    AppendLine(pText, L"物理地址: ", szMac);
    AppendLine(pText, L"IP地址类型: ", LoadResText(a.DhcpEnabled ? IDS_IP_DHCP : IDS_IP_MANUAL));
    AppendLine(pText, L"网络地址: ", Widen(a.IpAddressList.IpAddress.String));
    AppendLine(pText, L"子网掩码: ", Widen(a.IpAddressList.IpMask.String));
    const char* pszGateway = a.GatewayList.IpAddress.String;
    // Windows reports a missing gateway as 0.0.0.0. The label is still written, with nothing after
    // it, so the line is present for each adapter.
    AppendLine(pText, L"默认网关: ", IsUsableAddress(pszGateway) ? Widen(pszGateway) : L"");
    pText->append(kCrLf);
    AppendLine(pText, L"WINS地址: ", L"");
    if (a.HaveWins) {
        if (IsUsableAddress(a.PrimaryWinsServer.IpAddress.String))
            AppendLine(pText, L"", Widen(a.PrimaryWinsServer.IpAddress.String));
        // SecondaryWinsServer is an embedded entry as well, so the walk starts at its address and
        // follows Next from there.
        for (const IP_ADDR_STRING* p = &a.SecondaryWinsServer; p; p = p->Next)
            if (IsUsableAddress(p->IpAddress.String)) AppendLine(pText, L"", Widen(p->IpAddress.String));
    }
    pText->append(kCrLf);
    AppendLine(pText, L"DHCP: ", a.DhcpEnabled ? Widen(a.DhcpServer.IpAddress.String) : L"");
    pText->append(kCrLf);
    AppendLine(pText, L"DNS服务器地址: ", L"");
    AppendDnsServers(a.Index, pText);
    pText->append(kCrLf);
}

void BuildInterfaceText(std::wstring* pText) {
    wchar_t szGuid[256] = {};
    if (GetVirtualAdapterGuid(szGuid, ARRAYSIZE(szGuid)) != 0) return;
    std::vector<BYTE> buffer = ReadAdaptersInfo();
    if (buffer.empty()) {
        WriteLog(LOG_ERR, L"Call to GetAdaptersInfo failed.\n");
    } else {
        // The Next pointers lead into buffer, which therefore has to outlive the loop. AdapterName
        // holds the GUID as text and is compared without regard to case; the first match ends the
        // search.
        for (auto* p = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); p; p = p->Next) {
            if (_wcsicmp(Widen(p->AdapterName).c_str(), szGuid) != 0) continue;
            AppendAdapter(*p, pText);
            break;
        }
    }
    const int nStatus = GetAdapterOperStatus();
    if (nStatus < 0) return;
    std::wstring status;
    // Values outside these two pairs, for example 1 or 3, leave the status text empty but still
    // produce the line. A negative value has already left the function, so then the line is
    // missing altogether.
    if (nStatus == 0 || nStatus == 2) status = LoadResText(IDS_ADAPTER_DOWN);
    if (nStatus == 4 || nStatus == 5) status = LoadResText(IDS_ADAPTER_UP);
    AppendLine(pText, L"接口状态: ", status);
    pText->append(kCrLf);
}

void AppendRoute(const MIB_IPFORWARDROW& row, std::wstring* pText) {
    wchar_t sz[32] = {};
    for (DWORD dw : {row.dwForwardDest, row.dwForwardMask, row.dwForwardNextHop}) {
        FormatIPv4(dw, sz, ARRAYSIZE(sz));
        pText->append(sz).append(L"\t");
    }
    // The interface column shows the interface's address. Without one it falls back to the index
    // in hexadecimal, so index 26 appears as 1a.
    const DWORD dwAddress = GetInterfaceAddress(row.dwForwardIfIndex);
    if (dwAddress)
        FormatIPv4(dwAddress, sz, ARRAYSIZE(sz));
    else
        FormatW(sz, ARRAYSIZE(sz), L"%x", row.dwForwardIfIndex);
    pText->append(sz).append(L"\t");
    FormatW(sz, ARRAYSIZE(sz), L"%d", static_cast<int>(row.dwForwardMetric1));
    pText->append(sz).append(L"\t\r\n");
}

void BuildRouteText(std::wstring* pText) {
    pText->assign(L"目的地址\t子网掩码\t网关\t\t接口\t\t距离\r\n");
    int nIndex = -1;
    // The heading is already in the text, so a missing adapter or an unreadable table gives a file
    // with the heading alone. The failure text appears only when an exception is thrown.
    if (GetVirtualAdapterIndex(&nIndex) != 0) return;
    ULONG cb = 0;
    std::vector<BYTE> buffer;
    DWORD r = GetIpForwardTable(nullptr, &cb, FALSE);
    if (r == ERROR_INSUFFICIENT_BUFFER) {
        buffer.assign(cb, 0);
        r = GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data()), &cb, FALSE);
    }
    if (r != NO_ERROR || buffer.size() < sizeof(DWORD)) {
        WriteLog(LOG_ERR, L"GetIpForwardTable failed.\n");
        return;
    }
    const auto* pTable = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
    // The row count in the table is limited to the rows that the buffer can hold. A row takes 56
    // bytes, so a buffer of 564 bytes has room for (564 - 4) / 56 = 10 rows, whatever dwNumEntries
    // says.
    const size_t nRoom = (buffer.size() - sizeof(DWORD)) / sizeof(MIB_IPFORWARDROW);
    const size_t nRows = pTable->dwNumEntries < nRoom ? pTable->dwNumEntries : nRoom;
    for (size_t i = 0; i < nRows; ++i)
        if (pTable->table[i].dwForwardIfIndex == static_cast<DWORD>(nIndex)) AppendRoute(pTable->table[i], pText);
}

// A network file: the text, or the failure text when building it failed.
template <typename F>
int WriteNetworkFile(const wchar_t* pszPath, F build) {
    try {
        // The text lives inside the try block, so a half-built one is discarded on an exception
        // and the file receives only the failure text.
        std::wstring text;
        build(&text);
        WriteUnicodeTextFile(pszPath, text.c_str());
        return 0;
    } catch (...) {
        WriteUnicodeTextFile(pszPath, kFailedText);
        return -1;
    }
}

// ---- Dialogs ----------------------------------------------------------------------------
HWND FindLogDialog() { return FindOwnWindow(L"#32770", LoadResText(IDS_TITLE_LOG).c_str()); }

std::wstring ControlText(HWND hDlg, int nId, int nMax) {
    // nMax does not count the terminator, hence the extra character here and in the call. A longer
    // text is cut by GetDlgItemTextW.
    std::vector<wchar_t> buffer(static_cast<size_t>(nMax) + 1, 0);
    GetDlgItemTextW(hDlg, nId, buffer.data(), nMax + 1);
    return buffer.data();
}

std::wstring ComboItemText(HWND hCombo, int nIndex) {
    // CB_GETLBTEXT takes no capacity, so the length has to be known before the text is fetched. An
    // item of 255 characters just fits with its terminator; a longer one is returned as empty.
    const LRESULT nLength = SendMessageW(hCombo, CB_GETLBTEXTLEN, nIndex, 0);
    if (nLength == CB_ERR || nLength < 0 || nLength > 255) return L"";
    wchar_t sz[256] = {};
    SendMessageW(hCombo, CB_GETLBTEXT, nIndex, reinterpret_cast<LPARAM>(sz));
    return sz;
}

void AppendLogonUIText(HWND hDlg, std::wstring* pText) {
    if (HWND hCombo = GetDlgItem(hDlg, IDC_SAVED_CONNECTION)) {
        const LRESULT nSel = SendMessageW(hCombo, CB_GETCURSEL, 0, 0);
        // The selected entry comes first and the loop below skips it. Without a selection the
        // first line is empty, and as CB_ERR is -1 and equals no index, the loop then lists every
        // entry.
        AppendLine(pText, L"最近访问: ", nSel == CB_ERR ? L"" : ComboItemText(hCombo, static_cast<int>(nSel)));
        const LRESULT nCount = SendMessageW(hCombo, CB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < nCount; ++i)
            if (i != nSel) AppendLine(pText, L"最近访问: ", ComboItemText(hCombo, static_cast<int>(i)));
    }
    const struct {
        int nId;
        const wchar_t* pszLabel;
        bool bSecret;
    } fields[] = {{IDC_SERVER, L"服务器: ", false},
                  {IDC_PORT, L"端口: ", false},
                  {IDC_USERNAME, L"用户名: ", false},
                  {IDC_PASSWORD, L"密码: ", true},
                  {IDC_PIN, L"PIN码: ", true}};
    for (const auto& f : fields) {
        // A field that the dialog does not have is left out together with its label.
        if (!GetDlgItem(hDlg, f.nId)) continue;
        std::wstring value = ControlText(hDlg, f.nId, 255);
        AppendLine(pText, f.pszLabel, f.bSecret ? Stars(value.c_str()) : value);
        // For the password and the PIN this copy held the clear text, so it is overwritten before
        // its memory is released.
        SecureZeroMemory(&value[0], value.size() * sizeof(wchar_t));
    }
}

}  // namespace

// ---- Folder and files -------------------------------------------------------------------
bool QueryRegSzValue(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValue, wchar_t* pszOut) {
    pszOut[0] = 0;
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, pszSubkey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) return false;
    corvane::UniqueRegKey key(hKey);
    // 260 bytes are 130 characters. A longer value makes the query fail with ERROR_MORE_DATA, and
    // 130 characters without a terminator are refused below, so at most 129 are returned and
    // pszOut needs room for 130.
    DWORD cb = 260;
    BYTE data[262] = {};
    if (RegQueryValueExW(hKey, pszValue, nullptr, nullptr, data, &cb) != ERROR_SUCCESS) return false;
    // The stored text may lack its terminator: it must end within what was read.
    const size_t nChars = cb / sizeof(wchar_t);
    const wchar_t* pszData = reinterpret_cast<const wchar_t*>(data);
    size_t nLength = 0;
    while (nLength < nChars && pszData[nLength]) ++nLength;
    if (nLength >= 130) return false;
    wmemcpy(pszOut, pszData, nLength);
    pszOut[nLength] = 0;
    return true;
}

void BuildExportDir(wchar_t* pszOut, size_t nCapacity) {
    wchar_t szHome[MAX_PATH] = {};
    if (!QueryRegSzValue(HKEY_LOCAL_MACHINE, kExportKey, L"KOVRA_HOME", szHome)) szHome[0] = 0;
    // With no registry value the home is empty and the result is \Export, on the root of the
    // current drive. A path that cannot be formatted falls back to the same folder.
    if (!FormatW(pszOut, nCapacity, L"%s\\Export", szHome)) FormatW(pszOut, nCapacity, L"\\Export");
}

void WriteUnicodeTextFile(const wchar_t* pszPath, const wchar_t* pszText) {
    FILE* pFile = _wfopen(pszPath, L"w+b");
    if (!pFile) return;
    // FF FE marks the file as little-endian UTF-16, which is how Windows lays out wchar_t. The
    // file is opened in binary mode so that the line ends already in the text are written
    // unchanged.
    static const BYTE kBom[2] = {0xFF, 0xFE};
    fwrite(kBom, 1, sizeof(kBom), pFile);
    if (pszText) fwrite(pszText, sizeof(wchar_t), wcslen(pszText), pFile);
    fclose(pFile);
}

bool BuildExportFilePath(const wchar_t* pszName, wchar_t* pszOut, size_t nCapacity) {
    return FormatW(pszOut, nCapacity < MAX_PATH ? nCapacity : MAX_PATH, L"%s\\%s", g_objExportAPI.m_szExportDir,
                   pszName);
}

void WriteExportFile(const wchar_t* pszName, const wchar_t* pszText) {
    wchar_t szPath[MAX_PATH] = {};
    if (WriteExportPath(pszName, szPath)) WriteUnicodeTextFile(szPath, pszText);
}

// ---- Texts ------------------------------------------------------------------------------
std::wstring LoadStateText(int32_t nState) {
    switch (nState) {
    case CONN_STATE_DISCONNECTING: return LoadResText(IDS_STATE_DISCONNECTING);
    case CONN_STATE_DISCONNECTED: return LoadResText(IDS_STATE_DISCONNECTED);
    case CONN_STATE_CONNECTING: return LoadResText(IDS_STATE_CONNECTING);
    case CONN_STATE_RECONNECTING: return LoadResText(IDS_STATE_RECONNECTING);
    case CONN_STATE_CONNECTED: return LoadResText(IDS_STATE_CONNECTED);
    default: return LoadResText(IDS_STATE_UNKNOWN);
    }
}

void BuildStatisticsText(const TUNNEL_STATUS& s, int32_t nState, std::wstring* pText) {
    pText->clear();
    AppendLine(pText, L"服务器地址: ", Address(s.dwServerIP));
    AppendLine(pText, L"客户端地址: ", Address(s.dwClientIP));
    pText->append(kCrLf);
    wchar_t szSuite[64] = {};
    AppendLine(pText, L"密码组合: ",
               BuildCipherSuiteText(s.wCipher, s.wHash, szSuite, ARRAYSIZE(szSuite)) ? std::wstring(szSuite)
                                                                                     : LoadResText(IDS_STATE_UNKNOWN));
    const wchar_t* pszProtocol = ProtocolName(s.wProtocol);
    AppendLine(pText, L"密码版本: ", pszProtocol ? std::wstring(pszProtocol) : LoadResText(IDS_UNKNOWN));
    pText->append(kCrLf);
    AppendLine(pText, L"连接状态: ", LoadStateText(nState).substr(0, 31));
    pText->append(kCrLf);
    const wchar_t* pszCompression =
        s.wCompression == 0 ? L"None" : (s.wCompression == 2 ? L"Deflate" : nullptr);
    AppendLine(pText, L"压缩算法: ", pszCompression ? std::wstring(pszCompression) : LoadResText(IDS_UNKNOWN));
    wchar_t szRatio[32] = {};
    // A ratio that cannot be formatted drops its whole line, unlike the cipher suite, protocol and
    // compression lines, which then show an unknown text.
    if (FormatCompressionRatio(CompressionRatio(s.dwRecvCompValue, s.dwRecvCompBase), szRatio, ARRAYSIZE(szRatio)))
        AppendLine(pText, L"接收数据的压缩比: ", szRatio);
    if (FormatCompressionRatio(CompressionRatio(s.dwSendCompValue, s.dwSendCompBase), szRatio, ARRAYSIZE(szRatio)))
        AppendLine(pText, L"发送数据的压缩比: ", szRatio);
    pText->append(kCrLf);
    AppendLine(pText, L"发送的隧道数据包数: ", Thousands(s.dwPacketsSent));
    AppendLine(pText, L"接收的隧道数据包数: ", Thousands(s.dwPacketsRecv));
    pText->append(kCrLf);
    AppendLine(pText, L"发送的隧道字节数: ", Thousands(s.dwBytesSent));
    AppendLine(pText, L"接收的隧道字节数: ", Thousands(s.dwBytesRecv));
    pText->append(kCrLf);
    wchar_t szDuration[32] = {};
    FormatDurationText(s.dConnectedSeconds, szDuration, ARRAYSIZE(szDuration));
    AppendLine(pText, L"持续连接时间: ", szDuration);
    pText->append(kCrLf);
}

void BuildLoginInfoText(const USER_INFO& u, std::wstring* pText) {
    pText->clear();
    AppendLine(pText, L"最近访问: ", u.szAliasId);
    AppendLine(pText, L"服务器: ", u.szHost);
    AppendLine(pText, L"端口: ", u.szPort);
    AppendLine(pText, L"用户: ", u.szName);
    AppendLine(pText, L"登录模式: ", LoginModeName(u.szLoginMode));
    AppendLine(pText, L"记住密码: ", YesNo(u.szRemPassword));
    AppendLine(pText, L"密码: ", Stars(u.szPassword));
    AppendLine(pText, L"记住PIN码: ", YesNo(u.szRemPinWord));
    AppendLine(pText, L"PIN码: ", Stars(u.szPin));
    AppendLine(pText, L"最优通道: ", YesNo(u.szProxDetect));
}

// ---- Requests ---------------------------------------------------------------------------
int ExportStatisticsInfo(const wchar_t* pszPath) {
    return WriteNetworkFile(pszPath, [](std::wstring* pText) {
        const TUNNEL_STATUS status = GetTunnelStatus();
        BuildStatisticsText(status, status.nState, pText);
    });
}

int ExportInterfaceInfo(const wchar_t* pszPath) { return WriteNetworkFile(pszPath, BuildInterfaceText); }

int ExportRouteInfo(const wchar_t* pszPath) { return WriteNetworkFile(pszPath, BuildRouteText); }

int32_t ExportNetworkInfo() {
    const struct {
        const wchar_t* pszName;
        int (*pfnWrite)(const wchar_t*);
    } files[] = {{L"StatisticsInfo.txt", ExportStatisticsInfo},
                 {L"InterfaceInfo.txt", ExportInterfaceInfo},
                 {L"RouteInfo.txt", ExportRouteInfo}};
    for (const auto& f : files) {
        wchar_t szPath[MAX_PATH] = {};
        // The first failure ends the export. If the interface file fails, the statistics file has
        // already been written and the route file is not touched, so one from an earlier export
        // stays in place.
        if (!WriteExportPath(f.pszName, szPath) || f.pfnWrite(szPath) != 0) return EXPORT_RET_NETWORK_INFO_FAIL;
    }
    return EXPORT_RET_NETWORK_INFO_OK;
}

int32_t ExportPassword(const char* pszPassword) {
    try {
        if (!pszPassword) return EXPORT_RET_PASSWORD_FAIL;
        // One byte of the password yields at most one wide character, so the byte length plus the
        // terminator is enough room.
        std::vector<wchar_t> clear(strlen(pszPassword) + 1, 0);
        AnsiToWide(pszPassword, clear.data(), static_cast<int>(clear.size()));
        wchar_t szProtected[1024] = {};
        const bool bDone = pszPassword[0] && EncryptPassword(clear.data(), szProtected, ARRAYSIZE(szProtected));
        // The clear text is wiped before the result is examined, so this happens whether or not
        // the encryption succeeded. An empty password never reaches EncryptPassword and is
        // answered as a failure.
        SecureZeroMemory(clear.data(), clear.size() * sizeof(wchar_t));
        if (!bDone) return EXPORT_RET_PASSWORD_FAIL;
        WriteExportFile(L"Password.txt", szProtected);
        return EXPORT_RET_PASSWORD_OK;
    } catch (...) {
        return EXPORT_RET_PASSWORD_FAIL;
    }
}

namespace {

// The Log dialog that the last export closed: until its thread has ended it, it is still
// found by its title, and a menu command would only bring it to the front again.
HWND s_hClosedLog = nullptr;

// The Log dialog is ready to be read once its dialog manager has shown it: found earlier,
// its edit may not exist yet or may not hold the lines.
bool IsReadyLogDialog(HWND hLog) { return IsWindowVisible(hLog) && GetDlgItem(hLog, IDC_LOG_TEXT); }

// An open Log dialog, or a new one opened through the main window once the one closed last
// is gone; NULL when none is ready within the wait.
HWND WaitForLogDialog() {
    const DWORD dwStart = GetTickCount();
    bool bAsked = false;
    for (;;) {
        HWND hLog = FindLogDialog();
        if (hLog && hLog != s_hClosedLog && IsReadyLogDialog(hLog)) return hLog;
        if (!hLog && !bAsked) {
            s_hClosedLog = nullptr;
            const DWORD dwSpent = GetTickCount() - dwStart;
            bAsked = PostMainWindowCommand(IDM_LOG, dwSpent < kLogDialogWaitMs ? kLogDialogWaitMs - dwSpent : 0);
        }
        if (GetTickCount() - dwStart >= kLogDialogWaitMs) return nullptr;
        SleepEx(hLog == s_hClosedLog && hLog ? 20 : 100, TRUE);
    }
}

}  // namespace

int32_t ExportLogWndInfo() {
    try {
        HWND hLog = WaitForLogDialog();
        if (!hLog) return EXPORT_RET_LOG_WND_INFO_FAIL;
        std::wstring text = ControlText(hLog, IDC_LOG_TEXT, 63999);
        // Ended on its own thread, through its own Close: a dialog ended from here could
        // leave that thread's loop waiting.
        s_hClosedLog = hLog;
        PostMessageW(hLog, WM_COMMAND, IDCANCEL, 0);
        WriteExportFile(L"LogWndInfo.txt", text.c_str());
        return EXPORT_RET_LOG_WND_INFO_OK;
    } catch (...) {
        return EXPORT_RET_LOG_WND_INFO_FAIL;
    }
}

int32_t ClearLogWindow() {
    try {
        if (HWND hLog = FindLogDialog()) {
            HWND hEdit = GetDlgItem(hLog, IDC_LOG_TEXT);
            // Leaving here keeps the stored lines too, so the window and the store are cleared
            // together or not at all. Without a dialog only the stored lines are cleared.
            if (!hEdit) return EXPORT_RET_CLEAR_LOG_FAIL;
            SetWindowTextW(hEdit, L"");
            SendMessageW(hEdit, EM_LINESCROLL, 0, 250);
        }
        ClearLogLines();
        return EXPORT_RET_CLEAR_LOG_OK;
    } catch (...) {
        return EXPORT_RET_CLEAR_LOG_FAIL;
    }
}

int32_t ExportMenuInfo() {
    try {
        if (!g_hTrayMenu) return EXPORT_RET_MENU_INFO_FAIL;
        std::wstring text;
        const int nCount = GetMenuItemCount(g_hTrayMenu);
        for (int i = 0; i < nCount; ++i) {
            wchar_t szItem[200] = {};
            // The structure is set up anew for each item because GetMenuItemInfoW replaces cch
            // with the length of the text. Items without text, such as separators, are skipped,
            // and submenus are not entered.
            MENUITEMINFOW mii = {};
            mii.cbSize = sizeof(mii);
            mii.fMask = MIIM_STRING;
            mii.dwTypeData = szItem;
            mii.cch = ARRAYSIZE(szItem) - 1;
            if (GetMenuItemInfoW(g_hTrayMenu, static_cast<UINT>(i), TRUE, &mii) && szItem[0])
                text.append(szItem).append(kCrLf);
        }
        WriteExportFile(L"MenuInfo.txt", text.c_str());
        return EXPORT_RET_MENU_INFO_OK;
    } catch (...) {
        return EXPORT_RET_MENU_INFO_FAIL;
    }
}

int32_t ExportLoginInfo(const char* pszAlias) {
    try {
        wchar_t szAlias[USER_ALIAS_LEN] = {};
        // A missing alias, one that converts to nothing and one without a saved connection all get
        // the same answer, and no file is written for them.
        if (!pszAlias || AnsiToWide(pszAlias, szAlias, ARRAYSIZE(szAlias)) == 0) return EXPORT_RET_LOGIN_INFO_UNKNOWN;
        USER_INFO user;
        if (!g_objXMLConfig.FindUser(szAlias, &user)) return EXPORT_RET_LOGIN_INFO_UNKNOWN;
        std::wstring text;
        BuildLoginInfoText(user, &text);
        WriteExportFile(L"LoginInfo.txt", text.c_str());
        return EXPORT_RET_LOGIN_INFO_OK;
    } catch (...) {
        return EXPORT_RET_LOGIN_INFO_UNKNOWN;
    }
}

DWORD WINAPI ExportLogonUIThread(LPVOID) {
    // Showing the dialog can keep its thread busy for as long as the dialog is open, so it runs
    // here while ExportLogonUI goes on to read the fields.
    ShowLoginDialog(g_hLoginDlg, FALSE);
    return 0;
}

int32_t ExportLogonUI() {
    int32_t nResult = EXPORT_RET_LOGON_UI_FAIL;
    try {
        HANDLE hThread = CreateThread(nullptr, 0, ExportLogonUIThread, nullptr, 0, nullptr);
        // The request goes on even if the thread could not be created: a login dialog that is
        // already open can still be read, and otherwise the wait below runs out.
        if (hThread) CloseHandle(hThread);
        SleepEx(1000, TRUE);
        const DWORD dwStart = GetTickCount();
        while (!g_hLoginDlg && GetTickCount() - dwStart < kLogonUIWaitMs) SleepEx(100, TRUE);
        // No login dialog to read: nothing is exported, and the client is told so.
        if (HWND hDlg = g_hLoginDlg) {
            // A message sent to it is answered once its thread is back in the dialog's loop,
            // that is once the dialog has filled its fields.
            SendMessageTimeoutW(hDlg, WM_NULL, 0, 0, SMTO_NORMAL, kLogonUIWaitMs, nullptr);
            std::wstring text;
            AppendLogonUIText(hDlg, &text);
            WriteExportFile(L"LogonUI.txt", text.c_str());
            nResult = EXPORT_RET_LOGON_UI_OK;
        } else {
            WriteLog(LOG_ERR, L"Pell said : the login dialog did not open\n");
        }
    } catch (...) {
        nResult = EXPORT_RET_LOGON_UI_FAIL;
    }
    // Reached on each outcome, because the catch block sets the result instead of returning. An
    // exception while the fields are read therefore does not skip the closing of the dialog.
    EndLoginDialog(nullptr);
    return nResult;
}
