// The three small side logs of the credential code: UTF-16LE with a byte-order mark, one
// time-stamped line per call, moved aside above 10 MiB into ten numbered older files.
// Only diagnostic facts go here: never a PIN, a password or key material.
#pragma once
#include <windows.h>

// Where the three logs lie. Defaults: "C:\GMUSBKeyLog.txt", "C:\USBKeyLog.txt" and
// "C:\Brackmoor\Corvane\Corvane.txt"; tests point them elsewhere with SetSideLogPaths.
const wchar_t* GetGMUSBKeyLogPath();
const wchar_t* GetUSBKeyLogPath();
const wchar_t* GetCertSearchLogPath();
// Null arguments restore the defaults.
void SetSideLogPaths(const wchar_t* pszGMUSBKeyLog, const wchar_t* pszUSBKeyLog, const wchar_t* pszCertSearchLog);

constexpr long long SIDE_LOG_LIMIT = 10485760;  // a file above this size is moved aside
constexpr int SIDE_LOG_LINE_MAX = 1023;         // characters of one line, CR LF included

void LogToFile(const wchar_t* pszPath, const wchar_t* pszFormat, ...);
// 1 when the folder exists or was made, else 0.
int CreateLogDirectory(const wchar_t* pszFolder);
void RotateLogFile(const wchar_t* pszPath);
