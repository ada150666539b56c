/*
 * Takes one error library number from libcrypto and loads the reason texts under it, once per
 * process.
 */
#include "crypto/crypto-midware/gm_err.h"

#include <openssl/err.h>

namespace {

int LoadLib() {
    const int lib = ERR_get_next_error_library();
    static ERR_STRING_DATA s_reasons[] = {
        {0, "GM crypto"},
        {ERR_PACK(0, 0, GM_R_PRIVATE_KEY_DECODE), "SM2 private key decode error"},
        {ERR_PACK(0, 0, GM_R_PUBLIC_KEY_DECODE), "SM2 public key decode error"},
        {ERR_PACK(0, 0, GM_R_EVP_LIB), "EVP lib"},
        {0, nullptr},
    };
    // Must precede the load, because libcrypto stops reading the table at an entry whose code is
    // 0.
    s_reasons[0].error = ERR_PACK(lib, 0, 0);
    ERR_load_strings(lib, s_reasons);
    return lib;
}

}  // namespace

int GmErrLib() {
    static const int s_lib = LoadLib();
    return s_lib;
}
