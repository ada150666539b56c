/*
 * Adapts the SM3 functions to libcrypto's digest callbacks, running them on the SM3_CTX kept in
 * the EVP_MD_CTX's own data area.
 */
#include "crypto/sm2/sm3_md.h"

#include "crypto/sm2/sm3.h"

namespace {
SM3_CTX* State(EVP_MD_CTX* ctx) {
    return static_cast<SM3_CTX*>(EVP_MD_CTX_get0_md_data(ctx));
}
}  // namespace

int sm3_md_init(EVP_MD_CTX* ctx) {
    return SM3_Init(State(ctx));
}

int sm3_md_update(EVP_MD_CTX* ctx, const void* data, size_t count) {
    return SM3_Update(State(ctx), data, count);
}

int sm3_md_final(EVP_MD_CTX* ctx, unsigned char* md) {
    return SM3_Final(State(ctx), md);
}
