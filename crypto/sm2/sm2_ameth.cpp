/*
 * Encodes, decodes, compares, signs and verifies with SM2 keys, and gathers the functions in the
 * table that sm2_asn1_meth returns. The pub and priv decoders build a new key and replace the
 * caller's only after decoding has succeeded. Signing and verification share one path: the DER is
 * hashed behind the Z value of the signer's key, and the digest goes to SM2_sign_digest or
 * SM2_verify_digest. Certificates are verified over their received bytes, other items over a fresh
 * encoding.
 */
#include "crypto/crypto-midware/gm_err.h"
#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/sm2/sm2_pkey.h"
#include "crypto/sm2/sm3_md.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstring>
#include <vector>

namespace {

bool HasOctets(const ASN1_BIT_STRING* s) {
    return s != nullptr && s->length > 0;
}

// Null and empty count as the same, so two keys without public octets match. Length 0 is settled
// before memcmp, as data may then be null.
bool SameOctets(const ASN1_BIT_STRING* a, const ASN1_BIT_STRING* b) {
    const int la = a != nullptr ? a->length : 0, lb = b != nullptr ? b->length : 0;
    return la == lb && (la == 0 || memcmp(a->data, b->data, size_t(la)) == 0);
}

// Releases the key that *out held, so *out must be null or a valid key on entry.
void HandOut(SM2** out, SM2* key) {
    SM2_free(*out);
    *out = key;
}

// The caller gets a string of its own to free; s must not be null.
ASN1_BIT_STRING* CopyBits(const ASN1_BIT_STRING* s) {
    ASN1_BIT_STRING* c = ASN1_BIT_STRING_new();
    if (c == nullptr || !ASN1_BIT_STRING_set(c, s->data, s->length)) {
        ASN1_BIT_STRING_free(c);
        return nullptr;
    }
    // The low three flag bits hold the count of unused bits. Without ASN1_STRING_FLAG_BITS_LEFT
    // the encoder would work that count out from trailing zeros: a last byte of 0x40 would be
    // written with 6 unused bits, and trailing zero bytes would be dropped.
    c->flags = (s->flags & ~0x07) | ASN1_STRING_FLAG_BITS_LEFT;
    return c;
}

// H(Z || the signed DER).
bool SignedDigest(const unsigned char* der, size_t derlen, const SM2* key, const EVP_MD* md,
                  unsigned char* dgst, unsigned int* dlen) {
    unsigned char z[32];
    unsigned int zlen = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Z covers the signer's identity and public key, so the same DER gives a different digest
    // under another key.
    const bool ok = ctx != nullptr && SM2_compute_Z(key, z, &zlen) &&
                    EVP_DigestInit_ex(ctx, md, nullptr) && EVP_DigestUpdate(ctx, z, zlen) &&
                    EVP_DigestUpdate(ctx, der, derlen) && EVP_DigestFinal_ex(ctx, dgst, dlen);
    EVP_MD_CTX_free(ctx);
    return ok;
}

int VerifySignedDer(const X509_ALGOR* alg, const ASN1_BIT_STRING* sig, const unsigned char* der,
                    size_t derlen, SM2* key, const EVP_MD* md) {
    const ASN1_OBJECT* oid = nullptr;
    // With alg null, oid stays null and the test below refuses the signature.
    if (alg != nullptr) X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
    // Just the SM2-SM3 identifier is accepted. The SM2 identifiers with SHA-1 or SHA-256 from the
    // object table are refused, whatever md is.
    if (sig == nullptr || key == nullptr || oid == nullptr ||
        OBJ_obj2nid(oid) != GmNid("SM2-SM3")) {
        return 0;
    }
    // A signature is whole octets.
    if ((sig->flags & ASN1_STRING_FLAG_BITS_LEFT) && (sig->flags & 0x07)) return 0;
    if (md == nullptr) md = EVP_sm2_sm3();
    if (md == nullptr) {
        GM_raise(GM_R_EVP_LIB);
        return 0;
    }
    unsigned char dgst[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (!SignedDigest(der, derlen, key, md, dgst, &dlen)) return 0;
    return SM2_verify_digest(sig->length, sig->data, dgst, int(dlen), key, 0);
}

// A null identifier counts as done, because sm2_item_sign may be given one of the two or none.
bool SetSm2Sm3(X509_ALGOR* alg) {
    return alg == nullptr ||
           X509_ALGOR_set0(alg, OBJ_nid2obj(GmNid("SM2-SM3")), V_ASN1_NULL, nullptr) == 1;
}

}  // namespace

// Takes all len bytes as the public key and replaces the octets of the existing *key. Unlike a d2i
// function it neither creates a key nor moves *in forward.
SM2* o2i_SM2PublicKey(SM2** key, const unsigned char** in, long len) {
    if (key == nullptr || *key == nullptr || (*key)->pub_key == nullptr || in == nullptr ||
        len < 0) {
        return nullptr;
    }
    return SM2_set_public_octets(*key, *in, size_t(len)) ? *key : nullptr;
}

// Returns the length in each mode. With out null nothing is written; with *out null a buffer is
// allocated, which the caller frees, and *out stays at its start; otherwise the octets go to *out,
// which then moves past them, by 65 for an uncompressed point. An empty key gives 0 and leaves
// *out alone.
int i2o_SM2PublicKey(const SM2* key, unsigned char** out) {
    if (key == nullptr) return 0;
    const int len = key->pub_key != nullptr ? key->pub_key->length : 0;
    if (out == nullptr || len == 0) return len;
    if (*out == nullptr) {
        *out = static_cast<unsigned char*>(OPENSSL_malloc(size_t(len)));
        if (*out == nullptr) return 0;
        memcpy(*out, key->pub_key->data, size_t(len));
        return len;
    }
    memcpy(*out, key->pub_key->data, size_t(len));
    *out += len;
    return len;
}

// Fills *key in place when there is one, otherwise a new key. The flag made records which, so that
// a failure frees just the key created here and leaves the caller's own to the caller.
SM2* d2i_SM2PrivateKey(SM2** key, const unsigned char** in, long len) {
    SM2_PRIVATEKEY* rec = d2i_SM2_PRIVATEKEY(nullptr, in, len);
    if (rec == nullptr) return nullptr;
    SM2* target = key != nullptr && *key != nullptr ? *key : SM2_new();
    const bool made = target != nullptr && (key == nullptr || *key == nullptr);
    bool ok =
        target != nullptr && rec->privateKey != nullptr && rec->privateKey->length > 0 &&
        SM2_set_private_octets(target, rec->privateKey->data, size_t(rec->privateKey->length));
    if (ok) {
        target->version = rec->version;
        // The public key is optional in the record. When it is absent nothing is derived from the
        // private key, and the target's public octets stay as they were, empty in a new key.
        if (rec->publicKey != nullptr) {
            ok =
                SM2_set_public_octets(target, rec->publicKey->data, size_t(rec->publicKey->length));
        }
    }
    SM2_PRIVATEKEY_free(rec);
    if (!ok) {
        if (made) SM2_free(target);
        return nullptr;
    }
    if (made && key != nullptr) *key = target;
    return target;
}

// Follows the i2d rules for out: null asks for the length, and a null *out makes the encoder
// allocate the buffer.
int i2d_SM2PrivateKey(const SM2* key, unsigned char** out) {
    if (key == nullptr || !HasOctets(key->priv_key)) return 0;
    SM2_PRIVATEKEY* rec = SM2_PRIVATEKEY_new();
    if (rec == nullptr) return 0;
    int len = 0;
    rec->version = key->version;
    bool ok = ASN1_OCTET_STRING_set(rec->privateKey, key->priv_key->data, key->priv_key->length);
    // The enc_flag bits drop optional fields: 1 leaves out the curve, 2 the public key, and 3
    // leaves just the version and the private octets.
    if (ok && !(key->enc_flag & SM2_ENC_FLAG_NO_PARAMS)) {
        // The object belongs to libcrypto's table, so freeing the record does not release it.
        rec->pub_para = OBJ_nid2obj(GmNid("SM2"));
        ok = rec->pub_para != nullptr;
    }
    if (ok && !(key->enc_flag & SM2_ENC_FLAG_NO_PUBKEY) && key->pub_key != nullptr) {
        // The record frees its fields, so it gets a copy and not the key's own string.
        rec->publicKey = CopyBits(key->pub_key);
        ok = rec->publicKey != nullptr;
    }
    if (ok) len = i2d_SM2_PRIVATEKEY(rec, out);
    SM2_PRIVATEKEY_free(rec);
    return len > 0 ? len : 0;
}

int sm2_pub_encode(X509_PUBKEY* pub, const SM2* key) {
    unsigned char* buf = nullptr;
    const int len = i2o_SM2PublicKey(key, &buf);
    if (len <= 0 || buf == nullptr) return 0;
    // Written as a general EC key with SM2 as its parameter, the form that GmX509PubkeyType
    // recognises. On success pub owns buf, so it is freed here just on failure.
    if (!X509_PUBKEY_set0_param(pub, OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                                OBJ_nid2obj(GmNid("SM2")), buf, len)) {
        OPENSSL_free(buf);
        return 0;
    }
    return 1;
}

int sm2_pub_decode(SM2** out, X509_PUBKEY* pub) {
    const unsigned char* p = nullptr;
    int plen = 0;
    if (out == nullptr || !X509_PUBKEY_get0_param(nullptr, &p, &plen, nullptr, pub)) return 0;
    SM2* key = SM2_new();
    if (key == nullptr) return 0;
    // Decoding goes into the fresh key, so refused octets leave *out untouched.
    if (o2i_SM2PublicKey(&key, &p, plen) == nullptr) {
        GM_raise(GM_R_PUBLIC_KEY_DECODE);
        SM2_free(key);
        return 0;
    }
    HandOut(out, key);
    return 1;
}

// Returns 1 for a match and 0 otherwise, the reverse of memcmp. Private octets play no part.
int sm2_pub_cmp(const SM2* a, const SM2* b) {
    return a != nullptr && b != nullptr && SameOctets(a->pub_key, b->pub_key) ? 1 : 0;
}

// Passing null makes d2i_SM2PrivateKey create the key. out must not be null; sm2_priv_decode tests
// that before it calls here.
int old_sm2_priv_decode(SM2** out, const unsigned char** der, int derlen) {
    SM2* key = d2i_SM2PrivateKey(nullptr, der, derlen);
    if (key == nullptr) {
        GM_raise(GM_R_PRIVATE_KEY_DECODE);
        return 0;
    }
    HandOut(out, key);
    return 1;
}

int old_sm2_priv_encode(const SM2* key, unsigned char** der) {
    return i2d_SM2PrivateKey(key, der);
}

// The PKCS#8 record wraps the same DER as the older form, so both share one decoder. p points into
// p8, which keeps ownership.
int sm2_priv_decode(SM2** out, const PKCS8_PRIV_KEY_INFO* p8) {
    const unsigned char* p = nullptr;
    int plen = 0;
    if (out == nullptr || !PKCS8_pkey_get0(nullptr, &p, &plen, nullptr, p8)) return 0;
    return old_sm2_priv_decode(out, &p, plen);
}

int sm2_priv_encode(PKCS8_PRIV_KEY_INFO* p8, const SM2* key) {
    unsigned char* der = nullptr;
    const int len = i2d_SM2PrivateKey(key, &der);
    if (len < 1) return 0;
    // Here SM2 is the algorithm itself with a NULL parameter, unlike in the public key encoding.
    // On success p8 owns der; on failure it is wiped before being freed, since it holds the
    // private key.
    if (!PKCS8_pkey_set0(p8, OBJ_nid2obj(GmNid("SM2")), 0, V_ASN1_NULL, nullptr, der, len)) {
        OPENSSL_clear_free(der, size_t(len));
        return 0;
    }
    return 1;
}

int int_sm2_size(const SM2* key) {
    return SM2_size(key);
}

// Also clears the caller's pointer, so that it does not dangle after the release.
void int_sm2_free(SM2** key) {
    if (key == nullptr) return;
    SM2_free(*key);
    *key = nullptr;
}

int sm2_pkey_ctrl(SM2*, int op, long, void* arg2) {
    // By libcrypto's convention -2 means that the operation is not supported, as distinct from a
    // failure.
    if (op != SM2_PKEY_CTRL_DEFAULT_MD_NID) return -2;
    if (arg2 != nullptr) *static_cast<int*>(arg2) = GmNid("SM2-SM3");
    return 1;
}

int sm2_item_verify(const ASN1_ITEM* it, const X509_ALGOR* alg, const ASN1_BIT_STRING* sig,
                    const void* asn, SM2* key, const EVP_MD* md) {
    if (it == nullptr || asn == nullptr) return 0;
    unsigned char* der = nullptr;
    // A failed encoding gives a length of 0 or less, and the && below then skips the verification.
    const int derlen = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(asn), &der, it);
    const int ok = derlen > 0 && VerifySignedDer(alg, sig, der, size_t(derlen), key, md);
    OPENSSL_free(der);
    return ok;
}

int sm2_item_sign(const ASN1_ITEM* it, X509_ALGOR* algor1, X509_ALGOR* algor2,
                  ASN1_BIT_STRING* signature, const void* asn, SM2* key) {
    if (it == nullptr || asn == nullptr || signature == nullptr || key == nullptr) return 0;
    // The algorithm identifiers are part of what is signed, so they are set first.
    if (!SetSm2Sm3(algor1) || !SetSm2Sm3(algor2)) return 0;
    unsigned char* der = nullptr;
    const int derlen = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(asn), &der, it);
    unsigned char dgst[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    unsigned char sig[SM2_SIG_MAX_DER];
    // EVP_sm2_sm3 matches the identifier set above, the one that VerifySignedDer demands.
    const bool hashed =
        derlen > 0 && SignedDigest(der, size_t(derlen), key, EVP_sm2_sm3(), dgst, &dlen);
    OPENSSL_free(der);
    const int siglen = hashed ? SM2_sign_digest(int(dlen), dgst, sig, key, 0) : 0;
    if (siglen <= 0 || !ASN1_BIT_STRING_set(signature, sig, siglen)) return 0;
    // Marks the signature as whole octets. Otherwise a DER signature ending in zero bits would be
    // encoded with unused bits, which VerifySignedDer refuses.
    signature->flags = (signature->flags & ~0x07) | ASN1_STRING_FLAG_BITS_LEFT;
    return siglen;
}

// The to-be-signed part as it was received: the first element of the certificate's encoding,
// which the library keeps as read. A re-encoding would differ from what the issuer signed
// wherever the received bytes were not in canonical form.
static bool ReceivedTbs(X509* cert, std::vector<unsigned char>* pOut) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) return false;
    bool ok = false;
    const unsigned char* p = der;
    long len = 0;
    int tag = 0, cls = 0;
    // Steps over the header of the outer SEQUENCE, leaving p at its first element. Bit 0x80 in the
    // result reports a malformed header.
    int r = ASN1_get_object(&p, &len, &tag, &cls, n);
    if (!(r & 0x80) && tag == V_ASN1_SEQUENCE) {
        const unsigned char* start = p;
        const long remaining = n - long(p - der);
        r = ASN1_get_object(&p, &len, &tag, &cls, remaining);
        // The signed bytes include the element's own header: 4 header bytes and 256 content bytes
        // give 260.
        const long tbslen = long(p - start) + len;
        if (!(r & 0x80) && tag == V_ASN1_SEQUENCE && tbslen <= remaining) {
            pOut->assign(start, start + tbslen);
            ok = true;
        }
    }
    OPENSSL_free(der);
    return ok;
}

// Checks the signature and nothing else about the certificate; names, dates and extensions are not
// looked at.
int SM2_X509_verify(X509* cert, SM2* signer) {
    if (cert == nullptr || signer == nullptr) return 0;
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, cert);
    // The inner and outer algorithm identifiers must agree, as for any certificate.
    if (X509_ALGOR_cmp(alg, X509_get0_tbs_sigalg(cert)) != 0) return 0;
    std::vector<unsigned char> tbs;
    if (!ReceivedTbs(cert, &tbs)) return 0;
    // The null digest selects SM3 in VerifySignedDer.
    return VerifySignedDer(alg, sig, tbs.data(), tbs.size(), signer, nullptr);
}

const SM2_ASN1_METHOD* sm2_asn1_meth() {
    // Built on the first call, since GmNid gives its numbers at run time. The entries are
    // positional and must keep the field order of SM2_ASN1_METHOD.
    static const SM2_ASN1_METHOD s_meth = {
        GmNid("SM2"),    GmNid("SM2"),         SM2_ASN1_PKEY_SIGPARAM_NULL,
        "SM2",           "OpenSSL SM2 method", sm2_pub_decode,
        sm2_pub_encode,  sm2_pub_cmp,          sm2_priv_decode,
        sm2_priv_encode, int_sm2_size,         int_sm2_free,
        sm2_pkey_ctrl,   old_sm2_priv_decode,  old_sm2_priv_encode,
        sm2_item_verify, sm2_item_sign,
    };
    return &s_meth;
}
