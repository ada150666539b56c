// Security utilities: the low integrity label of the single-instance mutex, a NULL-DACL
// security-attributes holder, and token and process helpers that the program keeps unused.
#pragma once
#include <windows.h>
#include <aclapi.h>

extern const wchar_t g_szLowIntegritySddl[];  // "S:(ML;;NW;;;LW)"

constexpr DWORD INTEGRITY_RID_MEDIUM = 0x2000;
constexpr DWORD INTEGRITY_RID_HIGH = 0x3000;

// Puts the low mandatory label (no-write-up) on the object; false when it cannot be applied.
bool SetLowIntegrityLabel(HANDLE hObject, SE_OBJECT_TYPE objectType);
// The relative id of the object's mandatory label (0x1000 low, ...); false when the object
// carries no label or its security cannot be read.
bool GetIntegrityLabelRid(HANDLE hObject, SE_OBJECT_TYPE objectType, DWORD* pdwRid, DWORD* pdwPolicy = nullptr);

// A descriptor with a NULL DACL (every access to everybody); freed with LocalFree.
PSECURITY_DESCRIPTOR CreateNullDaclDescriptor();

// SECURITY_ATTRIBUTES whose descriptor has a NULL DACL; Get() is NULL when it could not be made.
class CNullDaclSA {
public:
    CNullDaclSA();
    virtual ~CNullDaclSA();
    CNullDaclSA(const CNullDaclSA&) = delete;
    CNullDaclSA& operator=(const CNullDaclSA&) = delete;
    SECURITY_ATTRIBUTES* Get() const { return m_pSA; }
    static bool Init(SECURITY_ATTRIBUTES* pSA);
    static bool Free(SECURITY_ATTRIBUTES* pSA);

private:
    SECURITY_ATTRIBUTES* m_pSA;
};

// Unused by the program.
bool IsUserAdmin();
int ImpersonateShellUser();
// S_OK with the level's relative id stored; an error HRESULT (nothing stored) when it cannot
// be read.
HRESULT GetProcessIntegrityLevel(DWORD dwPid, DWORD* pdwLevel);
bool IsHighIntegrityProcess();
HRESULT SetTokenPrivilege(HANDLE hToken, const wchar_t* pszPrivilege, DWORD dwAttributes);
HRESULT RemoveTokenPrivileges(HANDLE hToken);
// Both start "\"program\" arguments" (refused when longer than MAX_PATH - 1 characters).
HRESULT CreateProcessMediumIntegrity(const wchar_t* pszProgram, const wchar_t* pszArguments);
HRESULT CreateProcessUnelevated(const wchar_t* pszProgram, const wchar_t* pszArguments);
// The command line "\"program\" arguments" within nCapacity; false when it does not fit.
bool BuildQuotedCommandLine(const wchar_t* pszProgram, const wchar_t* pszArguments, wchar_t* pszOut,
                            size_t nCapacity);
