// DER types of SM2 signatures, ciphertexts, enveloped keys and private keys.
#pragma once
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstdint>

struct SM2_SIG {
    BIGNUM* r;
    BIGNUM* s;
};
constexpr int SM2_SIG_MAX_DER = 72;

// C1's coordinates, C3 (the SM3 check value) and C2 (the masked message).
struct SM2_ENC {
    BIGNUM* x;
    BIGNUM* y;
    ASN1_OCTET_STRING* m;
    ASN1_OCTET_STRING* c;
};

struct SM2_ENVELOPEDKEY {
    X509_ALGOR* sym_alg;
    SM2_ENC* sym_enckey;
    ASN1_BIT_STRING* pubkey;
    ASN1_BIT_STRING* enc_privkey;
};

struct SM2_PRIVATEKEY {
    int32_t version;
    ASN1_OCTET_STRING* privateKey;  // wiped when the record is freed
    ASN1_OBJECT* pub_para;          // [0] EXPLICIT OPTIONAL
    ASN1_BIT_STRING* publicKey;     // [1] EXPLICIT OPTIONAL
};

struct SM2PARAMETERS {
    ASN1_OBJECT* pub_para;
};

DECLARE_ASN1_FUNCTIONS(SM2_SIG)
DECLARE_ASN1_FUNCTIONS(SM2_ENC)

// The signature or ciphertext whose DER encoding is exactly the len bytes at der; null for
// any other encoding of the same values (long-form or indefinite lengths, padded or negative
// integers, constructed strings) and for bytes after it, so that each value has one encoding.
SM2_SIG* Sm2SigFromDer(const unsigned char* der, long len);
SM2_ENC* Sm2EncFromDer(const unsigned char* der, long len);
DECLARE_ASN1_FUNCTIONS(SM2_ENVELOPEDKEY)
DECLARE_ASN1_FUNCTIONS(SM2_PRIVATEKEY)
DECLARE_ASN1_ITEM(SM2PARAMETERS)
DECLARE_ASN1_ALLOC_FUNCTIONS(SM2PARAMETERS)
// The key object as a SEQUENCE of its public octets, made and freed through the key
// object's own functions.
DECLARE_ASN1_ITEM(SM2)
