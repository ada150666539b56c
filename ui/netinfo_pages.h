// The three pages of the Network Information window: General (the tunnel's statistics from
// g_tunnelStatus), Interface (the virtual adapter as IP Helper reports it) and Route (the
// routes through the virtual adapter). Each refreshes on a timer of its own while shown.
#pragma once
#include <windows.h>

constexpr UINT_PTR STATISTICS_TIMER_ID = 1;
constexpr UINT STATISTICS_TIMER_MS = 1000;
constexpr UINT_PTR INTERFACE_TIMER_ID = 2;
constexpr UINT INTERFACE_TIMER_MS = 1000;
constexpr UINT_PTR ROUTE_TIMER_ID = 4;
constexpr UINT ROUTE_TIMER_MS = 10000;

INT_PTR CALLBACK StatisticsPageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK InterfacePageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK RoutePageProc(HWND hPage, UINT uMsg, WPARAM wParam, LPARAM lParam);
VOID CALLBACK StatisticsTimerProc(HWND hPage, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
VOID CALLBACK InterfaceTimerProc(HWND hPage, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);
VOID CALLBACK RouteTimerProc(HWND hPage, UINT uMsg, UINT_PTR idEvent, DWORD dwTime);

// General page updaters, run in this order by the timer.
void FormatDuration(HWND hPage);
void UpdateTrafficCounters(HWND hPage);
void UpdateConnStatus(HWND hPage);
void UpdateAddressInfo(HWND hPage);
void UpdateCipherInfo(HWND hPage);
void UpdateCompressionInfo(HWND hPage);

void UpdateInterfacePage(HWND hPage);
// Fills list box 1041 with the DNS servers of the interface; kept as it was on failure.
void FillAdapterDnsList(HWND hPage, DWORD dwIfIndex);
void InitRouteListColumns(HWND hPage);
void FillRouteList(HWND hPage);
// Unused by the program: the section titles keep the page's font.
void SetGroupTitleFont(HWND hPage);
