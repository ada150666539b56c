/*
 * Runs the dialog for picking a device, application and container on a GM USB token, and gives
 * callers PIN checking and signature-certificate export for such a choice. The three levels are
 * nested: a device must be connected before its applications can be listed, and an application
 * opened before its containers can. Opening the dialog restores the stored choice level by level,
 * and each later change in a box rebuilds the levels below it through RefreshLists. The names
 * chosen so far live in m_GMCertInfo, while token handles last for one call and are closed by
 * CTokenHandles.
 */
#include "credentials/cert_info.h"

#include "credentials/gm_token.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "res/resource.h"

#include <openssl/x509.h>
#include <usp10.h>

#include <cwchar>
#include <functional>
#include <mutex>
#include <vector>


namespace {

// Counts wide characters with the terminator, so a name holds at most 259.
constexpr int kNameCapacity = 260;
// Counts bytes with the terminator. A full name of 259 characters at two bytes each needs 519,
// which fits.
constexpr int kAnsiNameCapacity = 1024;
// What a token may report: a name list or a certificate beyond these is refused unread.
constexpr ULONG kMaxNameListBytes = 64 * 1024;
constexpr ULONG kMaxCertBytes = 64 * 1024;

using ListCall = std::function<ULONG(LPSTR, ULONG*)>;

// A list of NUL-terminated names ended by an empty one, read in the library's two steps.
void ReadNameList(const ListCall& call, std::list<CNameString>* pList) {
    // The first call, without a buffer, asks only for the size. A list below 2 bytes cannot hold
    // even one name and its terminator.
    ULONG ulSize = 0;
    if (call(nullptr, &ulSize) != 0 || ulSize < 2) return;
    if (ulSize > kMaxNameListBytes) {
        WriteLog(LOG_ERR, L"The token reports a name list of %lu bytes; not read\n", ulSize);
        return;
    }
    // The extra zero byte keeps the text terminated even if the library fills all ulSize bytes
    // without a final NUL.
    std::vector<char> buffer(static_cast<size_t>(ulSize) + 1, 0);
    ULONG ulGot = ulSize;
    if (call(buffer.data(), &ulGot) != 0) return;
    size_t nEnd = ulGot < ulSize ? ulGot : ulSize;  // never past what was allocated
    size_t i = 0;
    // For the 6 bytes "A", NUL, "BC", NUL, NUL, i goes 0, 2, 5, 6 and two names are added. An
    // empty entry is skipped and does not stop the loop; nEnd does.
    while (i < nEnd) {
        const char* pszName = buffer.data() + i;
        size_t nLen = strnlen(pszName, nEnd - i);
        if (nLen > 0) {
            std::string name(pszName, nLen);
            wchar_t szWide[kAnsiNameCapacity];
            if (AnsiToWide(name.c_str(), szWide, kAnsiNameCapacity) > 0) {
                // Cuts the converted name to 259 characters before it is stored.
                szWide[kNameCapacity - 1] = 0;
                pList->emplace_back(szWide);
            }
        }
        i += nLen + 1;
    }
}

// The DER certificate of a container (sign: 1 signature, 0 encryption), or empty.
std::vector<BYTE> ExportCert(const SKF_FUNCTIONS* skf, HCONTAINER hCon, BOOL bSign) {
    ULONG ulLen = 0;
    if (skf->SKF_ExportCertificate(hCon, bSign, nullptr, &ulLen) != 0 || ulLen == 0) return {};
    if (ulLen > kMaxCertBytes) {
        WriteLog(LOG_ERR, L"The token reports a certificate of %lu bytes; not read\n", ulLen);
        return {};
    }
    // One spare byte is allocated, and the resize below drops it together with anything the second
    // call did not fill, so the decoder sees just the bytes reported as written.
    std::vector<BYTE> der(static_cast<size_t>(ulLen) + 1);
    ULONG ulGot = ulLen;
    if (skf->SKF_ExportCertificate(hCon, bSign, der.data(), &ulGot) != 0 || ulGot > ulLen) return {};
    der.resize(ulGot);
    return der;
}

// Returns null for empty or undecodable input. Otherwise the caller owns the result and must
// release it with X509_free.
X509* DecodeCert(const std::vector<BYTE>& der) {
    if (der.empty()) return nullptr;
    // d2i_X509 moves the pointer it is given, so it gets a local copy.
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// The first common name of a certificate's subject into a 128-character field.
void CommonNameOf(const SKF_FUNCTIONS* skf, HCONTAINER hCon, BOOL bSign, wchar_t* pszOut) {
    // On every failure pszOut keeps its former content, so a caller that wants a blank result must
    // clear the field first.
    X509* pCert = DecodeCert(ExportCert(skf, hCon, bSign));
    if (!pCert) return;
    char szCN[128] = {};
    X509_NAME* pSubject = X509_get_subject_name(pCert);
    if (pSubject && X509_NAME_get_text_by_NID(pSubject, NID_commonName, szCN, sizeof(szCN)) > 0 && szCN[0]) {
        wchar_t szWide[128];
        if (AnsiToWide(szCN, szWide, 128) > 0) WcsCpyS(pszOut, 128, szWide);
    }
    X509_free(pCert);
}

void FillCombo(HWND hDlg, int nId, const std::list<CNameString>& names) {
    for (const CNameString& name : names)
        SendDlgItemMessageW(hDlg, nId, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
}

void EmptyCombo(HWND hDlg, int nId) {
    // Takes out the items and leaves the box with no selection.
    SendDlgItemMessageW(hDlg, nId, CB_RESETCONTENT, 0, 0);
    SendDlgItemMessageW(hDlg, nId, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

// Selects the item equal (case ignored) to pszName; false when there is none.
bool SelectByName(HWND hDlg, int nId, const wchar_t* pszName) {
    // An empty name is refused before the search, so an unset setting counts as not found.
    if (!pszName[0]) return false;
    // A start index of -1 makes the search cover the whole list from its first item.
    LRESULT nIndex = SendDlgItemMessageW(hDlg, nId, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                         reinterpret_cast<LPARAM>(pszName));
    if (nIndex == CB_ERR) return false;
    SendDlgItemMessageW(hDlg, nId, CB_SETCURSEL, nIndex, 0);
    return true;
}

// The text of a combo's item (the selected one when nIndex is -1), cut to 259 characters.
bool ComboText(HWND hDlg, int nId, LRESULT nIndex, wchar_t* pszOut) {
    // With nothing selected CB_GETCURSEL gives CB_ERR, which the next line turns into false,
    // leaving pszOut untouched.
    if (nIndex < 0) nIndex = SendDlgItemMessageW(hDlg, nId, CB_GETCURSEL, 0, 0);
    if (nIndex == CB_ERR) return false;
    LRESULT nLen = SendDlgItemMessageW(hDlg, nId, CB_GETLBTEXTLEN, nIndex, 0);
    if (nLen == CB_ERR) return false;
    // CB_GETLBTEXT takes no buffer size, so the buffer is sized from the item's length plus its
    // terminator, and the cut to kNameCapacity happens only in the copy.
    std::vector<wchar_t> text(static_cast<size_t>(nLen) + 1, 0);
    SendDlgItemMessageW(hDlg, nId, CB_GETLBTEXT, nIndex, reinterpret_cast<LPARAM>(text.data()));
    text[static_cast<size_t>(nLen)] = 0;
    wcsncpy(pszOut, text.data(), kNameCapacity - 1);
    pszOut[kNameCapacity - 1] = 0;
    return true;
}

// Fills a level's combo box and picks its first item, whose text goes to pszSelected.
void FillAndPickFirst(HWND hDlg, int nId, const std::list<CNameString>& names, wchar_t* pszSelected) {
    FillCombo(hDlg, nId, names);
    // The text is read back from the box and not from names, so it belongs to the item selected
    // next even if the box orders its items differently. CB_SETCURSEL sends no CBN_SELCHANGE, so
    // this does not re-enter OnCommand.
    ComboText(hDlg, nId, 0, pszSelected);
    SendDlgItemMessageW(hDlg, nId, CB_SETCURSEL, 0, 0);
}

// Fills a level's combo box and selects the stored name in it, whose text then goes to
// pszSelected; false (logged) when the list is empty or lacks the name. pszLevel names the
// level in the log lines.
bool FillAndPickStored(HWND hDlg, int nId, const std::list<CNameString>& names, const wchar_t* pszStored,
                       const wchar_t* pszLevel, wchar_t* pszSelected) {
    if (names.empty()) {
        WriteLog(LOG_ERR, L"Empty %s name list\n", pszLevel);
        return false;
    }
    FillCombo(hDlg, nId, names);
    // When the name is missing the box stays filled but without a selection, so the user can still
    // choose from it.
    if (!SelectByName(hDlg, nId, pszStored)) {
        WriteLog(LOG_ERR, L"Failed to find the %s name %s from the list\n", pszLevel, pszStored);
        return false;
    }
    // The search ignores case, so the item's own spelling is passed on: a stored "abc" that
    // matches "ABC" yields "ABC" for the next token call.
    ComboText(hDlg, nId, -1, pszSelected);
    return true;
}

// Opens a token object by its name through open(ansiName, ph); false when the name does not
// convert (*ph untouched) or the library refuses (*ph then NULL).
template <typename F>
bool OpenByName(const wchar_t* pszName, HANDLE* ph, F&& open) {
    char szName[kAnsiNameCapacity];
    if (!ph || !TokenNameToAnsi(pszName, szName, kAnsiNameCapacity)) return false;
    // A refused open resets the handle, so a CTokenHandles member passed as ph is not closed later
    // with a value the library left in it.
    if (open(szName, ph) != 0) {
        *ph = nullptr;
        return false;
    }
    return true;
}

// Wine's Uniscribe loses its font cache list when edit controls on two threads build the
// cache of one font at the same moment (two selection dialogs showing their names at once).
// One cache of the dialog font, made before any of these dialogs shows text and held for the
// whole run, is found by every later edit instead of being built again.
void HoldDialogFontCache(HWND hDlg) {
    static std::once_flag s_once;
    static SCRIPT_CACHE s_cache = nullptr;
    // Runs for the first dialog only; a dialog opening on another thread meanwhile waits here
    // until the cache has been made.
    std::call_once(s_once, [hDlg] {
        HDC hdc = GetDC(hDlg);
        if (!hdc) return;
        HGDIOBJ hFont = reinterpret_cast<HGDIOBJ>(SendMessageW(hDlg, WM_GETFONT, 0, 0));
        // The cache is built for the font selected in the DC, so the dialog's own font must be in
        // place before the height is asked for. Asking for the height is what fills s_cache.
        HGDIOBJ hOld = hFont ? SelectObject(hdc, hFont) : nullptr;
        long nHeight = 0;
        ScriptCacheGetHeight(hdc, &s_cache, &nHeight);
        // The former font goes back before the DC is released, so the dialog's font is not left
        // selected in it.
        if (hOld) SelectObject(hdc, hOld);
        ReleaseDC(hDlg, hdc);
    });
}

// An empty name leaves its field as it is; blanking the fields is the work of ClearLists.
void ShowCommonNames(HWND hDlg, const CGMCertInfo& info) {
    if (info.m_szSignCertCN[0]) SetDlgItemTextW(hDlg, IDC_GM_SIGN_CN, info.m_szSignCertCN);
    if (info.m_szEncCertCN[0]) SetDlgItemTextW(hDlg, IDC_GM_ENC_CN, info.m_szEncCertCN);
}

}  // namespace

CGMCertSelector::CGMCertSelector() : m_GMCertInfo() {}
// The mask 15 is 8 + 4 + 2 + 1, all levels. The null window keeps ClearLists away from controls.
CGMCertSelector::~CGMCertSelector() { ClearLists(nullptr, 15); }

void CGMCertSelector::EnumDevices() {
    const SKF_FUNCTIONS* skf = GetSkfFunctions();
    if (!skf) return;
    // TRUE asks for present devices only. Names are appended, so the list must be empty
    // beforehand.
    ReadNameList([skf](LPSTR p, ULONG* pul) { return skf->SKF_EnumDev(TRUE, p, pul); }, &m_lstDevName);
}

// On success the device stays connected in *phDev even if no application is found, and the caller
// must close it.
void CGMCertSelector::EnumApplications(const wchar_t* pszDev, HANDLE* phDev) {
    const SKF_FUNCTIONS* skf = GetSkfFunctions();
    if (!skf || !OpenByName(pszDev, phDev, [skf](LPSTR n, HANDLE* p) { return skf->SKF_ConnectDev(n, p); }))
        return;
    DEVHANDLE hDev = *phDev;
    ReadNameList([skf, hDev](LPSTR p, ULONG* pul) { return skf->SKF_EnumApplication(hDev, p, pul); },
                 &m_lstAppName);
}

// Lists only the ECC containers of an application. The application stays open in *phApp for the
// caller, who also keeps hDev connected meanwhile.
void CGMCertSelector::EnumContainers(const wchar_t* pszApp, HANDLE hDev, HANDLE* phApp) {
    const SKF_FUNCTIONS* skf = GetSkfFunctions();
    if (!skf ||
        !OpenByName(pszApp, phApp, [skf, hDev](LPSTR n, HANDLE* p) { return skf->SKF_OpenApplication(hDev, n, p); }))
        return;
    HAPPLICATION hApp = *phApp;
    std::list<CNameString> all;
    ReadNameList([skf, hApp](LPSTR p, ULONG* pul) { return skf->SKF_EnumContainer(hApp, p, pul); }, &all);
    // The type can be read only from an open container, so each one is opened, asked and closed
    // again. One that does not convert or open is skipped without ending the listing.
    for (const CNameString& name : all) {
        char szCon[kAnsiNameCapacity];
        HCONTAINER hCon = nullptr;
        if (!TokenNameToAnsi(name.c_str(), szCon, kAnsiNameCapacity)) continue;
        if (skf->SKF_OpenContainer(hApp, szCon, &hCon) != 0) continue;
        ULONG ulType = 0;
        if (skf->SKF_GetContainerType(hCon, &ulType) == 0 && ulType == SKF_CONTAINER_ECC)
            m_lstConName.push_back(name);
        skf->SKF_CloseContainer(hCon);
    }
}

// Opens the container and leaves it in *phCon for the caller to close. Either output may be null
// when that name is not wanted.
void CGMCertSelector::GetCertCommonNames(const wchar_t* pszCon, HANDLE hApp, HANDLE* phCon, wchar_t* pszSignCN,
                                         wchar_t* pszEncCN) {
    const SKF_FUNCTIONS* skf = GetSkfFunctions();
    if (!skf ||
        !OpenByName(pszCon, phCon, [skf, hApp](LPSTR n, HANDLE* p) { return skf->SKF_OpenContainer(hApp, n, p); }))
        return;
    if (pszSignCN) CommonNameOf(skf, *phCon, TRUE, pszSignCN);
    if (pszEncCN) CommonNameOf(skf, *phCon, FALSE, pszEncCN);
}

int CGMCertSelector::VerifyPin(const wchar_t* pszPin) {
    // Works on a copy, so the names checked and the names used further down are the same.
    const CGMCertInfo info = GetSharedGMCertInfo();
    return VerifyPin(&info, pszPin);
}

// Returns 0 for a verified PIN, -1 when the selection, library or token cannot be used, -2 for no
// PIN, -5 for one under 6 characters, -3 for a refusal with tries left and -4 for one with none
// reported.
int CGMCertSelector::VerifyPin(const CGMCertInfo* pInfo, const wchar_t* pszPin) {
    if (!pInfo || !pInfo->m_szDevName[0] || !pInfo->m_szAppName[0] || !pInfo->m_szConName[0]) return -1;
    if (!pszPin || !pszPin[0]) return -2;
    if (wcslen(pszPin) < 6) return -5;
    const SKF_FUNCTIONS* skf = GetSkfFunctions();
    if (!skf) return -1;
    char szDev[kAnsiNameCapacity], szApp[kAnsiNameCapacity], szCon[kAnsiNameCapacity];
    if (!TokenNameToAnsi(pInfo->m_szDevName, szDev, kAnsiNameCapacity) ||
        !TokenNameToAnsi(pInfo->m_szAppName, szApp, kAnsiNameCapacity) ||
        !TokenNameToAnsi(pInfo->m_szConName, szCon, kAnsiNameCapacity))
        return -1;
    // Closes whatever was opened on each return below. A failed open first nulls its own handle,
    // so only the levels that did open are closed.
    CTokenHandles h;
    if (skf->SKF_ConnectDev(szDev, &h.hDev) != 0) return h.hDev = nullptr, -1;
    if (skf->SKF_OpenApplication(h.hDev, szApp, &h.hApp) != 0) return h.hApp = nullptr, -1;
    if (skf->SKF_OpenContainer(h.hApp, szCon, &h.hCon) != 0) return h.hCon = nullptr, -1;
    // Both certificates must be present before the PIN is tried, so an incomplete container ends
    // here without a PIN attempt. Only their sizes are asked for.
    ULONG ulLen = 0;
    if (skf->SKF_ExportCertificate(h.hCon, TRUE, nullptr, &ulLen) != 0) {
        WriteLog(LOG_ERR, L"Failed to get the signature certificate\n");
        return -1;
    }
    // The first query may have written a length, so it is reset for the second.
    ulLen = 0;
    if (skf->SKF_ExportCertificate(h.hCon, FALSE, nullptr, &ulLen) != 0) {
        WriteLog(LOG_ERR, L"Failed to get the encryption certificate\n");
        return -1;
    }
    // The first conversion measures and the second fills the buffer, so a PIN of any length is
    // passed on uncut.
    int nNeeded = WideToAnsi(pszPin, nullptr, 0);
    if (nNeeded <= 0) return -1;
    corvane::SecretBuffer<char> pin(static_cast<size_t>(nNeeded) + 1);
    if (WideToAnsi(pszPin, pin.data(), static_cast<int>(pin.size())) <= 0) return -1;
    ULONG ulRetry = 0;
    // The PIN is checked against the application, not the container.
    if (skf->SKF_VerifyPIN(h.hApp, SKF_USER_PIN, pin.data(), &ulRetry) == 0) return 0;
    WriteLog(LOG_ERR, L"Failed to verify the PIN and retry-count-left = %u\n", ulRetry);
    // With 2 tries left the result is -3, with 0 it is -4. A failure that reports no count also
    // gives -4, since ulRetry starts at 0.
    return ulRetry != 0 ? -3 : -4;
}

// Writes *ppCert only on success, so the caller should set it to null first to recognise a
// failure. The caller owns the certificate and must free it with X509_free.
void CGMCertSelector::GetSignCert(const wchar_t* pszDev, const wchar_t* pszApp, const wchar_t* pszCon,
                                  X509** ppCert) {
    const SKF_FUNCTIONS* skf = GetSkfFunctions();
    if (!skf || !ppCert) return;
    char szDev[kAnsiNameCapacity], szApp[kAnsiNameCapacity], szCon[kAnsiNameCapacity];
    if (!TokenNameToAnsi(pszDev, szDev, kAnsiNameCapacity) || !TokenNameToAnsi(pszApp, szApp, kAnsiNameCapacity) ||
        !TokenNameToAnsi(pszCon, szCon, kAnsiNameCapacity))
        return;
    CTokenHandles h;
    if (skf->SKF_ConnectDev(szDev, &h.hDev) != 0) return void(h.hDev = nullptr);
    if (skf->SKF_OpenApplication(h.hDev, szApp, &h.hApp) != 0) return void(h.hApp = nullptr);
    if (skf->SKF_OpenContainer(h.hApp, szCon, &h.hCon) != 0) return void(h.hCon = nullptr);
    // The decoded certificate does not depend on the token, so it stays valid after h closes the
    // handles.
    X509* pCert = DecodeCert(ExportCert(skf, h.hCon, TRUE));
    if (pCert) *ppCert = pCert;
}

int CGMCertSelector::SelectCertificate(CGMCertInfo* pInfo) {
    try {
        if (!pInfo) return -1;
        // The call is modal, so this object outlives the dialog that receives its pointer.
        INT_PTR nResult = DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(IDD_SELECT_GM_CERT), m_hParentWnd,
                                          SelectGMCertDlgProc, reinterpret_cast<LPARAM>(this));
        // Cancelling and a dialog that could not be created both give -2, and *pInfo stays
        // unchanged.
        if (nResult != IDOK) return -2;
        *pInfo = m_GMCertInfo;
        return 0;
    } catch (...) {
        return -1;
    }
}

// The mask bits are 8 devices, 4 applications, 2 containers and 1 common names. Without a window
// the lists are emptied but the chosen names stay in m_GMCertInfo; the common names are cleared
// either way.
void CGMCertSelector::ClearLists(HWND hDlg, int nMask) {
    if (nMask & 8) {
        m_lstDevName.clear();
        if (hDlg) EmptyCombo(hDlg, IDC_GM_DEVICE), m_GMCertInfo.m_szDevName[0] = 0;
    }
    if (nMask & 4) {
        m_lstAppName.clear();
        if (hDlg) EmptyCombo(hDlg, IDC_GM_APPLICATION), m_GMCertInfo.m_szAppName[0] = 0;
    }
    if (nMask & 2) {
        m_lstConName.clear();
        if (hDlg) EmptyCombo(hDlg, IDC_GM_CONTAINER), m_GMCertInfo.m_szConName[0] = 0;
    }
    if (nMask & 1) {
        if (hDlg) {
            SetDlgItemTextW(hDlg, IDC_GM_SIGN_CN, L"");
            SetDlgItemTextW(hDlg, IDC_GM_ENC_CN, L"");
        }
        m_GMCertInfo.m_szSignCertCN[0] = 0;
        m_GMCertInfo.m_szEncCertCN[0] = 0;
    }
}

// Rebuilds the levels in nMask and opens those above by their chosen names. The mask must run down
// to bit 1 without gaps. With 3, the device and application are opened, the containers listed, the
// first one picked and its common names read.
void CGMCertSelector::RefreshLists(HWND hDlg, int nMask) {
    const SKF_FUNCTIONS* skf = GetSkfFunctions();
    // Clearing comes before any token access, so after an early return the lower levels are blank
    // instead of showing names from the former choice.
    ClearLists(hDlg, nMask);
    if (!skf || !m_GMCertInfo.m_szDevName[0]) return;
    CTokenHandles h;
    if (nMask & 4) {
        EnumApplications(m_GMCertInfo.m_szDevName, &h.hDev);
        if (m_lstAppName.empty()) return;
        FillAndPickFirst(hDlg, IDC_GM_APPLICATION, m_lstAppName, m_GMCertInfo.m_szAppName);
    } else if (!OpenByName(m_GMCertInfo.m_szDevName, &h.hDev,
                           [skf](LPSTR n, HANDLE* p) { return skf->SKF_ConnectDev(n, p); })) {
        h.hDev = nullptr;
        return;
    }
    if (!h.hDev || !m_GMCertInfo.m_szAppName[0]) return;
    if (nMask & 2) {
        EnumContainers(m_GMCertInfo.m_szAppName, h.hDev, &h.hApp);
        if (m_lstConName.empty()) return;
        FillAndPickFirst(hDlg, IDC_GM_CONTAINER, m_lstConName, m_GMCertInfo.m_szConName);
    } else if (!OpenByName(m_GMCertInfo.m_szAppName, &h.hApp,
                           [skf, &h](LPSTR n, HANDLE* p) { return skf->SKF_OpenApplication(h.hDev, n, p); })) {
        h.hApp = nullptr;
        return;
    }
    if (!h.hApp || !m_GMCertInfo.m_szConName[0]) return;
    if (nMask & 1) {
        // ClearLists emptied both fields, so a certificate that cannot be read shows as blank.
        GetCertCommonNames(m_GMCertInfo.m_szConName, h.hApp, &h.hCon, m_GMCertInfo.m_szSignCertCN,
                           m_GMCertInfo.m_szEncCertCN);
        ShowCommonNames(hDlg, m_GMCertInfo);
    }
}

// Restores the stored choice. Unlike RefreshLists it puts no first item in place of a missing
// name: it stops at that level and leaves the boxes below empty.
INT_PTR CGMCertSelector::OnInitDialog(HWND hDlg, WPARAM, LPARAM) {
    SetForegroundWindow(hDlg);
    // Must come before the boxes and fields below are given text.
    HoldDialogFontCache(hDlg);
    GetGMCertInfo(&m_GMCertInfo, g_szCertSettingsKey);
    CTokenHandles h;
    EnumDevices();
    wchar_t szName[kNameCapacity];
    if (!FillAndPickStored(hDlg, IDC_GM_DEVICE, m_lstDevName, m_GMCertInfo.m_szDevName, L"device", szName))
        return TRUE;
    // szName holds the selected device's name here and is then overwritten with the application's
    // and the container's, each used to open the next level.
    EnumApplications(szName, &h.hDev);
    if (!FillAndPickStored(hDlg, IDC_GM_APPLICATION, m_lstAppName, m_GMCertInfo.m_szAppName, L"application",
                           szName))
        return TRUE;
    EnumContainers(szName, h.hDev, &h.hApp);
    if (!FillAndPickStored(hDlg, IDC_GM_CONTAINER, m_lstConName, m_GMCertInfo.m_szConName, L"container", szName))
        return TRUE;
    GetCertCommonNames(szName, h.hApp, &h.hCon, m_GMCertInfo.m_szSignCertCN, m_GMCertInfo.m_szEncCertCN);
    ShowCommonNames(hDlg, m_GMCertInfo);
    return TRUE;
}

INT_PTR CGMCertSelector::OnCommand(HWND hDlg, WPARAM wParam, LPARAM) {
    try {
        WORD wId = LOWORD(wParam), wCode = HIWORD(wParam);
        struct Level {
            int nId;
            wchar_t* pszName;
            int nMask;
        };
        // Each mask covers just the levels below the changed one: 7 is applications, containers
        // and common names, 3 drops the applications and 1 leaves the common names. The pointers
        // lead into m_GMCertInfo, so writing through them changes the choice itself.
        const Level kLevels[] = {{IDC_GM_DEVICE, m_GMCertInfo.m_szDevName, 7},
                                 {IDC_GM_APPLICATION, m_GMCertInfo.m_szAppName, 3},
                                 {IDC_GM_CONTAINER, m_GMCertInfo.m_szConName, 1}};
        if (wId == IDOK) {
            // Missing common names are logged but do not keep the dialog open.
            if (!m_GMCertInfo.m_szSignCertCN[0] || !m_GMCertInfo.m_szEncCertCN[0])
                WriteLog(LOG_ERR, L"Invalid signature/encryption certificate!!\n");
            EndDialog(hDlg, IDOK);
            return TRUE;
        }
        if (wId == IDCANCEL) {
            // Cancelling drops the whole choice, including what was loaded from the settings.
            m_GMCertInfo = CGMCertInfo{};
            EndDialog(hDlg, IDCANCEL);
            return TRUE;
        }
        for (const Level& level : kLevels) {
            if (wId != level.nId || wCode != CBN_SELCHANGE) continue;
            wchar_t szText[kNameCapacity];
            // Picking the same item again is ignored, which spares a slow round of token calls and
            // keeps the lower choices.
            if (ComboText(hDlg, level.nId, -1, szText) && wcscmp(szText, level.pszName) != 0) {
                // The new name must be stored first, because RefreshLists opens the token by the
                // names in m_GMCertInfo.
                WcsCpyS(level.pszName, kNameCapacity, szText);
                RefreshLists(hDlg, level.nMask);
            }
        }
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

// Exceptions stop here, since they must not pass through the system code that calls a dialog
// procedure; 0 reports the message as not handled.
INT_PTR CALLBACK SelectGMCertDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    try {
        return DispatchSelectorDialog<CGMCertSelector>(hDlg, uMsg, wParam, lParam);
    } catch (...) {
        return 0;
    }
}
