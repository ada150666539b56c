// The dormant update check: the updater "Relivo.exe" of the program's folder is asked for a
// newer version once a connection is up, fetches it on request, and the downloaded installer
// is run only when it carries a valid Authenticode signature. Nothing starts it yet.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>

// Thread routine; parameter: pointer to an int32 mode (1 address from "RelivoUrl", 2 address
// built from the current saved connection). 1 for a missing mode or missing login data.
DWORD WINAPI CheckForNewVersion(LPVOID pMode);
// The updater's exit code (1 none, 2 newer exists, 3 fetched), or 4 when it cannot be started.
int CheckUpdate(const wchar_t* pszUrl, const wchar_t* pszLocalFile, const wchar_t* pszVersion);
int UpdateFiles(const wchar_t* pszUrl, const wchar_t* pszLocalFile, const wchar_t* pszVersion);
// 0 started; -1 the installer is missing or its signature does not verify; -2 not started.
int32_t RunUpdatePackage();
// 0 and "%u.%u.%u.%u", or the Windows error code.
DWORD GetFileVersionText(const wchar_t* pszPath, wchar_t* pszOut, size_t nCapacity);
// 1 missing or not older; 2 older; 4 unreadable version.
int CompareFileVersion(const wchar_t* pszLocalFile, const wchar_t* pszVersion);

// ---- Pieces, exposed for tests -----------------------------------------------------------
// A command-line field the updater can take as one word: not empty, no blank, quote or control.
bool IsSafeUpdaterArgument(const wchar_t* pszText);
// "\"<folder>Relivo.exe\" <verb> url file version kind -"; false when a field is unsafe or
// the line does not fit nCapacity.
bool BuildUpdaterCommandLine(const wchar_t* pszExeFolder, const wchar_t* pszVerb, const wchar_t* pszUrl,
                             const wchar_t* pszLocalFile, const wchar_t* pszVersion, const wchar_t* pszKind,
                             wchar_t* pszOut, size_t nCapacity);
// "cookie", "password", or nullptr for a login kind the updater does not know.
const wchar_t* UpdaterLoginKind(bool bSessionCookie, int32_t nAuthType);
// WinVerifyTrust with the Authenticode policy, no UI, whole chain revocation checks; with
// hFile, the open file is what is checked.
bool IsAuthenticodeSigned(const wchar_t* pszPath, HANDLE hFile = nullptr);
// "https://<user>:<credential>@host:port/file" with user and credential as one-line Base64
// of their UTF-16 bytes, "+", "/" and "=" percent-encoded; false when it exceeds 511
// characters (nothing is cut).
bool BuildRelivoAddress(const wchar_t* pszUser, const wchar_t* pszCredential, const wchar_t* pszHost,
                        const wchar_t* pszPort, const wchar_t* pszFile, std::wstring* pOut);
// The installer opened for reading with no write or delete sharing, or none.
HANDLE OpenInstallerForRun(const wchar_t* pszPath);
