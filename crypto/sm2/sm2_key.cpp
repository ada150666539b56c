/*
 * Manages the life of the SM2 key object and passes its operations to the key's method table. A
 * key starts with one reference and the current default method; SM2_new then adds the two bit
 * strings that the octet setters fill. Encryption, decryption, signing and verification return 0
 * when the key or the needed table entry is missing. Signatures are converted here between the DER
 * bytes callers handle and the SM2_SIG records that methods handle.
 */
#include "crypto/sm2/sm2.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

// Set once and then only read; a racing first use installs the same method twice.
std::atomic<const SM2_METHOD*> g_defaultSm2Meth{nullptr};

// The object-level extra data uses libcrypto's application class: libcrypto 3.0 has no free
// class of its own for new object types.
constexpr int kSm2ExDataClass = CRYPTO_EX_INDEX_APP;

// Wiping comes before the free because the length and data pointer are gone afterwards.
void FreeOctets(ASN1_BIT_STRING* s, bool secret) {
    if (s == nullptr) return;
    if (secret && s->data != nullptr) OPENSSL_cleanse(s->data, s->length);
    ASN1_BIT_STRING_free(s);
}

int SetOctets(ASN1_BIT_STRING* s, const unsigned char* data, size_t len, bool secret) {
    // The bit string counts its length in an int, hence the upper limit. Null data is accepted
    // only with length 0.
    if (s == nullptr || len > 0x7FFFFFFF || (data == nullptr && len != 0)) return 0;
    // Wiped first because setting a longer value may move the buffer and a shorter one would leave
    // the old tail. The old secret is gone even if the set then fails.
    if (secret && s->data != nullptr) OPENSSL_cleanse(s->data, s->length);
    if (!ASN1_BIT_STRING_set(s, const_cast<unsigned char*>(data), int(len))) return 0;
    // Whole octets: no unused bits.
    s->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    // With this flag and a count of 0 the encoder writes each octet as it stands. Without it,
    // trailing zero bits are dropped, so a key ending in 00 would lose its last octet.
    s->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    return 1;
}

}  // namespace

const SM2_METHOD* SM2_get_default_method() {
    const SM2_METHOD* m = g_defaultSm2Meth.load();
    if (m == nullptr) {
        m = SM2_PKCS1_method();
        g_defaultSm2Meth.store(m);
    }
    return m;
}

// Affects keys made later; existing keys keep their method. Storing null makes the next lookup
// install the built-in method again.
void SM2_set_default_method(const SM2_METHOD* meth) {
    g_defaultSm2Meth.store(meth);
}

SM2* SM2_new_method(ENGINE*) {
    void* mem = OPENSSL_zalloc(sizeof(SM2));
    if (mem == nullptr) return nullptr;
    // The zeroed block is only raw memory: placement new starts the members' lifetimes, so every
    // exit that frees it calls the destructor first.
    SM2* key = new (mem) SM2();
    key->engine = nullptr;
    key->meth = SM2_get_default_method();
    key->references.store(1);
    if (!CRYPTO_new_ex_data(kSm2ExDataClass, key, &key->ex_data)) {
        key->~SM2();
        OPENSSL_free(mem);
        return nullptr;
    }
    // A refused init undoes the steps above in reverse order, without calling the method's finish.
    if (key->meth->init != nullptr && !key->meth->init(key)) {
        CRYPTO_free_ex_data(kSm2ExDataClass, key, &key->ex_data);
        key->~SM2();
        OPENSSL_free(mem);
        return nullptr;
    }
    return key;
}

SM2* SM2_new() {
    SM2* key = SM2_new_method(nullptr);
    if (key == nullptr) return nullptr;
    key->version = 1;
    key->pad = 0;
    key->enc_flag = 0;
    key->flags = 0;
    key->pub_key = ASN1_BIT_STRING_new();
    key->priv_key = ASN1_BIT_STRING_new();
    if (key->pub_key == nullptr || key->priv_key == nullptr) {
        // Works with either string missing, since FreeOctets accepts null.
        SM2_free(key);
        return nullptr;
    }
    return key;
}

void SM2_free(SM2* key) {
    if (key == nullptr) return;
    // fetch_sub returns the count before the decrement: with two holders it gives 2 and the key
    // stays, with one it gives 1 and the teardown runs.
    if (key->references.fetch_sub(1) > 1) return;
    // Called first, while the extra data and octets still exist for the method to use.
    if (key->meth != nullptr && key->meth->finish != nullptr) key->meth->finish(key);
    CRYPTO_free_ex_data(kSm2ExDataClass, key, &key->ex_data);
    FreeOctets(key->pub_key, false);
    FreeOctets(key->priv_key, true);
    key->~SM2();
    OPENSSL_clear_free(key, sizeof(SM2));
}

int SM2_up_ref(SM2* key) {
    if (key == nullptr) return 0;
    // The caller must already hold a reference: going from 1 to 2 returns 1.
    return key->references.fetch_add(1) + 1 > 1 ? 1 : 0;
}

const SM2_METHOD* SM2_get_method(const SM2* key) {
    return key != nullptr ? key->meth : nullptr;
}

int SM2_set_method(SM2* key, const SM2_METHOD* meth) {
    if (key == nullptr || meth == nullptr) return 0;
    key->meth = meth;
    if (meth->init != nullptr) meth->init(key);
    return 1;
}

int SM2_get_ex_new_index(long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func,
                         CRYPTO_EX_free* free_func) {
    return CRYPTO_get_ex_new_index(kSm2ExDataClass, argl, argp, new_func, dup_func, free_func);
}

int SM2_set_ex_data(SM2* key, int idx, void* arg) {
    return key != nullptr ? CRYPTO_set_ex_data(&key->ex_data, idx, arg) : 0;
}

void* SM2_get_ex_data(const SM2* key, int idx) {
    return key != nullptr ? CRYPTO_get_ex_data(&key->ex_data, idx) : nullptr;
}

int SM2_set_public_octets(SM2* key, const unsigned char* data, size_t len) {
    return key != nullptr ? SetOctets(key->pub_key, data, len, false) : 0;
}

int SM2_set_private_octets(SM2* key, const unsigned char* data, size_t len) {
    return key != nullptr ? SetOctets(key->priv_key, data, len, true) : 0;
}

int SM2_public_encrypt(int flen, const unsigned char* from, unsigned char* to, int tlen, SM2* key,
                       int padding) {
    if (key == nullptr || key->meth == nullptr || key->meth->sm2_pub_enc == nullptr) return 0;
    return key->meth->sm2_pub_enc(flen, from, to, tlen, key, padding);
}

int SM2_private_decrypt(int flen, const unsigned char* from, unsigned char* to, int tlen, SM2* key,
                        int padding) {
    if (key == nullptr || key->meth == nullptr || key->meth->sm2_priv_dec == nullptr) return 0;
    return key->meth->sm2_priv_dec(flen, from, to, tlen, key, padding);
}

int SM2_size(const SM2*) {
    // Two INTEGERs of at most 2 + 33 bytes (32 plus a sign byte) and a 2-byte SEQUENCE header: 2 *
    // 35 + 2 = 72. The key is not consulted.
    return SM2_SIG_MAX_DER;
}

int SM2_sign_digest(int dlen, const unsigned char* dgst, unsigned char* sig, SM2* key, int flags) {
    if (key == nullptr || key->meth == nullptr || key->meth->sm2_sign == nullptr) return 0;
    // A size query: returns the upper bound without signing.
    if (sig == nullptr) return SM2_size(key);
    SM2_SIG* s = key->meth->sm2_sign(dlen, dgst, key, flags);
    if (s == nullptr) return 0;
    unsigned char* p = sig;
    // i2d advances p, so sig itself is left alone. No capacity is passed in, so the caller's
    // buffer must have room for SM2_size bytes.
    const int len = i2d_SM2_SIG(s, &p);
    SM2_SIG_free(s);
    return len > 0 ? len : 0;
}

int SM2_verify_digest(int siglen, const unsigned char* sig, const unsigned char* dgst, int dlen,
                      SM2* key, int flags) {
    if (key == nullptr || key->meth == nullptr || key->meth->sm2_verify == nullptr ||
        sig == nullptr || siglen <= 0) {
        return 0;
    }
    // Only the DER form: another encoding or trailing bytes would let one signature take
    // many encodings.
    SM2_SIG* s = Sm2SigFromDer(sig, siglen);
    if (s == nullptr) return 0;
    const int ok = key->meth->sm2_verify(s, dgst, dlen, key, flags);
    SM2_SIG_free(s);
    // Only exactly 1 counts as valid; a method's negative error code becomes 0.
    return ok == 1 ? 1 : 0;
}

int SM2_sign(int, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen,
             SM2* key) {
    const int len = SM2_sign_digest(dlen, dgst, sig, key, 0);
    // Gets 0 on failure, and the size bound when sig is null.
    if (siglen != nullptr) *siglen = len > 0 ? unsigned(len) : 0;
    return len;
}

int SM2_verify(int, const unsigned char* dgst, int dlen, const unsigned char* sig, int siglen,
               SM2* key) {
    return SM2_verify_digest(siglen, sig, dgst, dlen, key, 0);
}
