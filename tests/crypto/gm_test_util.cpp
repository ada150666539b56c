/*
 * Converts between hex text and bytes, draws random bytes, makes SM2 keys and computes SM3 digests
 * through OpenSSL for the crypto tests. SignedDigest builds on OsslSm3: it hashes the key's Z
 * value followed by the message. Failed steps are reported by exceptions, so callers get no status
 * to check.
 */
#include "tests/crypto/gm_test_util.h"

#include "crypto/sm2/sm2_pkey.h"

#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace gmtest {

Bytes FromHex(const std::string& hex) {
    std::string digits;
    for (char c : hex) {
        if (c != ' ' && c != '\n') digits += c;
    }
    // Blanks and line feeds are already gone, so "0A F" counts as three digits and is refused.
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex");
    Bytes out(digits.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string ToHex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

Bytes RandomBytes(size_t n) {
    Bytes b(n);
    if (n != 0 && RAND_bytes(b.data(), int(n)) != 1) throw std::runtime_error("RAND_bytes");
    return b;
}

// The caller owns the returned key.
SM2* NewKeyPair() {
    SM2* k = SM2_new();
    if (k == nullptr || k->meth->sm2_keygen(k) != 1) throw std::runtime_error("keygen");
    return k;
}

Bytes OsslSm3(const Bytes& data) {
    Bytes out(32);
    unsigned int len = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    if (!EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr))
        throw std::runtime_error("sm3");
    EVP_MD_free(md);
    return out;
}

Bytes SignedDigest(const SM2* key, const Bytes& msg) {
    unsigned char z[32];
    unsigned int zlen = 0;
    if (!SM2_compute_Z(key, z, &zlen)) throw std::runtime_error("Z");
    // Z must come before the message; the other order gives a different digest.
    Bytes all(z, z + zlen);
    all.insert(all.end(), msg.begin(), msg.end());
    return OsslSm3(all);
}

}  // namespace gmtest
