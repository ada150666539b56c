// Message boxes, text conversions, Base64 and the bounded string routines.
#pragma once
#include <windows.h>
#include <cstdio>
#include <ctime>
#include <cstdarg>

extern const wchar_t g_szProductTitle[];  // "Ferrowyn Corvane"

// Without an owner given, the box belongs to the window it was raised for (MessageBoxOwner).
void TopMostMessageBox(const wchar_t* pszText, UINT uFlags);
void TopMostMessageBoxEx(HWND hOwner, const wchar_t* pszText, UINT uFlags);
// The calling thread's active window, else this process's foreground window, when it is
// visible; else the main window.
HWND MessageBoxOwner();
// The top-level window of this process with the class and title (either NULL = any); other
// programs' windows are never taken for ours. NULL when there is none.
HWND FindOwnWindow(const wchar_t* pszClass, const wchar_t* pszTitle);

// Conversions. With a null output they return the size needed, terminator included.
// Otherwise they write at most nCapacity units or bytes, terminator included, and return
// what was written without the terminator; a text that does not fit is refused (0, and
// an empty output). An empty input gives 0 and leaves an empty output.
int Utf8ToWide(const char* pszText, wchar_t* pszOut, int nCapacity);
int AnsiToWide(const char* pszText, wchar_t* pszOut, int nCapacity);
int WideToUtf8(const wchar_t* pszText, char* pszOut, int nCapacity);
int WideToAnsi(const wchar_t* pszText, char* pszOut, int nCapacity);
int AnsiToUtf8(const char* pszText, char* pszOut, int nCapacity);
int Utf8ToAnsi(const char* pszText, char* pszOut, int nCapacity);
bool AnsiToUtf8OrCopy(const char* pszText, char* pszOut, int nCapacity);
// The exact conversion to the ANSI code page that credentials and user names take: no
// best-fit mapping, no default character, checked by converting back. Bytes written
// without the terminator (with a null output: the size needed, terminator included); 0 for
// an empty text; ANSI_TOO_LONG when it does not fit nCapacity, ANSI_NOT_EXACT when a
// character has no exact form in the code page. A refused text leaves an empty output.
constexpr int ANSI_TOO_LONG = -1;
constexpr int ANSI_NOT_EXACT = -2;
int WideToAnsiExact(const wchar_t* pszText, char* pszOut, int nCapacity);
// The messages that refuse an entry, in the user-interface language: one that the code
// page cannot carry, one that is too long for its field.
const wchar_t* NotInCodePageText();
const wchar_t* EntryTooLongText();
// True when every character can stand in an XML 1.0 file as it is: no control character
// but tab, line feed and carriage return, no U+FFFE or U+FFFF, surrogates only in pairs.
bool IsXmlText(const wchar_t* pszText, size_t nLength);
bool IsXmlText(const wchar_t* pszText);
// New zero-filled 1024-byte (1024-unit) buffers; null when the text does not fit.
// The caller wipes and frees them with free().
char* WideToOemAlloc(const wchar_t* pszText);
wchar_t* AnsiToWideAlloc(const char* pszText);

constexpr int BASE64_NO_PAD = 1;
constexpr int BASE64_NO_CRLF = 2;
int Base64EncodeLength(int nLength, int nFlags);
int Base64Encode(const BYTE* pData, int nLength, char* pszOut, int* pnSize, int nFlags);
int Base64Decode(const char* pszText, int nLength, BYTE* pOut, int* pnSize);
int Base64CharValue(char ch);

int CheckIfChineseCharacter(const wchar_t* pszText);
int ReplaceCharWithString(const wchar_t* pszSource, wchar_t* pszDest, int nDestCapacity, wchar_t ch,
                          const wchar_t* pszReplacement, int nReplacementLength);
bool IsValidHandle(HANDLE h);

// True only for an "http://" or "https://" address without quotes, blanks or control
// characters: the one kind of address the program hands to a browser.
bool IsSafeWebUrl(const char* pszUrl, size_t nMax);
bool IsSafeWebUrlW(const wchar_t* pszUrl, size_t nMax);

// Bounded routines: 0 on success, -1 when an argument is missing or the result does not
// fit (the destination then holds an empty text).
int StrCpyS(char* pszDest, size_t nCapacity, const char* pszSource);
int StrCatS(char* pszDest, size_t nCapacity, const char* pszSource);
int WcsCpyN(wchar_t* pszDest, const wchar_t* pszSource, size_t nCapacity);
int WcsCpyS(wchar_t* pszDest, size_t nCapacity, const wchar_t* pszSource);
int WcsNCpyS(wchar_t* pszDest, size_t nCapacity, const wchar_t* pszSource, size_t nCount);
int WcsCatS(wchar_t* pszDest, size_t nCapacity, const wchar_t* pszSource);
int ItoaS(int nValue, char* pszDest, size_t nCapacity, int nRadix);
int ItowS(int nValue, wchar_t* pszDest, size_t nCapacity, int nRadix);
int WfopenS(FILE** ppFile, const wchar_t* pszName, const wchar_t* pszMode);
int FopenS(FILE** ppFile, const char* pszName, const char* pszMode);
int SopenS(int* pnFd, const wchar_t* pszName, int nOpenFlags, int nShareFlags, int nPermission);
int LocaltimeS(struct tm* pTm, time_t t);
int VsnwprintfS(wchar_t* pszDest, size_t nCapacity, size_t nCount, const wchar_t* pszFormat, va_list args);
// Bounded formatting: always terminated; false when the text was cut.
bool FormatW(wchar_t* pszDest, size_t nCapacity, const wchar_t* pszFormat, ...);

long GetFileLength(const char* pszPath);
char* ReadWholeFile(const char* pszPath, long* pnLength);
