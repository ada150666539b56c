// The connection request: sent verbatim after QM_CONNECT and received verbatim from the
// in-browser control, so its layout is a wire format (588 bytes, little-endian, no padding).
#pragma once
#include <windows.h>
#include <cstdint>
#include <cstring>

enum : int32_t { AUTH_PASSWORD = 1, AUTH_COOKIE = 2, AUTH_CERT = 3 };

enum : uint32_t {
    KV_FLAG_NEW_SERVER_CERT = 0x001,
    KV_FLAG_USBKEY_PIN = 0x002,
    KV_FLAG_USBKEY = 0x004,
    KV_FLAG_AUTO_LOGIN = 0x008,
    KV_FLAG_CERT_ONLY = 0x010,
    KV_FLAG_GM = 0x100,
    KV_FLAG_GM_USBKEY = 0x200,
};

#pragma pack(push, 1)
struct CONN_INFO {
    char host[256];
    int32_t port;
    int32_t authtype;
    uint32_t init;
    char user[64];
    char password[128];
    char pin[128];

    CONN_INFO() { memset(this, 0, sizeof(*this)); }
};
#pragma pack(pop)
static_assert(sizeof(CONN_INFO) == 588, "CONN_INFO is a wire format");
static_assert(offsetof(CONN_INFO, port) == 256 && offsetof(CONN_INFO, user) == 268 &&
                  offsetof(CONN_INFO, password) == 332 && offsetof(CONN_INFO, pin) == 460,
              "CONN_INFO field offsets");

extern CONN_INFO g_conn;
