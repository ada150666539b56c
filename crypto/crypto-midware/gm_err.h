// Errors that the SM2 key codecs push on libcrypto's error queue. They live in an error
// library of their own so that libcrypto's texts for its own reason numbers do not apply.
#pragma once

enum {
    GM_R_PRIVATE_KEY_DECODE = 219,
    GM_R_PUBLIC_KEY_DECODE = 221,
    GM_R_EVP_LIB = 6,
};

// The library number, allocated and given its texts on first use.
int GmErrLib();

// Pushes one error of the library; the calling function's name is recorded with it.
#define GM_raise(reason) ERR_raise(GmErrLib(), (reason))
