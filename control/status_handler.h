// What the front end does with a QM_STATUS code of the tunnel program: the tunnel is up (13),
// server-certificate questions, one reconnect after a route error, fail-over to the next
// peer server, failed logons for the lock-out guard, and the error texts.
#pragma once
#include <windows.h>
#include <cstdint>
#include "control/notify_messages.h"

enum : int32_t {
    QM_ERR_CONNECT_SERVER = 4,
    QM_ERR_PROTOCOL_MISMATCH = 10,
    QM_ERR_CONNECTED = 13,
    QM_ERR_SET_ROUTE = 45,
    QM_ERR_UNKNOWN_MSG_TYPE = 87,
    QM_ERR_PREFER_IP_RECONNECT = 107,
    QM_ERR_HIDE_LOGIN = 120,
    QM_ERR_SERVER_CERT_CHANGED = 1001,
    QM_ERR_INCOMPATIBLE_SERVER = 1003,
    QM_ERR_USER_PASSWORD = 1006,
    QM_ERR_SERVER_CERT_NOT_VALID_YET = 1008,
    QM_ERR_SERVER_CERT_EXPIRED = 1009,
    QM_ERR_WEB_RESULT = 1013,
    QM_ERR_SILENT_STOP = 1014,
    QM_ERR_ACCOUNT_LOCKED = 1045,
    QM_ERR_PASSWORD_EXPIRED = 1060,
    QM_ERR_PASSWORD_EXPIRE_SOON = 1062,
};

extern BYTE g_bDisconnectLocked;  // code 120: Disconnect grayed while connecting
extern BYTE g_bReconnectedOnce;   // the reconnect after code 45 was made
extern int32_t g_bForgotPwdUrl;   // code 13 found a forgot-password address

// Runs on the notification client thread that received the message; the reply goes out
// when it returns.
void ProcessTunnelStatus(const STATUS_MESSAGE& msg);

// The failed-logon key of g_conn: user, host and port as UTF-16 texts.
void GetConnLoginKey(wchar_t* pszUser, size_t nUser, wchar_t* pszHost, size_t nHost, wchar_t* pszPort,
                     size_t nPort);
