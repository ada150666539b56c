/*
 * Derives a login name from the certificate on a USB key or a GM token. The two getters find the
 * certificate by different routes, but both cut the name to kNamePart bytes and finish in
 * AppendSignatureDigits, so one certificate gives the same name at each login. After a failure the
 * caller's buffer may already hold the name part.
 */
#include "credentials/cert_info.h"

#include "credentials/cert_store.h"
#include "credentials/csp_rsa.h"
#include "platform/log.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kNamePart = 16;

// The first four bytes of the certificate's signature value as hex, after the text in pszOut.
void AppendSignatureDigits(const X509* pCert, char* pszOut) {
    // Signature bytes 0a ff 03 9c after "anna" give "anna0aff039c"; bytes that a short or missing
    // signature lacks appear as 00.
    const ASN1_BIT_STRING* pSig = nullptr;
    X509_get0_signature(&pSig, nullptr, pCert);
    unsigned char bytes[4] = {0, 0, 0, 0};
    if (pSig) {
        int n = ASN1_STRING_length(pSig);
        const unsigned char* p = ASN1_STRING_get0_data(pSig);
        for (int i = 0; i < 4 && i < n && p; ++i) bytes[i] = p[i];
    }
    // The digits start at offset 16 at the latest, so they and their NUL end within 25 bytes.
    char* pEnd = pszOut + strnlen(pszOut, kNamePart);
    snprintf(pEnd, 9, "%.2x%.2x%.2x%.2x", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace

void MakeCertUserName(const char* pszName, const X509* pCert, char* pszOut) {
    if (!pszOut) return;
    if (pszName) strncpy(pszOut, pszName, kNamePart);
    // strncpy writes no terminator when the name fills all 16 bytes.
    pszOut[kNamePart] = 0;
    if (pCert) AppendSignatureDigits(pCert, pszOut);
}

int GetUsbKeyCertUserName(char* pszOut) {
    if (!pszOut) return -1;
    PCCERT_CONTEXT pContext = GetUsbKeyCertContext();
    if (!pContext) return -2;
    char szName[25] = {};
    // The returned length counts the NUL, so 1 means an empty name. The login name is then the
    // digits alone.
    if (CertGetNameStringA(pContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, szName, 24) > 1)
        strncpy(pszOut, szName, kNamePart);
    else
        WriteLog(LOG_ERR, L"Get Cert CommonName faild\n");
    pszOut[kNamePart] = 0;
    X509* pCert = nullptr;
    EVP_PKEY* pKey = nullptr;
    int nResult = CSP_load_cert_key(pContext, &pCert, &pKey);
    if (nResult <= 0) {
        WriteLog(LOG_ERR, L"Acquire certificate from USB key failed\n");
        CertFreeCertificateContext(pContext);
        return -1;
    }
    AppendSignatureDigits(pCert, pszOut);
    // The key must go before the context it refers to.
    CSP_free_cert_key(&pCert, &pKey);
    CertFreeCertificateContext(pContext);
    return 0;
}

int GetGMCertUserName(char* pszOut) {
    if (!pszOut) return -1;
    int nResult = -1;
    X509* pCert = nullptr;
    {
        CGMCertSelector selector;
        // Reloaded rather than copied from memory, so the token choice is the one now stored in
        // the registry.
        const CGMCertInfo info = ReloadGMCertInfo();
        selector.GetSignCert(info.m_szDevName, info.m_szAppName, info.m_szConName, &pCert);
    }
    X509_NAME* pSubject = nullptr;
    char szCN[128] = {};
    if (!pCert) {
        WriteLog(LOG_ERR, L"Failed to get GuoMi signature certificate from the USB Token\n");
    } else if ((pSubject = X509_get_subject_name(pCert)) == nullptr) {
        WriteLog(LOG_ERR, L"Failed to get subject of GuoMi Signature certificate\n");
    } else if (X509_NAME_get_text_by_NID(pSubject, NID_commonName, szCN, sizeof(szCN)) <= 0 || !szCN[0]) {
        WriteLog(LOG_ERR, L"Failed to get common name of GuoMi Signature certificate\n");
    } else {
        MakeCertUserName(szCN, pCert, pszOut);
        nResult = 0;
    }
    // Freed last because pSubject points into the certificate; a null pointer is accepted.
    X509_free(pCert);
    return nResult;
}
