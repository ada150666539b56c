// The one-byte message codes shared by the command, notification and web-control pipes.
#pragma once
#include <cstdint>

// The value is the first byte of a message on the wire, so changing or reusing a number breaks the
// peer at the other end of the pipe. 15 is unassigned. Being unscoped, the names compare directly
// with a raw byte.
enum : uint8_t {
    QM_CONNECT = 1,
    QM_DISCONNECT = 2,
    QM_INQUERY = 3,
    QM_KEEPLIVE = 4,
    QM_DEBUG = 5,
    QM_INFO = 6,
    QM_STATUS = 7,
    QM_PASSWORD_INFO = 8,
    QM_CHANGE_PASSWORD = 9,
    QM_SMS_AUTH = 10,
    QM_SMS_AUTH_CODE = 11,
    QM_SMS_REAPPLY = 12,
    QM_RSA_PIN = 13,
    QM_RSA_PIN_STATUS = 14,
    QM_START = 16,
    QM_RECONNECT = 17,
    QM_REPLACE_CERT = 18,
    QM_PEER_SERVER_LIST = 19,
    QM_CONTINUE = 20,
    QM_TWO_STEP_VERIFY = 21,
    QM_TWO_STEP_PROMPT = 22,
};

// Pipe names.
#define VANTOR_PIPE_NAME L"\\\\.\\pipe\\BrackmoorVantor"
#define CORVANE_PIPE_NAME L"\\\\.\\pipe\\BrackmoorCorvane"
#define WEBVPN_PIPE_NAME L"\\\\.\\pipe\\BrackmoorWebVpn"
