// Between libcrypto's own keys and certificates and the SM2 key object. libcrypto 3.0 decodes
// SM2 certificates itself; these hand such keys to the SM2 code and back.
#pragma once
#include "crypto/sm2/sm2.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

// The key type of a SubjectPublicKeyInfo: SM2 when the algorithm's parameter is the SM2
// object identifier, else the algorithm's own NID (NID_undef when there is none).
int GmX509PubkeyType(const X509_PUBKEY* pub);

// A new SM2 key object for a public key whose type is SM2; null for any other key.
SM2* SM2_from_X509_PUBKEY(X509_PUBKEY* pub);
SM2* SM2_from_X509(X509* cert);

// A new SM2 key object with the octets of an SM2 key of libcrypto (the private octets too,
// when it has them); null when the key is not on the SM2 curve.
SM2* SM2_from_EVP_PKEY(const EVP_PKEY* pkey);
// A new libcrypto SM2 key with the key object's octets; null when they do not form a key.
EVP_PKEY* SM2_to_EVP_PKEY(const SM2* key);
