#include "ui/netinfo_pages.h"
#include "control/conn_state.h"
#include "control/startup.h"
#include "platform/adapter.h"
#include "platform/log.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/netinfo_format.h"
#include "ui/netinfo_window.h"
#include <commctrl.h>
#include <iphlpapi.h>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

constexpr int kCounterChars = 16;
constexpr int kStateChars = 32;
constexpr int kTextChars = 256;
constexpr int kGuidChars = 256;
constexpr int kRouteColumnWidth = 100;
constexpr int kMetricColumnWidth = 50;

void SetItemText(HWND hPage, int nId, const wchar_t* pszText) { SetDlgItemTextW(hPage, nId, pszText); }

// nCapacity includes the terminator and is capped at kTextChars. It must stay above 0, because
// LoadStringW with a size of 0 stores a pointer in the buffer instead of text. The buffer starts
// zeroed, so a string that fails to load shows as empty text.
void SetItemString(HWND hPage, int nId, UINT uString, int nCapacity) {
    wchar_t szText[kTextChars] = {};
    LoadStringW(g_hResInstance, uString, szText, nCapacity < kTextChars ? nCapacity : kTextChars);
    SetItemText(hPage, nId, szText);
}

// The icon is a property of the window class, so other windows of that class in the process get it
// too. LoadIconW returns a shared icon, which needs no destroying, so repeated calls do not pile
// up handles.
void SetPageClassIcon(HWND hPage) {
    SetClassLongPtrW(hPage, GCLP_HICON,
                     reinterpret_cast<LONG_PTR>(LoadIconW(g_hResInstance, MAKEINTRESOURCEW(IDI_MAIN))));
}

// bShow is the wParam of WM_SHOWWINDOW, non-zero when the page is being shown. SetTimer with an id
// already in use on the same window replaces that timer, so repeated shows do not stack timers.
// The first tick comes a full period later.
void ToggleTimer(HWND hPage, WPARAM bShow, UINT_PTR uId, UINT uPeriod, TIMERPROC pfnProc) {
    if (bShow)
        SetTimer(hPage, uId, uPeriod, pfnProc);
    else
        KillTimer(hPage, uId);
}

void RunStatisticsUpdaters(HWND hPage) {
    FormatDuration(hPage);
    UpdateTrafficCounters(hPage);
    UpdateConnStatus(hPage);
    UpdateAddressInfo(hPage);
    UpdateCipherInfo(hPage);
    UpdateCompressionInfo(hPage);
}

void SetCounter(HWND hPage, int nId, uint32_t dwValue) {
    wchar_t szText[kCounterChars] = {};
    FormatThousands(dwValue, szText, kCounterChars);
    SetItemText(hPage, nId, szText);
}

// A new CONN_STATE_ value needs its own case here, or the page shows it as unknown.
UINT StateStringId(int32_t nState) {
    switch (nState) {
    case CONN_STATE_DISCONNECTING: return IDS_STATE_DISCONNECTING;
    case CONN_STATE_DISCONNECTED: return IDS_STATE_DISCONNECTED;
    case CONN_STATE_CONNECTING: return IDS_STATE_CONNECTING;
    case CONN_STATE_RECONNECTING: return IDS_STATE_RECONNECTING;
    case CONN_STATE_CONNECTED: return IDS_STATE_CONNECTED;
    default: return IDS_STATE_UNKNOWN;
    }
}

// A ratio of 100 or more leaves the control's previous text in place. A value of 50 against a base
// of 200 gives 25 and shows "25.0%"; a zero base shows "0.0%".
void SetRatio(HWND hPage, int nId, uint32_t dwValue, uint32_t dwBase) {
    wchar_t szText[kCounterChars] = {};
    if (FormatCompressionRatio(CompressionRatio(dwValue, dwBase), szText, kCounterChars))
        SetItemText(hPage, nId, szText);
}

// IP Helper texts are fixed 8-bit fields; a field without a terminator is cut at its end.
void FieldToWide(const char* pszField, size_t cbField, wchar_t* pszOut, int nCapacity) {
    // The four extra zero bytes keep the copy terminated even when n reaches its cap of 256.
    char szCopy[kTextChars + 4] = {};
    size_t n = strnlen(pszField, cbField);
    if (n > kTextChars) n = kTextChars;
    memcpy(szCopy, pszField, n);
    // Emptied first, so that the output is a valid string whatever the conversion does; nCapacity
    // must therefore be at least 1.
    pszOut[0] = L'\0';
    AnsiToWide(szCopy, pszOut, nCapacity);
}

// N is deduced from the array, so the field's real size bounds the read. A plain char pointer does
// not compile here, which keeps the size from being passed wrongly.
template <size_t N>
void SetFieldText(HWND hPage, int nId, const char (&field)[N]) {
    wchar_t szText[kTextChars] = {};
    FieldToWide(field, N, szText, kTextChars);
    SetItemText(hPage, nId, szText);
}

bool IsBlankAddress(const IP_ADDR_STRING& a) {
    size_t n = strnlen(a.IpAddress.String, sizeof(a.IpAddress.String));
    return n == 0 || (n == 7 && memcmp(a.IpAddress.String, "0.0.0.0", 7) == 0);
}

void AddListAddress(HWND hList, const IP_ADDR_STRING& a) {
    wchar_t szText[kTextChars] = {};
    FieldToWide(a.IpAddress.String, sizeof(a.IpAddress.String), szText, kTextChars);
    SendMessageW(hList, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(szText));
}

// The adapter list of GetAdaptersInfo, or an empty buffer (logged) on failure.
std::vector<BYTE> ReadAdaptersInfo() {
    // The first try has room for one adapter. With more, the call fails with ERROR_BUFFER_OVERFLOW
    // and puts the needed size in cb, and one second try follows. If the list grows again in
    // between, that try fails and the caller gets the empty buffer.
    std::vector<BYTE> buffer(sizeof(IP_ADAPTER_INFO));
    ULONG cb = static_cast<ULONG>(buffer.size());
    DWORD r = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &cb);
    if (r == ERROR_BUFFER_OVERFLOW) {
        buffer.assign(cb, 0);
        r = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &cb);
    }
    if (r != NO_ERROR) {
        WriteLog(LOG_ERR, L"Call to GetAdaptersInfo failed.\n");
        buffer.clear();
    }
    return buffer;
}

// The Next pointers and the result point into the buffer, so the result must not be used once the
// vector is changed or destroyed. GUIDs are compared without regard to case; no match gives
// nullptr.
const IP_ADAPTER_INFO* FindAdapter(const std::vector<BYTE>& buffer, const wchar_t* pszGuid) {
    if (buffer.empty()) return nullptr;
    for (auto* p = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); p; p = p->Next) {
        wchar_t szName[kTextChars] = {};
        FieldToWide(p->AdapterName, sizeof(p->AdapterName), szName, kTextChars);
        if (_wcsicmp(szName, pszGuid) == 0) return p;
    }
    return nullptr;
}

void ShowAdapterName(HWND hPage, const IP_ADAPTER_INFO& a) {
    wchar_t szDescription[kTextChars] = {}, szName[kTextChars] = {};
    FieldToWide(a.Description, sizeof(a.Description), szDescription, kTextChars);
    ShortenAdapterDescription(szDescription, szName, kTextChars);
    SetItemText(hPage, IDC_IF_NAME, szName);
}

void ShowAdapterMac(HWND hPage, const IP_ADAPTER_INFO& a) {
    wchar_t szText[kTextChars] = {};
    // "%02X" keeps leading zeros, so a byte of 5 prints as "05" and the text always has 17
    // characters.
    FormatW(szText, kTextChars, L"%02X-%02X-%02X-%02X-%02X-%02X", a.Address[0], a.Address[1], a.Address[2],
            a.Address[3], a.Address[4], a.Address[5]);
    SetItemText(hPage, IDC_IF_MAC, szText);
}

// Only the head of the gateway list is shown. A blank address clears the field, so a gateway from
// an earlier tick does not stay on screen.
void ShowAdapterGateway(HWND hPage, const IP_ADAPTER_INFO& a) {
    if (IsBlankAddress(a.GatewayList))
        SetItemText(hPage, IDC_IF_GATEWAY, L"");
    else
        SetFieldText(hPage, IDC_IF_GATEWAY, a.GatewayList.IpAddress.String);
}

void ShowAdapterWins(HWND hPage, const IP_ADAPTER_INFO& a) {
    HWND hList = GetDlgItem(hPage, IDC_IF_WINS_LIST);
    // Emptied before HaveWins is tested, so that servers listed by an earlier tick vanish once the
    // adapter has no WINS.
    SendMessageW(hList, LB_RESETCONTENT, 0, 0);
    if (!a.HaveWins) return;
    if (!IsBlankAddress(a.PrimaryWinsServer)) AddListAddress(hList, a.PrimaryWinsServer);
    // The first secondary server is embedded in the record and the others hang on its Next
    // pointer, so the walk starts at the member's address.
    for (const IP_ADDR_STRING* p = &a.SecondaryWinsServer; p; p = p->Next)
        if (!IsBlankAddress(*p)) AddListAddress(hList, *p);
}

void ShowAdapterDhcp(HWND hPage, const IP_ADAPTER_INFO& a) {
    if (a.DhcpEnabled) {
        SetFieldText(hPage, IDC_IF_DHCP_SERVER, a.DhcpServer.IpAddress.String);
        return;
    }
    SetItemText(hPage, IDC_IF_DHCP_SERVER, L"");
    SetItemText(hPage, IDC_IF_DHCP_LABEL, L"");
}

// Address and mask come from the first entry of IpAddressList; further addresses are not shown.
// IP_ADAPTER_INFO carries no DNS servers, so the last step queries IP Helper again by the
// adapter's index.
void ShowAdapter(HWND hPage, const IP_ADAPTER_INFO& a) {
    ShowAdapterName(hPage, a);
    ShowAdapterMac(hPage, a);
    wchar_t szType[kStateChars] = {};
    LoadAdapterTypeText(a.Type, szType, kStateChars);
    SetItemText(hPage, IDC_IF_TYPE, szType);
    SetFieldText(hPage, IDC_IF_ADDRESS, a.IpAddressList.IpAddress.String);
    SetFieldText(hPage, IDC_IF_NETMASK, a.IpAddressList.IpMask.String);
    SetItemString(hPage, IDC_IF_ADDRESS_TYPE, a.DhcpEnabled ? IDS_IP_DHCP : IDS_IP_MANUAL, kTextChars);
    ShowAdapterGateway(hPage, a);
    ShowAdapterWins(hPage, a);
    ShowAdapterDhcp(hPage, a);
    FillAdapterDnsList(hPage, a.Index);
}

void ShowAdapterStatus(HWND hPage) {
    int nStatus = GetAdapterOperStatus();
    // An unreadable status keeps the text already shown, whereas a status without a text of its
    // own, such as 1 or 3, clears it.
    if (nStatus == -1) return;
    if (nStatus == 0 || nStatus == 2)
        SetItemString(hPage, IDC_IF_STATUS, IDS_ADAPTER_DOWN, kTextChars);
    else if (nStatus == 4 || nStatus == 5)
        SetItemString(hPage, IDC_IF_STATUS, IDS_ADAPTER_UP, kTextChars);
    else
        SetItemText(hPage, IDC_IF_STATUS, L"");
}

// "%d.%d.%d.%d" of a network-order value, the form every route column uses.
void FormatRouteAddress(DWORD dwNetOrder, wchar_t* pszOut) { FormatIPv4(dwNetOrder, pszOut, kTextChars); }

// LVM_SETITEMTEXTW takes the row from wParam and needs only iSubItem and pszText, so the item's
// other fields stay zero. The control only reads the text, which makes the const_cast acceptable.
void SetRouteCell(HWND hList, int nRow, int nColumn, const wchar_t* pszText) {
    LVITEMW item = {};
    item.iSubItem = nColumn;
    item.pszText = const_cast<wchar_t*>(pszText);
    SendMessageW(hList, LVM_SETITEMTEXTW, nRow, reinterpret_cast<LPARAM>(&item));
}

// One buffer serves all five cells, because the list view copies each text during the message.
// Column 0 must be inserted first: it creates the row whose other cells are then set.
void AppendRouteRow(HWND hList, const MIB_IPFORWARDROW& r) {
    wchar_t szText[kTextChars] = {};
    FormatRouteAddress(r.dwForwardDest, szText);
    LVITEMW item = {};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(SendMessageW(hList, LVM_GETITEMCOUNT, 0, 0));
    item.pszText = szText;
    // The returned index is used from here on, since a sorting list view may place the row
    // somewhere other than at the end.
    int nRow = static_cast<int>(SendMessageW(hList, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (nRow < 0) return;
    FormatRouteAddress(r.dwForwardMask, szText);
    SetRouteCell(hList, nRow, 1, szText);
    FormatRouteAddress(r.dwForwardNextHop, szText);
    SetRouteCell(hList, nRow, 2, szText);
    // The interface is shown by its address. Without one its index is printed in hexadecimal, so
    // index 18 reads "12".
    DWORD dwAddress = GetInterfaceAddress(r.dwForwardIfIndex);
    if (dwAddress != 0)
        FormatRouteAddress(dwAddress, szText);
    else
        FormatW(szText, kTextChars, L"%x", static_cast<unsigned>(r.dwForwardIfIndex));
    SetRouteCell(hList, nRow, 3, szText);
    FormatW(szText, kTextChars, L"%d", static_cast<int>(r.dwForwardMetric1));
    SetRouteCell(hList, nRow, 4, szText);
}

// The unsorted IPv4 route table, or an empty buffer (logged) on failure.
std::vector<BYTE> ReadRouteTable() {
    ULONG cb = 0;
    // This call only asks for the size, so its failure is expected and its result is not tested.
    // If no size comes back, the buffer still holds one minimal table.
    GetIpForwardTable(nullptr, &cb, FALSE);
    std::vector<BYTE> buffer(cb ? cb : sizeof(MIB_IPFORWARDTABLE));
    cb = static_cast<ULONG>(buffer.size());
    // Routes added since the size query can make the table outgrow the buffer. The call then fails
    // and the caller gets an empty buffer until its next refresh.
    if (GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data()), &cb, FALSE) != NO_ERROR) {
        WriteLog(LOG_ERR, L"GetIpForwardTable failed.\n");
        buffer.clear();
    }
    return buffer;
}

}  // namespace

// ---- General -----------------------------------------------------------------------------

void FormatDuration(HWND hPage) {
    wchar_t szText[kCounterChars] = {};
    FormatDurationText(GetConnectedSeconds(), szText, kCounterChars);
    SetItemText(hPage, IDC_STAT_DURATION, szText);
}

void UpdateTrafficCounters(HWND hPage) {
    SetCounter(hPage, IDC_STAT_PACKETS_SENT, GetPacketsSent());
    SetCounter(hPage, IDC_STAT_PACKETS_RECV, GetPacketsRecv());
    SetCounter(hPage, IDC_STAT_BYTES_SENT, GetBytesSent());
    SetCounter(hPage, IDC_STAT_BYTES_RECV, GetBytesRecv());
}

void UpdateConnStatus(HWND hPage) {
    try {
        SetItemString(hPage, IDC_STAT_STATUS, StateStringId(GetConnState()), kStateChars);
    } catch (...) {
        WriteLog(LOG_INFO, L"Pell said : OMG, Crash in UpdateConnStatus( )\n");
    }
}

void UpdateAddressInfo(HWND hPage) {
    wchar_t szText[kCounterChars] = {};
    FormatTunnelAddress(GetServerIP(), szText, kCounterChars);
    SetItemText(hPage, IDC_STAT_SERVER, szText);
    FormatTunnelAddress(GetClientIP(), szText, kCounterChars);
    SetItemText(hPage, IDC_STAT_CLIENT, szText);
}

void UpdateCipherInfo(HWND hPage) {
    wchar_t szSuite[kStateChars] = {};
    if (BuildCipherSuiteText(GetCipherId(), GetHashId(), szSuite, kStateChars))
        SetItemText(hPage, IDC_STAT_CIPHER, szSuite);
    else
        SetItemString(hPage, IDC_STAT_CIPHER, IDS_STATE_UNKNOWN, kStateChars);
    const wchar_t* pszProtocol = ProtocolName(GetProtocolId());
    if (pszProtocol)
        SetItemText(hPage, IDC_STAT_VERSION, pszProtocol);
    else
        SetItemString(hPage, IDC_STAT_VERSION, IDS_UNKNOWN, kStateChars);
}

void UpdateCompressionInfo(HWND hPage) {
    const TUNNEL_STATUS s = GetTunnelStatus();
    const wchar_t* pszAlgorithm = CompressionName(s.wCompression);
    if (pszAlgorithm)
        SetItemText(hPage, IDC_STAT_COMPRESSION, pszAlgorithm);
    else
        SetItemString(hPage, IDC_STAT_COMPRESSION, IDS_UNKNOWN, kStateChars);
    SetRatio(hPage, IDC_STAT_RATIO_RECV, s.dwRecvCompValue, s.dwRecvCompBase);
    SetRatio(hPage, IDC_STAT_RATIO_SENT, s.dwSendCompValue, s.dwSendCompBase);
}

VOID CALLBACK StatisticsTimerProc(HWND hPage, UINT, UINT_PTR, DWORD) { RunStatisticsUpdaters(hPage); }

INT_PTR CALLBACK StatisticsPageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    SetPageClassIcon(hPage);
    // The message is not finished here: after the timer is switched it still goes on to
    // DefTabPageProc.
    if (uMsg == WM_SHOWWINDOW)
        ToggleTimer(hPage, wParam, STATISTICS_TIMER_ID, STATISTICS_TIMER_MS, StatisticsTimerProc);
    if (uMsg == WM_INITDIALOG) {
        RunStatisticsUpdaters(hPage);
        return TRUE;
    }
    return DefTabPageProc(hPage, uMsg, wParam, lParam);
}

// ---- Interface ---------------------------------------------------------------------------

void UpdateInterfacePage(HWND hPage) {
    wchar_t szGuid[kGuidChars] = {};
    // Without a GUID the whole page stays as it was. If the GUID is known but the adapter is not
    // listed, the old details stay and only the status is refreshed.
    if (GetVirtualAdapterGuid(szGuid, kGuidChars) != 0) return;
    // Must stay alive until ShowAdapter returns, because pAdapter points into it.
    std::vector<BYTE> adapters = ReadAdaptersInfo();
    const IP_ADAPTER_INFO* pAdapter = FindAdapter(adapters, szGuid);
    if (pAdapter) ShowAdapter(hPage, *pAdapter);
    ShowAdapterStatus(hPage);
}

void FillAdapterDnsList(HWND hPage, DWORD dwIfIndex) {
    ULONG cb = 0;
    // With a null buffer the expected answer is ERROR_BUFFER_OVERFLOW and the needed size. Any
    // other answer, or a size below one record, means there is nothing to read.
    if (GetPerAdapterInfo(dwIfIndex, nullptr, &cb) != ERROR_BUFFER_OVERFLOW || cb < sizeof(IP_PER_ADAPTER_INFO)) return;
    std::vector<BYTE> buffer(cb);
    auto* pInfo = reinterpret_cast<IP_PER_ADAPTER_INFO*>(buffer.data());
    if (GetPerAdapterInfo(dwIfIndex, pInfo, &cb) != NO_ERROR) return;
    HWND hList = GetDlgItem(hPage, IDC_IF_DNS_LIST);
    // Emptied only after both queries succeeded, which is what preserves the old entries on
    // failure.
    SendMessageW(hList, LB_RESETCONTENT, 0, 0);
    // The first entry is embedded in the record and has an empty string when no server is set, so
    // empty texts are skipped.
    for (const IP_ADDR_STRING* p = &pInfo->DnsServerList; p; p = p->Next)
        if (strnlen(p->IpAddress.String, sizeof(p->IpAddress.String)) != 0) AddListAddress(hList, *p);
}

VOID CALLBACK InterfaceTimerProc(HWND hPage, UINT, UINT_PTR, DWORD) { UpdateInterfacePage(hPage); }

INT_PTR CALLBACK InterfacePageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_SHOWWINDOW)
        ToggleTimer(hPage, wParam, INTERFACE_TIMER_ID, INTERFACE_TIMER_MS, InterfaceTimerProc);
    // Unlike on the other two pages, WM_INITDIALOG goes on to DefTabPageProc after the fill.
    if (uMsg == WM_INITDIALOG) UpdateInterfacePage(hPage);
    return DefTabPageProc(hPage, uMsg, wParam, lParam);
}

// ---- Route -------------------------------------------------------------------------------

void InitRouteListColumns(HWND hPage) {
    // Must run once for each list; a second run would insert another five columns. The order of
    // ids has to match the column numbers 0 to 4 that AppendRouteRow fills.
    HWND hList = GetDlgItem(hPage, IDC_ROUTE_LIST);
    const UINT ids[] = {IDS_ROUTE_DESTINATION, IDS_ROUTE_NETMASK, IDS_ROUTE_GATEWAY, IDS_ROUTE_INTERFACE,
                        IDS_ROUTE_METRIC};
    for (int i = 0; i < 5; ++i) {
        wchar_t szTitle[kStateChars] = {};
        LoadStringW(g_hResInstance, ids[i], szTitle, kStateChars);
        LVCOLUMNW column = {};
        column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
        column.cx = i == 4 ? kMetricColumnWidth : kRouteColumnWidth;
        column.pszText = szTitle;
        column.iSubItem = i;
        SendMessageW(hList, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }
}

void FillRouteList(HWND hPage) {
    HWND hList = GetDlgItem(hPage, IDC_ROUTE_LIST);
    // Emptied before the table is read, so a failed read or a missing adapter index leaves an
    // empty list rather than outdated routes.
    SendMessageW(hList, LVM_DELETEALLITEMS, 0, 0);
    std::vector<BYTE> buffer = ReadRouteTable();
    if (buffer.empty()) return;
    int nIndex = -1;
    if (GetVirtualAdapterIndex(&nIndex) != 0) return;
    const auto* pTable = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
    // Bounds the row count by what the buffer can hold. A row is 56 bytes and the rows start at
    // offset 4, so a buffer of 172 bytes fits 3 rows, and a reported count of 5 would be cut to 3.
    size_t nFit = (buffer.size() - offsetof(MIB_IPFORWARDTABLE, table)) / sizeof(MIB_IPFORWARDROW);
    DWORD dwCount = pTable->dwNumEntries < nFit ? pTable->dwNumEntries : static_cast<DWORD>(nFit);
    for (DWORD i = 0; i < dwCount; ++i)
        if (pTable->table[i].dwForwardIfIndex == static_cast<DWORD>(nIndex)) AppendRouteRow(hList, pTable->table[i]);
}

VOID CALLBACK RouteTimerProc(HWND hPage, UINT, UINT_PTR, DWORD) { FillRouteList(hPage); }

INT_PTR CALLBACK RoutePageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    SetPageClassIcon(hPage);
    // With this period a route change can take up to ten seconds to appear.
    if (uMsg == WM_SHOWWINDOW) ToggleTimer(hPage, wParam, ROUTE_TIMER_ID, ROUTE_TIMER_MS, RouteTimerProc);
    if (uMsg == WM_INITDIALOG) {
        // The columns come first, because the rows' cells need columns to be shown in.
        InitRouteListColumns(hPage);
        FillRouteList(hPage);
        return TRUE;
    }
    return DefTabPageProc(hPage, uMsg, wParam, lParam);
}

// ---- Unused ------------------------------------------------------------------------------

void SetGroupTitleFont(HWND hPage) {
    LOGFONTW font = {};
    font.lfWeight = FW_BOLD;
    HFONT hFont = CreateFontIndirectW(&font);
    const int ids[] = {IDC_STAT_ADDRESS_LABEL, IDC_STAT_CRYPTO_LABEL, IDC_STAT_PACKETS_LABEL, IDC_STAT_BYTES_LABEL,
                       IDC_STAT_STATUS_LABEL};
    for (int nId : ids) SendDlgItemMessageW(hPage, nId, WM_SETFONT, reinterpret_cast<WPARAM>(hFont), TRUE);
}
