/*
 * Converts keys between libcrypto's EVP_PKEY and X.509 forms and the SM2 object with its raw
 * octets. Inbound, the key type is tested first; X.509 keys then go through sm2_pub_decode, while
 * an EVP_PKEY is read parameter by parameter and brought to fixed-width octets. Outbound, the
 * octets become a parameter list from which libcrypto builds the key. The caller owns each key
 * returned.
 */
#include "crypto/crypto-midware/sm2_bridge.h"

#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/crypto-midware/ossl_ptr.h"
#include "crypto/sm2/sm2_curve.h"
#include "crypto/sm2/sm2_internal.h"
#include "crypto/sm2/sm2_pkey.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include <cstring>

namespace {

using ParamBldPtr = gm::OsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = gm::OsslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// The same curve can arrive under two key types: "SM2" itself, or "EC" with the group named SM2.
bool OnSm2Curve(const EVP_PKEY* pkey) {
    if (EVP_PKEY_is_a(pkey, "SM2")) return true;
    char group[64] = {};
    size_t len = 0;
    return EVP_PKEY_is_a(pkey, "EC") &&
           EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                          &len) &&
           strcmp(group, "SM2") == 0;
}

// The public point of the key as 04 || X || Y, whatever form libcrypto keeps it in.
bool PublicOctets(const EVP_PKEY* pkey, unsigned char out[SM2_POINT_BYTES]) {
    // Holds a form byte and two coordinates of 66 bytes, 133 in all, where an uncompressed SM2
    // point needs 65.
    unsigned char buf[1 + 2 * 66];
    size_t len = 0;
    if (!EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof(buf), &len)) {
        return false;
    }
    const EC_GROUP* group = Sm2Group();
    gm::PointPtr p(Sm2DecodePoint(group, buf, len));
    return p && EC_POINT_point2oct(group, p.get(), POINT_CONVERSION_UNCOMPRESSED, out,
                                   SM2_POINT_BYTES, nullptr) == SM2_POINT_BYTES;
}

}  // namespace

int GmX509PubkeyType(const X509_PUBKEY* pub) {
    ASN1_OBJECT* alg = nullptr;
    X509_ALGOR* algor = nullptr;
    if (pub == nullptr || !X509_PUBKEY_get0_param(&alg, nullptr, nullptr, &algor, pub)) {
        return NID_undef;
    }
    int ptype = V_ASN1_UNDEF;
    const void* pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
    // The parameter is looked at before the algorithm, because an SM2 key can carry the general EC
    // algorithm, as sm2_pub_encode writes it. The algorithm alone would then report a plain EC
    // key.
    if (ptype == V_ASN1_OBJECT && pval != nullptr &&
        OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)) == GmNid("SM2")) {
        return GmNid("SM2");
    }
    return OBJ_obj2nid(alg);
}

SM2* SM2_from_X509_PUBKEY(X509_PUBKEY* pub) {
    if (GmX509PubkeyType(pub) != GmNid("SM2")) return nullptr;
    // Must start null, since sm2_pub_decode frees the key it finds here before storing the new
    // one.
    SM2* key = nullptr;
    return sm2_pub_decode(&key, pub) ? key : nullptr;
}

SM2* SM2_from_X509(X509* cert) {
    return cert != nullptr ? SM2_from_X509_PUBKEY(X509_get_X509_PUBKEY(cert)) : nullptr;
}

SM2* SM2_from_EVP_PKEY(const EVP_PKEY* pkey) {
    unsigned char pub[SM2_POINT_BYTES];
    if (pkey == nullptr || !OnSm2Curve(pkey) || !PublicOctets(pkey, pub)) return nullptr;
    SM2* key = SM2_new();
    if (key == nullptr || !SM2_set_public_octets(key, pub, sizeof(pub))) {
        SM2_free(key);
        return nullptr;
    }
    BIGNUM* d = nullptr;
    // A public-only key lacks this parameter; the call then fails and the object is returned
    // without private octets. With d null, libcrypto allocates the number.
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d)) {
        unsigned char priv[SM2_FIELD_BYTES];
        // Padding keeps the full width when the number has leading zero bytes. A number too large
        // for the buffer gives -1, and the key is dropped.
        const bool ok = BN_bn2binpad(d, priv, sizeof(priv)) == int(sizeof(priv)) &&
                        SM2_set_private_octets(key, priv, sizeof(priv));
        // The stack copy is wiped before ok is tested, so both outcomes are covered.
        OPENSSL_cleanse(priv, sizeof(priv));
        BN_clear_free(d);
        if (!ok) {
            SM2_free(key);
            return nullptr;
        }
    }
    return key;
}

EVP_PKEY* SM2_to_EVP_PKEY(const SM2* key) {
    if (key == nullptr || key->pub_key == nullptr || key->pub_key->length == 0) return nullptr;
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    gm::BnPtr d;
    const bool hasPriv = key->priv_key != nullptr && key->priv_key->length > 0;
    // A number from BN_secure_new makes the builder place its parameter in secure memory as well.
    if (hasPriv) d.reset(BN_bin2bn(key->priv_key->data, key->priv_key->length, BN_secure_new()));
    if (!bld || (hasPriv && !d) ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key->pub_key->data,
                                          size_t(key->pub_key->length)) ||
        (hasPriv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()))) {
        return nullptr;
    }
    // The builder refers to the pushed values until this call copies them, so d and the octets of
    // key must live until here.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    gm::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, hasPriv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) <= 0) {
        return nullptr;
    }
    return pkey;
}
