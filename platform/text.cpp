#include "platform/text.h"
#include "platform/log.h"
#include "control/main_window.h"
#include "control/export_api.h"
#include "control/startup.h"
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <fcntl.h>
#include <io.h>
#include <share.h>

const wchar_t g_szProductTitle[] = L"Ferrowyn Corvane";

namespace {

// The main window is excluded because MessageBoxOwner falls back to it anyway. The process check
// matters for the foreground window, which may belong to another program.
bool IsOwnVisibleWindow(HWND hWnd) {
    DWORD dwPid = 0;
    return hWnd && hWnd != g_hMainWnd && IsWindowVisible(hWnd) && GetWindowThreadProcessId(hWnd, &dwPid) &&
           dwPid == GetCurrentProcessId();
}

}  // namespace

HWND MessageBoxOwner() {
    HWND hActive = GetActiveWindow();
    if (IsOwnVisibleWindow(hActive)) return hActive;
    HWND hForeground = GetForegroundWindow();
    if (IsOwnVisibleWindow(hForeground)) return hForeground;
    return g_hMainWnd;
}

HWND FindOwnWindow(const wchar_t* pszClass, const wchar_t* pszTitle) {
    const DWORD dwSelf = GetCurrentProcessId();
    // Each search resumes after the previous hit, so windows of other processes with the same
    // class and title are passed over instead of ending the search.
    for (HWND hWnd = FindWindowExW(nullptr, nullptr, pszClass, pszTitle); hWnd;
         hWnd = FindWindowExW(nullptr, hWnd, pszClass, pszTitle)) {
        DWORD dwPid = 0;
        if (GetWindowThreadProcessId(hWnd, &dwPid) && dwPid == dwSelf) return hWnd;
    }
    return nullptr;
}

void TopMostMessageBox(const wchar_t* pszText, UINT uFlags) {
    TopMostMessageBoxEx(MessageBoxOwner(), pszText, uFlags);
}

namespace {

// Each box shown by a worker thread holds that thread (and its window-system connection)
// until the user answers it: a peer that reports the same error again and again must not
// pile up threads behind boxes. A text already shown is not shown a second time while its
// box is open, and at most a few boxes of worker threads are open at once; the others are
// logged only. The user-interface thread's boxes are the user's own and always show.
constexpr size_t kMaxWorkerBoxes = 4;

class CWorkerBoxSlot {
public:
    explicit CWorkerBoxSlot(const wchar_t* pszText) : m_text(pszText ? pszText : L"") {
        std::lock_guard<std::mutex> lock(Lock());
        if (Open().size() >= kMaxWorkerBoxes || !Open().insert(m_text).second) return;
        m_bTaken = true;
    }
    ~CWorkerBoxSlot() {
        if (!m_bTaken) return;
        std::lock_guard<std::mutex> lock(Lock());
        Open().erase(m_text);
    }
    bool Taken() const { return m_bTaken; }

private:
    static std::mutex& Lock() {
        static std::mutex* p = new std::mutex;
        return *p;
    }
    static std::set<std::wstring>& Open() {
        static std::set<std::wstring>* p = new std::set<std::wstring>;
        return *p;
    }
    std::wstring m_text;
    bool m_bTaken = false;
};

bool IsUserInterfaceThread() {
    HWND hMain = g_hMainWnd;
    return !hMain || GetWindowThreadProcessId(hMain, nullptr) == GetCurrentThreadId();
}

}  // namespace

void TopMostMessageBoxEx(HWND hOwner, const wchar_t* pszText, UINT uFlags) {
    if (g_objExportAPI.m_bExportMode) return;
    std::unique_ptr<CWorkerBoxSlot> pSlot;
    if (!IsUserInterfaceThread()) {
        pSlot.reset(new CWorkerBoxSlot(pszText));
        if (!pSlot->Taken()) {
            WriteLog(LOG_WARNING, L"Message not shown again while its box or too many others are open: %s\n",
                     pszText ? pszText : L"");
            return;
        }
    }
    // An owner that is topmost of its own (the login dialog) stays so; the owner is active
    // again when the box ends, before the caller moves the focus in it.
    const bool bWasTopmost = hOwner && (GetWindowLongPtrW(hOwner, GWL_EXSTYLE) & WS_EX_TOPMOST);
    if (hOwner) SetWindowPos(hOwner, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    MessageBoxW(hOwner, pszText, g_szProductTitle, uFlags | MB_TOPMOST | MB_SETFOREGROUND);
    if (hOwner && IsWindow(hOwner))
        SetWindowPos(hOwner, bWasTopmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

namespace {

template <typename Out>
void Terminate(Out* pOut, int nCapacity) {
    if (pOut && nCapacity > 0) pOut[0] = 0;
}

// With a null output the result is the size needed including the terminator; with a buffer it is
// the count written without it: "abc" gives 4, then 3. Zero stands for an empty text, a buffer too
// small and a failed conversion alike, and a given buffer then holds an empty string.
int ToWide(UINT uCodePage, const char* pszText, wchar_t* pszOut, int nCapacity) {
    Terminate(pszOut, nCapacity);
    if (!pszText || !*pszText) return 0;
    int nNeed = MultiByteToWideChar(uCodePage, 0, pszText, -1, nullptr, 0);
    if (!pszOut || nNeed <= 0) return nNeed > 0 ? nNeed : 0;
    if (nNeed > nCapacity) return 0;
    int n = MultiByteToWideChar(uCodePage, 0, pszText, -1, pszOut, nCapacity);
    if (n <= 0) {
        pszOut[0] = 0;
        return 0;
    }
    return n - 1;
}

// Follows the same size rules as ToWide, counted in bytes. No flags are passed, so a character the
// code page lacks may be replaced silently; WideToAnsiExact is the variant that refuses this.
int FromWide(UINT uCodePage, const wchar_t* pszText, char* pszOut, int nCapacity) {
    Terminate(pszOut, nCapacity);
    if (!pszText || !*pszText) return 0;
    int nNeed = WideCharToMultiByte(uCodePage, 0, pszText, -1, nullptr, 0, nullptr, nullptr);
    if (!pszOut || nNeed <= 0) return nNeed > 0 ? nNeed : 0;
    if (nNeed > nCapacity) return 0;
    int n = WideCharToMultiByte(uCodePage, 0, pszText, -1, pszOut, nCapacity, nullptr, nullptr);
    if (n <= 0) {
        pszOut[0] = 0;
        return 0;
    }
    return n - 1;
}

int Recode(UINT uFrom, UINT uTo, const char* pszText, char* pszOut, int nCapacity) {
    // The output is emptied before the input is read, so the two must not be the same buffer: the
    // text would be gone before conversion.
    Terminate(pszOut, nCapacity);
    int nWide = ToWide(uFrom, pszText, nullptr, 0);
    if (nWide <= 0) return 0;
    wchar_t* pszWide = static_cast<wchar_t*>(calloc(nWide, sizeof(wchar_t)));
    if (!pszWide) return 0;
    ToWide(uFrom, pszText, pszWide, nWide);
    int n = FromWide(uTo, pszWide, pszOut, nCapacity);
    // The intermediate copy may hold private text, and SecureZeroMemory, unlike a plain memset
    // before free, is not optimised away.
    SecureZeroMemory(pszWide, nWide * sizeof(wchar_t));
    free(pszWide);
    return n;
}

// The text converted back must be the text itself: what the code page lacks never slips
// through as another character, whatever the platform's conversion tables do.
bool RoundTrips(UINT uCodePage, const char* pszAnsi, const wchar_t* pszText) {
    const size_t nText = wcslen(pszText) + 1;
    int nBack = MultiByteToWideChar(uCodePage, MB_ERR_INVALID_CHARS, pszAnsi, -1, nullptr, 0);
    // Both counts include the terminator. A different length already proves a mismatch and spares
    // the allocation.
    if (nBack <= 0 || static_cast<size_t>(nBack) != nText) return false;
    wchar_t* pszBack = static_cast<wchar_t*>(calloc(nText, sizeof(wchar_t)));
    if (!pszBack) return false;
    bool bSame = MultiByteToWideChar(uCodePage, MB_ERR_INVALID_CHARS, pszAnsi, -1, pszBack, nBack) == nBack &&
                 wmemcmp(pszBack, pszText, nText) == 0;
    SecureZeroMemory(pszBack, nText * sizeof(wchar_t));
    free(pszBack);
    return bSame;
}

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int Utf8ToWide(const char* t, wchar_t* o, int n) { return ToWide(CP_UTF8, t, o, n); }
int AnsiToWide(const char* t, wchar_t* o, int n) { return ToWide(CP_ACP, t, o, n); }
int WideToUtf8(const wchar_t* t, char* o, int n) { return FromWide(CP_UTF8, t, o, n); }
int WideToAnsi(const wchar_t* t, char* o, int n) { return FromWide(CP_ACP, t, o, n); }
int AnsiToUtf8(const char* t, char* o, int n) { return Recode(CP_ACP, CP_UTF8, t, o, n); }
int Utf8ToAnsi(const char* t, char* o, int n) { return Recode(CP_UTF8, CP_ACP, t, o, n); }

// True says only that both pointers were given. When the conversion yields 0, the original bytes
// are copied unchanged; if they do not fit either, pszOut ends up empty.
bool AnsiToUtf8OrCopy(const char* pszText, char* pszOut, int nCapacity) {
    if (!pszText || !pszOut) return false;
    if (AnsiToUtf8(pszText, pszOut, nCapacity) == 0) StrCpyS(pszOut, nCapacity, pszText);
    return true;
}

int WideToAnsiExact(const wchar_t* pszText, char* pszOut, int nCapacity) {
    Terminate(pszOut, nCapacity);
    if (!pszText || !*pszText) return 0;
    const UINT uCodePage = GetACP();
    // UTF-8 has no default character and takes no default-character flag: a text it cannot
    // carry (a lone surrogate) fails the conversion instead.
    const bool bUtf8 = uCodePage == CP_UTF8;
    // Without this flag Windows may swap a missing character for a similar one and not report it
    // as a default character.
    const DWORD dwFlags = bUtf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL bDefault = FALSE;
    int nNeed = WideCharToMultiByte(uCodePage, dwFlags, pszText, -1, nullptr, 0, nullptr, bUtf8 ? nullptr : &bDefault);
    // Measuring also detects characters that cannot be carried, so such a text is refused before
    // anything is written. A null pszOut ends after this step with the size including the
    // terminator.
    if (nNeed <= 0 || bDefault) return ANSI_NOT_EXACT;
    if (!pszOut) return nNeed;
    if (nNeed > nCapacity) return ANSI_TOO_LONG;
    int n = WideCharToMultiByte(uCodePage, dwFlags, pszText, -1, pszOut, nCapacity, nullptr, bUtf8 ? nullptr : &bDefault);
    if (n <= 0 || bDefault || !RoundTrips(uCodePage, pszOut, pszText)) {
        // The whole capacity is wiped, so no partly converted text remains; nCapacity must
        // therefore be the true size of the buffer.
        SecureZeroMemory(pszOut, nCapacity);
        return ANSI_NOT_EXACT;
    }
    return n - 1;
}

const wchar_t* NotInCodePageText() {
    return g_wUILangId == 2052 ? L"\x8F93\x5165\x5185\x5BB9\x542B\x6709\x7CFB\x7EDF\x4EE3\x7801\x9875\x65E0\x6CD5"
                                 L"\x8868\x793A\x7684\x5B57\x7B26"
                               : L"The entry holds characters that the system code page cannot represent";
}

const wchar_t* EntryTooLongText() {
    return g_wUILangId == 2052 ? L"\x8F93\x5165\x5185\x5BB9\x8FC7\x957F" : L"The entry is too long";
}

bool IsXmlText(const wchar_t* pszText, size_t nLength) {
    if (!pszText) return true;
    for (size_t i = 0; i < nLength; ++i) {
        const wchar_t c = pszText[i];
        if (c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') return false;
        if (c == 0xFFFE || c == 0xFFFF) return false;
        if (c >= 0xDC00 && c <= 0xDFFF) return false;  // a low half without its high half
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= nLength || pszText[i + 1] < 0xDC00 || pszText[i + 1] > 0xDFFF) return false;
            ++i;
        }
    }
    return true;
}

bool IsXmlText(const wchar_t* pszText) {
    return !pszText || IsXmlText(pszText, wcslen(pszText));
}

// The buffer is 1024 bytes whatever the length of the text, and the caller releases it with free.
// Null or empty input gives an empty string; null is returned when memory runs out or the text
// with its terminator does not fit.
char* WideToOemAlloc(const wchar_t* pszText) {
    char* psz = static_cast<char*>(calloc(1024, 1));
    if (!psz) return nullptr;
    if (pszText && *pszText && FromWide(CP_OEMCP, pszText, psz, 1024) == 0) {
        free(psz);
        return nullptr;
    }
    return psz;
}

wchar_t* AnsiToWideAlloc(const char* pszText) {
    wchar_t* psz = static_cast<wchar_t*>(calloc(1024, sizeof(wchar_t)));
    if (!psz) return nullptr;
    // The emptiness test comes first because ToWide returns 0 for an empty text as well as for a
    // failure.
    if (pszText && *pszText && ToWide(CP_ACP, pszText, psz, 1024) == 0) {
        free(psz);
        return nullptr;
    }
    return psz;
}

// Gives an upper bound, not the exact length. For 5 bytes with no flags, b is 6 + 2 = 8, already a
// multiple of 4, and the line break allowance makes 10, while the encoder reports 8. The spare
// room is needed because the encoder writes a line break and then takes it back.
int Base64EncodeLength(int n, int nFlags) {
    int b = n * 4 / 3;
    if (!(nFlags & BASE64_NO_PAD)) b += n % 3;
    int r = b;
    if (b % 76 != 0 && (b % 76) % 4 != 0) r = b - (b % 76) % 4 + 4;
    if (!(nFlags & BASE64_NO_CRLF)) r += 2 * (b / 76) + 2;
    return r;
}

// pnSize is the capacity on entry and the length written on success. When the capacity is too
// small it receives the needed size and the result is 0. No terminator is written.
int Base64Encode(const BYTE* pData, int nLength, char* pszOut, int* pnSize, int nFlags) {
    if (!pData || !pszOut || !pnSize || nLength < 0) return 0;
    int nNeed = Base64EncodeLength(nLength, nFlags);
    if (*pnSize < nNeed) {
        *pnSize = nNeed;
        return 0;
    }
    const bool bCrLf = !(nFlags & BASE64_NO_CRLF);
    const int nGroups = nLength / 3;
    const int nChars = nGroups * 4;
    int nOut = 0;
    int nGroup = 0;
    for (int nLine = 0; nLine <= nChars / 76; ++nLine) {
        // A full line is 19 groups of 4 characters, 76 in all; the last pass takes the groups left
        // over, possibly none.
        int nInLine = nLine < nChars / 76 ? 19 : (nChars % 76) / 4;
        for (int i = 0; i < nInLine; ++i, ++nGroup) {
            const BYTE* p = pData + nGroup * 3;
            DWORD v = (p[0] << 16) | (p[1] << 8) | p[2];
            pszOut[nOut++] = kBase64Alphabet[(v >> 18) & 63];
            pszOut[nOut++] = kBase64Alphabet[(v >> 12) & 63];
            pszOut[nOut++] = kBase64Alphabet[(v >> 6) & 63];
            pszOut[nOut++] = kBase64Alphabet[v & 63];
        }
        if (bCrLf) {
            pszOut[nOut++] = '\r';
            pszOut[nOut++] = '\n';
        }
    }
    // Drops the break after the last pass so that the remaining bytes continue the same line. For
    // 57 bytes the loop writes 76 + 2 + 2 = 80 characters and 78 remain, ending in one line break.
    if (nOut > 0 && bCrLf) nOut -= 2;
    int nRest = nLength % 3;
    // One byte left over gives two characters and two pads, two bytes give three and one. For the
    // single byte 0x41, v is 0x410000, both indices are 16, and the result is "QQ==".
    if (nRest) {
        const BYTE* p = pData + nGroups * 3;
        DWORD v = p[0] << 16;
        if (nRest == 2) v |= p[1] << 8;
        pszOut[nOut++] = kBase64Alphabet[(v >> 18) & 63];
        pszOut[nOut++] = kBase64Alphabet[(v >> 12) & 63];
        if (nRest == 2) pszOut[nOut++] = kBase64Alphabet[(v >> 6) & 63];
        if (!(nFlags & BASE64_NO_PAD)) {
            pszOut[nOut++] = '=';
            if (nRest == 1) pszOut[nOut++] = '=';
        }
    }
    *pnSize = nOut;
    return 1;
}

int Base64CharValue(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    // Line breaks, spaces and the pad sign land here, and the decoder skips them.
    return -1;
}

// With a null pOut only the size is counted; otherwise pnSize must hold the capacity on entry. It
// always leaves with the full decoded size, so after a result of 0 for lack of room it tells how
// much is needed.
int Base64Decode(const char* pszText, int nLength, BYTE* pOut, int* pnSize) {
    if (!pszText || !pnSize) return 0;
    int nTotal = 0;
    bool bAll = true;
    int nVals[4];
    int k = 0;
    auto flush = [&]() {
        // Four characters carry 3 bytes, three carry 2, two carry 1, and a lone one carries none.
        // "QQ==" reaches this with k = 2 and yields the one byte 0x41.
        int nBytes = 6 * k / 8;
        DWORD v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 6) | (i < k ? nVals[i] : 0);
        BYTE b[3] = {static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)};
        if (!pOut) {
            // counting only
        } else if (bAll && nTotal + nBytes <= *pnSize) {
            memcpy(pOut + nTotal, b, nBytes);
        } else if (nBytes > 0) {
            // Once a group does not fit, later ones are not written even if they are shorter, so
            // the output is an unbroken beginning of the data. Counting goes on.
            bAll = false;
        }
        nTotal += nBytes;
        k = 0;
    };
    for (int i = 0; i < nLength; ++i) {
        int v = Base64CharValue(pszText[i]);
        if (v < 0) continue;
        nVals[k++] = v;
        if (k == 4) flush();
    }
    // Handles a last group of fewer than four characters, whether or not it was padded.
    if (k) flush();
    *pnSize = nTotal;
    return bAll ? 1 : 0;
}

int CheckIfChineseCharacter(const wchar_t* pszText) {
    if (!pszText) {
        WriteLog(LOG_ERR, L"There is something wrong with CheckIfChineseCharacter!\n");
        return -1;
    }
    for (const wchar_t* p = pszText; *p; ++p) {
        // The ranges cover CJK punctuation and full-width forms, not ideographs: U+FF0C gives -2,
        // while U+4E2D passes with 0.
        if ((*p >= 0x3000 && *p <= 0x303F) || (*p >= 0xFF01 && *p <= 0xFF5E)) return -2;
    }
    return 0;
}

// nReplacementLength counts characters and must not exceed what pszReplacement holds; 0 removes
// the character. Source and destination must not overlap, because a longer replacement would
// overwrite text not yet read.
int ReplaceCharWithString(const wchar_t* pszSource, wchar_t* pszDest, int nDestCapacity, wchar_t ch,
                          const wchar_t* pszReplacement, int nReplacementLength) {
    if (!pszSource || !pszDest || nDestCapacity <= 0 || !pszReplacement) return -1;
    int nOut = 0;
    for (const wchar_t* p = pszSource; *p; ++p) {
        int nAdd = *p == ch ? nReplacementLength : 1;
        // Equality fails too, since the terminator needs a place. Replacing ";" in "a;b" by two
        // characters gives 4, so a capacity of 4 is refused and 5 works. On refusal the
        // destination is emptied.
        if (nOut + nAdd >= nDestCapacity) {
            pszDest[0] = 0;
            return -1;
        }
        if (*p == ch) {
            memcpy(pszDest + nOut, pszReplacement, nReplacementLength * sizeof(wchar_t));
        } else {
            pszDest[nOut] = *p;
        }
        nOut += nAdd;
    }
    pszDest[nOut] = 0;
    return 0;
}

// Both values are tested because Windows calls differ in how they report failure: CreateFile
// returns INVALID_HANDLE_VALUE, CreateEvent returns null.
bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

namespace {
template <typename Ch>
bool SafeUrl(const Ch* pszUrl, size_t nMax) {
    if (!pszUrl) return false;
    size_t n = 0;
    while (n < nMax && pszUrl[n]) ++n;
    if (n == nMax || n == 0) return false;  // unterminated within its field, or empty
    auto starts = [&](const char* pre) {
        size_t i = 0;
        for (; pre[i]; ++i) {
            if (i >= n) return false;
            Ch c = pszUrl[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<Ch>(c - 'A' + 'a');
            if (c != static_cast<Ch>(pre[i])) return false;
        }
        return i < n;  // something must follow the scheme
    };
    if (!starts("http://") && !starts("https://")) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned c = static_cast<unsigned>(pszUrl[i]);
        // Where char is signed, a byte such as 0xE4 would widen to 0xFFFFFFE4; the mask makes it
        // 0xE4 again.
        if (sizeof(Ch) == 1) c &= 0xFF;
        // Control characters, spaces and quote marks are refused anywhere in the address, as they
        // could end or split it when it is placed in a command line or markup. Characters above
        // 0x7F pass.
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '`') return false;
    }
    return true;
}
}  // namespace

bool IsSafeWebUrl(const char* pszUrl, size_t nMax) { return SafeUrl(pszUrl, nMax); }
bool IsSafeWebUrlW(const wchar_t* pszUrl, size_t nMax) { return SafeUrl(pszUrl, nMax); }

namespace {
template <typename Ch>
size_t Len(const Ch* p) {
    size_t n = 0;
    while (p[n]) ++n;
    return n;
}
// Copies whole or not at all: with a capacity of 4, "abc" fits, while "abcd" leaves an empty
// string and returns -1. A count limit of 3 makes "abcd" copy as "abc" with success, as the source
// is read no further.
template <typename Ch>
int CopyBounded(Ch* pszDest, size_t nCapacity, const Ch* pszSource, size_t nMaxCount) {
    if (!pszDest || nCapacity == 0) return -1;
    if (!pszSource) {
        pszDest[0] = 0;
        return -1;
    }
    size_t n = 0;
    while (n < nMaxCount && pszSource[n]) ++n;
    if (n >= nCapacity) {
        pszDest[0] = 0;
        return -1;
    }
    memmove(pszDest, pszSource, n * sizeof(Ch));
    pszDest[n] = 0;
    return 0;
}
template <typename Ch>
int CatBounded(Ch* pszDest, size_t nCapacity, const Ch* pszSource) {
    if (!pszDest || nCapacity == 0 || !pszSource) return -1;
    size_t nHave = 0;
    while (nHave < nCapacity && pszDest[nHave]) ++nHave;
    // No terminator within the capacity means the end of the existing text is unknown, so nothing
    // is appended.
    if (nHave == nCapacity) return -1;
    size_t nAdd = Len(pszSource);
    if (nHave + nAdd >= nCapacity) return -1;  // the text is left as it was
    memmove(pszDest + nHave, pszSource, nAdd * sizeof(Ch));
    pszDest[nHave + nAdd] = 0;
    return 0;
}
}  // namespace

int StrCpyS(char* d, size_t n, const char* s) { return CopyBounded(d, n, s, SIZE_MAX); }
int StrCatS(char* d, size_t n, const char* s) { return CatBounded(d, n, s); }
// Takes the source before the capacity, unlike WcsCpyS; the behaviour is otherwise the same.
int WcsCpyN(wchar_t* d, const wchar_t* s, size_t n) { return CopyBounded(d, n, s, SIZE_MAX); }
int WcsCpyS(wchar_t* d, size_t n, const wchar_t* s) { return CopyBounded(d, n, s, SIZE_MAX); }
int WcsNCpyS(wchar_t* d, size_t n, const wchar_t* s, size_t c) { return CopyBounded(d, n, s, c); }
int WcsCatS(wchar_t* d, size_t n, const wchar_t* s) { return CatBounded(d, n, s); }

int ItoaS(int nValue, char* pszDest, size_t nCapacity, int nRadix) {
    // The longest result is 32 binary digits for a negative number in radix 2, which fits with its
    // terminator.
    char sz[40] = {};
    _itoa(nValue, sz, nRadix);
    return StrCpyS(pszDest, nCapacity, sz);
}

int ItowS(int nValue, wchar_t* pszDest, size_t nCapacity, int nRadix) {
    wchar_t sz[40] = {};
    _itow(nValue, sz, nRadix);
    return WcsCpyS(pszDest, nCapacity, sz);
}

// The result reports only whether ppFile was usable. A file that could not be opened still gives
// 0, so the caller must test the pointer for null.
int WfopenS(FILE** ppFile, const wchar_t* pszName, const wchar_t* pszMode) {
    if (!ppFile) return -1;
    *ppFile = (pszName && pszMode) ? _wfopen(pszName, pszMode) : nullptr;
    return 0;
}

int FopenS(FILE** ppFile, const char* pszName, const char* pszMode) {
    if (!ppFile) return -1;
    *ppFile = (pszName && pszMode) ? fopen(pszName, pszMode) : nullptr;
    return 0;
}

// As with WfopenS, 0 does not mean the file is open: a failed open stores -1 in pnFd.
int SopenS(int* pnFd, const wchar_t* pszName, int nOpenFlags, int nShareFlags, int nPermission) {
    if (!pnFd || !pszName) return -1;
    *pnFd = _wsopen(pszName, nOpenFlags, nShareFlags, nPermission);
    return 0;
}

int LocaltimeS(struct tm* pTm, time_t t) {
    if (!pTm) return -1;
    struct tm* p = localtime(&t);  // the runtime keeps this per thread
    if (!p) return -1;
    *pTm = *p;
    return 0;
}

int VsnwprintfS(wchar_t* pszDest, size_t nCapacity, size_t nCount, const wchar_t* pszFormat, va_list args) {
    if (!pszDest || nCapacity == 0 || !pszFormat) return -1;
    // Keeps one place free for the terminator even when nCount equals or exceeds the capacity.
    size_t nLimit = nCount < nCapacity ? nCount : nCapacity - 1;
    int n = _vsnwprintf(pszDest, nLimit, pszFormat, args);
    // The runtime writes no terminator when the text fills or exceeds the limit, and returns a
    // negative number when it is cut. With a capacity of 4 and a limit of 3, "abcd" gives -1 and
    // the zero goes to index 3, leaving "abc".
    pszDest[(n < 0 || static_cast<size_t>(n) >= nLimit) ? nLimit : static_cast<size_t>(n)] = 0;
    return n;
}

bool FormatW(wchar_t* pszDest, size_t nCapacity, const wchar_t* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // A capacity of 0 wraps around in the subtraction, but VsnwprintfS rejects it before using the
    // count, and the result is false. False also follows a cut text, whose beginning stays in the
    // buffer.
    int n = VsnwprintfS(pszDest, nCapacity, nCapacity - 1, pszFormat, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < nCapacity;
}

long GetFileLength(const char* pszPath) {
    // Blocks the calling thread for a second on each call, ReadWholeFile included, so neither
    // suits a thread that must stay responsive.
    Sleep(1000);
    FILE* f = fopen(pszPath, "r");
    if (!f) {
        printf("The file %s was not opened\n", pszPath);
        return -1;
    }
    if (fseek(f, 0, SEEK_SET) != 0) {
        printf("Rest File postion Failed\n");
        fclose(f);
        return -1;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        printf("End File postion Failed\n");
        fclose(f);
        return -1;
    }
    long n = ftell(f);
    fclose(f);
    return n;
}

char* ReadWholeFile(const char* pszPath, long* pnLength) {
    long nLength = GetFileLength(pszPath);
    if (nLength < 0) return nullptr;
    FILE* f = fopen(pszPath, "rb");
    if (!f) {
        printf("The file %s was not opened\n", pszPath);
        return nullptr;
    }
    // The extra zeroed byte terminates the content, so it can be used as a string, and an empty
    // file gives an empty one. The caller releases the buffer with free.
    char* p = static_cast<char*>(calloc(nLength + 1, 1));
    long nRead = 0;
    while (p && nRead < nLength) {
        // Reads at most 1024 bytes at a time with a pause after each: 2500 bytes arrive as 1024,
        // 1024 and 452, adding about 300 ms.
        size_t nPiece = fread(p + nRead, 1, nLength - nRead < 1024 ? nLength - nRead : 1024, f);
        // Ends the loop if the file has become shorter since it was measured; pnLength then gets
        // the count actually read.
        if (nPiece == 0) break;
        nRead += static_cast<long>(nPiece);
        Sleep(100);
    }
    fclose(f);
    if (pnLength) *pnLength = nRead;
    return p;
}
