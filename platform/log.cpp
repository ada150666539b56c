#include "platform/log.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "platform/raii.h"
#include <shlobj.h>
#include <sddl.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Held for list changes and walks, and in WriteLine from opening the log file to closing it. Call
// EnsureLogLock before taking it.
CRITICAL_SECTION g_csLog;
LOG_LINE* g_pLogHead = nullptr;
// Points at the field the next node goes into: g_pLogHead while the list is empty, otherwise the
// last node's pNext. AddLogLine can so append without a walk or a special case.
LOG_LINE** g_ppLogTail = &g_pLogHead;
int g_nLogLines = 0;
wchar_t g_szLogFileName[MAX_PATH] = L"";
const wchar_t g_szEmpty[] = L"";

namespace {

INIT_ONCE g_logInitOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK InitLogLock(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&g_csLog);
    return TRUE;
}

// A line written before InitLog (a static constructor, a test) must not wait on a lock that
// was never made.
void EnsureLogLock() { InitOnceExecuteOnce(&g_logInitOnce, InitLogLock, nullptr, nullptr); }

const wchar_t* LevelName(DWORD dwLevel) {
    static const wchar_t* const kNames[] = {L"LOG_EMERG", L"LOG_ALERT", L"LOG_CRIT", L"LOG_ERR",
                                            L"LOG_WARNING", L"LOG_NOTICE", L"LOG_INFO", L"LOG_DEBUG"};
    return kNames[dwLevel > LOG_DEBUG ? LOG_DEBUG : dwLevel];
}

// Needs g_csLog held and a list that is not empty. When the last node goes, g_ppLogTail must
// return to the head; it would otherwise point into freed memory and the next append would write
// there.
void UnlinkHead() {
    LOG_LINE* p = g_pLogHead;
    g_pLogHead = p->pNext;
    if (g_pLogHead)
        g_pLogHead->ppPrev = &g_pLogHead;
    else
        g_ppLogTail = &g_pLogHead;
    free(p->pszText);
    free(p);
    --g_nLogLines;
}

}  // namespace

void InitLog(const wchar_t* pszFileName) {
    EnsureLogLock();
    corvane::CritSecLock lock(g_csLog);
    while (g_pLogHead) UnlinkHead();
    g_nLogLines = 0;
    g_ppLogTail = &g_pLogHead;
    g_szLogFileName[0] = L'\0';
    if (pszFileName) lstrcpynW(g_szLogFileName, pszFileName, MAX_PATH);
}

void WriteLog(DWORD dwLevel, const wchar_t* pszFormat, ...) {
    wchar_t szMessage[LOG_LINE_MAX + 1] = {};
    va_list args;
    va_start(args, pszFormat);
    // The limit is one less than the zeroed buffer, so a message of 1500 characters is cut to 1024
    // and still ends in a zero.
    _vsnwprintf(szMessage, LOG_LINE_MAX, pszFormat, args);
    va_end(args);

    struct tm tmNow;
    if (LocaltimeS(&tmNow, time(nullptr)) != 0) return;

    wchar_t szLine[LOG_LINE_MAX + 1] = {};
    _snwprintf(szLine, LOG_LINE_MAX, L"%04d.%02d.%02d %02d:%02d:%02d %s [%lu:%lu]: %s",
               tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min,
               tmNow.tm_sec, LevelName(dwLevel), GetCurrentProcessId(), GetCurrentThreadId(), szMessage);
    WriteLine(szLine);
    AddLogLine(szLine);
}

// P keeps out the parent folder's entries. OICI hands each entry on to folders and files made
// below, which is how a log file created without a descriptor of its own gets the same access.
const wchar_t g_szLogFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

namespace {

bool FormatLogFolder(const wchar_t* pszBase, wchar_t* pszFolder, int nCapacity) {
    int n = _snwprintf(pszFolder, nCapacity, L"%s\\%s\\%s", pszBase, L"Ferrowyn", L"Ferrowyn Corvane");
    if (n < 0 || n >= nCapacity) return false;
    pszFolder[n] = L'\0';
    return true;
}

bool IsPlain(DWORD dwAttributes, bool bDirectory) {
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == bDirectory;
}

// The opened object itself, not what a link at its place would lead to; a file with a
// second name (a hard link someone made to another file) is not the log either. *pllSize
// is its size. Asked class by class: GetFileInformationByHandle also reads the volume's
// serial number, which costs more than all the rest of a line.
bool IsPlainFileHandle(HANDLE h, bool* pbLinked, LONGLONG* pllSize) {
    FILE_BASIC_INFO basic = {};
    FILE_STANDARD_INFO standard = {};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic)) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof(standard)) || standard.Directory ||
        !IsPlain(basic.FileAttributes, false))
        return false;
    *pbLinked = standard.NumberOfLinks > 1;
    *pllSize = standard.EndOfFile.QuadPart;
    return true;
}

// Rights on a folder that let their holder put files into it, change or remove what is
// there, or take the folder over.
constexpr ACCESS_MASK kFolderWriteRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA |
                                           FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                           WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// The accounts that may hold those rights: the system, the administrators, the installer
// service, the account the program runs under, and the creator-owner placeholder (which
// stands for whoever made an entry, and only those above can make one).
bool IsTrustedSid(PSID pSid, PSID pSelf) {
    static const WELL_KNOWN_SID_TYPE kTrusted[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                                   WinCreatorOwnerSid};
    for (WELL_KNOWN_SID_TYPE type : kTrusted)
        if (IsWellKnownSid(pSid, type)) return true;
    // NT SERVICE\TrustedInstaller, made once: the folder is looked at for every line.
    static PSID s_pInstaller = [] {
        PSID p = nullptr;
        return ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &p)
                   ? p
                   : nullptr;
    }();
    return (s_pInstaller && EqualSid(pSid, s_pInstaller)) || (pSelf && EqualSid(pSid, pSelf));
}

// The account of this process, as a copy to free with LocalFree; NULL when it cannot be read.
PSID GetProcessUserSid() {
    corvane::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return nullptr;
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    DWORD dwSize = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof(buffer), &dwSize)) return nullptr;
    PSID pUser = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    DWORD dwLength = GetLengthSid(pUser);
    PSID pCopy = LocalAlloc(LPTR, dwLength);
    if (pCopy && !CopySid(dwLength, pCopy, pUser)) {
        LocalFree(pCopy);
        pCopy = nullptr;
    }
    return pCopy;
}

// Whether the folder's owner or an entry of its access list lets an ordinary user create or
// change files in it (a missing list lets everybody).
bool IsOpenToOthers(HANDLE hFolder) {
    PSID pOwner = nullptr;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (GetSecurityInfo(hFolder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &pOwner,
                        nullptr, &pDacl, nullptr, &pSd) != ERROR_SUCCESS)
        return true;
    corvane::UniqueLocal sd(pSd);
    static PSID s_pSelf = GetProcessUserSid();  // the process never changes its account
    if (!pDacl || (pOwner && !IsTrustedSid(pOwner, s_pSelf))) return true;
    for (DWORD i = 0; i < pDacl->AceCount; ++i) {
        void* pAce = nullptr;
        if (!GetAce(pDacl, i, &pAce)) return true;
        auto* pAllowed = static_cast<ACCESS_ALLOWED_ACE*>(pAce);
        if (pAllowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if ((pAllowed->Mask & kFolderWriteRights) && !IsTrustedSid(&pAllowed->SidStart, s_pSelf)) return true;
    }
    return false;
}

// The folder's owner becomes the administrators and its access list the log's own.
bool TakeOver(HANDLE hFolder) {
    corvane::UniqueLocal sd(CreateLogFolderDescriptor());
    PSID pAdministrators = nullptr;
    if (!sd || !ConvertStringSidToSidW(L"S-1-5-32-544", &pAdministrators)) return false;
    corvane::UniqueLocal administrators(pAdministrators);
    BOOL bPresent = FALSE, bDefaulted = FALSE;
    PACL pDacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd.get(), &bPresent, &pDacl, &bDefaulted) || !pDacl) return false;
    return SetSecurityInfo(hFolder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, pDacl, nullptr) == ERROR_SUCCESS &&
           SetSecurityInfo(hFolder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, pAdministrators, nullptr, nullptr,
                           nullptr) == ERROR_SUCCESS;
}

// Folders found (or made) the program's own in this run. Once a level and the level above it
// are, nobody else can remove or replace them, so they are not looked at again for every line.
wchar_t s_szOwnFolders[4][MAX_PATH] = {};
int s_nNextOwnFolder = 0;

bool IsKnownOwnFolder(const wchar_t* pszPath) {
    for (const auto& szKnown : s_szOwnFolders)
        if (szKnown[0] && _wcsicmp(szKnown, pszPath) == 0) return true;
    return false;
}

void RememberOwnFolder(const wchar_t* pszPath) {
    if (wcslen(pszPath) >= MAX_PATH) return;
    wcscpy(s_szOwnFolders[s_nNextOwnFolder], pszPath);
    s_nNextOwnFolder = (s_nNextOwnFolder + 1) % ARRAYSIZE(s_szOwnFolders);
}

// An existing folder that others may write into is made the program's own (it runs elevated);
// false when it stays open to them.
bool IsOwnFolder(const wchar_t* pszPath) {
    if (IsKnownOwnFolder(pszPath)) return true;
    corvane::UniqueHandle folder(CreateFileW(pszPath, READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
    if (!folder) return false;
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(folder.get(), &info) || !IsPlain(info.dwFileAttributes, true)) return false;
    if (IsOpenToOthers(folder.get()) && (!TakeOver(folder.get()) || IsOpenToOthers(folder.get()))) return false;
    RememberOwnFolder(pszPath);
    return true;
}

// One level of the log folder: made with the log's access list when missing; an existing
// one must be a directory and no reparse point (a junction or link someone put there would
// send the elevated program's writes elsewhere), and no one else's to write into. Nothing is
// logged here: this is the log.
bool EnsurePlainFolder(const wchar_t* pszPath) {
    // The attributes of the path's last step are those of a link itself, not of its target.
    DWORD dwAttributes = GetFileAttributesW(pszPath);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
        PSECURITY_DESCRIPTOR pSd = CreateLogFolderDescriptor();
        if (!pSd) return false;
        SECURITY_ATTRIBUTES sa = {sizeof(sa), pSd, FALSE};
        BOOL bMade = CreateDirectoryW(pszPath, &sa);
        DWORD dwErr = GetLastError();
        LocalFree(pSd);
        if (!bMade && dwErr != ERROR_ALREADY_EXISTS) return false;
        dwAttributes = GetFileAttributesW(pszPath);
    }
    return IsPlain(dwAttributes, true) && IsOwnFolder(pszPath);
}

// The log file opened for appending only: created when missing, never emptied, and never
// through a reparse point at its place. *pbLinked tells a file that has other names too,
// *pllSize its size.
HANDLE OpenLogHandle(const wchar_t* pszPath, bool* pbLinked, LONGLONG* pllSize) {
    *pbLinked = false;
    *pllSize = 0;
    DWORD dwAttributes = GetFileAttributesW(pszPath);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && !IsPlain(dwAttributes, false)) return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(pszPath, FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    if (!IsPlainFileHandle(h, pbLinked, pllSize)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Moves the log aside under its own path followed by a number that no file has: a name that
// another writer took a moment ago (this process or another one) is skipped for the next.
// False with the error when it could not be moved (ERROR_FILE_NOT_FOUND: someone else did).
bool MoveAside(const wchar_t* pszPath, DWORD* pdwError) {
    constexpr int kNames = 64;
    static LONG s_lNext = -1;
    if (s_lNext < 0)
        s_lNext = static_cast<LONG>((GetTickCount() ^ (GetCurrentProcessId() * 7919u) ^ time(nullptr)) & 0x7FFF);
    for (int i = 0; i < kNames; ++i) {
        const LONG lNumber = InterlockedIncrement(&s_lNext) & 0x7FFF;
        wchar_t szAside[MAX_PATH] = {};
        int n = _snwprintf(szAside, MAX_PATH - 1, L"%s%ld", pszPath, lNumber);
        if (n < 0 || n >= MAX_PATH - 1) break;
        if (MoveFileExW(pszPath, szAside, 0)) return true;
        const DWORD dwErr = GetLastError();
        if (dwErr != ERROR_ALREADY_EXISTS && dwErr != ERROR_FILE_EXISTS) {
            *pdwError = dwErr;
            return false;
        }
    }
    *pdwError = ERROR_FILE_EXISTS;
    return false;
}

// The runtime library's stream over the handle, which it then owns.
FILE* StreamOf(HANDLE h) {
    // Ownership moves in steps: the raw handle is closed here if no descriptor can be made; after
    // that, closing the descriptor or the stream closes it too. Binary mode keeps the UTF-16 bytes
    // unchanged, where text mode would insert a 0x0D before each 0x0A byte.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
    if (fd == -1) {
        CloseHandle(h);
        return nullptr;
    }
    FILE* pFile = _wfdopen(fd, L"ab");
    if (!pFile) _close(fd);
    return pFile;
}

// Other programs of this system append to the same log: each append holds a lock on one
// byte far past the end, so that two appends never land at the same place. A holder that
// keeps it (anyone who may read the log can take it) delays a line a little, never stops it.
class CAppendLock {
public:
    explicit CAppendLock(FILE* pFile) : m_hFile(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pFile)))) {
        constexpr int kTries = 200;  // about a fifth of a second
        m_ov.Offset = 0xFFFFFFFE;
        m_ov.OffsetHigh = 0x7FFFFFFF;
        for (int i = 0; i < kTries && !m_bLocked; ++i) {
            m_bLocked = LockFileEx(m_hFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &m_ov) != FALSE;
            if (!m_bLocked) Sleep(1);
        }
    }
    ~CAppendLock() {
        if (m_bLocked) UnlockFileEx(m_hFile, 0, 1, 0, &m_ov);
    }
    CAppendLock(const CAppendLock&) = delete;
    CAppendLock& operator=(const CAppendLock&) = delete;

private:
    HANDLE m_hFile;
    OVERLAPPED m_ov = {};
    bool m_bLocked = false;
};

}  // namespace

PSECURITY_DESCRIPTOR CreateLogFolderDescriptor() {
    PSECURITY_DESCRIPTOR pSd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(g_szLogFolderSddl, SDDL_REVISION_1, &pSd, nullptr))
        return nullptr;
    return pSd;
}

bool PrepareLogFolder(const wchar_t* pszBase, wchar_t* pszFolder, int nCapacity) {
    if (!pszBase || !pszFolder || nCapacity <= 0 || !FormatLogFolder(pszBase, pszFolder, nCapacity)) return false;
    EnsureLogLock();
    corvane::CritSecLock lock(g_csLog);  // guards the folders known to be the program's own
    wchar_t* pSlash = wcsrchr(pszFolder, L'\\');
    *pSlash = L'\0';
    bool bParent = EnsurePlainFolder(pszFolder);
    *pSlash = L'\\';
    return bParent && EnsurePlainFolder(pszFolder);
}

namespace {
// The common application-data folder, asked of the shell once: it does not move while the
// program runs, and the shell's answer costs more than the line it is asked for.
const wchar_t* CommonAppDataFolder() {
    static const std::wstring s_szFolder = [] {
        wchar_t szCommon[MAX_PATH] = {};
        if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, szCommon)))
            szCommon[0] = 0;
        return std::wstring(szCommon);
    }();
    return s_szFolder.empty() ? nullptr : s_szFolder.c_str();
}
}  // namespace

bool GetLogFolder(wchar_t* pszFolder, int nCapacity) {
    const wchar_t* pszCommon = CommonAppDataFolder();
    return pszCommon && FormatLogFolder(pszCommon, pszFolder, nCapacity);
}

namespace {

// Said once, in the ring only: the file is what cannot be had.
void TellLogFolderRefused() {
    static LONG s_lTold = 0;
    if (InterlockedExchange(&s_lTold, 1) != 0) return;
    WriteLog(LOG_ERR, L"The log folder is missing, cannot be made, or is open to other users and could not be made "
                      L"the program's own: nothing is written to the log file\n");
}

}  // namespace

int WriteLine(const wchar_t* pszLine) {
    const wchar_t* pszCommon = CommonAppDataFolder();
    if (!pszCommon) return -1;
    wchar_t szPath[LOG_LINE_MAX] = {};
    if (!PrepareLogFolder(pszCommon, szPath, LOG_LINE_MAX - 1)) {
        TellLogFolderRefused();
        return -1;
    }
    const wchar_t* pszName = wcscmp(g_szLogFileName, g_szEmpty) != 0 ? g_szLogFileName : L"log.txt";
    if (WcsCatS(szPath, LOG_LINE_MAX, L"\\") != 0 || WcsCatS(szPath, LOG_LINE_MAX, pszName) != 0) return -1;

    EnsureLogLock();
    corvane::CritSecLock lock(g_csLog);
    // Opened and closed again for each line: between lines no handle of ours is open, so other
    // programs may read, copy, move or remove the file and the next line follows what they did.
    // A handle kept open would make a removal wait for its close (the file is only marked, and
    // Wine does not show the holder the mark), and lines written meanwhile would go with it.
    FILE* pFile = nullptr;
    if (OpenLogFile(&pFile, szPath) != 0 || !pFile) return 0;

    size_t nLen = wcslen(pszLine);
    wchar_t* pszCopy = static_cast<wchar_t*>(calloc(nLen + 3, sizeof(wchar_t)));
    if (!pszCopy) {
        fclose(pFile);
        return -1;
    }
    memcpy(pszCopy, pszLine, nLen * sizeof(wchar_t));
    if (nLen > 0 && pszCopy[nLen - 1] == L'\n') --nLen;
    pszCopy[nLen++] = L'\r';
    pszCopy[nLen++] = L'\n';
    {
        CAppendLock append(pFile);
        if (fwrite(pszCopy, sizeof(wchar_t), nLen, pFile) != nLen || fflush(pFile) != 0)
            fprintf(stderr, "WriteLine error\n%s\n", strerror(errno));
    }
    free(pszCopy);
    fclose(pFile);
    return 0;
}

long long GetLogFileSize(const wchar_t* pszPath) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(pszPath, GetFileExInfoStandard, &data)) return -1;
    // The cast must come before the shift, as a 32-bit value cannot be shifted by 32. High part 1
    // and low part 0 give 4294967296.
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The size comes from the opened file: a size that cannot be read never leads to emptying
// an existing log, since the file is only ever appended to. A full log is moved aside and a
// new one begun; when it cannot be moved the line still goes into the full one. A log with
// a second name is moved aside the same way and never written to.
int OpenLogFile(FILE** ppFile, const wchar_t* pszPath) {
    *ppFile = nullptr;
    constexpr int kTries = 4;  // another writer may move the file aside meanwhile
    for (int nTry = 0; nTry < kTries; ++nTry) {
        bool bLinked = false;
        LONGLONG llSize = 0;
        HANDLE h = OpenLogHandle(pszPath, &bLinked, &llSize);
        if (h == INVALID_HANDLE_VALUE) return 0;
        if (!bLinked && llSize < LOG_ROTATE_SIZE) {
            *ppFile = StreamOf(h);
            return 0;
        }
        CloseHandle(h);
        DWORD dwErr = ERROR_SUCCESS;
        if (MoveAside(pszPath, &dwErr) || dwErr == ERROR_FILE_NOT_FOUND) continue;
        if (bLinked) return -1;
        h = OpenLogHandle(pszPath, &bLinked, &llSize);
        if (h == INVALID_HANDLE_VALUE) return 0;
        if (bLinked) {
            CloseHandle(h);
            return -1;
        }
        *ppFile = StreamOf(h);
        return 0;
    }
    return -1;
}

void AddLogLine(const wchar_t* pszLine) {
    LOG_LINE* pNode = static_cast<LOG_LINE*>(calloc(1, sizeof(LOG_LINE)));
    size_t nLen = wcslen(pszLine);
    wchar_t* pszText = static_cast<wchar_t*>(calloc(nLen + 1, sizeof(wchar_t)));
    if (!pNode || !pszText) {
        free(pNode);
        free(pszText);
        return;
    }
    memcpy(pszText, pszLine, nLen * sizeof(wchar_t));
    pNode->pszText = pszText;
    pNode->nLength = static_cast<int>(nLen);

    EnsureLogLock();
    corvane::CritSecLock lock(g_csLog);
    pNode->ppPrev = g_ppLogTail;
    *g_ppLogTail = pNode;
    g_ppLogTail = &pNode->pNext;
    ++g_nLogLines;
    while (g_nLogLines > LOG_RING_MAX) UnlinkHead();
}

wchar_t* GetLogLines() {
    EnsureLogLock();
    corvane::CritSecLock lock(g_csLog);
    size_t nTotal = 0;
    // Two more characters per line for CR and LF: lines of 3 and 5 characters need 5 + 7 = 12,
    // plus the terminator that calloc leaves. The lock spans both walks, so the sum still fits
    // when copying. An empty list gives an empty text, not null.
    for (LOG_LINE* p = g_pLogHead; p; p = p->pNext) nTotal += p->nLength + 2;
    wchar_t* pszAll = static_cast<wchar_t*>(calloc(nTotal + 1, sizeof(wchar_t)));
    if (!pszAll) return nullptr;
    wchar_t* pszAt = pszAll;
    for (LOG_LINE* p = g_pLogHead; p; p = p->pNext) {
        memcpy(pszAt, p->pszText, p->nLength * sizeof(wchar_t));
        pszAt += p->nLength;
        *pszAt++ = L'\r';
        *pszAt++ = L'\n';
    }
    return pszAll;
}

void ClearLogLines() {
    EnsureLogLock();
    corvane::CritSecLock lock(g_csLog);
    while (g_pLogHead) UnlinkHead();
    g_nLogLines = 0;
}

// Null data or a length of 0 logs the title alone. 20 bytes give two rows, at offsets 00000000 and
// 00000010, the second with 4 bytes and 12 blanks. The title goes out at LOG_DEBUG, the rows at
// LOG_INFO.
void LogHexDump(const char* pszTitle, const void* pData, int nLength) {
    wchar_t szTitle[LOG_LINE_MAX] = {};
    if (pszTitle) AnsiToWide(pszTitle, szTitle, LOG_LINE_MAX);
    WriteLog(LOG_DEBUG, L"%s (%d):\n", szTitle, nLength);
    const unsigned char* pb = static_cast<const unsigned char*>(pData);
    for (int nOffset = 0; pb && nOffset < nLength; nOffset += 16) {
        int nCount = nLength - nOffset < 16 ? nLength - nOffset : 16;
        wchar_t szHex[16][3] = {};
        wchar_t szChr[16] = {};
        for (int i = 0; i < 16; ++i) {
            if (i < nCount) {
                unsigned char b = pb[nOffset + i];
                _snwprintf(szHex[i], 3, L"%02x", b);
                szChr[i] = (b >= 0x20 && b <= 0x7E) ? static_cast<wchar_t>(b) : L'.';
            } else {
                // A short last line is padded with blanks; nothing past the length is read.
                wcscpy(szHex[i], L"  ");
                szChr[i] = L' ';
            }
        }
        WriteLog(LOG_INFO,
                 L"%08x: %s %s %s %s %s %s %s %s  %s %s %s %s %s %s %s %s    "
                 L"%c%c%c%c%c%c%c%c %c%c%c%c%c%c%c%c\n",
                 nOffset, szHex[0], szHex[1], szHex[2], szHex[3], szHex[4], szHex[5], szHex[6],
                 szHex[7], szHex[8], szHex[9], szHex[10], szHex[11], szHex[12], szHex[13], szHex[14],
                 szHex[15], szChr[0], szChr[1], szChr[2], szChr[3], szChr[4], szChr[5], szChr[6],
                 szChr[7], szChr[8], szChr[9], szChr[10], szChr[11], szChr[12], szChr[13], szChr[14],
                 szChr[15]);
    }
}
