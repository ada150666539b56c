// Login-dialog routines that nothing in the program calls.
#include "config/user_info.h"
#include "config/xml_config.h"
#include "control/main_window.h"
#include "platform/text.h"
#include "ui/login_dialog.h"
#include <cwchar>

bool BuildAliasFromRecord(const USER_INFO* pRecord, wchar_t* pszBuffer, size_t nCapacity) {
    if (!pRecord || !pszBuffer || nCapacity == 0) return false;
    const size_t nUsed = wcsnlen(pszBuffer, nCapacity);
    if (nUsed >= nCapacity) return false;
    // Formatted into the free rest, so that a name that does not fit leaves the buffer as it was.
    if (!FormatW(pszBuffer + nUsed, nCapacity - nUsed, L"%s@%s:%s", pRecord->szName, pRecord->szHost,
                 pRecord->szPort)) {
        pszBuffer[nUsed] = L'\0';
        return false;
    }
    return true;
}

bool SaveCurrentLoginMode() {
    USER_INFO current;
    if (!g_objXMLConfig.GetCurrentUser(&current) || !current.szAliasId[0]) return false;
    wchar_t szMode[USER_FLAG_LEN] = {};
    FormatW(szMode, USER_FLAG_LEN, L"%d", g_wLoginMode);
    if (wcscmp(current.szLoginMode, szMode) == 0) return false;
    CopyUserField(current.szLoginMode, szMode);
    g_objXMLConfig.SetCurrentUserRecord(current);
    g_objXMLConfig.UpdateListEntry(current);
    return g_objXMLConfig.UpdateUserField(&current, L"LOGINMODE");
}

void SetRelivoHandle() {
    if (g_hRelivoHandle) SetEvent(g_hRelivoHandle);
}
