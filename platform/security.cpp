/*
 * Reads and sets integrity labels, builds descriptors with a NULL DACL, and inspects or copies
 * process tokens to start programs at a chosen level. The process starters first build a quoted
 * command line, then choose or prepare a token, and end in one of two internal start helpers.
 * Levels are compared as the last number of the label's SID, whether it was read from a token or
 * from an object. Handles and LocalAlloc memory mostly sit in scope owners, and HRESULT functions
 * turn the last Windows error into their result.
 */
#include "platform/security.h"
#include "platform/raii.h"
#include "platform/text.h"
#include <sddl.h>
#include <tlhelp32.h>
#include <cwchar>
#include <new>
#include <vector>

using corvane::UniqueHandle;
using corvane::UniqueLocal;

// In this string S: opens the SACL, ML is a mandatory-label entry, NW forbids writing up from
// lower levels, and LW is the low level.
const wchar_t g_szLowIntegritySddl[] = L"S:(ML;;NW;;;LW)";

namespace {

// 16 is the mandatory-label authority, and 8192 is 0x2000, the same value as INTEGRITY_RID_MEDIUM.
const wchar_t kMediumIntegritySid[] = L"S-1-16-8192";

// Call it directly after the failing API, before another call can replace the last error. In a
// return statement it is evaluated before the scope owners close their handles. A last error of 0
// becomes E_FAIL, because HRESULT_FROM_WIN32(0) would be S_OK and report success.
HRESULT LastErrorResult() {
    DWORD dwErr = GetLastError();
    return dwErr ? HRESULT_FROM_WIN32(dwErr) : E_FAIL;
}

bool HasGetProductInfo() {
    HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
    // kernel32 has exported this function since Vista, so its presence stands for support of
    // integrity levels. The module handle is borrowed and must not be freed.
    return hKernel && GetProcAddress(hKernel, "GetProductInfo") != nullptr;
}

// The last sub-authority of a token's integrity label.
HRESULT ReadTokenIntegrity(HANDLE hToken, DWORD* pdwLevel) {
    DWORD cb = 0;
    // The first call is meant to fail with ERROR_INSUFFICIENT_BUFFER and deliver the size in cb;
    // any other outcome is an error.
    if (GetTokenInformation(hToken, TokenIntegrityLevel, nullptr, 0, &cb) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return LastErrorResult();
    std::vector<BYTE> buffer(cb);
    if (!GetTokenInformation(hToken, TokenIntegrityLevel, buffer.data(), cb, &cb)) return LastErrorResult();
    // The SID lies inside the buffer, so it is valid only as long as the vector is.
    PSID pSid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
    UCHAR nCount = pSid && IsValidSid(pSid) ? *GetSidSubAuthorityCount(pSid) : 0;
    // Without this test the index nCount - 1 would be -1. For S-1-16-12288 the count is 1, and
    // entry 0 gives 12288, or 0x3000.
    if (nCount == 0) return E_UNEXPECTED;
    *pdwLevel = *GetSidSubAuthority(pSid, nCount - 1);
    return S_OK;
}

// A null token starts the process as the caller. The command must be a writable buffer, since
// CreateProcessW may modify it while parsing.
HRESULT StartProcess(HANDLE hToken, const wchar_t* pszProgram, wchar_t* pszCommand) {
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    BOOL ok = hToken ? CreateProcessAsUserW(hToken, pszProgram, pszCommand, nullptr, nullptr, FALSE, 0, nullptr,
                                            nullptr, &si, &pi)
                     : CreateProcessW(pszProgram, pszCommand, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    if (!ok) return LastErrorResult();
    // Closing these handles does not end the new process; the caller learns that it started but
    // gets no handle to wait on.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return S_OK;
}

// Starts the command with a primary copy of the shell process's token.
HRESULT StartWithShellToken(DWORD dwShellPid, const wchar_t* pszProgram, wchar_t* pszCommand) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, dwShellPid));
    if (!process) return LastErrorResult();
    UniqueHandle token;
    if (!OpenProcessToken(process.get(), TOKEN_DUPLICATE | TOKEN_QUERY, token.put())) return LastErrorResult();
    UniqueHandle primary;
    constexpr DWORD kRights = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                              TOKEN_ADJUST_SESSIONID;
    // A process start needs a primary token, so the shell's token is duplicated as one, with the
    // rights listed above.
    if (!DuplicateTokenEx(token.get(), kRights, nullptr, SecurityImpersonation, TokenPrimary, primary.put()))
        return LastErrorResult();
    using CreateWithTokenFn = BOOL(WINAPI*)(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR,
                                            LPSTARTUPINFOW, LPPROCESS_INFORMATION);
    HMODULE hAdvapi = GetModuleHandleW(L"advapi32.dll");
    // Found at run time, so the program does not depend on the export being there to load; a
    // missing function gives E_UNEXPECTED.
    auto pfnCreate = hAdvapi ? reinterpret_cast<CreateWithTokenFn>(
                                   reinterpret_cast<void*>(GetProcAddress(hAdvapi, "CreateProcessWithTokenW")))
                             : nullptr;
    if (!pfnCreate) return E_UNEXPECTED;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // CreateProcessWithTokenW requires SeImpersonatePrivilege in the caller. RemoveTokenPrivileges
    // takes that one away, so this start fails once it has been applied to the process's own
    // token.
    if (!pfnCreate(primary.get(), 0, pszProgram, pszCommand, 0, nullptr, nullptr, &si, &pi))
        return LastErrorResult();
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return S_OK;
}

}  // namespace

bool SetLowIntegrityLabel(HANDLE hObject, SE_OBJECT_TYPE objectType) {
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(g_szLowIntegritySddl, SDDL_REVISION_1, &pSd, nullptr))
        return false;
    // pSacl will point into this descriptor, so the holder has to live until the label has been
    // set.
    UniqueLocal holder(pSd);
    PACL pSacl = nullptr;
    BOOL bPresent = FALSE;
    BOOL bDefaulted = FALSE;
    if (!GetSecurityDescriptorSacl(pSd, &bPresent, &pSacl, &bDefaulted) || !bPresent) return false;
    if (!hObject || hObject == INVALID_HANDLE_VALUE) return false;
    // Handle-based objects go straight to the object manager: Wine's SetSecurityInfo
    // accepts label information but drops the label.
    if (objectType == SE_KERNEL_OBJECT || objectType == SE_FILE_OBJECT || objectType == SE_REGISTRY_KEY)
        return SetKernelObjectSecurity(hObject, LABEL_SECURITY_INFORMATION, pSd) != FALSE;
    return SetSecurityInfo(hObject, objectType, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, pSacl) ==
           ERROR_SUCCESS;
}

bool GetIntegrityLabelRid(HANDLE hObject, SE_OBJECT_TYPE objectType, DWORD* pdwRid, DWORD* pdwPolicy) {
    if (!pdwRid) return false;
    PACL pSacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (GetSecurityInfo(hObject, objectType, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &pSacl, &pSd) !=
        ERROR_SUCCESS)
        return false;
    UniqueLocal holder(pSd);
    // No SACL means that the object has no explicit label. Windows treats such an object as
    // medium, but the result here is false and not 0x2000.
    if (!pSacl) return false;
    for (DWORD i = 0; i < pSacl->AceCount; ++i) {
        ACE_HEADER* pAce = nullptr;
        // Entries of other types are passed over, and the first label entry decides the result.
        if (!GetAce(pSacl, i, reinterpret_cast<void**>(&pAce)) || pAce->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE)
            continue;
        auto* pLabel = reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(pAce);
        // The SID is stored inline in the entry: SidStart is its first field and not a pointer to
        // it.
        PSID pSid = &pLabel->SidStart;
        if (!IsValidSid(pSid) || *GetSidSubAuthorityCount(pSid) == 0) return false;
        *pdwRid = *GetSidSubAuthority(pSid, *GetSidSubAuthorityCount(pSid) - 1);
        if (pdwPolicy) *pdwPolicy = pLabel->Mask;
        return true;
    }
    return false;
}

PSECURITY_DESCRIPTOR CreateNullDaclDescriptor() {
    UniqueLocal sd(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    if (!sd) return nullptr;
    // Present but null is what grants access to everybody. An empty DACL would deny everybody, and
    // with no DACL marked present a new object would get the default one.
    if (!InitializeSecurityDescriptor(sd.get(), SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(sd.get(), TRUE, nullptr, FALSE))
        return nullptr;
    // Gives the memory to the caller. The descriptor holds no pointers to other allocations, so
    // one LocalFree releases it all.
    return sd.release();
}

// The parentheses zero the structure, so Free finds a null descriptor when Init has failed.
// Neither a failed allocation nor a failed Init throws; both leave m_pSA null.
CNullDaclSA::CNullDaclSA() : m_pSA(new (std::nothrow) SECURITY_ATTRIBUTES()) {
    if (m_pSA && !Init(m_pSA)) {
        Free(m_pSA);
        delete m_pSA;
        m_pSA = nullptr;
    }
}

CNullDaclSA::~CNullDaclSA() {
    if (!m_pSA) return;
    Free(m_pSA);
    delete m_pSA;
    m_pSA = nullptr;
}

// Stores a new descriptor without freeing one already there, so Free has to come before a second
// Init on the same structure.
bool CNullDaclSA::Init(SECURITY_ATTRIBUTES* pSA) {
    if (!pSA) return false;
    try {
        PSECURITY_DESCRIPTOR pSd = CreateNullDaclDescriptor();
        if (!pSd) return false;
        pSA->nLength = sizeof(SECURITY_ATTRIBUTES);
        pSA->lpSecurityDescriptor = pSd;
        pSA->bInheritHandle = FALSE;
        return true;
    } catch (...) {
        return false;
    }
}

// Frees the descriptor but not the structure, which the caller owns. Resetting the pointer lets a
// repeated call find nothing to free.
bool CNullDaclSA::Free(SECURITY_ATTRIBUTES* pSA) {
    if (!pSA) return false;
    try {
        if (pSA->lpSecurityDescriptor) LocalFree(pSA->lpSecurityDescriptor);
        pSA->lpSecurityDescriptor = nullptr;
        return true;
    } catch (...) {
        return false;
    }
}

bool IsUserAdmin() {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID pSid = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &pSid))
        return false;
    BOOL bMember = FALSE;
    // A null token means the calling thread's identity: after ImpersonateShellUser the answer is
    // about the shell user. A group marked deny-only does not count, so an administrator running
    // without elevation gets false.
    if (!CheckTokenMembership(nullptr, pSid, &bMember)) bMember = FALSE;
    FreeSid(pSid);
    return bMember != FALSE;
}

int ImpersonateShellUser() {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        // The first explorer.exe in the snapshot decides; if it cannot be opened, the result is 0
        // and no further one is tried.
        if (_wcsicmp(entry.szExeFile, L"explorer.exe") != 0) continue;
        UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process) return 0;
        UniqueHandle token;
        if (!OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, token.put())) return 0;
        // On success the calling thread stays impersonated after the return, until the caller ends
        // it with RevertToSelf. The token handle can be closed before that.
        return ImpersonateLoggedOnUser(token.get()) ? 1 : 0;
    }
    return 0;
}

HRESULT GetProcessIntegrityLevel(DWORD dwPid, DWORD* pdwLevel) {
    if (!pdwLevel) return E_INVALIDARG;
    // Before Vista there are no integrity levels: that is an error, not "high".
    if (!HasGetProductInfo()) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, dwPid));
    if (!process) return LastErrorResult();
    UniqueHandle token;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, token.put())) return LastErrorResult();
    return ReadTokenIntegrity(token.get(), pdwLevel);
}

bool IsHighIntegrityProcess() {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, token.put())) return false;
    DWORD dwLevel = 0;
    // Levels above high, such as system at 0x4000, count as well. An unreadable token gives false,
    // so false does not prove a lower level.
    return SUCCEEDED(ReadTokenIntegrity(token.get(), &dwLevel)) && dwLevel >= INTEGRITY_RID_HIGH;
}

// The token handle needs TOKEN_ADJUST_PRIVILEGES. dwAttributes enables, disables (0) or removes
// the one named privilege.
HRESULT SetTokenPrivilege(HANDLE hToken, const wchar_t* pszPrivilege, DWORD dwAttributes) {
    TOKEN_PRIVILEGES tp = {};
    if (!LookupPrivilegeValueW(nullptr, pszPrivilege, &tp.Privileges[0].Luid)) return LastErrorResult();
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = dwAttributes;
    if (!AdjustTokenPrivileges(hToken, FALSE, &tp, sizeof(tp), nullptr, nullptr)) return LastErrorResult();
    // Success with ERROR_NOT_ALL_ASSIGNED means the token did not hold the privilege.
    DWORD dwErr = GetLastError();
    return dwErr == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(dwErr);
}

HRESULT RemoveTokenPrivileges(HANDLE hToken) {
    static const wchar_t* const kPrivileges[] = {
        L"SeCreateGlobalPrivilege",        L"SeBackupPrivilege",
        L"SeCreatePagefilePrivilege",      L"SeCreateSymbolicLinkPrivilege",
        L"SeDebugPrivilege",               L"SeImpersonatePrivilege",
        L"SeIncreaseBasePriorityPrivilege", L"SeIncreaseQuotaPrivilege",
        L"SeLoadDriverPrivilege",          L"SeManageVolumePrivilege",
        L"SeProfileSingleProcessPrivilege", L"SeRemoteShutdownPrivilege",
        L"SeRestorePrivilege",             L"SeSecurityPrivilege",
        L"SeSystemEnvironmentPrivilege",   L"SeSystemProfilePrivilege",
        L"SeSystemtimePrivilege",          L"SeTakeOwnershipPrivilege"};
    HRESULT hrFirst = S_OK;
    for (size_t i = 0; i < sizeof(kPrivileges) / sizeof(kPrivileges[0]); ++i) {
        // Removal, unlike disabling, cannot be undone for this token. A failure does not stop the
        // loop, and the result returned is that of the first entry alone.
        HRESULT hr = SetTokenPrivilege(hToken, kPrivileges[i], SE_PRIVILEGE_REMOVED);
        if (i == 0) hrFirst = hr;
    }
    return hrFirst;
}

bool BuildQuotedCommandLine(const wchar_t* pszProgram, const wchar_t* pszArguments, wchar_t* pszOut,
                            size_t nCapacity) {
    // A quote inside the program path would end the quoted part early, so such a path is refused.
    // On failure the output becomes an empty string if it has room for one.
    if (!pszProgram || !pszOut || nCapacity == 0 || wcschr(pszProgram, L'"')) {
        if (pszOut && nCapacity) pszOut[0] = 0;
        return false;
    }
    bool ok = (pszArguments && *pszArguments)
                  ? FormatW(pszOut, nCapacity, L"\"%s\" %s", pszProgram, pszArguments)
                  : FormatW(pszOut, nCapacity, L"\"%s\"", pszProgram);
    if (!ok) pszOut[0] = 0;
    return ok;
}

HRESULT CreateProcessMediumIntegrity(const wchar_t* pszProgram, const wchar_t* pszArguments) {
    wchar_t szCommand[MAX_PATH];
    if (!BuildQuotedCommandLine(pszProgram, pszArguments, szCommand, MAX_PATH))
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), MAXIMUM_ALLOWED, token.put())) return LastErrorResult();
    UniqueHandle primary;
    // The label is changed on a copy, so the running process keeps its own level. Groups and
    // privileges are copied as they are; this path lowers the integrity level alone.
    if (!DuplicateTokenEx(token.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, primary.put()))
        return LastErrorResult();
    PSID pSid = nullptr;
    if (!ConvertStringSidToSidW(kMediumIntegritySid, &pSid)) return LastErrorResult();
    UniqueLocal sid(pSid);
    TOKEN_MANDATORY_LABEL label = {};
    label.Label.Sid = pSid;
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!SetTokenInformation(primary.get(), TokenIntegrityLevel, &label,
                             static_cast<DWORD>(sizeof(label) + GetLengthSid(pSid))))
        return LastErrorResult();
    return StartProcess(primary.get(), pszProgram, szCommand);
}

HRESULT CreateProcessUnelevated(const wchar_t* pszProgram, const wchar_t* pszArguments) {
    wchar_t szCommand[MAX_PATH];
    if (!BuildQuotedCommandLine(pszProgram, pszArguments, szCommand, MAX_PATH))
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    if (HasGetProductInfo()) {
        DWORD dwOwn = 0;
        HRESULT hr = GetProcessIntegrityLevel(GetCurrentProcessId(), &dwOwn);
        if (FAILED(hr)) return hr;
        DWORD dwShellPid = 0;
        // Progman is the class of the shell's desktop window, so its owner is the shell process.
        // Without such a window the process id stays 0 and the comparison is skipped.
        HWND hShell = FindWindowW(L"Progman", nullptr);
        if (hShell) GetWindowThreadProcessId(hShell, &dwShellPid);
        DWORD dwShell = 0;
        // A shell that cannot be found or read leaves the direct start below.
        if (dwShellPid && SUCCEEDED(GetProcessIntegrityLevel(dwShellPid, &dwShell))) {
            // Both tests need exact levels. Own 0x3000 with shell 0x2000 borrows the shell's
            // token; own 0x2000 with shell 0x3000 is refused. Equal levels, or a caller at 0x4000,
            // go on to the direct start.
            if (dwOwn == INTEGRITY_RID_HIGH && dwShell == INTEGRITY_RID_MEDIUM)
                return StartWithShellToken(dwShellPid, pszProgram, szCommand);
            if (dwOwn == INTEGRITY_RID_MEDIUM && dwShell == INTEGRITY_RID_HIGH) return E_ACCESSDENIED;
        }
    }
    // The null token makes the child run with the caller's own token, and so at the caller's
    // level.
    return StartProcess(nullptr, pszProgram, szCommand);
}
