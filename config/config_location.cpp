/*
 * Works out where the configuration file lives and loads it into g_objXMLConfig. A null path goes
 * through GetDefaultXMLConfigPath to BuildXMLConfigPath, which also creates missing folders; a
 * given path goes straight to the load.
 */
#include <shlobj.h>
#include "config/config_loader.h"
#include "config/xml_config.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace {
const wchar_t kMaker[] = L"Ferrowyn";
const wchar_t kProduct[] = L"Ferrowyn Corvane";
const wchar_t kFileName[] = L"CorvaneConfig.xml";
}  // namespace

bool BuildXMLConfigPath(const wchar_t* pszBaseFolder, wchar_t* pszPath, size_t nCapacity) {
    if (!pszBaseFolder || !*pszBaseFolder || !pszPath || nCapacity == 0) return false;
    // Emptied early so that the failures below do not leave old text with the caller.
    pszPath[0] = L'\0';
    wchar_t szFolder[MAX_PATH];
    if (!FormatW(szFolder, MAX_PATH, L"%s\\%s\\%s", pszBaseFolder, kMaker, kProduct)) return false;
    // An existing folder skips the creation, and only a result of 1 counts as created.
    if (GetFileAttributesW(szFolder) == INVALID_FILE_ATTRIBUTES && RecursiveCreateDiretory(szFolder) != 1) {
        WriteLog(LOG_NOTICE, L"RecursiveCreateDiretory failed.");
        return false;
    }
    // The limit is MAX_PATH even when the caller's buffer is larger; on failure the output is
    // emptied again, so no partial path gets out.
    if (!FormatW(pszPath, nCapacity < MAX_PATH ? nCapacity : MAX_PATH, L"%s\\%s", szFolder, kFileName)) {
        pszPath[0] = L'\0';
        return false;
    }
    return true;
}

bool GetDefaultXMLConfigPath(wchar_t* pszPath, size_t nCapacity) {
    wchar_t szAppData[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, szAppData))) {
        WriteLog(LOG_NOTICE, L"Cannot get special folder path.");
        return false;
    }
    return BuildXMLConfigPath(szAppData, pszPath, nCapacity);
}

int LoadXMLConfigFrom(const wchar_t* pszPath) {
    wchar_t szPath[MAX_PATH] = {};
    if (!pszPath) {
        if (!GetDefaultXMLConfigPath(szPath, MAX_PATH)) return -1;
        WriteLog(LOG_NOTICE, L"Try to load XML config from: %s", szPath);
        pszPath = szPath;
    }
    if (!g_objXMLConfig.Load(pszPath)) {
        WriteLog(LOG_NOTICE, L"Load XMLConfig file failed.");
        return -1;
    }
    return 0;
}
