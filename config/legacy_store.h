// The key=value file "svc.conf" that held saved connections before the XML configuration,
// the import of the older registry values, and the one-time migration into the XML store.
// Nothing loads or saves the file at run time; shutdown frees the (empty) global list.
#pragma once
#include <windows.h>
#include <cstddef>

constexpr size_t SVCCONF_TEXT_LEN = 256;   // key and value, terminator included
constexpr size_t SAVED_USER_KEY_LEN = 32;
constexpr int SVCCONF_LINE_MAX = 16383;
constexpr int LOGIN_MODE_UNSET = 6;

struct SVCCONF_ITEM {
    wchar_t szKey[SVCCONF_TEXT_LEN];
    wchar_t szValue[SVCCONF_TEXT_LEN];
    SVCCONF_ITEM* pNext;
    SVCCONF_ITEM** ppPrev;  // address of the previous item's next field (or of the head)
};

// A tail queue: append is O(1).
struct SVCCONF_LIST {
    SVCCONF_ITEM* pFirst = nullptr;
    SVCCONF_ITEM** ppLast = &pFirst;
};

struct SAVED_USER {
    wchar_t szKey[SAVED_USER_KEY_LEN];     // "LoginUser%d"
    wchar_t szText[SVCCONF_TEXT_LEN];      // user@server:port
    SAVED_USER* pNext;
    SAVED_USER** ppPrev;
};

struct SAVED_USER_LIST {
    SAVED_USER* pFirst = nullptr;
    SAVED_USER** ppLast = &pFirst;
};

extern SVCCONF_LIST g_objSvcConf;

// ---- File and list (0, or -1 for a null argument or a failure) ----
// The file in the per-user product folder: imports and deletes the old registry values,
// then appends the file's items.
int LoadSvcConf(const wchar_t* pszFileName, SVCCONF_LIST* pList);
int SaveSvcConf(const wchar_t* pszFileName, SVCCONF_LIST* pList);
// The same on a file given by its full path (no registry import).
int LoadSvcConfFile(const wchar_t* pszPath, SVCCONF_LIST* pList);
int SaveSvcConfFile(const wchar_t* pszPath, SVCCONF_LIST* pList);
int FreeSvcConf(SVCCONF_LIST* pList);
// A missing key gives an empty value, a length of 0 and 0. pnCapacity: characters in/out.
int GetSvcConfValue(SVCCONF_LIST* pList, const wchar_t* pszKey, wchar_t* pszValue, int* pnCapacity);
int SetSvcConfValue(SVCCONF_LIST* pList, const wchar_t* pszKey, const wchar_t* pszValue);
int DeleteSvcConfValue(SVCCONF_LIST* pList, const wchar_t* pszKey);
int GetCurLoginMode(SVCCONF_LIST* pList, int* pnMode);
int SetCurLoginMode(SVCCONF_LIST* pList, int nMode);
int GetServerLoginMode(SVCCONF_LIST* pList, const wchar_t* pszUserServerPort, int* pnMode);
int SetServerLoginMode(SVCCONF_LIST* pList, const wchar_t* pszUserServerPort, int nMode);
int ReadLegacyRegValues(SVCCONF_LIST* pList);
int DeleteLegacyRegValues();
// "<application data>\Ferrowyn\Ferrowyn Corvane\<name>"; false when it cannot be formed.
bool GetSvcConfPath(const wchar_t* pszFileName, wchar_t* pszPath, size_t nCapacity);

// ---- Saved users over g_objSvcConf ----
int SavedUserExists(const wchar_t* pszText, SAVED_USER_LIST* pList);
int AddSavedUser(const wchar_t* pszText, SAVED_USER_LIST* pList);
int LoadSavedUsers(SAVED_USER_LIST* pList);
int FreeSavedUsers(SAVED_USER_LIST* pList);
int RemoveAllSavedUsers(SAVED_USER_LIST* pList);
bool AddLegacySavedConnection(const wchar_t* pszAlias, const wchar_t* pszHost);

// ---- Migration ----
// Imports the list's saved users into the XML configuration, then moves svc.conf aside.
int MigrateSvcConfUsers(SVCCONF_LIST* pList);
