/*
 * Opens the network information window with known tunnel values and checks its tab strip, its
 * three pages and the keyboard path between strip and page. The fixture writes the shared tunnel
 * status first and then opens the dialog modeless on the test's own thread, so sent messages act
 * at once and posted ones wait for a message loop. A modal run on a second thread checks that the
 * dialog can be ended while a page has the focus. The adapter tests register a real adapter as the
 * virtual one and compare the pages with what Windows reports. The last two tests call lookup
 * functions without a window.
 */
#include "control/conn_state.h"
#include "platform/adapter.h"
#include "res/resource.h"
#include "tests/support/driver.h"
#include "tests/ui_info/dialog_support.h"
#include "ui/netinfo_format.h"
#include "ui/netinfo_pages.h"
#include "ui/netinfo_window.h"
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <commctrl.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <cstring>
#include <vector>

using corvane::test::NetAddress;
using corvane::test::Narrow;

using namespace uitest;

namespace {

// GetFocus answers only for the calling thread's windows, and one test has the dialog on another
// thread. The structure must carry its size before the call; if the call fails, the zeroed focus
// comes back as null.
HWND FocusOf(HWND hDlg) {
    GUITHREADINFO info = {sizeof(info)};
    GetGUIThreadInfo(GetWindowThreadProcessId(hDlg, nullptr), &info);
    return info.hwndFocus;
}

void SetConnectedStatus() {
    CreateSharedLocks();
    TUNNEL_STATUS& s = g_tunnelStatus;
    s = TUNNEL_STATUS{};
    s.dwServerIP = NetAddress(203, 0, 113, 7);
    s.dwClientIP = 0xFFFFFFFFu;
    s.dwPacketsSent = 1234567;
    s.dwPacketsRecv = 999;
    s.dwBytesSent = 4294967295u;
    s.dwBytesRecv = 1000;
    // The fraction is cut when shown, giving 01:01:01.
    s.dConnectedSeconds = 3661.7;
    s.wCipher = 12;
    s.wHash = 5;
    s.wProtocol = 4;
    s.wCompression = 2;
    // 453 of 1000 is shown as 45.3%.
    s.dwRecvCompBase = 1000;
    s.dwRecvCompValue = 453;
    s.dwSendCompBase = 1000;
    s.dwSendCompValue = 1500;  // 150 %: the control keeps its text
    SetConnState(CONN_STATE_CONNECTED);
}

// The status is set before the dialog is created, because the General page is expected to be
// filled when the window opens.
class NetInfoWindow : public ::testing::Test {
protected:
    void SetUp() override {
        UseOwnResources();
        SetConnectedStatus();
        m_hDlg = CreateDialogParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_NETWORK_INFO), nullptr, NetInfoDlgProc, 0);
        ASSERT_NE(m_hDlg, nullptr);
        m_hTab = GetDlgItem(m_hDlg, IDC_NETINFO_TAB);
        ASSERT_NE(m_hTab, nullptr);
        // The tab state is reachable both through the global and through the tab control's user
        // data, and both must lead to the same object.
        ASSERT_EQ(g_pTabState, reinterpret_cast<TAB_STATE*>(GetWindowLongPtrW(m_hTab, GWLP_USERDATA)));
        ASSERT_EQ(g_pTabState->nPages, 3);
        // IsWindowVisible also looks at the parents, so the page checks would fail for all pages
        // while the dialog itself is hidden.
        ShowWindow(m_hDlg, SW_SHOW);
    }
    void TearDown() override {
        // The handle is null when creation failed, and TearDown runs in that case as well.
        if (m_hDlg) DestroyWindow(m_hDlg);
    }
    HWND Page(int i) const { return g_pTabState->ppPages[i]->hWnd; }
    int Selected() const { return static_cast<int>(SendMessageW(m_hTab, TCM_GETCURSEL, 0, 0)); }
    // Goes straight to the tab strip and returns once the key is handled, without passing through
    // a message loop.
    void Key(UINT vk) { SendMessageW(m_hTab, WM_KEYDOWN, vk, 0); }
    // Setting the selection by message does not notify the parent, unlike a real click, so the
    // change notification is sent by hand. Without it the page would not be switched.
    void SelectByClick(int i) {
        SendMessageW(m_hTab, TCM_SETCURSEL, i, 0);
        NMHDR h = {m_hTab, IDC_NETINFO_TAB, static_cast<UINT>(TCN_SELCHANGE)};
        SendMessageW(m_hDlg, WM_NOTIFY, IDC_NETINFO_TAB, reinterpret_cast<LPARAM>(&h));
    }
    HWND m_hDlg = nullptr;
    HWND m_hTab = nullptr;
};

TEST_F(NetInfoWindow, OpensTopmostWithThreeTabsAndGeneralShown) {
    EXPECT_EQ(TextOf(m_hDlg), StringOf(IDS_TITLE_NETWORK_INFO));
    EXPECT_TRUE(GetWindowLongPtrW(m_hDlg, GWL_EXSTYLE) & WS_EX_TOPMOST);
    ASSERT_EQ(SendMessageW(m_hTab, TCM_GETITEMCOUNT, 0, 0), 3);
    const wchar_t* titles[] = {L"General", L"Interface", L"Route"};
    for (int i = 0; i < 3; ++i) {
        wchar_t sz[32] = {};
        TCITEMW item = {};
        item.mask = TCIF_TEXT;
        item.pszText = sz;
        item.cchTextMax = 32;
        SendMessageW(m_hTab, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
        EXPECT_STREQ(sz, titles[i]);
        EXPECT_EQ(GetParent(Page(i)), m_hDlg);
    }
    EXPECT_EQ(Selected(), 0);
    EXPECT_TRUE(IsWindowVisible(Page(0)));
    EXPECT_FALSE(IsWindowVisible(Page(1)));
    EXPECT_FALSE(IsWindowVisible(Page(2)));
    // The strip's selection, the visible page and the recorded current page are separate things
    // that must agree.
    EXPECT_EQ(g_pTabState->hCurrentPage, Page(0));

    // Pages are stretched over the page area of the tab control.
    RECT rcPage = {}, expected = GetTabPageRect(m_hTab);
    GetWindowRect(Page(0), &rcPage);
    // The window rectangle comes in screen coordinates and is mapped to the dialog, where the
    // expected one lies. The expected right and bottom hold a width and a height, as the
    // comparisons show.
    MapWindowPoints(HWND_DESKTOP, m_hDlg, reinterpret_cast<POINT*>(&rcPage), 2);
    EXPECT_EQ(rcPage.left, expected.left);
    EXPECT_EQ(rcPage.top, expected.top);
    EXPECT_EQ(rcPage.right - rcPage.left, expected.right);
    EXPECT_EQ(rcPage.bottom - rcPage.top, expected.bottom);
    // The fixed frame never resizes the tab control.
    RECT rcTab = {}, rcClient = {};
    GetWindowRect(m_hTab, &rcTab);
    GetClientRect(m_hDlg, &rcClient);
    EXPECT_GT(rcTab.right - rcTab.left, rcClient.right / 2);
}

// First checks the texts from the fixture's values, then changes the status and calls the update
// functions directly, which avoids waiting for the timer.
TEST_F(NetInfoWindow, GeneralPageShowsTheTunnelStatus) {
    HWND h = Page(0);
    EXPECT_EQ(ItemText(h, IDC_STAT_SERVER), L"203.0.113.7");
    EXPECT_EQ(ItemText(h, IDC_STAT_CLIENT), L"0.0.0.0");
    EXPECT_EQ(ItemText(h, IDC_STAT_PACKETS_SENT), L"1,234,567");
    EXPECT_EQ(ItemText(h, IDC_STAT_PACKETS_RECV), L"999");
    EXPECT_EQ(ItemText(h, IDC_STAT_BYTES_SENT), L"4,294,967,295");
    EXPECT_EQ(ItemText(h, IDC_STAT_BYTES_RECV), L"1,000");
    EXPECT_EQ(ItemText(h, IDC_STAT_DURATION), L"01:01:01");
    EXPECT_EQ(ItemText(h, IDC_STAT_STATUS), L"Connected");
    EXPECT_EQ(ItemText(h, IDC_STAT_CIPHER), L"AES,SHA-256");
    EXPECT_EQ(ItemText(h, IDC_STAT_VERSION), L"TLSv1.2");
    EXPECT_EQ(ItemText(h, IDC_STAT_COMPRESSION), L"Deflate");
    EXPECT_EQ(ItemText(h, IDC_STAT_RATIO_RECV), L"45.3%");
    EXPECT_EQ(ItemText(h, IDC_STAT_RATIO_SENT), L"0");  // the template's text stays

    // The rows mix known and unknown codes so that each field has to fall back to "Unknown" on its
    // own. State 77, for example, is unknown while its cipher, protocol and compression still have
    // names.
    const struct {
        int32_t state;
        uint16_t cipher, hash, protocol, compression;
        const wchar_t *status, *suite, *version, *algorithm;
    } cases[] = {
        {CONN_STATE_DISCONNECTING, 0, 8, 5, 0, L"Disconnecting", L"Null", L"GMSSLv1", L"None"},
        {CONN_STATE_RECONNECTING, 127, 20, 3, 0xFFFF, L"Reconnecting", L"SM4,SM3", L"SSLv3", L"Unknown"},
        {CONN_STATE_DISCONNECTED, 0, 0, 9, 7, L"Disconnected", L"Unknown", L"Unknown", L"Unknown"},
        {77, 3, 2, 1, 2, L"Unknown", L"3DES,SHA-1", L"TLSv1", L"Deflate"},
    };
    for (const auto& c : cases) {
        SetConnState(c.state);
        g_tunnelStatus.wCipher = c.cipher;
        g_tunnelStatus.wHash = c.hash;
        g_tunnelStatus.wProtocol = c.protocol;
        g_tunnelStatus.wCompression = c.compression;
        UpdateConnStatus(h);
        UpdateCipherInfo(h);
        UpdateCompressionInfo(h);
        EXPECT_EQ(ItemText(h, IDC_STAT_STATUS), c.status);
        EXPECT_EQ(ItemText(h, IDC_STAT_CIPHER), c.suite);
        EXPECT_EQ(ItemText(h, IDC_STAT_VERSION), c.version);
        EXPECT_EQ(ItemText(h, IDC_STAT_COMPRESSION), c.algorithm);
    }
    // A base of 0 must give 0.0% and not a division by zero.
    g_tunnelStatus.dwRecvCompBase = 0;
    UpdateCompressionInfo(h);
    EXPECT_EQ(ItemText(h, IDC_STAT_RATIO_RECV), L"0.0%");
}

TEST_F(NetInfoWindow, OnlyTheShownPageRefreshes) {
    g_tunnelStatus.dwPacketsSent = 1000;
    // Long enough for the page's periodic refresh to run at least once.
    Pump(1400, m_hDlg);
    EXPECT_EQ(ItemText(Page(0), IDC_STAT_PACKETS_SENT), L"1,000");

    SelectByClick(2);
    EXPECT_FALSE(IsWindowVisible(Page(0)));
    EXPECT_TRUE(IsWindowVisible(Page(2)));
    EXPECT_EQ(g_pTabState->hCurrentPage, Page(2));
    // The value changes while the Route page is shown. The hidden General page must keep its old
    // "1,000", which shows that its refresh has stopped.
    g_tunnelStatus.dwPacketsSent = 2000000;
    Pump(1400, m_hDlg);
    EXPECT_EQ(ItemText(Page(0), IDC_STAT_PACKETS_SENT), L"1,000");

    SelectByClick(0);
    // Shown again, the page takes up its refresh and catches up with the value it missed.
    Pump(1400, m_hDlg);
    EXPECT_EQ(ItemText(Page(0), IDC_STAT_PACKETS_SENT), L"2,000,000");
}

// The selection runs 0, 0, 1, 2, 1, 0: Left on the first tab stays there and does not wrap round
// to the last.
TEST_F(NetInfoWindow, ArrowAndPageKeysOnTheTabStrip) {
    SetFocus(m_hTab);
    Key(VK_LEFT);
    EXPECT_EQ(Selected(), 0);
    EXPECT_TRUE(IsWindowVisible(Page(0)));
    Key(VK_RIGHT);
    EXPECT_EQ(Selected(), 1);
    EXPECT_TRUE(IsWindowVisible(Page(1)));
    EXPECT_FALSE(IsWindowVisible(Page(0)));
    Key(VK_PRIOR);  // tabs on top: Page Up selects the next tab
    EXPECT_EQ(Selected(), 2);
    EXPECT_TRUE(IsWindowVisible(Page(2)));
    Key(VK_NEXT);
    EXPECT_EQ(Selected(), 1);
    Key(VK_LEFT);
    EXPECT_EQ(Selected(), 0);
    EXPECT_TRUE(IsWindowVisible(Page(0)));
}

TEST_F(NetInfoWindow, DownEntersThePageEscReturnsThenEscCloses) {
    SetFocus(m_hTab);
    HWND hPage = Page(0);
    // The page loop takes this Esc: command 101 ends the loop and focuses the tab strip.
    PostMessageW(hPage, WM_KEYDOWN, VK_ESCAPE, 0);
    Key(VK_DOWN);
    EXPECT_EQ(GetFocus(), m_hTab);
    EXPECT_EQ(Selected(), 0);
    EXPECT_TRUE(IsWindowVisible(m_hDlg));
    // A second Esc reaches the dialog: Cancel ends it.
    PostMessageW(m_hTab, WM_KEYDOWN, VK_ESCAPE, 0);
    // The pump hands messages to IsDialogMessageW, which turns Esc into the Cancel command.
    Pump(300, m_hDlg);
    EXPECT_FALSE(IsWindowVisible(m_hDlg));
}

TEST_F(NetInfoWindow, ClickOnThePageBackgroundEntersThePage) {
    HWND hPage = Page(0);
    RECT rc = {};
    GetClientRect(hPage, &rc);
    // The corner is used because a control or group box under the point would take the click
    // instead of the page. The hit test needs the point in screen coordinates, while the button
    // message further down takes client ones.
    POINT pt = {rc.right - 2, rc.bottom - 2};  // below the group boxes
    ClientToScreen(hPage, &pt);
    EXPECT_EQ(SendMessageW(hPage, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y)), HTCLIENT);
    // As with the Down key, the Esc must be waiting already: the click runs the page loop and
    // returns only after it ends.
    PostMessageW(hPage, WM_KEYDOWN, VK_ESCAPE, 0);
    SendMessageW(hPage, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(rc.right - 2, rc.bottom - 2));
    EXPECT_EQ(GetFocus(), m_hTab);
}

TEST_F(NetInfoWindow, PageLoopEndsOnQuitAndPostsItAgain) {
    // The quit message is in the queue before the loop starts, so the loop meets it at once.
    PostQuitMessage(3);
    EXPECT_EQ(RunTabPageLoop(Page(0)), 0);
    MSG msg = {};
    // The loop has to post the quit again so that an outer loop can end too. Taking it out here
    // also keeps it from ending the message handling of later tests.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
}

TEST_F(NetInfoWindow, OkEndsTheDialog) {
    SendMessageW(m_hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    EXPECT_FALSE(IsWindowVisible(m_hDlg));
}

// As the main window opens it: modal, on a thread of its own here.
TEST(NetInfoModal, OkWhileAPageHasTheFocusEndsTheDialogAndTheNextOpenIsNew) {
    UseOwnResources();
    SetConnectedStatus();
    const std::wstring title = StringOf(IDS_TITLE_NETWORK_INFO);
    HWND hPrevious = nullptr;
    // Opened twice, so that state left over from the first window would show in the second.
    for (int nOpen = 0; nOpen < 2; ++nOpen) {
        // Written by the dialog's thread and read by this one, hence atomic.
        std::atomic<DWORD> dwThread{0};
        std::atomic<bool> bReturned{false};
        std::thread modal([&] {
            dwThread = GetCurrentThreadId();
            // Runs its own message loop and returns only when the dialog has ended, which is why
            // it needs a separate thread while the test presses buttons.
            DialogBoxParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_NETWORK_INFO), nullptr, NetInfoDlgProc, 0);
            bReturned = true;
        });
        // "#32770" is the class Windows gives to dialogs; the title and the process id narrow the
        // search to this window.
        HWND hDlg = corvane::test::WaitForWindow(L"#32770", title.c_str(), GetCurrentProcessId(), 10000);
        ASSERT_NE(hDlg, nullptr);
        EXPECT_NE(hDlg, hPrevious) << "a new window, not the ended one shown again";
        EXPECT_TRUE(corvane::test::WaitUntil([&] { return IsWindowVisible(hDlg) != FALSE; }, 5000)) << nOpen;
        // A click on the page's background runs the page loop with the focus in the page.
        HWND hPage = g_pTabState->ppPages[0]->hWnd;
        PostMessageW(hPage, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
        // The focus must be in the page, on the page window or one of its controls, before OK is
        // pressed. That is the situation under test: the page loop is then running inside the
        // dialog's loop.
        EXPECT_TRUE(corvane::test::WaitUntil(
            [&] { return FocusOf(hDlg) == hPage || IsChild(hPage, FocusOf(hDlg)); }, 5000));
        corvane::test::PressButton(hDlg, IDOK);
        bool bEnded = corvane::test::WaitUntil([&] { return bReturned.load(); }, 5000);
        EXPECT_TRUE(bEnded) << "the dialog's loop never saw its end";
        // A way out for a failed run, so that the join below can return: the quit ends the page
        // loop, which posts it again for the dialog's loop.
        if (!bEnded) PostThreadMessageW(dwThread, WM_QUIT, 0, 0);  // the page loop gives way to it
        modal.join();
        EXPECT_FALSE(IsWindow(hDlg));
        hPrevious = hDlg;
    }
}

// Known values for the Interface and Route pages: the virtual adapter's record is pointed at
// the prefix's adapter that carries the route to a public address, and what the pages show is
// compared with what GetAdaptersAddresses and GetBestRoute (not the pages' own calls) report.
class NetInfoAdapterPages : public NetInfoWindow {
protected:
    // Works in a fixed order: remember the old record, find the adapter that carries the route,
    // register it, then open the window.
    void SetUp() override {
        const std::wstring record = std::wstring(g_szNetClassKey) + L"\\0010";
        wchar_t szOld[64] = {};
        DWORD cb = sizeof(szOld);
        m_bHadRecord = RegGetValueW(HKEY_LOCAL_MACHINE, record.c_str(), L"NetCfgInstanceId", RRF_RT_REG_SZ, nullptr,
                                    szOld, &cb) == ERROR_SUCCESS;
        m_old = szOld;
        // Only asks the routing table which route would be used; nothing is sent to the address.
        ASSERT_EQ(GetBestRoute(NetAddress(198, 51, 100, 1), 0, &m_route), static_cast<DWORD>(NO_ERROR))
            << "the prefix has no route to a public address";
        ULONG cbAddr = 0;
        // The first call, without a buffer, reports the size that is needed.
        GetAdaptersAddresses(AF_INET, 0, nullptr, nullptr, &cbAddr);
        m_addresses.assign(cbAddr ? cbAddr : 1, 0);
        auto* p = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(m_addresses.data());
        ASSERT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, p, &cbAddr), static_cast<ULONG>(NO_ERROR));
        // Stops at the first adapter with the route's interface index. The pointer leads into
        // m_addresses, so that buffer must not be changed while it is in use.
        for (; p && !m_pAdapter; p = p->Next)
            if (p->IfIndex == m_route.dwForwardIfIndex) m_pAdapter = p;
        ASSERT_NE(m_pAdapter, nullptr);
        ASSERT_NE(m_pAdapter->FirstUnicastAddress, nullptr);
        wchar_t szGuid[64] = {};
        // The adapter's name is a narrow string holding its identifier, while the registry value
        // is written as wide text.
        MultiByteToWideChar(CP_ACP, 0, m_pAdapter->AdapterName, -1, szGuid, 64);
        // 12 bytes are the five characters and the terminator, at two bytes each.
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, record.c_str(), L"ComponentId", REG_SZ, L"qmsvc", 12), ERROR_SUCCESS);
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, record.c_str(), L"NetCfgInstanceId", REG_SZ, szGuid,
                                  static_cast<DWORD>((wcslen(szGuid) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        NetInfoWindow::SetUp();  // the window opens on the adapter now registered
    }
    void TearDown() override {
        // The window is closed before the registry value is put back, so it does not see the
        // adapter change.
        NetInfoWindow::TearDown();
        if (m_bHadRecord)
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, (std::wstring(g_szNetClassKey) + L"\\0010").c_str(), L"NetCfgInstanceId",
                            REG_SZ, m_old.c_str(), static_cast<DWORD>((m_old.size() + 1) * sizeof(wchar_t)));
    }
    std::wstring AdapterAddress() const {
        const auto* pIn = reinterpret_cast<const sockaddr_in*>(m_pAdapter->FirstUnicastAddress->Address.lpSockaddr);
        // The address lies in memory in network order, so its bytes can be printed from first to
        // last without swapping.
        const BYTE* b = reinterpret_cast<const BYTE*>(&pIn->sin_addr);
        return std::to_wstring(b[0]) + L"." + std::to_wstring(b[1]) + L"." + std::to_wstring(b[2]) + L"." +
               std::to_wstring(b[3]);
    }
    static std::wstring Dotted(DWORD dwNetOrder) {
        const BYTE* b = reinterpret_cast<const BYTE*>(&dwNetOrder);
        return std::to_wstring(b[0]) + L"." + std::to_wstring(b[1]) + L"." + std::to_wstring(b[2]) + L"." +
               std::to_wstring(b[3]);
    }
    // The row travels in the message parameter and the column in iSubItem. An empty text comes
    // back when nothing is written to the zeroed buffer.
    static std::wstring Cell(HWND hList, int nRow, int nColumn) {
        wchar_t sz[64] = {};
        LVITEMW item = {};
        item.iSubItem = nColumn;
        item.pszText = sz;
        item.cchTextMax = 64;
        SendMessageW(hList, LVM_GETITEMTEXTW, nRow, reinterpret_cast<LPARAM>(&item));
        return sz;
    }

    bool m_bHadRecord = false;
    std::wstring m_old;
    MIB_IPFORWARDROW m_route = {};
    std::vector<BYTE> m_addresses;
    const IP_ADAPTER_ADDRESSES* m_pAdapter = nullptr;
};

TEST_F(NetInfoAdapterPages, InterfacePageShowsTheVirtualAdapter) {
    HWND h = Page(1);
    const BYTE* m = m_pAdapter->PhysicalAddress;
    wchar_t szMac[32] = {};
    _snwprintf(szMac, 32, L"%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    EXPECT_EQ(ItemText(h, IDC_IF_MAC), szMac);
    EXPECT_EQ(ItemText(h, IDC_IF_ADDRESS), AdapterAddress());
    const ULONG nPrefix = m_pAdapter->FirstUnicastAddress->OnLinkPrefixLength;
    // A prefix of 24 gives 0xFFFFFFFF << 8 = 0xFFFFFF00, shown as 255.255.255.0. Zero is handled
    // apart, because shifting a 32-bit value by 32 is undefined.
    const DWORD dwMask = nPrefix ? htonl(0xFFFFFFFFu << (32 - nPrefix)) : 0;
    EXPECT_EQ(ItemText(h, IDC_IF_NETMASK), Dotted(dwMask));
    ASSERT_EQ(m_pAdapter->IfType, static_cast<IFTYPE>(IF_TYPE_ETHERNET_CSMACD)) << "the prefix's adapter is an Ethernet one";
    EXPECT_EQ(ItemText(h, IDC_IF_TYPE), L"Ethernet");
    const std::wstring description = m_pAdapter->Description;
    // The page shortens descriptions that are long or contain a dash. A short one without a dash
    // must match in full; for others the first 20 characters shown must begin the full
    // description.
    if (description.size() < 55 && description.find(L'-') == std::wstring::npos)
        EXPECT_EQ(ItemText(h, IDC_IF_NAME), description);
    else
        EXPECT_EQ(description.rfind(ItemText(h, IDC_IF_NAME).substr(0, 20), 0), 0u);
    // The page's text is compared with "Up" or "Down" only, so an adapter in another state fails
    // here with a clear cause.
    ASSERT_TRUE(m_pAdapter->OperStatus == IfOperStatusUp || m_pAdapter->OperStatus == IfOperStatusDown);
    EXPECT_EQ(ItemText(h, IDC_IF_STATUS), m_pAdapter->OperStatus == IfOperStatusUp ? L"Up" : L"Down");
}

TEST_F(NetInfoAdapterPages, RoutePageListsTheAdapterRoutes) {
    HWND hList = GetDlgItem(Page(2), IDC_ROUTE_LIST);
    HWND hHeader = reinterpret_cast<HWND>(SendMessageW(hList, LVM_GETHEADER, 0, 0));
    EXPECT_EQ(SendMessageW(hHeader, HDM_GETITEMCOUNT, 0, 0), 5);
    EXPECT_EQ(SendMessageW(hList, LVM_GETCOLUMNWIDTH, 0, 0), 100);
    EXPECT_EQ(SendMessageW(hList, LVM_GETCOLUMNWIDTH, 4, 0), 50);

    // The Route page is not the one shown, so the list is filled by a direct call instead of
    // waiting for a refresh.
    FillRouteList(Page(2));
    const int nRows = static_cast<int>(SendMessageW(hList, LVM_GETITEMCOUNT, 0, 0));
    ASSERT_GE(nRows, 1);
    // The route to the public address is among them, and every row is a route of the adapter.
    bool bFound = false;
    for (int i = 0; i < nRows; ++i) {
        EXPECT_EQ(Cell(hList, i, 3), AdapterAddress()) << "row " << i;
        // A row counts only when destination, mask, next hop and metric all match; the interface
        // column is checked for every row above.
        bFound |= Cell(hList, i, 0) == Dotted(m_route.dwForwardDest) && Cell(hList, i, 1) == Dotted(m_route.dwForwardMask) &&
                  Cell(hList, i, 2) == Dotted(m_route.dwForwardNextHop) &&
                  Cell(hList, i, 4) == std::to_wstring(m_route.dwForwardMetric1);
    }
    EXPECT_TRUE(bFound) << Narrow(Dotted(m_route.dwForwardDest) + L" via " + Dotted(m_route.dwForwardNextHop));
}

// Types outside the table, such as 71 and 0, must give the invalid text and not an empty one.
TEST(NetInfoLookups, AdapterTypeNames) {
    UseOwnResources();
    const struct {
        UINT type;
        const wchar_t* text;
    } cases[] = {{1, L"Other"}, {6, L"Ethernet"}, {9, L"Token Ring"}, {15, L"FDDI"}, {23, L"PPP"},
                 {24, L"Loopback"}, {28, L"SLIP"}, {71, L"Invalid Adapter Type"}, {0, L"Invalid Adapter Type"}};
    for (const auto& c : cases) {
        wchar_t sz[32] = {};
        LoadAdapterTypeText(c.type, sz, 32);
        EXPECT_STREQ(sz, c.text) << c.type;
    }
}

TEST(NetInfoLookups, InterfaceAddressOfTheLoopback) {
    ULONG cb = 0;
    GetIpAddrTable(nullptr, &cb, FALSE);
    // The first call only reports the size. The fallback keeps the buffer large enough for an
    // empty table if none was reported.
    std::vector<BYTE> buffer(cb ? cb : sizeof(MIB_IPADDRTABLE));
    auto* t = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data());
    ASSERT_EQ(GetIpAddrTable(t, &cb, FALSE), static_cast<DWORD>(NO_ERROR));
    ASSERT_GT(t->dwNumEntries, 0u);
    // An interface can hold several addresses; the lookup is expected to return the one that comes
    // first in the table.
    DWORD dwFirstOfIndex = 0;
    for (DWORD i = 0; i < t->dwNumEntries; ++i)
        if (t->table[i].dwIndex == t->table[0].dwIndex) {
            dwFirstOfIndex = t->table[i].dwAddr;
            break;
        }
    EXPECT_EQ(GetInterfaceAddress(t->table[0].dwIndex), dwFirstOfIndex);
    // An index that no interface is expected to have must give 0.
    EXPECT_EQ(GetInterfaceAddress(0x7FFFFFF0u), 0u);
}

}  // namespace
