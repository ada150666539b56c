/*
 * Implements the public-key context operations for SM2 on top of the key object's functions. Init
 * gives a context its own data block holding the digest, ctrl changes or reads that digest, and
 * cleanup releases the block but leaves the key to the context's owner. Sign and verify take an
 * already computed digest and pass it to SM2_sign and SM2_verify.
 */
#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/sm2/sm2_pkey.h"
#include "crypto/sm2/sm3_md.h"

#include <openssl/crypto.h>

namespace {

// The result only fills the type argument of SM2_sign and SM2_verify, which ignore it, so the
// chosen digest does not alter the signature value.
int DigestType(const SM2_PKEY_CTX* ctx) {
    const EVP_MD* md = ctx->data != nullptr ? ctx->data->md : nullptr;
    return md != nullptr ? EVP_MD_get_type(md) : GmNid("SM2-SM3");
}

}  // namespace

int pkey_sm2_init(SM2_PKEY_CTX* ctx) {
    auto* data = static_cast<SM2_PKEY_DATA*>(OPENSSL_zalloc(sizeof(SM2_PKEY_DATA)));
    if (data == nullptr) return 0;
    data->md = EVP_sm2_sm3();
    ctx->data = data;
    return 1;
}

// dst gets its own data block, so it must not already hold one; its pkey is left for the caller to
// set.
int pkey_sm2_copy(SM2_PKEY_CTX* dst, const SM2_PKEY_CTX* src) {
    if (!pkey_sm2_init(dst)) return 0;
    dst->data->md = src->data != nullptr ? src->data->md : nullptr;
    return 1;
}

void pkey_sm2_cleanup(SM2_PKEY_CTX* ctx) {
    if (ctx->data != nullptr) OPENSSL_clear_free(ctx->data, sizeof(SM2_PKEY_DATA));
    ctx->data = nullptr;
}

int pkey_sm2_keygen(SM2_PKEY_CTX*, SM2** out) {
    if (out == nullptr) return 0;
    SM2* key = SM2_new();
    if (key == nullptr) return 0;
    // A generated key carries a key pair: the key method's own generation makes it.
    if (key->meth->sm2_keygen == nullptr || !key->meth->sm2_keygen(key)) {
        SM2_free(key);
        return 0;
    }
    // Any key already in *out is released only once the new one is complete, so *out must be null
    // or a valid key, and a failure leaves it untouched.
    SM2_free(*out);
    *out = key;
    return 1;
}

int pkey_sm2_sign(SM2_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                  size_t tbslen) {
    if (ctx == nullptr || siglen == nullptr) return 0;
    const size_t size = size_t(SM2_size(ctx->pkey));
    if (sig == nullptr) {
        *siglen = size;
        return 1;
    }
    // Full room for 72 bytes is required even if the signature turns out shorter, because SM2_sign
    // receives no capacity.
    if (*siglen < size || tbs == nullptr || tbslen > 0x7FFFFFFF) return 0;
    unsigned int len = 0;
    const int rc = SM2_sign(DigestType(ctx), tbs, int(tbslen), sig, &len, ctx->pkey);
    if (rc <= 0) return rc;
    *siglen = len;
    return 1;
}

int pkey_sm2_verify(SM2_PKEY_CTX* ctx, const unsigned char* sig, size_t siglen,
                    const unsigned char* tbs, size_t tbslen) {
    if (ctx == nullptr || siglen > 0x7FFFFFFF || tbslen > 0x7FFFFFFF) return 0;
    return SM2_verify(DigestType(ctx), tbs, int(tbslen), sig, int(siglen), ctx->pkey);
}

int pkey_sm2_ctrl(SM2_PKEY_CTX* ctx, int type, int, void* p2) {
    if (ctx == nullptr || ctx->data == nullptr) return 0;
    if (type == SM2_PKEY_CTRL_MD) {
        const EVP_MD* md = static_cast<const EVP_MD*>(p2);
        const int t = md != nullptr ? EVP_MD_get_type(md) : NID_undef;
        if (t == NID_undef || (t != GmNid("SM2-SM3") && t != GmNid("SM3"))) return 0;
        ctx->data->md = md;
        return 1;
    }
    if (type == SM2_PKEY_CTRL_GET_MD) {
        if (p2 == nullptr) return 0;
        *static_cast<const EVP_MD**>(p2) = ctx->data->md;
        return 1;
    }
    // libcrypto's convention for an unsupported command, distinct from 0 for a failed one.
    return -2;
}

const SM2_PKEY_METHOD* sm2_pkey_meth() {
    // Built on the first call, so the id GmNid returns at that moment stays for the life of the
    // process.
    static const SM2_PKEY_METHOD s_meth = {
        GmNid("SM2"),     0,
        pkey_sm2_init,    pkey_sm2_copy,
        pkey_sm2_cleanup, pkey_sm2_keygen,
        pkey_sm2_sign,    pkey_sm2_verify,
        pkey_sm2_ctrl,
    };
    return &s_meth;
}
