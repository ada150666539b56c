// Owning pointers for the libcrypto objects that the GM code creates.
#pragma once
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <memory>

namespace gm {

// The free function is a template argument, so the deleter has no state to store or pass along.
template <typename T, void (*Free)(T*)>
struct OsslDeleter {
    void operator()(T* p) const noexcept { Free(p); }
};
template <typename T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T, Free>>;

using BnPtr = OsslPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = OsslPtr<BN_CTX, BN_CTX_free>;
using PointPtr = OsslPtr<EC_POINT, EC_POINT_clear_free>;
using GroupPtr = OsslPtr<EC_GROUP, EC_GROUP_free>;
using MdCtxPtr = OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using PkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509PubkeyPtr = OsslPtr<X509_PUBKEY, X509_PUBKEY_free>;

// A BN_CTX with one frame opened; BN_CTX_get values live until it goes.
class BnFrame {
public:
    // A failed allocation leaves m_ctx null; get then returns null, so callers need no separate
    // test.
    BnFrame() : m_ctx(BN_CTX_secure_new()) {
        if (m_ctx) BN_CTX_start(m_ctx);
    }
    // The frame must be closed before its context is freed.
    ~BnFrame() {
        if (m_ctx) {
            BN_CTX_end(m_ctx);
            BN_CTX_free(m_ctx);
        }
    }
    // A copy would end and free the same context twice.
    BnFrame(const BnFrame&) = delete;
    BnFrame& operator=(const BnFrame&) = delete;
    BN_CTX* ctx() const { return m_ctx; }
    // The context owns the value, so callers must not free it. Once one call fails the later ones
    // fail too, so testing the last value covers them all.
    BIGNUM* get() { return m_ctx ? BN_CTX_get(m_ctx) : nullptr; }

private:
    BN_CTX* m_ctx;
};

}  // namespace gm
