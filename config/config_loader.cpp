/*
 * Chooses between a path from the command line and the default one, leaves the loading to
 * LoadXMLConfigFrom, and touches g_pProfile only after a successful load.
 */
#include "config/config_loader.h"
#include <string>
#include "config/xml_config.h"
#include "control/command_line.h"
#include "platform/log.h"
#include "platform/text.h"
#include "ui/profile.h"

int LoadXMLConfig() {
    wchar_t szPath[MAX_PATH] = {};
    // Staying null makes LoadXMLConfigFrom work out the default path.
    const wchar_t* pszPath = nullptr;
    if (g_bXmlLocation == 1) {
        char szAnsi[sizeof(g_szXmlLocation) + 1] = {};
        // The extra zero byte ends the text even when g_szXmlLocation is filled to its last byte.
        memcpy(szAnsi, g_szXmlLocation, sizeof(g_szXmlLocation));
        if (AnsiToWide(szAnsi, szPath, MAX_PATH) == 0) {
            WriteLog(LOG_NOTICE, L"Load XMLConfig file failed.");
            return -1;
        }
        WriteLog(LOG_NOTICE, L"Try to load XML config with cli from: %s", szPath);
        pszPath = szPath;
    }
    int nResult = LoadXMLConfigFrom(pszPath);
    if (nResult != 0) return nResult;
    if (g_pProfile) g_pProfile->SetReconnectStatus(g_objXMLConfig.IsReconnect() ? TRUE : FALSE);
    std::wstring autoLogin;
    g_objXMLConfig.GetAutoLogin(&autoLogin);
    WriteLog(LOG_NOTICE, L"Autologin value: %s.", autoLogin.c_str());
    return 0;
}
