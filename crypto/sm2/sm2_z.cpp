/*
 * Computes the SM2 pre-hash Z and wraps private keys for a recipient. Sealing draws a fresh SM4
 * key, encrypts the private octets with it, SM2-encrypts that key for the recipient and stores
 * both results beside the public octets. Opening runs the same path backwards and builds a new key
 * object. Both wipe the SM4 key from the stack once they have used it.
 */
#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/sm2/sm2_curve.h"
#include "crypto/sm2/sm2_pkey.h"
#include "crypto/sm2/sm3_md.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace {

// GM/T 0009-2012's default user identity.
constexpr char kDefaultId[] = "1234567812345678";
// Leaves out the terminating null, giving 16 bytes.
constexpr size_t kIdLen = sizeof(kDefaultId) - 1;
constexpr size_t kSm4KeyLen = 16;

bool SetBits(ASN1_BIT_STRING* s, const unsigned char* data, size_t len) {
    if (!ASN1_BIT_STRING_set(s, const_cast<unsigned char*>(data), int(len))) return false;
    // Marks all eight bits of the last byte as used. Otherwise the encoder would trim trailing
    // zero bits, and encrypted octets ending in zero would lose length.
    s->flags = (s->flags & ~0x07) | ASN1_STRING_FLAG_BITS_LEFT;
    return true;
}

// SM4-ECB over whole blocks, no padding: a private key is two blocks.
bool Sm4Ecb(bool encrypt, const unsigned char* key, const unsigned char* in, size_t len,
            unsigned char* out) {
    // With padding off the cipher cannot finish a partial block. This also refuses an empty
    // private key.
    if (len == 0 || len % 16 != 0) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) &&
                    EVP_CipherUpdate(ctx, out, &n1, in, int(len)) &&
                    EVP_CipherFinal_ex(ctx, out + n1, &n2) && size_t(n1 + n2) == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The symmetric key SM2-encrypted for the recipient, as the record's SM2_ENC.
bool WrapKey(SM2_ENVELOPEDKEY* env, const unsigned char* symkey, SM2* recipient) {
    // The first call only asks for the room needed, which is 124 bytes for a 16-byte key with the
    // default method. The second may return less, and its length is the one decoded.
    const int cap =
        SM2_public_encrypt(int(kSm4KeyLen), symkey, nullptr, 0, recipient, SM2_PADDING_DER);
    if (cap <= 0) return false;
    std::vector<unsigned char> der(static_cast<size_t>(cap));
    const int len =
        SM2_public_encrypt(int(kSm4KeyLen), symkey, der.data(), cap, recipient, SM2_PADDING_DER);
    if (len <= 0) return false;
    const unsigned char* p = der.data();
    SM2_ENC* enc = d2i_SM2_ENC(nullptr, &p, len);
    if (enc == nullptr) return false;
    // The new record already carries an empty SM2_ENC, so it is freed before being replaced. Doing
    // this after the decode keeps env intact when an earlier step fails.
    SM2_ENC_free(env->sym_enckey);
    env->sym_enckey = enc;
    return true;
}

// Re-encodes the SM2_ENC, as decryption takes bytes. With padding 0 the default method still
// recognises DER by its first byte, 30. Returns the plaintext length, 0 on failure.
int UnwrapKey(const SM2_ENVELOPEDKEY* env, SM2* recipient, unsigned char* symkey, int cap) {
    unsigned char* der = nullptr;
    const int derlen = i2d_SM2_ENC(env->sym_enckey, &der);
    const int n = derlen > 0 ? SM2_private_decrypt(derlen, der, symkey, cap, recipient, 0) : 0;
    OPENSSL_free(der);
    return n;
}

}  // namespace

int SM2_compute_Z(const SM2* key, unsigned char out[32], unsigned int* outlen) {
    // Requires the uncompressed form, 65 bytes starting with 04, because X and Y are copied
    // straight from the octets.
    if (key == nullptr || out == nullptr || key->pub_key == nullptr ||
        key->pub_key->length != int(SM2_POINT_BYTES) || key->pub_key->data[0] != 0x04) {
        return 0;
    }
    const SM2_CURVE_CONSTANTS& c = g_sm2Curve;
    std::vector<unsigned char> msg;
    msg.reserve(2 + kIdLen + 6 * SM2_FIELD_BYTES);
    // ENTL is the identity's length in bits, high byte first: 16 * 8 = 128 gives 00 80. The whole
    // message is 2 + 16 + 6 * 32 = 210 bytes.
    msg.push_back(uint8_t((kIdLen * 8) >> 8));
    msg.push_back(uint8_t(kIdLen * 8));
    msg.insert(msg.end(), kDefaultId, kDefaultId + kIdLen);
    for (const unsigned char* v : {c.a, c.b, c.xG, c.yG})
        msg.insert(msg.end(), v, v + SM2_FIELD_BYTES);
    // Starts after the 04 byte, so X and Y go in together as 64 bytes.
    msg.insert(msg.end(), key->pub_key->data + 1, key->pub_key->data + SM2_POINT_BYTES);
    unsigned int len = 0;
    if (!EVP_Digest(msg.data(), msg.size(), out, &len, GM_EVP_sm3(), nullptr)) return 0;
    if (outlen != nullptr) *outlen = len;
    return 1;
}

// The private octets must fill whole 16-byte blocks; 32 bytes make two. The caller owns the
// returned record and frees it with SM2_ENVELOPEDKEY_free.
SM2_ENVELOPEDKEY* SM2_ENVELOPEDKEY_seal(const SM2* key, SM2* recipient) {
    if (key == nullptr || recipient == nullptr || key->priv_key == nullptr ||
        key->pub_key == nullptr || key->pub_key->length == 0) {
        return nullptr;
    }
    SM2_ENVELOPEDKEY* env = SM2_ENVELOPEDKEY_new();
    const size_t privlen = size_t(key->priv_key->length);
    std::vector<unsigned char> enc(privlen);
    unsigned char symkey[kSm4KeyLen];
    // The order matters: the allocation is tested before env is used, and the SM4 key is drawn
    // before it encrypts or is wrapped. V_ASN1_UNDEF leaves the algorithm parameter absent.
    const bool ok =
        env != nullptr &&
        X509_ALGOR_set0(env->sym_alg, OBJ_nid2obj(GmNid("SM4")), V_ASN1_UNDEF, nullptr) &&
        RAND_priv_bytes(symkey, sizeof(symkey)) == 1 &&
        Sm4Ecb(true, symkey, key->priv_key->data, privlen, enc.data()) &&
        WrapKey(env, symkey, recipient) &&
        SetBits(env->pubkey, key->pub_key->data, size_t(key->pub_key->length)) &&
        SetBits(env->enc_privkey, enc.data(), enc.size());
    OPENSSL_cleanse(symkey, sizeof(symkey));
    if (!ok) {
        SM2_ENVELOPEDKEY_free(env);
        return nullptr;
    }
    return env;
}

SM2* SM2_ENVELOPEDKEY_open(const SM2_ENVELOPEDKEY* env, SM2* recipient) {
    if (env == nullptr || recipient == nullptr || env->sym_alg == nullptr) return nullptr;
    const ASN1_OBJECT* alg = nullptr;
    X509_ALGOR_get0(&alg, nullptr, nullptr, env->sym_alg);
    // SM1 has no implementation here; only SM4 keys can be unwrapped.
    if (OBJ_obj2nid(alg) != GmNid("SM4")) return nullptr;
    // Larger than an SM4 key, so that a longer plaintext still fits and is then turned away by the
    // length test below.
    unsigned char symkey[SM2_MAX_PLAINTEXT];
    const int keylen = UnwrapKey(env, recipient, symkey, int(sizeof(symkey)));
    const size_t len = size_t(env->enc_privkey->length);
    std::vector<unsigned char> priv(len);
    SM2* key = nullptr;
    if (keylen == int(kSm4KeyLen) &&
        Sm4Ecb(false, symkey, env->enc_privkey->data, len, priv.data())) {
        // The setters copy the octets into the new key, so the local plaintext can be wiped
        // afterwards. The caller owns the returned key.
        key = SM2_new();
        if (key != nullptr &&
            (!SM2_set_public_octets(key, env->pubkey->data, size_t(env->pubkey->length)) ||
             !SM2_set_private_octets(key, priv.data(), len))) {
            SM2_free(key);
            key = nullptr;
        }
    }
    OPENSSL_cleanse(symkey, sizeof(symkey));
    OPENSSL_cleanse(priv.data(), priv.size());
    return key;
}
