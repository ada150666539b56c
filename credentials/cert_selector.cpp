/*
 * Runs a dialog in which the user picks a client certificate from the system store "MY" and a
 * mode: default, file or USB key. EnumCertificates builds heap-allocated CCertInfo entries in
 * m_lstCertInfo, FillCertList hangs their pointers on the list box rows as item data, and
 * OnCommand turns the chosen row back into m_pSelCertInfo. SelectCertificate starts the dialog and
 * copies the choice out once it has closed. The list owns the entries, so the item data and
 * m_pSelCertInfo hold good until FreeCertList runs.
 */
#include "credentials/cert_info.h"

#include "credentials/cert_store.h"
#include "platform/log.h"
#include "res/resource.h"

#include <cwchar>
#include <vector>

namespace {

constexpr DWORD kProvInfoCapacity = 8208;

void EnableListControls(HWND hDlg, BOOL bEnable) {
    EnableWindow(GetDlgItem(hDlg, IDC_CERT_LIST), bEnable);
    EnableWindow(GetDlgItem(hDlg, IDC_CERT_UPDATE), bEnable);
}

bool IsChecked(HWND hDlg, int nId) { return IsDlgButtonChecked(hDlg, nId) == BST_CHECKED; }

// Name, provider and thumbprint of one store certificate; false when any is missing.
bool FillEntry(CCertSelector* pSelector, PCCERT_CONTEXT pCert, CCertInfo* pEntry) {
    // The returned length counts the terminating null, so 1 means an empty name: "abc" gives 4 and
    // passes, "" gives 1 and the certificate is left out.
    if (CertGetNameStringW(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, pEntry->m_szCertName, 259) <= 1)
        return false;
    std::vector<BYTE> buffer(kProvInfoCapacity);
    DWORD cb = kProvInfoCapacity;
    // A property larger than the 8208 bytes announced in cb makes the call fail. The strings that
    // CRYPT_KEY_PROV_INFO points to lie in this same buffer, so it must live until the name has
    // been copied.
    if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb)) return false;
    auto* pProv = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    if (!pProv->pwszProvName || !pProv->pwszProvName[0]) return false;
    wcsncpy(pEntry->m_szCSPName, pProv->pwszProvName, 259);
    // wcsncpy adds no terminator when the provider name has 259 or more characters.
    pEntry->m_szCSPName[259] = 0;
    DWORD dwLen = sizeof(pEntry->m_bCertFingerPrint);
    if (pSelector->GetCertFingerPrint(pCert, pEntry->m_bCertFingerPrint, &dwLen) != 0) return false;
    pEntry->m_dwCertFingerPrintLen = dwLen;
    return true;
}

}  // namespace

CCertSelector::CCertSelector() = default;
CCertSelector::~CCertSelector() { FreeCertList(); }

// The selection points into the list, so it is cleared together with the entries it could refer
// to.
void CCertSelector::FreeCertList() {
    for (CCertInfo* p : m_lstCertInfo) delete p;
    m_lstCertInfo.clear();
    m_pSelCertInfo = nullptr;
}

bool CCertSelector::HasPrivateKey(PCCERT_CONTEXT pCert) { return HasPrivateKeyInCert(pCert); }

int CCertSelector::GetCertFingerPrint(PCCERT_CONTEXT pCert, BYTE* pBuffer, DWORD* pdwLength) {
    return GetCertSHA1Hash(pCert, pBuffer, pdwLength);
}

// Appends to m_lstCertInfo without clearing it, so FillCertList empties the list first. Returns 0
// even when no certificate qualifies, -2 when the store cannot be opened and -1 on an exception.
int CCertSelector::EnumCertificates(const wchar_t* pszStoreName) {
    try {
        HCERTSTORE hStore = CertOpenSystemStoreW(0, pszStoreName);
        if (!hStore) return -2;
        PCCERT_CONTEXT pCert = nullptr;
        while ((pCert = CertEnumCertificatesInStore(hStore, pCert)) != nullptr) {
            // Skipping needs no free: the next enumeration call releases the context it is given.
            if (!HasPrivateKey(pCert)) continue;
            auto* pEntry = new CCertInfo();
            if (FillEntry(this, pCert, pEntry))
                m_lstCertInfo.push_back(pEntry);
            else
                delete pEntry;
        }
        CertCloseStore(hStore, 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

void CCertSelector::FillCertList(HWND hDlg) {
    FreeCertList();
    SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_RESETCONTENT, 0, 0);
    if (EnumCertificates(L"MY") != 0) return;
    for (CCertInfo* pEntry : m_lstCertInfo) {
        // A sorted list box may insert the row anywhere, so the entry is attached at the returned
        // index and not at a running count.
        LRESULT nIndex = SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_ADDSTRING, 0,
                                             reinterpret_cast<LPARAM>(pEntry->m_szCertName));
        if (nIndex >= 0)
            SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_SETITEMDATA, nIndex, reinterpret_cast<LPARAM>(pEntry));
    }
}

int CCertSelector::SelectCertificate(CCertInfo* pInfo) {
    try {
        if (!pInfo) return -1;
        m_pSelCertInfo = nullptr;
        INT_PTR nResult = DialogBoxParamW(m_hInstance, MAKEINTRESOURCEW(IDD_SELECT_CERT), m_hParentWnd,
                                          SelectCertDlgProc, reinterpret_cast<LPARAM>(this));
        // Cancel and a dialog that could not be opened both end here, with *pInfo left as the
        // caller passed it.
        if (nResult != IDOK) return -2;
        *pInfo = CCertInfo{};
        // OK without a selected row yields a zeroed entry that carries just the two mode flags.
        if (m_pSelCertInfo) *pInfo = *m_pSelCertInfo;
        pInfo->m_dwIsUseDefaultCert = m_dwIsUseDefaultCert;
        pInfo->m_dwIsUseFileCert = m_dwIsUseFileCert;
        return 0;
    } catch (...) {
        return -1;
    }
}

INT_PTR CCertSelector::OnInitDialog(HWND hDlg, WPARAM, LPARAM) {
    try {
        SetForegroundWindow(hDlg);
        FillCertList(hDlg);
        CCertInfo stored = {};
        GetCertInfo(&stored, g_szCertSettingsKey);
        if (stored.m_dwIsUseDefaultCert == 1) {
            CheckDlgButton(hDlg, IDC_USE_DEFAULT_CERT, BST_CHECKED);
            EnableListControls(hDlg, FALSE);
            return TRUE;
        }
        CheckDlgButton(hDlg, IDC_USE_DEFAULT_CERT, BST_UNCHECKED);
        CheckDlgButton(hDlg, stored.m_dwIsUseFileCert == 1 ? IDC_USE_FILE_CERT : IDC_USE_USBKEY_CERT, BST_CHECKED);
        LRESULT nCount = SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_GETCOUNT, 0, 0);
        // Preselects the row whose thumbprint was stored. With a stored length of 0 nothing
        // matches, because the listed SHA-1 thumbprints have 20 bytes.
        for (LRESULT i = 0; i < nCount; ++i) {
            auto* pEntry = reinterpret_cast<CCertInfo*>(SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_GETITEMDATA, i, 0));
            if (!pEntry || pEntry == reinterpret_cast<CCertInfo*>(LB_ERR)) continue;
            if (CompareFingerPrint(pEntry->m_bCertFingerPrint, pEntry->m_dwCertFingerPrintLen,
                                   stored.m_bCertFingerPrint, stored.m_dwCertFingerPrintLen)) {
                SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_SETCURSEL, i, 0);
                break;
            }
        }
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

INT_PTR CCertSelector::OnCommand(HWND hDlg, WPARAM wParam, LPARAM) {
    try {
        WORD wId = LOWORD(wParam), wCode = HIWORD(wParam);
        switch (wId) {
        case IDOK: {
            LRESULT nSel = SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_GETCURSEL, 0, 0);
            // The row is recorded whatever the mode, so a selection in a disabled list is still
            // returned.
            if (nSel != LB_ERR) {
                LRESULT nData = SendDlgItemMessageW(hDlg, IDC_CERT_LIST, LB_GETITEMDATA, nSel, 0);
                if (nData != LB_ERR) m_pSelCertInfo = reinterpret_cast<CCertInfo*>(nData);
            }
            // The default box is tested first because a mode button can stay checked beside it.
            if (IsChecked(hDlg, IDC_USE_DEFAULT_CERT)) {
                m_dwIsUseDefaultCert = 1, m_dwIsUseFileCert = 0;
            } else if (IsChecked(hDlg, IDC_USE_FILE_CERT)) {
                m_dwIsUseDefaultCert = 0, m_dwIsUseFileCert = 1;
            } else if (IsChecked(hDlg, IDC_USE_USBKEY_CERT)) {
                m_dwIsUseDefaultCert = 0, m_dwIsUseFileCert = 0;
            }
            EndDialog(hDlg, wParam);
            break;
        }
        case IDCANCEL:
            m_pSelCertInfo = nullptr;
            EndDialog(hDlg, wParam);
            break;
        case IDC_CERT_UPDATE:
            FillCertList(hDlg);
            break;
        case IDC_USE_DEFAULT_CERT:
            if (wCode == BN_CLICKED) EnableListControls(hDlg, !IsChecked(hDlg, IDC_USE_DEFAULT_CERT));
            break;
        case IDC_USE_USBKEY_CERT:
        case IDC_USE_FILE_CERT:
            if (wCode == BN_CLICKED && IsChecked(hDlg, wId)) EnableListControls(hDlg, TRUE);
            break;
        default:
            break;
        }
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

INT_PTR CALLBACK SelectCertDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    return DispatchSelectorDialog<CCertSelector>(hDlg, uMsg, wParam, lParam);
}
