// Digest records can only be handed to libcrypto 3.0 through EVP_MD_meth_new, which it marks
// deprecated; this is the only file that uses such an interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/sm2/sm3.h"
#include "crypto/sm2/sm3_md.h"

namespace {

// The state with four spare bytes, as the record has always declared it.
constexpr int kSm3CtxSize = 108;
static_assert(sizeof(SM3_CTX) <= kSm3CtxSize, "context size");

EVP_MD* MakeSm3Record(int type, int sigType) {
    EVP_MD* md = EVP_MD_meth_new(type, sigType);
    if (md == nullptr) return nullptr;
    if (!EVP_MD_meth_set_result_size(md, SM3_DIGEST_LENGTH) ||
        !EVP_MD_meth_set_input_blocksize(md, SM3_CBLOCK) ||
        !EVP_MD_meth_set_app_datasize(md, kSm3CtxSize) || !EVP_MD_meth_set_flags(md, 0) ||
        !EVP_MD_meth_set_init(md, sm3_md_init) || !EVP_MD_meth_set_update(md, sm3_md_update) ||
        !EVP_MD_meth_set_final(md, sm3_md_final)) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

}  // namespace

const EVP_MD* GM_EVP_sm3() {
    static const EVP_MD* s_md = MakeSm3Record(GmNid("SM3"), GmNid("RSA-SM3"));
    return s_md;
}

const EVP_MD* EVP_sm2_sm3() {
    static const EVP_MD* s_md = MakeSm3Record(GmNid("SM2-SM3"), GmNid("SM2-SM3"));
    return s_md;
}
