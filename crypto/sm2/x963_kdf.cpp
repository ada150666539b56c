/*
 * Stretches a secret into a key of arbitrary length by hashing it together with a block counter
 * and joining the digests, the last one cut to fit. SM3 goes through the project's own context
 * type, while the other digests share one EVP loop behind macro-made wrappers. A lookup turns a
 * digest record into the matching function, so the hash can be chosen at run time.
 */
#include "crypto/sm2/x963_kdf.h"

#include "crypto/crypto-midware/ossl_ptr.h"
#include "crypto/sm2/sm3.h"
#include "crypto/sm2/sm3_md.h"

#include <openssl/crypto.h>

#include <cstring>

namespace {

// Shifting gives big-endian order on any host: c = 1 is written as 00 00 00 01.
void Counter(unsigned char out[4], uint32_t c) {
    out[0] = uint8_t(c >> 24);
    out[1] = uint8_t(c >> 16);
    out[2] = uint8_t(c >> 8);
    out[3] = uint8_t(c);
}

void* KdfWithEvp(const EVP_MD* md, const void* in, size_t inlen, void* out, size_t* outlen) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    const size_t want = *outlen;
    gm::MdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned char block[EVP_MAX_MD_SIZE];
    size_t done = 0;
    bool ok = ctx != nullptr && md != nullptr;
    for (uint32_t c = 1; ok && done < want; ++c) {
        unsigned char cb[4];
        unsigned int blen = 0;
        Counter(cb, c);
        ok = EVP_DigestInit_ex(ctx.get(), md, nullptr) && EVP_DigestUpdate(ctx.get(), in, inlen) &&
             EVP_DigestUpdate(ctx.get(), cb, sizeof(cb)) &&
             EVP_DigestFinal_ex(ctx.get(), block, &blen) && blen > 0;
        if (!ok) break;
        // For 40 bytes with SHA-256, the first round takes 32 and the second takes 8; the rest of
        // that digest is dropped.
        const size_t take = want - done < blen ? want - done : blen;
        memcpy(dst + done, block, take);
        done += take;
    }
    // The block still holds key bytes, so it is wiped on success and failure alike.
    OPENSSL_cleanse(block, sizeof(block));
    if (!ok) {
        // Earlier rounds may already have written key bytes, so the whole output is wiped rather
        // than left half filled.
        OPENSSL_cleanse(out, want);
        return nullptr;
    }
    return out;
}

}  // namespace

void* x963_kdf_sm3(const void* in, size_t inlen, void* out, size_t* outlen) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    const size_t want = *outlen;
    SM3_CTX base;
    SM3_Init(&base);
    SM3_Update(&base, in, inlen);
    unsigned char block[SM3_DIGEST_LENGTH];
    size_t done = 0;
    for (uint32_t c = 1; done < want; ++c) {
        // Finishing a context ends its use, so each counter gets a copy of the state that has
        // already absorbed the input. The input is thus hashed once, however many blocks are
        // needed.
        SM3_CTX ctx = base;
        unsigned char cb[4];
        Counter(cb, c);
        SM3_Update(&ctx, cb, sizeof(cb));
        SM3_Final(&ctx, block);
        const size_t take = want - done < sizeof(block) ? want - done : sizeof(block);
        memcpy(dst + done, block, take);
        done += take;
        OPENSSL_cleanse(&ctx, sizeof(ctx));
    }
    OPENSSL_cleanse(&base, sizeof(base));
    OPENSSL_cleanse(block, sizeof(block));
    return out;
}

#define GM_X963_KDF(name, getter)                                                    \
    void* x963_kdf_##name(const void* in, size_t inlen, void* out, size_t* outlen) { \
        return KdfWithEvp(getter(), in, inlen, out, outlen);                         \
    }
GM_X963_KDF(md5, EVP_md5)
GM_X963_KDF(ripemd160, EVP_ripemd160)
GM_X963_KDF(sha1, EVP_sha1)
GM_X963_KDF(sha224, EVP_sha224)
GM_X963_KDF(sha256, EVP_sha256)
GM_X963_KDF(sha384, EVP_sha384)
GM_X963_KDF(sha512, EVP_sha512)
GM_X963_KDF(whirlpool, EVP_whirlpool)
#undef GM_X963_KDF

X963_KDF_FN x963_kdf_by_md(const EVP_MD* md) {
    if (md == nullptr) return nullptr;
    const struct {
        const EVP_MD* md;
        X963_KDF_FN fn;
    } table[] = {
        {EVP_md5(), x963_kdf_md5},       {EVP_ripemd160(), x963_kdf_ripemd160},
        {EVP_sha1(), x963_kdf_sha1},     {EVP_sha224(), x963_kdf_sha224},
        {EVP_sha256(), x963_kdf_sha256}, {EVP_sha384(), x963_kdf_sha384},
        {EVP_sha512(), x963_kdf_sha512}, {EVP_whirlpool(), x963_kdf_whirlpool},
        {GM_EVP_sm3(), x963_kdf_sm3},
    };
    // Pointers are compared, not digest names: a record for the same algorithm at another address
    // finds no row.
    for (const auto& row : table) {
        if (row.md == md) return row.fn;
    }
    return nullptr;
}
