/*
 * Keeps key=value settings in a linked list that is filled from registry values and a file of
 * UTF-16 text, changed in memory, and written back only by the save functions. Saved users are
 * numbered keys, LoginUser0 onwards, with LoginUserNum as their count; the saved-user functions
 * work on g_objSvcConf and mirror the entries in a list of the caller's. Migration reads such a
 * list, adds its users to g_objXMLConfig, carries over the current user and login mode, and then
 * renames the old file.
 */
#include "config/legacy_store.h"
#include <shlobj.h>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <new>
#include <vector>
#include "config/user_info.h"
#include "config/xml_config.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

SVCCONF_LIST g_objSvcConf;

namespace {

const wchar_t kLoginUserNum[] = L"LoginUserNum";
const wchar_t kLoginUserCurrent[] = L"LoginUserCurrent";
const wchar_t kLoginModeCurrent[] = L"LoginModeCurrent";
const wchar_t kMigrationFile[] = L"svc.conf";
constexpr int kRegTextLen = 256;

// ---- Tail queues --------------------------------------------------------------------------

template <typename Item, typename List>
void Append(List* pList, Item* pItem) {
    // ppLast holds the address of the pointer that ends the list, and ppPrev the address of the
    // pointer that leads to the item. In an empty list ppLast must point at pFirst, so the first
    // append sets pFirst with no special case.
    pItem->pNext = nullptr;
    pItem->ppPrev = pList->ppLast;
    *pList->ppLast = pItem;
    pList->ppLast = &pItem->pNext;
}

// Takes the item out without freeing it. Removing B from A, B, C makes A's pNext point to C and
// C's ppPrev point to A's pNext; removing the last item moves ppLast back, so that the next append
// lands in the right place.
template <typename Item, typename List>
void Unlink(List* pList, Item* pItem) {
    *pItem->ppPrev = pItem->pNext;
    if (pItem->pNext)
        pItem->pNext->ppPrev = pItem->ppPrev;
    else
        pList->ppLast = pItem->ppPrev;
}

// Deletes the items and resets both ends, which leaves an empty list that can be appended to
// again.
template <typename Item, typename List>
void FreeAll(List* pList) {
    Item* p = pList->pFirst;
    while (p) {
        // The successor has to be read before its owner is deleted.
        Item* pNext = p->pNext;
        delete p;
        p = pNext;
    }
    pList->pFirst = nullptr;
    pList->ppLast = &pList->pFirst;
}

// Keys match without regard to case and the first match wins, so a later duplicate stays hidden
// behind an earlier one.
SVCCONF_ITEM* FindItem(SVCCONF_LIST* pList, const wchar_t* pszKey) {
    for (SVCCONF_ITEM* p = pList->pFirst; p; p = p->pNext)
        if (_wcsicmp(p->szKey, pszKey) == 0) return p;
    return nullptr;
}

// Does not look for an existing key; SetSvcConfValue does that first where a key should stay
// single.
int AppendItem(SVCCONF_LIST* pList, const wchar_t* pszKey, const wchar_t* pszValue) {
    SVCCONF_ITEM* p = new (std::nothrow) SVCCONF_ITEM();
    if (!p) {
        WriteLog(LOG_ERR, L"Memory allocate error\n");
        return -1;
    }
    CopyUserField(p->szKey, pszKey);
    CopyUserField(p->szValue, pszValue);
    Append(pList, p);
    return 0;
}

// A stored count is not trusted: at most 512, and never past the last "LoginUser%d" present.
constexpr int kMaxLegacyUsers = 512;

// "700" gives 512, while "-3" and text without a leading number give 0.
int CapCount(const wchar_t* pszCount) {
    int nCount = _wtoi(pszCount);
    if (nCount <= 0) return 0;
    return nCount < kMaxLegacyUsers ? nCount : kMaxLegacyUsers;
}

bool HasUserItem(SVCCONF_LIST* pList, int i) {
    wchar_t szKey[SAVED_USER_KEY_LEN];
    FormatW(szKey, _countof(szKey), L"LoginUser%d", i);
    for (const SVCCONF_ITEM* p = pList->pFirst; p; p = p->pNext)
        if (_wcsicmp(p->szKey, szKey) == 0) return true;
    return false;
}

// Lowers the stored count until its last index exists. With a count of 5 and only LoginUser0, 1
// and 3 present, the result is 4: the gap at 2 stays inside the range, so callers must cope with a
// missing entry. A missing count reads as empty text and gives 0.
int ReadCount(SVCCONF_LIST* pList) {
    wchar_t sz[SVCCONF_TEXT_LEN] = {};
    int n = SVCCONF_TEXT_LEN;
    if (GetSvcConfValue(pList, kLoginUserNum, sz, &n) != 0) return 0;
    int nCount = CapCount(sz);
    while (nCount > 0 && !HasUserItem(pList, nCount - 1)) --nCount;
    return nCount;
}

// ---- Lines of the file ----------------------------------------------------------------------

std::wstring Trim(const std::wstring& s) {
    // Text of nothing but white space makes b meet e and comes back empty. The line ending that
    // SplitLines keeps is removed here as well.
    size_t b = 0, e = s.size();
    while (b < e && iswspace(s[b])) ++b;
    while (e > b && iswspace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

void ParseLine(const std::wstring& raw, const wchar_t* pszName, int nLine, SVCCONF_LIST* pList) {
    std::wstring line = Trim(raw);
    if (line.empty() || line[0] == L'#' || line[0] == L';') return;
    // The first "=" divides the line, so a value may contain more of them: "a = b=c" gives key "a"
    // and value "b=c".
    size_t eq = line.find(L'=');
    if (eq == std::wstring::npos) {
        WriteLog(LOG_ERR, L"%s(%d): No '=' found\n", pszName, nLine);
        return;
    }
    AppendItem(pList, Trim(line.substr(0, eq)).c_str(), Trim(line.substr(eq + 1)).c_str());
}

// The whole file as UTF-16 units; false when it cannot be opened.
bool ReadUnits(const wchar_t* pszPath, std::wstring* pText) {
    FILE* f = nullptr;
    if (WfopenS(&f, pszPath, L"rb") != 0 || !f) return false;
    wchar_t buf[4096];
    // Counting in whole wchar_t units means that a single odd byte at the end of the file is
    // dropped. Binary mode keeps the units from being changed on the way in.
    size_t n;
    while ((n = fread(buf, sizeof(wchar_t), _countof(buf), f)) > 0) pText->append(buf, n);
    fclose(f);
    return true;
}

// Lines as a line reader of SVCCONF_LINE_MAX characters gives them: longer lines in pieces.
std::vector<std::wstring> SplitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L'\n', pos);
        size_t stop = end == std::wstring::npos ? text.size() : end + 1;
        // The line feed stays in the piece and counts towards the limit. Each piece is then parsed
        // as a line of its own, so after an overlong line the numbers in the log run ahead of
        // those in an editor.
        if (stop - pos > static_cast<size_t>(SVCCONF_LINE_MAX)) stop = pos + SVCCONF_LINE_MAX;
        lines.push_back(text.substr(pos, stop - pos));
        pos = stop;
    }
    return lines;
}

// Only puts the path together; the product folder itself may not exist, and SaveSvcConf creates it
// when needed.
bool ProductFolder(wchar_t* pszFolder, size_t nCapacity) {
    wchar_t szAppData[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, szAppData)))
        return false;
    return FormatW(pszFolder, nCapacity, L"%s\\%s\\%s", szAppData, L"Ferrowyn", L"Ferrowyn Corvane");
}

// user@server:port split at the last "@" and the last ":".
void SplitUserServerPort(const wchar_t* pszText, USER_INFO* pUser) {
    std::wstring text(pszText), rest = text;
    size_t at = text.rfind(L'@');
    if (at != std::wstring::npos) {
        CopyUserField(pUser->szName, text.substr(0, at).c_str());
        rest = text.substr(at + 1);
    }
    size_t colon = rest.rfind(L':');
    // With no colon, npos as the length takes the whole rest as the host.
    CopyUserField(pUser->szHost, rest.substr(0, colon).c_str());
    if (colon != std::wstring::npos) CopyUserField(pUser->szPort, rest.substr(colon + 1).c_str());
}

// Stores one migrated user under its default alias, made unique. True when it reached the file.
bool MigrateUser(const wchar_t* pszText) {
    // A false result, whether from the alias or from the add, makes MigrateSvcConfUsers leave the
    // old file where it is.
    USER_INFO user;
    SplitUserServerPort(pszText, &user);
    wchar_t szBase[USER_ALIAS_LEN], szAlias[USER_ALIAS_LEN];
    if (!FormatDefaultAlias(user.szName, user.szHost, user.szPort, szBase, USER_ALIAS_LEN) ||
        !g_objXMLConfig.MakeUniqueAlias(szBase, szAlias, USER_ALIAS_LEN))
        return false;
    CopyUserField(user.szAliasId, szAlias);
    return g_objXMLConfig.AddUserIfNew(user);
}

void MarkMigratedCurrent(SVCCONF_LIST* pList) {
    wchar_t szCurrent[SVCCONF_TEXT_LEN] = {}, szMode[SVCCONF_TEXT_LEN] = {};
    int n = SVCCONF_TEXT_LEN;
    // A missing key counts as success with empty text, so the text has to be tested too.
    if (GetSvcConfValue(pList, kLoginUserCurrent, szCurrent, &n) != 0 || !szCurrent[0]) return;
    USER_INFO found, current;
    if (!g_objXMLConfig.FindUserByUserHostPort(szCurrent, &found)) return;
    // The previous current user loses its mark before the migrated one is recorded, so that two
    // records are not marked at once.
    if (g_objXMLConfig.GetCurrentUser(&current) && current.szName[0]) {
        CopyUserField(current.szIsCurrent, L"0");
        g_objXMLConfig.UpdateUserField(&current, L"ISCURRENT");
    }
    g_objXMLConfig.SetCurrentUserRecord(found);
    g_objXMLConfig.UpdateUserField(&found, L"ISCURRENT");
    // The earlier call replaced n with the length of its text, so the capacity must be restored
    // before n is used again.
    n = SVCCONF_TEXT_LEN;
    GetSvcConfValue(pList, kLoginModeCurrent, szMode, &n);
    CopyUserField(found.szLoginMode, szMode);
    g_objXMLConfig.UpdateListEntry(found);
    g_objXMLConfig.UpdateUserField(&found, L"LOGINMODE");
}

}  // namespace

// ---- File and list ----------------------------------------------------------------------

bool GetSvcConfPath(const wchar_t* pszFileName, wchar_t* pszPath, size_t nCapacity) {
    // Forms the path without checking that the folder or the file exists.
    wchar_t szFolder[MAX_PATH];
    if (!pszFileName || !pszPath || !ProductFolder(szFolder, MAX_PATH)) return false;
    return FormatW(pszPath, nCapacity, L"%s\\%s", szFolder, pszFileName);
}

// Appends to what the list already holds. Lines without "=" are logged and skipped and do not
// change the result, so -1 means a null argument or a file that could not be opened.
int LoadSvcConfFile(const wchar_t* pszPath, SVCCONF_LIST* pList) {
    if (!pszPath || !pList) return -1;
    std::wstring text;
    if (!ReadUnits(pszPath, &text)) return -1;
    const wchar_t* pszName = wcsrchr(pszPath, L'\\');
    pszName = pszName ? pszName + 1 : pszPath;
    std::vector<std::wstring> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) ParseLine(lines[i], pszName, static_cast<int>(i + 1), pList);
    return 0;
}

int LoadSvcConf(const wchar_t* pszFileName, SVCCONF_LIST* pList) {
    if (!pszFileName || !pList) return -1;
    // Registry values are appended ahead of the file's lines, and since lookups stop at the first
    // match they take precedence. They must be read before the next call deletes them. They also
    // stay in the list when a later step returns -1, so that result does not mean an empty list.
    ReadLegacyRegValues(pList);
    DeleteLegacyRegValues();
    wchar_t szFolder[MAX_PATH], szPath[MAX_PATH];
    if (!ProductFolder(szFolder, MAX_PATH)) return -1;
    if (GetFileAttributesW(szFolder) == INVALID_FILE_ATTRIBUTES) {
        WriteLog(LOG_ERR, L"Open configuration file failed\n");
        return -1;
    }
    if (!FormatW(szPath, MAX_PATH, L"%s\\%s", szFolder, pszFileName)) return -1;
    if (GetFileAttributesW(szPath) == INVALID_FILE_ATTRIBUTES) return -1;
    return LoadSvcConfFile(szPath, pList);
}

int SaveSvcConfFile(const wchar_t* pszPath, SVCCONF_LIST* pList) {
    if (!pszPath || !pList) return -1;
    FILE* f = nullptr;
    if (WfopenS(&f, pszPath, L"wb") != 0 || !f) {
        WriteLog(LOG_ERR, L"Open configuration file failed\n");
        return -1;
    }
    bool ok = true;
    for (const SVCCONF_ITEM* p = pList->pFirst; p && ok; p = p->pNext) {
        // Beyond two texts of SVCCONF_TEXT_LEN there are eight spare units, of which "=", the line
        // ending and the terminator take four.
        wchar_t szLine[2 * SVCCONF_TEXT_LEN + 8];
        FormatW(szLine, _countof(szLine), L"%s=%s\r\n", p->szKey, p->szValue);
        size_t n = wcslen(szLine);
        ok = fwrite(szLine, sizeof(wchar_t), n, f) == n;
    }
    // The call stands before "&& ok" in both lines so that it runs even after a failed write;
    // otherwise the file would stay open. Errors in buffered data may show up only at this point.
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok ? 0 : -1;
}

int SaveSvcConf(const wchar_t* pszFileName, SVCCONF_LIST* pList) {
    if (!pszFileName || !pList) return -1;
    wchar_t szFolder[MAX_PATH], szPath[MAX_PATH];
    if (!ProductFolder(szFolder, MAX_PATH)) return -1;
    // Unlike loading, saving creates a missing folder.
    if (GetFileAttributesW(szFolder) == INVALID_FILE_ATTRIBUTES && RecursiveCreateDiretory(szFolder) != 1) return -1;
    if (!FormatW(szPath, MAX_PATH, L"%s\\%s", szFolder, pszFileName)) return -1;
    return SaveSvcConfFile(szPath, pList);
}

int FreeSvcConf(SVCCONF_LIST* pList) {
    if (!pList) return -1;
    FreeAll<SVCCONF_ITEM>(pList);
    return 0;
}

// pnCapacity is the buffer size in characters on entry and the text length on return. A missing
// key returns 0 with empty text and length 0; a buffer that is too small returns -1 and leaves
// both outputs unchanged.
int GetSvcConfValue(SVCCONF_LIST* pList, const wchar_t* pszKey, wchar_t* pszValue, int* pnCapacity) {
    if (!pList || !pszKey || !pszValue || !pnCapacity || *pnCapacity <= 0) return -1;
    const SVCCONF_ITEM* p = FindItem(pList, pszKey);
    if (!p) {
        pszValue[0] = L'\0';
        *pnCapacity = 0;
        return 0;
    }
    int n = static_cast<int>(wcslen(p->szValue));
    // Equality fails too because the terminator needs a place: four characters require a capacity
    // of five.
    if (n >= *pnCapacity) return -1;
    wmemcpy(pszValue, p->szValue, n + 1);
    *pnCapacity = n;
    return 0;
}

int SetSvcConfValue(SVCCONF_LIST* pList, const wchar_t* pszKey, const wchar_t* pszValue) {
    if (!pList || !pszKey || !pszValue) return -1;
    if (SVCCONF_ITEM* p = FindItem(pList, pszKey)) {
        if (_wcsicmp(p->szValue, pszValue) != 0) CopyUserField(p->szValue, pszValue);
        return 0;
    }
    return AppendItem(pList, pszKey, pszValue);
}

// Deleting an absent key succeeds. Only the first match goes, so a later duplicate becomes visible
// afterwards.
int DeleteSvcConfValue(SVCCONF_LIST* pList, const wchar_t* pszKey) {
    if (!pList || !pszKey) return -1;
    if (SVCCONF_ITEM* p = FindItem(pList, pszKey)) {
        Unlink(pList, p);
        delete p;
    }
    return 0;
}

namespace {
// A missing or empty value yields LOGIN_MODE_UNSET rather than an error; -1 is left for a value
// that cannot be read into the buffer.
int ReadMode(SVCCONF_LIST* pList, const wchar_t* pszKey, int* pnMode) {
    wchar_t sz[SVCCONF_TEXT_LEN] = {};
    int n = SVCCONF_TEXT_LEN;
    if (GetSvcConfValue(pList, pszKey, sz, &n) != 0) return -1;
    *pnMode = sz[0] ? _wtoi(sz) : LOGIN_MODE_UNSET;
    return 0;
}

int WriteMode(SVCCONF_LIST* pList, const wchar_t* pszKey, int nMode) {
    wchar_t sz[16];
    FormatW(sz, _countof(sz), L"%d", nMode);
    return SetSvcConfValue(pList, pszKey, sz);
}

// The server part of user@server:port: between the first "@" and the first ":".
bool ServerKey(const wchar_t* pszText, std::wstring* pKey) {
    const wchar_t* pAt = pszText ? wcschr(pszText, L'@') : nullptr;
    const wchar_t* pColon = pszText ? wcschr(pszText, L':') : nullptr;
    if (!pAt || !pColon || pColon < pAt) return false;
    pKey->assign(pAt + 1, pColon);
    return true;
}
}  // namespace

int GetCurLoginMode(SVCCONF_LIST* pList, int* pnMode) {
    if (!pList || !pnMode) return -1;
    if (ReadMode(pList, kLoginModeCurrent, pnMode) != 0) {
        WriteLog(LOG_ERR, L"Get current login mode failed\n");
        return -1;
    }
    return 0;
}

int SetCurLoginMode(SVCCONF_LIST* pList, int nMode) {
    return pList ? WriteMode(pList, kLoginModeCurrent, nMode) : -1;
}

int GetServerLoginMode(SVCCONF_LIST* pList, const wchar_t* pszUserServerPort, int* pnMode) {
    std::wstring key;
    if (!pList || !pnMode || !ServerKey(pszUserServerPort, &key)) return -1;
    return ReadMode(pList, key.c_str(), pnMode);
}

int SetServerLoginMode(SVCCONF_LIST* pList, const wchar_t* pszUserServerPort, int nMode) {
    std::wstring key;
    if (!pList || !ServerKey(pszUserServerPort, &key)) return -1;
    return WriteMode(pList, key.c_str(), nMode);
}

int ReadLegacyRegValues(SVCCONF_LIST* pList) {
    if (!pList) return -1;
    wchar_t szCount[kRegTextLen] = {}, szText[kRegTextLen], szName[32];
    int n = kRegTextLen;
    if (ReadProductRegString(kLoginUserNum, szCount, &n) == 0) {
        int nCount = CapCount(szCount), nPresent = 0;
        for (int i = 0; i < nCount; ++i) {
            FormatW(szName, _countof(szName), L"LoginUser%d", i);
            // Passed by pointer as the capacity, so it is set again before each read.
            n = kRegTextLen;
            if (ReadProductRegString(szName, szText, &n) != 0) continue;
            if (AppendItem(pList, szName, szText) != 0) return -1;
            // Remembers one past the last index found. With a registry count of 4 and only
            // LoginUser0 and LoginUser2 present, the list receives those two and a count of 3.
            nPresent = i + 1;
        }
        FormatW(szCount, _countof(szCount), L"%d", nPresent);
        if (AppendItem(pList, kLoginUserNum, szCount) != 0) return -1;
    }
    n = kRegTextLen;
    if (ReadProductRegString(kLoginUserCurrent, szText, &n) == 0 && AppendItem(pList, kLoginUserCurrent, szText) != 0)
        return -1;
    return 0;
}

// Has to run after ReadLegacyRegValues, since it removes what that function reads. A missing count
// returns -1, but by then the first three values have already been deleted.
int DeleteLegacyRegValues() {
    DeleteProductRegValue(kLoginUserCurrent);
    DeleteProductRegValue(L"DefaultVPNServer");
    DeleteProductRegValue(L"DefaultVPNPort");
    wchar_t szCount[kRegTextLen] = {}, szName[32];
    int n = kRegTextLen;
    // The count is fetched before it is deleted because it bounds the loop over the numbered
    // values.
    if (ReadProductRegString(kLoginUserNum, szCount, &n) != 0) return -1;
    DeleteProductRegValue(kLoginUserNum);
    int nCount = CapCount(szCount);
    for (int i = 0; i < nCount; ++i) {
        FormatW(szName, _countof(szName), L"LoginUser%d", i);
        DeleteProductRegValue(szName);
    }
    return 0;
}

// ---- Saved users --------------------------------------------------------------------------

int SavedUserExists(const wchar_t* pszText, SAVED_USER_LIST* pList) {
    // Saved texts are compared with case, unlike the keys of the settings list.
    if (!pszText || !pList) return 0;
    for (const SAVED_USER* p = pList->pFirst; p; p = p->pNext)
        if (wcscmp(p->szText, pszText) == 0) return 1;
    return 0;
}

namespace {
int AppendSavedUser(SAVED_USER_LIST* pList, const wchar_t* pszKey, const wchar_t* pszText) {
    SAVED_USER* p = new (std::nothrow) SAVED_USER();
    if (!p) {
        WriteLog(LOG_ERR, L"Memory allocation failed\n");
        return -1;
    }
    CopyUserField(p->szKey, pszKey);
    CopyUserField(p->szText, pszText);
    Append(pList, p);
    return 0;
}
}  // namespace

int AddSavedUser(const wchar_t* pszText, SAVED_USER_LIST* pList) {
    if (!pList || !pszText) return -1;
    if (SavedUserExists(pszText, pList)) return 0;
    // The count doubles as the next free index: with three users the new key is LoginUser3 and the
    // stored count becomes 4. An already listed text returned 0 above, so adding it twice changes
    // nothing.
    int n = ReadCount(&g_objSvcConf);
    wchar_t szKey[SAVED_USER_KEY_LEN], szCount[16];
    FormatW(szKey, _countof(szKey), L"LoginUser%d", n);
    if (AppendSavedUser(pList, szKey, pszText) != 0) return -1;
    FormatW(szCount, _countof(szCount), L"%d", n + 1);
    if (SetSvcConfValue(&g_objSvcConf, szKey, pszText) != 0) return -1;
    return SetSvcConfValue(&g_objSvcConf, kLoginUserNum, szCount);
}

// Adds to pList without emptying it, so loading twice into the same list doubles the entries. A
// gap in the numbering becomes an entry with empty text.
int LoadSavedUsers(SAVED_USER_LIST* pList) {
    if (!pList) return -1;
    int n = ReadCount(&g_objSvcConf);
    for (int i = 0; i < n; ++i) {
        wchar_t szKey[SAVED_USER_KEY_LEN], szText[SVCCONF_TEXT_LEN] = {};
        FormatW(szKey, _countof(szKey), L"LoginUser%d", i);
        int nLen = SVCCONF_TEXT_LEN;
        GetSvcConfValue(&g_objSvcConf, szKey, szText, &nLen);
        if (AppendSavedUser(pList, szKey, szText) != 0) return -1;
    }
    return 0;
}

int FreeSavedUsers(SAVED_USER_LIST* pList) {
    if (!pList) return -1;
    FreeAll<SAVED_USER>(pList);
    return 0;
}

int RemoveAllSavedUsers(SAVED_USER_LIST* pList) {
    if (!pList) return -1;
    // Removed ahead of the count check, so the current user is forgotten even when there are no
    // saved users and the result is -1.
    DeleteSvcConfValue(&g_objSvcConf, kLoginUserCurrent);
    int n = ReadCount(&g_objSvcConf);
    if (n == 0) {
        WriteLog(LOG_WARNING, L"Saved connection number is 0\n");
        return -1;
    }
    // The keys to delete come from pList, which should therefore mirror the store. With three
    // stored users and two listed, n ends at 1 and the mismatch is logged. The list can be freed
    // only after this loop has read its keys.
    for (const SAVED_USER* p = pList->pFirst; p; p = p->pNext) {
        DeleteSvcConfValue(&g_objSvcConf, p->szKey);
        --n;
    }
    if (n != 0) WriteLog(LOG_ERR, L"Saved connection number should be 0\n");
    FreeSavedUsers(pList);
    return SetSvcConfValue(&g_objSvcConf, kLoginUserNum, L"0");
}

bool AddLegacySavedConnection(const wchar_t* pszAlias, const wchar_t* pszHost) {
    USER_INFO user;
    CopyUserField(user.szAliasId, pszAlias);
    CopyUserField(user.szHost, pszHost);
    // The caller supplies no port, so the record gets 4433.
    FormatW(user.szPort, USER_PORT_LEN, L"%d", 4433);
    return g_objXMLConfig.AddUserIfNew(user);
}

// ---- Migration ----------------------------------------------------------------------------

int MigrateSvcConfUsers(SVCCONF_LIST* pList) {
    if (!pList || !pList->pFirst) return 0;
    int n = ReadCount(pList);
    bool bAllStored = true;
    for (int i = 0; i < n; ++i) {
        wchar_t szKey[SAVED_USER_KEY_LEN], szText[SVCCONF_TEXT_LEN] = {};
        FormatW(szKey, _countof(szKey), L"LoginUser%d", i);
        int nLen = SVCCONF_TEXT_LEN;
        // Gaps and empty entries are passed over without clearing bAllStored, so they do not hold
        // back the renaming of the file.
        if (GetSvcConfValue(pList, szKey, szText, &nLen) != 0 || !szText[0]) continue;
        if (!MigrateUser(szText)) bAllStored = false;
    }
    // Comes after the loop because it looks up the current user among the records just added to
    // g_objXMLConfig.
    MarkMigratedCurrent(pList);
    // The old file is moved aside, never deleted, and only once everything reached the new one.
    wchar_t szPath[MAX_PATH], szAside[MAX_PATH + 16];
    // The list may have come from the registry alone, hence the check that the file exists. The
    // suffix adds nine characters, which the 16 extra places in szAside cover. A failed move does
    // not change the return value.
    if (bAllStored && GetSvcConfPath(kMigrationFile, szPath, MAX_PATH) &&
        GetFileAttributesW(szPath) != INVALID_FILE_ATTRIBUTES &&
        FormatW(szAside, _countof(szAside), L"%s.migrated", szPath))
        MoveFileExW(szPath, szAside, MOVEFILE_WRITE_THROUGH);
    return 0;
}
