// The client-certificate choice (CCertInfo, g_objCertInfo) and the GM token choice
// (CGMCertInfo, g_objGMCertInfo), with the selectors that read and write them under the
// per-user key "Software\Ferrowyn\Ferrowyn Corvane" and run their selection dialogs.
#pragma once
#include <windows.h>
#include <wincrypt.h>
#include "platform/registry.h"  // CNameString
#include <list>
#include <string>

typedef struct x509_st X509;

extern const wchar_t g_szCertSettingsKey[];  // "Software\Ferrowyn\Ferrowyn Corvane"

struct CCertInfo {
    wchar_t m_szCertName[260];
    wchar_t m_szCSPName[260];
    wchar_t m_szDefaultCSPName[260];
    BYTE m_bCertFingerPrint[260];
    DWORD m_dwCertFingerPrintLen;
    DWORD m_dwIsUseDefaultCert;
    DWORD m_dwIsUseFileCert;
};

struct CGMCertInfo {
    wchar_t m_szDevName[260];
    wchar_t m_szAppName[260];
    wchar_t m_szConName[260];
    wchar_t m_szSignCertCN[128];
    wchar_t m_szEncCertCN[128];
};

class CCertSelector {
public:
    CCertSelector();
    virtual ~CCertSelector();
    CCertSelector(const CCertSelector&) = delete;
    CCertSelector& operator=(const CCertSelector&) = delete;

    // 0 read (single values may be missing); -9 the user's hive, -2 the key could not be
    // opened; -1 on an exception.
    int GetCertInfo(CCertInfo* pInfo, const wchar_t* pszKeyPath);
    // 0 stored; -2 the key could not be opened; -3..-7 a value could not be written; -1.
    int SetCertInfo(const CCertInfo* pInfo, const wchar_t* pszKeyPath);
    // 0 OK pressed (record filled); -2 ended otherwise (record untouched); -1 on an exception.
    int SelectCertificate(CCertInfo* pInfo);
    void FillCertList(HWND hDlg);
    void FreeCertList();
    // 0 entries appended; -2 the store could not be opened; -1 on an exception.
    int EnumCertificates(const wchar_t* pszStoreName);
    // 0; -2 no SHA-1 thumbprint property; -3 buffer too small; -4 unreadable; -1.
    int GetCertFingerPrint(PCCERT_CONTEXT pCert, BYTE* pBuffer, DWORD* pdwLength);
    bool HasPrivateKey(PCCERT_CONTEXT pCert);
    INT_PTR OnInitDialog(HWND hDlg, WPARAM wParam, LPARAM lParam);
    INT_PTR OnCommand(HWND hDlg, WPARAM wParam, LPARAM lParam);

    HINSTANCE m_hInstance = nullptr;
    HWND m_hParentWnd = nullptr;
    std::list<CCertInfo*> m_lstCertInfo;
    CCertInfo* m_pSelCertInfo = nullptr;
    DWORD m_dwIsUseDefaultCert = 1;
    DWORD m_dwIsUseFileCert = 0;
};

INT_PTR CALLBACK SelectCertDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

// The dialog procedure of a selection dialog: each dialog keeps its own selector (passed as
// the dialog's parameter) in its window data, since the in-browser login's dialog (on a
// web-control thread) and the Options dialog's can be open at once.
template <class TSelector>
INT_PTR DispatchSelectorDialog(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_INITDIALOG) {
        auto* pSelector = reinterpret_cast<TSelector*>(lParam);
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        return pSelector ? pSelector->OnInitDialog(hDlg, wParam, lParam) : FALSE;
    }
    auto* pSelector = reinterpret_cast<TSelector*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    if (uMsg == WM_COMMAND && pSelector) return pSelector->OnCommand(hDlg, wParam, lParam);
    return 0;
}

class CGMCertSelector {
public:
    CGMCertSelector();
    virtual ~CGMCertSelector();
    CGMCertSelector(const CGMCertSelector&) = delete;
    CGMCertSelector& operator=(const CGMCertSelector&) = delete;

    // 0 read; -6 the user's hive, -2 the key could not be opened; -1 on an exception.
    int GetGMCertInfo(CGMCertInfo* pInfo, const wchar_t* pszKeyPath);
    // 0 stored; -2 the key could not be opened; -3/-4/-5 DevName/AppName/ConName; -1.
    int SetGMCertInfo(const CGMCertInfo* pInfo, const wchar_t* pszKeyPath);
    // 0 the PIN is right; -1 invalid choice or incomplete container, -2 empty PIN,
    // -5 fewer than 6 characters, -3 wrong PIN, -4 locked.
    int VerifyPin(const CGMCertInfo* pInfo, const wchar_t* pszPin);
    // The same against a copy of the shared GM choice.
    int VerifyPin(const wchar_t* pszPin);
    // 0 OK pressed (working copy handed out); -2 otherwise; -1 on an exception.
    int SelectCertificate(CGMCertInfo* pInfo);
    // The container's signature certificate into *ppCert, or nothing.
    void GetSignCert(const wchar_t* pszDev, const wchar_t* pszApp, const wchar_t* pszCon, X509** ppCert);

    void EnumDevices();
    void EnumApplications(const wchar_t* pszDev, HANDLE* phDev);
    void EnumContainers(const wchar_t* pszApp, HANDLE hDev, HANDLE* phApp);
    void GetCertCommonNames(const wchar_t* pszCon, HANDLE hApp, HANDLE* phCon, wchar_t* pszSignCN,
                            wchar_t* pszEncCN);
    void ClearLists(HWND hDlg, int nMask);
    void RefreshLists(HWND hDlg, int nMask);
    INT_PTR OnInitDialog(HWND hDlg, WPARAM wParam, LPARAM lParam);
    INT_PTR OnCommand(HWND hDlg, WPARAM wParam, LPARAM lParam);

    HINSTANCE m_hInstance = nullptr;
    HWND m_hParentWnd = nullptr;
    CGMCertInfo m_GMCertInfo;
    std::list<CNameString> m_lstDevName;
    std::list<CNameString> m_lstAppName;
    std::list<CNameString> m_lstConName;
};

INT_PTR CALLBACK SelectGMCertDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

// The shared settings records (g_objCertInfo, g_objGMCertInfo). Lookups, the login flows and
// the dialogs that store a choice run on several threads: each record is handed out and
// replaced whole under one lock, never filled in place.
CCertInfo GetSharedCertInfo();
void SetSharedCertInfo(const CCertInfo& info);
// The stored settings read into a cleared record, which also becomes the shared one.
CCertInfo ReloadCertInfo();
// Stores a chosen record (CCertSelector::SetCertInfo, whose result it returns) and makes it
// the shared one; no reload runs in between.
int SaveCertInfo(const CCertInfo& info);
CGMCertInfo GetSharedGMCertInfo();
void SetSharedGMCertInfo(const CGMCertInfo& info);
CGMCertInfo ReloadGMCertInfo();
int SaveGMCertInfo(const CGMCertInfo& info);


// The login identity of a certificate-only login: up to 16 bytes of the certificate's name
// and eight hex digits of its signature, at most 24 characters and a NUL. pszOut must hold
// at least 25 bytes and be cleared by the caller.
// GetUsbKeyCertUserName: 0; -2 no configured certificate; -1 no RSA key.
int GetUsbKeyCertUserName(char* pszOut);
// GetGMCertUserName: 0; -1 the signature certificate or its common name is missing.
int GetGMCertUserName(char* pszOut);
// The identity from a name and a certificate's signature value (shared by both).
void MakeCertUserName(const char* pszName, const X509* pCert, char* pszOut);
