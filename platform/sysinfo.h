// Where the program lies, the user-interface language, the Windows version, and folder creation.
#pragma once
#include <windows.h>
#include <imm.h>
#include <string>
#include <vector>

int SetCurrentDirToExeDir();
LANGID GetUILanguage();
using ImmReleaseContextFn = BOOL(WINAPI*)(HWND, HIMC);
// The rule of NT before 5: the languages of ntdll's version resource give the answer when
// there are one or two (the last), else 0; 1033 becomes 3076 when the input-method library's
// ImmReleaseContext (NULL when missing) answers non-zero.
LANGID OldNtUILanguage(const std::vector<WORD>& versionLangs, ImmReleaseContextFn pfnImmReleaseContext);
// The Chinese resource library "<program folder>\<id>\mui.dll", loaded as a data file.
HMODULE LoadLanguageDll(LANGID wLangId);
bool IsVistaOrLater();
int RecursiveCreateDiretory(const wchar_t* pszPath);
void GetOSProductName(wchar_t* pszName, int nCapacity);
// The product name of a reported version (NULL: none is written); bWin10 and dwBuild from the
// true version numbers, bServerR2 the system metric of Server 2003 R2.
const wchar_t* OSProductNameFor(const OSVERSIONINFOEXW& v, WORD wArch, bool bWin10, DWORD dwBuild, bool bServerR2);
void GetMacAddressByIp(DWORD dwIp, wchar_t* pszOut, int nCapacity);
void GetNativeSystemInfoSafe(SYSTEM_INFO* pInfo);
int GetOSBits();
wchar_t* GetExeFolderFilePath(const wchar_t* pszFileName, wchar_t* pszPath);

// The program's folder with its trailing backslash ("" when it cannot be read).
std::wstring GetExeFolder();
