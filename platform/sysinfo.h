// Where the program lies, the user-interface language, the Windows version, and folder creation.
#pragma once
#include <windows.h>
#include <string>

int SetCurrentDirToExeDir();
LANGID GetUILanguage();
// The Chinese resource library "<program folder>\<id>\mui.dll", loaded as a data file.
HMODULE LoadLanguageDll(LANGID wLangId);
bool IsVistaOrLater();
int RecursiveCreateDiretory(const wchar_t* pszPath);
void GetOSProductName(wchar_t* pszName, int nCapacity);
void GetMacAddressByIp(DWORD dwIp, wchar_t* pszOut, int nCapacity);
void GetNativeSystemInfoSafe(SYSTEM_INFO* pInfo);
int GetOSBits();
wchar_t* GetExeFolderFilePath(const wchar_t* pszFileName, wchar_t* pszPath);

// The program's folder with its trailing backslash ("" when it cannot be read).
std::wstring GetExeFolder();
