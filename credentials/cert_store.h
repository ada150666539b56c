// Certificate-store lookups for USB-key logins: the configured client certificate of the
// current user's store "MY", found by its SHA-1 thumbprint or by the name of its key's
// provider, and the tests for its private key.
#pragma once
#include <windows.h>
#include <wincrypt.h>

struct CCertInfo;

// The two providers searched in default-certificate mode when none is configured.
extern const char g_szFerrowynCSPNameA[];     // "Ferrowyn Cryptographic Service Provider"
extern const char g_szBrackmoorCSPNameA[];    // "Brackmoor Cryptographic Service Provider 2014"
extern const wchar_t g_szFerrowynCSPNameW[];
extern const wchar_t g_szBrackmoorCSPNameW[];

// The configured certificate (re-reads the shared settings); the caller frees it with
// CertFreeCertificateContext. Null when none is found.
PCCERT_CONTEXT GetUsbKeyCertContext();
// Non-zero when the configured certificate is in the store with its private key.
BOOL IsUsbKeyAvailable();

PCCERT_CONTEXT FindCertByCSPName(const char* pszCSPName);
int IsCSPCertAvailable(const char* pszCSPName);
PCCERT_CONTEXT FindCertByFingerPrint(const CCertInfo* pInfo);
int IsFingerPrintCertAvailable(const CCertInfo* pInfo);

bool CompareFingerPrint(const BYTE* pA, DWORD dwLenA, const BYTE* pB, DWORD dwLenB);
// False only when the certificate has no key-provider property.
bool HasPrivateKeyInCert(PCCERT_CONTEXT pCert);
// 0; -2 no SHA-1 thumbprint property; -3 buffer too small; -4 unreadable; -1 exception.
int GetCertSHA1Hash(PCCERT_CONTEXT pCert, BYTE* pBuffer, DWORD* pdwLength);
// The provider named by the certificate's key-provider property, as ANSI text; false when
// the property cannot be read or names no provider. pdwError receives the read's error.
bool GetCertCSPNameA(PCCERT_CONTEXT pCert, char* pszOut, int nCapacity, DWORD* pdwError);
