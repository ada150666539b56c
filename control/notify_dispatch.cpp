// The dispatcher of the notification pipe: every message type and QM_INFO subtype.
#include "config/xml_config.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "control/connect.h"
#include "control/messages.h"
#include "control/notify_pipe.h"
#include "control/peer_server.h"
#include "control/prefer_server.h"
#include "control/startup.h"
#include "control/status_handler.h"
#include "control/status_poll.h"
#include "control/main_window.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/portal_url.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include "ui/rsa_pin.h"
#include "ui/sms_auth.h"
#include "ui/tray.h"
#include "ui/two_step_verify.h"
#include <shellapi.h>
#include <cstring>
#include <string>

// Raised by OnUrl once g_szUrl holds an accepted address.
BYTE g_bOpenUrl = 0;
char g_szSessionCookie[256] = "";
BYTE g_bSessionCookie = 0;
BYTE g_bHostCheckFailed = 0;
wchar_t g_szChangePwdUrl[264] = L"";
BYTE g_bChangePwdEnabled = 0;
wchar_t g_szForgotPwdUrl[264] = L"";

namespace {

constexpr LANGID kLangChinese = 2052;

CRITICAL_SECTION& PasswordUrlLock() {
    static CRITICAL_SECTION& s_cs = corvane::NewProcessLock();
    return s_cs;
}

void CopyPasswordUrl(const wchar_t* pszUrl, wchar_t* pszOut, size_t nCapacity) {
    if (!pszOut || nCapacity == 0) return;
    corvane::CritSecLock lock(PasswordUrlLock());
    if (WcsCpyS(pszOut, nCapacity, pszUrl) != 0) pszOut[0] = 0;
}

void ClearPasswordUrl(wchar_t* pszUrl) {
    corvane::CritSecLock lock(PasswordUrlLock());
    pszUrl[0] = 0;
}

// Copies by length because the span points into the request and may have no terminating null. A
// null pointer gives an empty string.
std::string SpanText(const BYTE_SPAN& span) { return span.pData ? std::string(span.pData, span.nLength) : ""; }

// With g_bNotProcessProxIP set, the address is dropped and the reply stays the one-byte echo.
// Otherwise the address is stored in both cases, and the longer reply with value 1 is sent only
// when detection is on and IsProxIP rejects the address.
void OnPreferServerIP(const INFO_NOTIFICATION& info, BYTE* pReply, DWORD* pdwLength) {
    if (g_bNotProcessProxIP) {
        WriteLog(LOG_DEBUG, L"ProcessProxIP,Use new IP Connected success!");
        return;
    }
    if (IsProxDetectOn() && !IsProxIP(info.dwAddress)) EncodeInfoReply(INFO_PREFER_SERVER_IP, 1, pReply, pdwLength);
    AddPreferServIPandPort(info.dwAddress, info.dwPort);
}

// The icon is deleted and added again before the balloon is set, because NIM_MODIFY works only on
// an icon that exists. The last call carries NIF_INFO alone, so the icon image and callback
// message set by NIM_ADD stay as they are.
void OnHostCheckFailed() {
    // The whole language id must match, so a Chinese interface with another sublanguage gets the
    // English text.
    bool bChinese = GetUserDefaultUILanguage() == kLangChinese;
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof(nid);
    nid.hWnd = g_hMainWnd;
    nid.uID = ID_TRAY_ICON;
    g_pfnShellNotifyIcon(NIM_DELETE, &nid);
    nid.uFlags = NIF_MESSAGE | NIF_ICON;
    nid.uCallbackMessage = WM_TRAY_NOTIFY;
    nid.hIcon = LoadIconW(g_hInstance, MAKEINTRESOURCEW(IDI_DISCONNECTED));
    g_pfnShellNotifyIcon(NIM_ADD, &nid);
    nid.uFlags = NIF_INFO;
    nid.dwInfoFlags = NIIF_ERROR;
    WcsCpyN(nid.szInfoTitle, bChinese ? L"Corvane 信息" : L"Corvane Info", ARRAYSIZE(nid.szInfoTitle));
    WcsCpyN(nid.szInfo, bChinese ? L"请点击这里查看安全检查信息!" : L"Click here to see secure checked error info !",
            ARRAYSIZE(nid.szInfo));
    g_pfnShellNotifyIcon(NIM_MODIFY, &nid);
    g_bHostCheckFailed = 1;
}

// Answers 1 when at least one of three conditions holds: a pending user with detection off both in
// its own setting and in g_nProxDetectMode, g_bProcessProxIP, or g_bNotProcessProxIP. Without a
// pending user only the two flags decide.
void OnProximityStatus(BYTE* pReply, DWORD* pdwLength) {
    bool bPendingWithoutDetection = false;
    USER_INFO pending;
    if (GetPendingUserInfo(&pending)) {
        WriteLog(LOG_DEBUG, L"INFO_PROCESSING_PROXIMITY_STATUS. Has pending connect user.");
        bPendingWithoutDetection = wcscmp(pending.szProxDetect, L"1") != 0 && g_nProxDetectMode != 1;
    }
    bool bStart = bPendingWithoutDetection || g_bProcessProxIP || g_bNotProcessProxIP;
    WriteLog(LOG_DEBUG, L"INFO_PROCESSING_PROXIMITY_STATUS, bStartProx=0x%x, g_bProcessProxIP=0x%X, g_bNotProcessProxIP=0x%x\n",
             bPendingWithoutDetection ? 0 : 1, g_bProcessProxIP, g_bNotProcessProxIP);
    EncodeInfoReply(INFO_PROCESSING_PROXIMITY_STATUS, bStart ? 1 : 0, pReply, pdwLength);
}

void OnUrl(const INFO_NOTIFICATION& info, size_t nLength) {
    if (nLength > INFO_URL_MSG_MAX) {
        WriteLog(LOG_ERR, L"URL length invalid");
        return;
    }
    std::string url = SpanText(info.text);
    // Only a plain web address is kept: the tray and code 13 hand it to the browser.
    if (!IsSafeWebUrl(url.c_str(), url.size() + 1)) {
        WriteLog(LOG_ERR, L"Refused a portal address that is not a web address\n");
        return;
    }
    SetPortalUrl(url.c_str());
    g_bOpenUrl = 1;
}

void OnUrlTitle(const INFO_NOTIFICATION& info, size_t nLength) {
    if (nLength > INFO_URL_TITLE_MSG_MAX) {
        WriteLog(LOG_ERR, L"URLTitle length invalid");
        return;
    }
    char szTitle[256] = {};
    // Copies at most 255 bytes; the zero-filled buffer then supplies the terminating null.
    memcpy(szTitle, info.text.pData, info.text.nLength < sizeof(szTitle) ? info.text.nLength : sizeof(szTitle) - 1);
    if (ParseUrlTitle(szTitle) != 0) return;
    wchar_t szWide[128] = {}, szMenu[260] = {};
    AnsiToWide(g_szUrlTitleEn, szWide, ARRAYSIZE(szWide));
    // A menu takes a single ampersand as the mark of a shortcut key, so each one is doubled: "R&D"
    // becomes "R&&D" and shows as "R&D".
    if (ReplaceCharWithString(szWide, szMenu, ARRAYSIZE(szMenu), L'&', L"&&", 2) < 0) return;
    // Removing the item first keeps a repeated title message from leaving two entries with the
    // same command id.
    RemoveTrayMenuItem(IDM_OPEN_URL);
    InsertTrayMenuItem(IDM_OPEN_URL, szMenu, TRAY_MENU_POS_URL);
    EnableTrayMenuItem(IDM_OPEN_URL, true);
    g_bUrlMenuShown = 1;
}

void OnMessage(const INFO_NOTIFICATION& info, size_t nLength) {
    if (nLength > INFO_MESSAGE_MSG_MAX) {
        WriteLog(LOG_ERR, L" Invalid message");
        return;
    }
    std::string text = SpanText(info.text);
    wchar_t szMessage[260] = {};
    Utf8ToWide(text.c_str(), szMessage, ARRAYSIZE(szMessage));
    WriteLog(LOG_INFO, L"Pell said : szMessage2 = %s\n", szMessage);
    // A text that converts to nothing is logged but opens no box.
    if (szMessage[0]) TopMostMessageBox(szMessage, MB_ICONERROR);
}

void OnSessionCookie(const INFO_NOTIFICATION& info, size_t nLength) {
    if (GetConnAuthType() != AUTH_CERT) g_bSessionCookie = 1;
    if (nLength > INFO_SESSION_COOKIE_MSG_MAX) {
        WriteLog(LOG_ERR, L" Invalid message");
        return;
    }
    corvane::SecretBuffer<char> cookie(sizeof(g_szSessionCookie));
    memcpy(cookie.data(), info.text.pData, info.text.nLength < cookie.size() ? info.text.nLength : cookie.size() - 1);
    SecureZeroMemory(g_szSessionCookie, sizeof(g_szSessionCookie));
    StrCpyS(g_szSessionCookie, sizeof(g_szSessionCookie), cookie.data());
}

// Only the preferred-server and proximity handlers receive the reply buffer. The other subtypes,
// unknown ones included, leave the one-byte echo that ProcessVantorCommand has already written.
void OnInfo(const BYTE* pRequest, size_t nLength, BYTE* pReply, DWORD* pdwLength) {
    INFO_NOTIFICATION info;
    if (!DecodeInfoMessage(pRequest, nLength, &info)) return;
    switch (info.bSubtype) {
    case INFO_PREFER_SERVER_IP: OnPreferServerIP(info, pReply, pdwLength); break;
    case INFO_HOST_CHECK_FAILED: OnHostCheckFailed(); break;
    case INFO_PROCESSING_PROXIMITY_STATUS: OnProximityStatus(pReply, pdwLength); break;
    case INFO_URL: OnUrl(info, nLength); break;
    case INFO_URL_TITLE: OnUrlTitle(info, nLength); break;
    case INFO_MESSAGE: OnMessage(info, nLength); break;
    case INFO_SESSION_COOKIE: OnSessionCookie(info, nLength); break;
    default: break;
    }
}

// The list belongs to the pending user; when there is none, the decoded records are discarded with
// a log entry.
void OnPeerServerList(const BYTE* pRequest, size_t nLength) {
    PEER_LIST_MESSAGE msg;
    if (!DecodePeerServerList(pRequest, nLength, &msg)) return;
    CPeerServerList list;
    for (const PEER_SERVER& rec : msg.vecServers) list.AddRecord(rec);
    USER_INFO pending;
    if (GetPendingUserInfo(&pending))
        g_objXMLConfig.SetPeerServers(&pending, &list);
    else
        WriteLog(LOG_ERR, L"Peer server list without a pending connection; not stored\n");
    // This is the announced count, which can exceed the records decoded: a message that announces
    // 5 but holds 3 logs 5.
    WriteLog(LOG_INFO, L"[Vantor --> Corvane] Peer server list. %d servers", msg.nAnnounced);
}

void OnTwoStepPrompt(const BYTE* pRequest, size_t nLength) {
    TWO_STEP_PROMPT_MESSAGE msg;
    if (!DecodeTwoStepPrompt(pRequest, nLength, &msg)) return;
    if (!msg.bPromptValid) {
        WriteLog(LOG_ERR, L"Invalid two-step prompt message");
    } else {
        WriteLog(LOG_INFO, L"Two-step verification prompt message = %s\n", msg.szPrompt.c_str());
        // The size is in bytes and includes the terminating null: a prompt of 3 characters passes
        // 8. The prompt is set before the code is processed below, so the handler of the code
        // already has the new text.
        g_objTwoStepVrfy.SetPrompt(msg.szPrompt.c_str(), (msg.szPrompt.size() + 1) * sizeof(wchar_t));
    }
    // The code is passed on even when the prompt was refused.
    g_objTwoStepVrfy.ProcessVantorCommand(msg.nCode);
}

// A password address is kept only when it is a plain web address that fits.
bool StorePasswordUrl(const BYTE_SPAN& text, wchar_t* pszTarget, size_t nCapacity, const wchar_t* pszLogFormat) {
    std::string utf8 = SpanText(text);
    wchar_t szUrl[264] = {};
    if (!utf8.empty() && Utf8ToWide(utf8.c_str(), szUrl, ARRAYSIZE(szUrl)) == 0) {
        WriteLog(LOG_ERR, L"Refused a password address that is too long\n");
        return false;
    }
    if (szUrl[0] && !IsSafeWebUrlW(szUrl, ARRAYSIZE(szUrl))) {
        WriteLog(LOG_ERR, L"Refused a password address that is not a web address\n");
        return false;
    }
    {
        corvane::CritSecLock lock(PasswordUrlLock());
        WcsCpyN(pszTarget, szUrl, nCapacity);
    }
    WriteLog(LOG_INFO, pszLogFormat, szUrl);
    return true;
}

// Gives 0 when the message is too short, a case that ProcessVantorCommand has already ruled out
// with HasFixedFields for the types that use this.
int32_t CodeOf(const BYTE* pRequest, size_t nLength) {
    int32_t nCode = 0;
    DecodeCodeMessage(pRequest, nLength, nullptr, &nCode);
    return nCode;
}

}  // namespace

void GetChangePwdUrl(wchar_t* pszOut, size_t nCapacity) { CopyPasswordUrl(g_szChangePwdUrl, pszOut, nCapacity); }

void GetForgotPwdUrl(wchar_t* pszOut, size_t nCapacity) { CopyPasswordUrl(g_szForgotPwdUrl, pszOut, nCapacity); }

namespace {
wchar_t g_szForgotPwdMenuUrl[FORGOT_PWD_MENU_URL_LEN] = L"";
}  // namespace

void SetForgotPwdMenuUrl(const wchar_t* pszUrl) {
    CopyPasswordUrl(pszUrl ? pszUrl : L"", g_szForgotPwdMenuUrl, ARRAYSIZE(g_szForgotPwdMenuUrl));
}

void GetForgotPwdMenuUrl(wchar_t* pszOut, size_t nCapacity) {
    CopyPasswordUrl(g_szForgotPwdMenuUrl, pszOut, nCapacity);
}

void ProcessPasswordInfo(const PASSWORD_INFO_MESSAGE& msg) {
    switch (msg.nCode) {
    case PWD_INFO_CHANGE_ENABLED:
        ClearPasswordUrl(g_szChangePwdUrl);
        g_bChangePwdEnabled = 1;
        break;
    case PWD_INFO_CHANGE_URL:
        if (StorePasswordUrl(msg.text, g_szChangePwdUrl, ARRAYSIZE(g_szChangePwdUrl),
                             L"The change password url is %s\n"))
            g_bChangePwdEnabled = 1;
        break;
    case PWD_INFO_FORGOT_URL:
        StorePasswordUrl(msg.text, g_szForgotPwdUrl, ARRAYSIZE(g_szForgotPwdUrl), L"The forgot password url is %s\n");
        break;
    case PWD_INFO_FORGOT_URL_NONE:
        ClearPasswordUrl(g_szForgotPwdUrl);
        break;
    default:
        SetChangePasswordResult(msg.nCode);
        break;
    }
}

void ProcessVantorCommand(const BYTE* pRequest, BYTE* pReply, DWORD* pdwLength) {
    if (!pRequest || !pReply || !pdwLength) {
        WriteLog(LOG_ERR, L"Null out buffer pointer\n");
        return;
    }
    size_t nLength = *pdwLength;
    if (nLength == 0 || nLength > NOTIFY_MESSAGE_MAX) {
        *pdwLength = 0;
        return;
    }
    pReply[0] = pRequest[0];
    *pdwLength = 1;
    // A notification may change what the tray shows (menu items, their flags): the tray is
    // brought up to date at the next poll, whatever that poll reports.
    struct ApplyAfter {
        ~ApplyAfter() { RequestStatusApply(); }
    } applyAfter;
    // The tunnel program reports on the request it was handed (a status, a prompt, a list):
    // that login is no longer being started.
    EndHandedLoginStart();
    if (!HasFixedFields(pRequest, nLength)) {
        WriteLog(LOG_ERR, L"Notification of type %d too short (%d bytes); ignored\n", pRequest[0],
                 static_cast<int>(nLength));
        return;
    }
    switch (static_cast<int8_t>(pRequest[0])) {
    case QM_INFO: OnInfo(pRequest, nLength, pReply, pdwLength); break;
    case QM_STATUS: {
        STATUS_MESSAGE msg;
        if (DecodeStatusMessage(pRequest, nLength, &msg)) ProcessTunnelStatus(msg);
        break;
    }
    case QM_PASSWORD_INFO: {
        PASSWORD_INFO_MESSAGE msg;
        if (DecodePasswordInfo(pRequest, nLength, &msg)) ProcessPasswordInfo(msg);
        break;
    }
    case QM_SMS_AUTH: g_objSmsAuth.ProcessVantorCommand(CodeOf(pRequest, nLength)); break;
    case QM_RSA_PIN_STATUS: g_objRsaPinUI.ProcessVantorCommand(CodeOf(pRequest, nLength)); break;
    case QM_PEER_SERVER_LIST: OnPeerServerList(pRequest, nLength); break;
    case QM_TWO_STEP_VERIFY: g_objTwoStepVrfy.ProcessVantorCommand(CodeOf(pRequest, nLength)); break;
    case QM_TWO_STEP_PROMPT: OnTwoStepPrompt(pRequest, nLength); break;
    default: break;
    }
}
