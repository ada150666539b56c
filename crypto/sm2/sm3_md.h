// The two SM3 digest methods: plain SM3 (signing with RSA) and SM2-SM3 (the same hash, for
// signing with SM2). Neither is entered in libcrypto's table of digests by name.
#pragma once
#include <openssl/evp.h>

// Type SM3, signature type RSA-SM3. Not named EVP_sm3: libcrypto exports that name for its
// own SM3.
const EVP_MD* GM_EVP_sm3();
// Type and signature type SM2-SM3.
const EVP_MD* EVP_sm2_sm3();

// The digest callbacks both records use, on the context's own data area.
int sm3_md_init(EVP_MD_CTX* ctx);
int sm3_md_update(EVP_MD_CTX* ctx, const void* data, size_t count);
int sm3_md_final(EVP_MD_CTX* ctx, unsigned char* md);
