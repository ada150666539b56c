// Shared by the login dialog's files: field buffers and the Login steps.
#pragma once
#include <windows.h>

struct USER_INFO;

// Characters, terminator included, of the buffers the dialog reads its fields into.
constexpr int LOGIN_NAME_BUF = 256;
constexpr int LOGIN_SERVER_BUF = 256;
constexpr int LOGIN_USER_BUF = 64;
constexpr int LOGIN_SECRET_BUF = 128;
constexpr int LOGIN_PORT_BUF = 16;

// Reads a field; false (and an empty text) when its text does not fit the buffer. A
// control that the template lacks reads as empty.
bool ReadLoginField(HWND hDlg, int nId, wchar_t* pszOut, int nCapacity);
// The record becomes the current saved connection (memory and file).
void MakeCurrentSavedConnection(const USER_INFO& rec);
// The Login command: checks, fills g_conn and starts the connection.
void RunLoginSteps(HWND hDlg);
