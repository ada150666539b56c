// The notification-area icon, its tooltip and balloons, and the tray menu, all derived from
// the connection state. Runs on the user-interface thread.
#pragma once
#include <windows.h>
#include <shellapi.h>

constexpr UINT ID_TRAY_ICON = 1000;
constexpr UINT WM_TRAY_NOTIFY = 0x8001;
constexpr UINT TRAY_INSERT_POSITION = 6;  // between Connect and Disconnect

extern HMENU g_hTrayMenu;
// The shell's notification-area call; tests put a recorder in its place.
extern BOOL(WINAPI* g_pfnShellNotifyIcon)(DWORD dwMessage, PNOTIFYICONDATAW pData);

void AddTrayIcon(HWND hWnd);
void RestoreTrayIcon(HWND hWnd);
void DeleteTrayIcon(HWND hWnd);
void ShowTrayBalloon(HWND hWnd, const wchar_t* pszText);
void UpdateTrayIcon(HWND hWnd);
void UpdateMenu();
void UpdateTrayIconAndMenu(HWND hWnd);
void OnTrayNotify(HWND hWnd, LPARAM lParam);
void CreateTrayMenu();
void DestroyTrayMenu();
void CheckAutoLoginMenuItem();
void CheckRunAtLogonMenuItem();

// Menu items by command; nothing happens when the menu or the item does not exist.
bool TrayMenuHasItem(UINT uId);
void EnableTrayMenuItem(UINT uId, bool bEnable);
void RemoveTrayMenuItem(UINT uId);
void InsertTrayMenuItem(UINT uId, const wchar_t* pszText, UINT uPosition = TRAY_INSERT_POSITION);
// Connect enabled and Disconnect grayed, or the other way round.
void SetConnectMenuItems(bool bConnectEnabled);
