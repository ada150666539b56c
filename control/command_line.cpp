#include "control/command_line.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include <climits>
#include <cwchar>

int32_t g_bCmdConnect = 0;
int32_t g_bCmdQuiet = 0;
char g_szXmlLocation[264] = "";
BYTE g_bXmlLocation = 0;

int32_t g_nOptInd = 0;
const wchar_t* g_pszOptPos = nullptr;
const wchar_t* g_pszOptArg = nullptr;

const wchar_t g_szCmdOptions[] = L"h:p:u:s:c:dqk:o:w";

namespace {

const wchar_t kEmpty[] = L"";

// Converts an option's value to the ANSI code page into a fixed field. A value that does
// not fit, or that the code page cannot carry exactly, is refused whole (the field keeps
// what it held); the value itself is never logged.
bool CopyOptionValue(wchar_t chOption, const wchar_t* pszValue, char* pszField, size_t nCapacity,
                     CMD_LINE_OPTIONS* pOut) {
    // A missing or empty value is accepted and clears the field, so -s followed by an empty
    // argument gives an empty password and is not counted as refused.
    if (!pszValue || !*pszValue) {
        SecureZeroMemory(pszField, nCapacity);
        return true;
    }
    corvane::SecretBuffer<char> converted(nCapacity);
    int n = WideToAnsiExact(pszValue, converted.data(), static_cast<int>(nCapacity));
    if (n <= 0) {
        const bool bNotExact = n == ANSI_NOT_EXACT;
        if (bNotExact)
            WriteLog(LOG_ERR, L"Command line option -%c refused: its value cannot be converted exactly\n", chOption);
        else
            WriteLog(LOG_ERR, L"Command line option -%c refused: its value is longer than %d bytes\n", chOption,
                     static_cast<int>(nCapacity - 1));
        // The first refusal is the one kept for the message box; ApplyOption counts them all in
        // nRefused.
        if (!pOut->chRefused) {
            pOut->chRefused = chOption;
            pOut->bRefusedNotExact = bNotExact;
        }
        return false;
    }
    SecureZeroMemory(pszField, nCapacity);
    memcpy(pszField, converted.data(), nCapacity);
    return true;
}

void ApplyOption(int nOption, const wchar_t* pszArg, CMD_LINE_OPTIONS* pOut) {
    CONN_INFO& conn = pOut->conn;
    bool bOk = true;
    switch (nOption) {
    case 'h':
        bOk = CopyOptionValue(L'h', pszArg, conn.host, sizeof(conn.host), pOut);
        break;
    case 'p':
        conn.port = ParsePortText(pszArg);
        break;
    case 'u':
        bOk = CopyOptionValue(L'u', pszArg, conn.user, sizeof(conn.user), pOut);
        break;
    case 's':
    case 'c':
        bOk = CopyOptionValue(static_cast<wchar_t>(nOption), pszArg, conn.password, sizeof(conn.password), pOut);
        // The login type changes only together with the password field, so of two accepted options
        // -s and -c the later one decides both.
        if (bOk) conn.authtype = nOption == 's' ? AUTH_PASSWORD : AUTH_COOKIE;
        break;
    case 'd':
        pOut->bConnect = true;
        break;
    case 'q':
        pOut->bQuiet = true;
        break;
    case 'k':
    case 'o':
        bOk = CopyOptionValue(static_cast<wchar_t>(nOption), pszArg, conn.pin, sizeof(conn.pin), pOut);
        if (bOk) {
            conn.init |= KV_FLAG_USBKEY_PIN;
            // -o shares the pin field with -k but also demands certificate login; -k leaves
            // authtype as it stood.
            if (nOption == 'o') {
                conn.init |= KV_FLAG_CERT_ONLY;
                conn.authtype = AUTH_CERT;
            }
        }
        break;
    case 'w':
        conn.init |= KV_FLAG_USBKEY;
        break;
    default:
        break;  // '?': skipped
    }
    if (!bOk) ++pOut->nRefused;
}

}  // namespace

// Walks an argument letter by letter: g_pszOptPos points into the current cluster, g_nOptInd at
// the next argument. With "-dqhvpn" "-p" "443" the calls return 'd', 'q', 'h' with "vpn", then 'p'
// with "443". Option arguments point into argv, so argv must outlive their use.
int GetOptW(int argc, wchar_t* const* argv, const wchar_t* pszOptString) {
    g_pszOptArg = nullptr;
    if (g_nOptInd == 0) {
        g_pszOptPos = kEmpty;
        g_nOptInd = 1;
    }
    if (!argv || !pszOptString) return -1;
    if (!g_pszOptPos || !*g_pszOptPos) {
        if (g_nOptInd >= argc || !argv[g_nOptInd] || argv[g_nOptInd][0] != L'-' || argv[g_nOptInd][1] == 0) {
            if (g_nOptInd < argc) g_pszOptArg = argv[g_nOptInd];
            return -1;
        }
        if (wcscmp(argv[g_nOptInd], L"--") == 0) {
            ++g_nOptInd;
            g_pszOptPos = kEmpty;
            if (g_nOptInd < argc) g_pszOptArg = argv[g_nOptInd];
            return -1;
        }
        g_pszOptPos = argv[g_nOptInd] + 1;
        ++g_nOptInd;
    }
    // The character is not null here, as the block above has made sure. A null would match the
    // terminator of the option string in wcschr, and pszSpec[1] would then be read past its end.
    wchar_t ch = *g_pszOptPos++;
    const wchar_t* pszSpec = wcschr(pszOptString, ch);
    // The colon is the mark for "takes a value", so "-:" has to be turned away although wcschr
    // finds it.
    if (ch == L':' || !pszSpec) return '?';
    if (pszSpec[1] != L':') return ch;
    if (*g_pszOptPos) {
        g_pszOptArg = g_pszOptPos;
    } else if (g_nOptInd < argc) {
        // The next argument becomes the value whatever it looks like: "-u -d" makes "-d" the user
        // name.
        g_pszOptArg = argv[g_nOptInd++];
    } else {
        g_pszOptPos = kEmpty;
        return '?';
    }
    g_pszOptPos = kEmpty;
    return ch;
}

int32_t ParsePortText(const wchar_t* pszText) {
    int64_t nValue = 0;
    for (const wchar_t* p = pszText; p && *p >= L'0' && *p <= L'9'; ++p) {
        nValue = nValue * 10 + (*p - L'0');
        // The sum is kept in 64 bits so that this test sees the excess before it could overflow:
        // "99999999999" stops at its tenth digit with 9999999999. "443abc" gives 443, and "-1" or
        // a null text gives 0.
        if (nValue > INT32_MAX) return INT32_MAX;
    }
    return static_cast<int32_t>(nValue);
}

void ParseCommandLineOptions(int argc, wchar_t* const* argv, CMD_LINE_OPTIONS* pOut) {
    if (!pOut) return;
    g_nOptInd = 0;
    for (int nOption; (nOption = GetOptW(argc, argv, g_szCmdOptions)) != -1;)
        ApplyOption(nOption, g_pszOptArg, pOut);
    g_pszOptArg = nullptr;
}

namespace {

// The option letter when the argument is an option that takes a value ("-s", "-kPIN"), else 0.
wchar_t ValueOptionOf(const wchar_t* pszArg) {
    if (!pszArg || pszArg[0] != L'-' || !pszArg[1] || pszArg[1] == L':') return 0;
    const wchar_t* pszSpec = wcschr(g_szCmdOptions, pszArg[1]);
    return pszSpec && pszSpec[1] == L':' ? pszArg[1] : 0;
}

int RefuseConfigPath(const wchar_t* pszText) {
    WriteLog(LOG_ERR, L"%s\n", pszText);
    TopMostMessageBox(pszText, MB_ICONERROR);
    return -1;
}

}  // namespace

// Nothing of the arguments is logged before the second one is taken as the path: either
// may be a secret typed in the wrong form ("-s password").
int ProcessCommandLine2(int argc, wchar_t** argv) {
    g_nOptInd = 0;
    if (argc < 3 || !argv || !argv[1] || !argv[2]) return 0;
    const wchar_t chOption = ValueOptionOf(argv[1]);
    if (chOption) {
        wchar_t szText[160] = {};
        FormatW(szText, ARRAYSIZE(szText),
                L"The command line holds the value of option -%c and no configuration file; nothing is started",
                chOption);
        return RefuseConfigPath(szText);
    }
    if (!argv[2][0]) return RefuseConfigPath(L"The configuration file path on the command line is empty");
    char szPath[sizeof(g_szXmlLocation)] = {};
    int n = WideToAnsiExact(argv[2], szPath, sizeof(szPath));
    if (n == ANSI_NOT_EXACT)
        return RefuseConfigPath(
            L"The configuration file path on the command line holds characters that the system code page cannot represent");
    if (n <= 0) return RefuseConfigPath(L"The configuration file path on the command line is too long");
    memset(g_szXmlLocation, 0, sizeof(g_szXmlLocation));
    StrCpyS(g_szXmlLocation, sizeof(g_szXmlLocation), szPath);
    g_bXmlLocation = 1;
    WriteLog(LOG_INFO, L"ProcessCommandLine2 argc(%d) = %s \n", argc, argv[2]);
    WriteLog(LOG_INFO, L"xmllocation = %S \n", g_szXmlLocation);
    return 0;
}
