// The command line: two arguments name the XML configuration file; three or more are the
// options "h:p:u:s:c:dqk:o:w" that fill the connection request and may connect at once.
#pragma once
#include <windows.h>
#include <cstdint>
#include "control/conn_info.h"

struct CCertInfo;

extern int32_t g_bCmdConnect;      // -d: run the main window and connect at start
extern int32_t g_bCmdQuiet;        // -q: with -d, run without connecting
extern char g_szXmlLocation[264];  // configuration file named as second of two arguments
extern BYTE g_bXmlLocation;        // g_szXmlLocation is set

// Option parser state: index of the next argument (0 restarts), position inside the
// current option cluster, argument of the option just returned.
extern int32_t g_nOptInd;
extern const wchar_t* g_pszOptPos;
extern const wchar_t* g_pszOptArg;

extern const wchar_t g_szCmdOptions[];  // "h:p:u:s:c:dqk:o:w"

// The option letter, '?' for a letter outside the option string or a missing argument, or
// -1 at the end of the options.
int GetOptW(int argc, wchar_t* const* argv, const wchar_t* pszOptString);

// What the options ask for, before anything is applied.
struct CMD_LINE_OPTIONS {
    CONN_INFO conn;
    bool bConnect = false;  // -d
    bool bQuiet = false;    // -q
    int nRefused = 0;       // options whose value did not fit its field (skipped)
    wchar_t chRefused = 0;  // the first refused option
    bool bRefusedNotExact = false;  // it was refused for a character the code page lacks
};

// Parses argv[1..] into *pOut (restarting the parser). A value too long for its field, or
// one the ANSI code page cannot carry exactly, is refused: the option is skipped and a line
// naming the option (never its value) is logged.
void ParseCommandLineOptions(int argc, wchar_t* const* argv, CMD_LINE_OPTIONS* pOut);
// Leading decimal digits of the text, 0 when there are none (saturates at INT32_MAX).
int32_t ParsePortText(const wchar_t* pszText);

// Applies the options to g_conn, g_bCmdConnect and g_bCmdQuiet; with -d runs the main
// window (after the certificate and PIN step for -k/-o). Returns when the loop has ended,
// or at once without -d. The connection asked for keeps a record of its own.
int ProcessCommandLine(int argc, wchar_t** argv);
// The main window's connection at start (-d without -q): the command line's own request,
// taken whole, as a cookie that may accept a new server certificate. The result of
// ConnectToServerWithUsbKey; START_CONNECT_BUSY when another login is being started.
int StartCommandLineConnection();
// Exactly two arguments: the second names the configuration file. -1, after an error box,
// when it cannot be taken (too long, not convertible exactly, or the value of an option
// such as "-s password"); the program then ends.
int ProcessCommandLine2(int argc, wchar_t** argv);
// 1 when the certificate login may go on (a certificate file was chosen, or the PIN was
// accepted and stored in the request's pin), else 0.
int SelectCertAndGetPin(CONN_INFO* pRequest);
// The USB Key PIN dialog; its parameter is the caller's buffer of USBKEY_PIN_BUF bytes, which
// takes the PIN typed when the dialog ends with IDOK.
constexpr int USBKEY_PIN_BUF = 128;
INT_PTR CALLBACK UsbKeyPinDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
// Unused by the program: the first certificate of the current user's store "MY" with a named
// key provider and its private key, as name, provider and SHA-1 thumbprint; 1 found, else 0.
int FindFirstUsbKeyCert(CCertInfo* pInfo);
