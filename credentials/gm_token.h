// The GM USB-token library IDGM_USBToken.dll, imported by ordinal (SKF interface of
// GM/T 0016). Every call returns 0 for success. The library is loaded once, from the
// program's own folder only, and kept for the whole run.
#pragma once
#include <windows.h>

typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

struct SKF_FUNCTIONS {
    ULONG(WINAPI* SKF_EnumDev)(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
    ULONG(WINAPI* SKF_ConnectDev)(LPSTR szName, DEVHANDLE* phDev);
    ULONG(WINAPI* SKF_DisConnectDev)(DEVHANDLE hDev);
    ULONG(WINAPI* SKF_VerifyPIN)(HAPPLICATION hApp, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
    ULONG(WINAPI* SKF_EnumApplication)(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
    ULONG(WINAPI* SKF_OpenApplication)(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApp);
    ULONG(WINAPI* SKF_CloseApplication)(HAPPLICATION hApp);
    ULONG(WINAPI* SKF_OpenContainer)(HAPPLICATION hApp, LPSTR szContainerName, HCONTAINER* phContainer);
    ULONG(WINAPI* SKF_CloseContainer)(HCONTAINER hContainer);
    ULONG(WINAPI* SKF_EnumContainer)(HAPPLICATION hApp, LPSTR szContainerName, ULONG* pulSize);
    ULONG(WINAPI* SKF_GetContainerType)(HCONTAINER hContainer, ULONG* pulContainerType);
    ULONG(WINAPI* SKF_ExportCertificate)(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);
};

constexpr ULONG SKF_USER_PIN = 1;
constexpr ULONG SKF_CONTAINER_ECC = 2;

extern const wchar_t g_szGMTokenLibrary[];  // "IDGM_USBToken.dll"

// The library's functions, or null when it is missing or lacks one of the twelve.
const SKF_FUNCTIONS* GetSkfFunctions();

// Token handles closed in the order container, application, device on scope exit.
class CTokenHandles {
public:
    CTokenHandles() = default;
    ~CTokenHandles() { Close(); }
    CTokenHandles(const CTokenHandles&) = delete;
    CTokenHandles& operator=(const CTokenHandles&) = delete;
    void Close();
    DEVHANDLE hDev = nullptr;
    HAPPLICATION hApp = nullptr;
    HCONTAINER hCon = nullptr;
};

// Converts a UTF-16 name to ANSI for the library; false when it does not fit.
bool TokenNameToAnsi(const wchar_t* pszName, char* pszOut, int nCapacity);
