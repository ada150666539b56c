// Keeps one fresh copy of the tunnel program of the program's folder alive, and tells
// whether the virtual adapter's service runs.
#pragma once
#include <windows.h>
#include <cstddef>

constexpr wchar_t VANTOR_EXE_NAME[] = L"Vantor.exe";
constexpr DWORD KILL_WAIT_MS = 5000;  // bound of the wait for ended copies to go away

// Ends every copy of the program folder's Vantor.exe, waits for them, and starts it again by
// its quoted full path: 0 started, -2 not started, -1 on an exception.
int RestartVantor();
// Ends every process of that file name whose image lies in the program's folder and waits
// (bounded) until they are gone: 0, -2 without a process snapshot, -1 on an exception.
int KillProcessByName(const wchar_t* pszExeName);
// 1 when a process of that file name runs from the program's folder, else 0.
int IsProcessRunning(const wchar_t* pszExeName);
// Starts the program folder's Vantor.exe. The command line only names the file: the bare
// name, or its full path in the program's folder, quoted or not; anything else is
// refused. 0 started, -2 refused or failed, -1 on an exception.
int CreateVantorProcess(const wchar_t* pszCommandLine);
// True when the service "qmsvc" runs.
bool IsServiceDriveReady();

// "<program folder><name>"; false (and an empty text) when it does not fit.
bool GetProgramFolderFile(const wchar_t* pszName, wchar_t* pszPath, size_t nCapacity);
// True when the process's image is the named file of the program's folder (the same file,
// whatever path it was started by). The Vantor.exe this program started last is known by its
// process id without a second look.
bool IsProgramFolderProcess(DWORD dwProcessId, const wchar_t* pszExeName);
// True when the process is the last Vantor.exe that CreateVantorProcess started (its handle is
// held, so the id names no other process).
bool IsStartedVantor(DWORD dwProcessId);
// True when both handles are open on one file: the same volume serial number and file index.
bool IsSameFile(HANDLE hA, HANDLE hB);
