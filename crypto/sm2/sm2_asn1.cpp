/*
 * Describes the SM2 records to libcrypto's ASN.1 templates, which supply their allocation, release
 * and DER coding, and adds strict decoders for signatures and ciphertexts. Two callbacks step into
 * the templates' life cycle: one wipes the private octets of a private-key record, the other hands
 * the key object to SM2_new and SM2_free. Both strict decoders go through one helper that encodes
 * the decoded value again and compares the result with the input.
 */
#include "crypto/sm2/sm2_asn1.h"

#include "crypto/sm2/sm2.h"

#include <openssl/asn1t.h>
#include <openssl/crypto.h>

#include <cstring>

// clang-format off
ASN1_SEQUENCE(SM2_SIG) = {
    ASN1_SIMPLE(SM2_SIG, r, BIGNUM),
    ASN1_SIMPLE(SM2_SIG, s, BIGNUM),
} ASN1_SEQUENCE_END(SM2_SIG)
IMPLEMENT_ASN1_FUNCTIONS(SM2_SIG)

ASN1_SEQUENCE(SM2_ENC) = {
    ASN1_SIMPLE(SM2_ENC, x, BIGNUM),
    ASN1_SIMPLE(SM2_ENC, y, BIGNUM),
    ASN1_SIMPLE(SM2_ENC, m, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SM2_ENC, c, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_ENC)
IMPLEMENT_ASN1_FUNCTIONS(SM2_ENC)

ASN1_SEQUENCE(SM2_ENVELOPEDKEY) = {
    ASN1_SIMPLE(SM2_ENVELOPEDKEY, sym_alg, X509_ALGOR),
    ASN1_SIMPLE(SM2_ENVELOPEDKEY, sym_enckey, SM2_ENC),
    ASN1_SIMPLE(SM2_ENVELOPEDKEY, pubkey, ASN1_BIT_STRING),
    ASN1_SIMPLE(SM2_ENVELOPEDKEY, enc_privkey, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SM2_ENVELOPEDKEY)
IMPLEMENT_ASN1_FUNCTIONS(SM2_ENVELOPEDKEY)
    // clang-format on

    namespace {
    // Private octets must not outlive the record in freed memory.
    int Sm2PrivateKeyCb(int operation, ASN1_VALUE** pval, const ASN1_ITEM*, void*) {
        // The PRE stage runs before the fields are released, so the octets can still be reached
        // here.
        if (operation == ASN1_OP_FREE_PRE && pval != nullptr && *pval != nullptr) {
            auto* rec = reinterpret_cast<SM2_PRIVATEKEY*>(*pval);
            if (rec->privateKey != nullptr && rec->privateKey->data != nullptr) {
                OPENSSL_cleanse(rec->privateKey->data, rec->privateKey->length);
            }
        }
        // 1 lets the template code carry on, here to free the fields itself.
        return 1;
    }

    // The key object is made and freed by its own functions, which keep its reference count.
    int Sm2ObjectCb(int operation, ASN1_VALUE** pval, const ASN1_ITEM*, void*) {
        if (operation == ASN1_OP_NEW_PRE) {
            *pval = reinterpret_cast<ASN1_VALUE*>(SM2_new());
            // 2 says the object is already made, so the template code allocates nothing; 0 reports
            // a failure.
            return *pval != nullptr ? 2 : 0;
        }
        if (operation == ASN1_OP_FREE_PRE) {
            SM2_free(reinterpret_cast<SM2*>(*pval));
            *pval = nullptr;
            // 2 keeps the template code from freeing the fields: SM2_free dropped just one
            // reference, and other holders may still use the key.
            return 2;
        }
        return 1;
    }

}  // namespace

// clang-format off
ASN1_SEQUENCE_cb(SM2_PRIVATEKEY, Sm2PrivateKeyCb) = {
    ASN1_EMBED(SM2_PRIVATEKEY, version, INT32),
    ASN1_SIMPLE(SM2_PRIVATEKEY, privateKey, ASN1_OCTET_STRING),
    ASN1_EXP_OPT(SM2_PRIVATEKEY, pub_para, ASN1_OBJECT, 0),
    ASN1_EXP_OPT(SM2_PRIVATEKEY, publicKey, ASN1_BIT_STRING, 1),
} ASN1_SEQUENCE_END_cb(SM2_PRIVATEKEY, SM2_PRIVATEKEY)
IMPLEMENT_ASN1_FUNCTIONS(SM2_PRIVATEKEY)

ASN1_SEQUENCE(SM2PARAMETERS) = {
    ASN1_SIMPLE(SM2PARAMETERS, pub_para, ASN1_OBJECT),
} ASN1_SEQUENCE_END(SM2PARAMETERS)
IMPLEMENT_ASN1_ALLOC_FUNCTIONS(SM2PARAMETERS)

// A single BIT STRING field: the octets are one string, not a list of them.
ASN1_SEQUENCE_cb(SM2, Sm2ObjectCb) = {
    ASN1_SIMPLE(SM2, pub_key, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END_cb(SM2, SM2)
    // clang-format on

namespace {

// Decoded, then encoded again: only a value that comes back byte for byte was DER.
ASN1_VALUE* DecodeDerOnly(const ASN1_ITEM* it, const unsigned char* der, long len) {
    if (der == nullptr || len <= 0) return nullptr;
    const unsigned char* p = der;
    // p moves past what was consumed; it falls short of der + len when bytes follow the value.
    ASN1_VALUE* v = ASN1_item_d2i(nullptr, &p, len, it);
    if (v == nullptr) return nullptr;
    unsigned char* again = nullptr;
    const int n = ASN1_item_i2d(v, &again, it);
    // A failed encoding gives n <= 0, which cannot equal len, so memcmp never sees a null buffer.
    // An INTEGER 5 padded as 02 02 00 05 would be encoded as 02 01 05, one byte shorter, and is
    // refused.
    const bool same = p == der + len && n == len && memcmp(again, der, size_t(len)) == 0;
    OPENSSL_free(again);
    if (!same) {
        ASN1_item_free(v, it);
        return nullptr;
    }
    return v;
}

}  // namespace

// The caller owns the result and releases it with SM2_SIG_free.
SM2_SIG* Sm2SigFromDer(const unsigned char* der, long len) {
    return reinterpret_cast<SM2_SIG*>(DecodeDerOnly(ASN1_ITEM_rptr(SM2_SIG), der, len));
}

SM2_ENC* Sm2EncFromDer(const unsigned char* der, long len) {
    return reinterpret_cast<SM2_ENC*>(DecodeDerOnly(ASN1_ITEM_rptr(SM2_ENC), der, len));
}
