// Helpers shared by the GM crypto tests.
#pragma once
#include "crypto/sm2/sm2.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace gmtest {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string& hex);  // spaces are ignored
std::string ToHex(const unsigned char* p, size_t n);
inline std::string ToHex(const Bytes& b) {
    return ToHex(b.data(), b.size());
}
Bytes RandomBytes(size_t n);
inline Bytes Text(const char* s) {
    return Bytes(s, s + strlen(s));
}

// A fresh key pair in a new key object.
SM2* NewKeyPair();
inline Bytes PublicOctets(const SM2* k) {
    return Bytes(k->pub_key->data, k->pub_key->data + k->pub_key->length);
}
inline Bytes PrivateOctets(const SM2* k) {
    return Bytes(k->priv_key->data, k->priv_key->data + k->priv_key->length);
}

// libcrypto's own SM3 of the data.
Bytes OsslSm3(const Bytes& data);
// SM3(Z || msg) with the default identity: the digest an SM2 signature over msg signs.
Bytes SignedDigest(const SM2* key, const Bytes& msg);

struct KeyDeleter {
    void operator()(SM2* k) const { SM2_free(k); }
};
using KeyPtr = std::unique_ptr<SM2, KeyDeleter>;

}  // namespace gmtest
