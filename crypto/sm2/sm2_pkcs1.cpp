// The default key method: every operation in software on the SM2 curve.
#include "crypto/sm2/sm2.h"
#include "crypto/sm2/soft_sm2.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

// Size of a coordinate, and also of C3 and of a padded digest.
constexpr size_t kCoord = 32;
constexpr size_t kRawMax = SM2_RAW_OVERHEAD + SM2_MAX_PLAINTEXT;  // 233

// The pointer is borrowed from the bit string and must not be used after its octets are set again
// or freed.
const unsigned char* Octets(const ASN1_BIT_STRING* s, size_t* len) {
    *len = s != nullptr ? size_t(s->length) : 0;
    return s != nullptr ? s->data : nullptr;
}

size_t DerLengthBytes(size_t n) {
    size_t bytes = 1;
    if (n >= 0x80) {
        // One byte for each octet of n after the leading count byte: 127 takes 1 byte, 200 takes 2
        // (81 C8) and 300 takes 3 (82 01 2C).
        for (size_t v = n; v != 0; v >>= 8) ++bytes;
    }
    return bytes;
}

// The longest DER SM2_ENC for a message of flen bytes (coordinates with a sign byte).
size_t DerBound(size_t flen) {
    // Two INTEGERs, the C3 string and the C2 string. For flen = 100 that is 70 + 34 + 102 = 206,
    // and the outer header adds 3, giving 209.
    const size_t content = 2 * (2 + kCoord + 1) + (2 + kCoord) + (1 + DerLengthBytes(flen) + flen);
    return 1 + DerLengthBytes(content) + content;
}

// Raw C1 || C3 || C2 into DER SM2_ENC.
int RawToDer(const unsigned char* raw, size_t rawlen, unsigned char* to, size_t tlen) {
    SM2_ENC* enc = SM2_ENC_new();
    int len = 0;
    // Starts at raw + 1 because the leading 04 has no place in the DER form. rawlen must be at
    // least SM2_RAW_OVERHEAD, or the C2 length would wrap.
    if (enc != nullptr && BN_bin2bn(raw + 1, kCoord, enc->x) &&
        BN_bin2bn(raw + 1 + kCoord, kCoord, enc->y) &&
        ASN1_OCTET_STRING_set(enc->m, raw + 1 + 2 * kCoord, kCoord) &&
        ASN1_OCTET_STRING_set(enc->c, raw + SM2_RAW_OVERHEAD, int(rawlen - SM2_RAW_OVERHEAD))) {
        // The first pass only measures, so nothing is written to a buffer that is too small.
        len = i2d_SM2_ENC(enc, nullptr);
        if (len <= 0 || size_t(len) > tlen) {
            len = 0;
        } else {
            unsigned char* p = to;
            len = i2d_SM2_ENC(enc, &p);
        }
    }
    SM2_ENC_free(enc);
    return len > 0 ? len : 0;
}

int sm2_pkcs1_pub_enc(int flen, const unsigned char* from, unsigned char* to, int tlen, SM2* key,
                      int padding) {
    // The longest output must still be counted in an int.
    if (flen <= 0 || flen > INT_MAX - 256 || from == nullptr || tlen < 0) return 0;
    const size_t rawlen = SM2_RAW_OVERHEAD + size_t(flen);
    // A size query: an upper bound for DER, since short integers encode in fewer bytes, but the
    // exact length for raw output.
    if (to == nullptr) return int(padding == SM2_PADDING_DER ? DerBound(size_t(flen)) : rawlen);
    size_t publen = 0;
    const unsigned char* pub = Octets(key->pub_key, &publen);
    if (padding != SM2_PADDING_DER) {
        size_t outlen = size_t(tlen);
        // outlen goes in as the room in the caller's buffer and comes back as the length returned.
        if (soft_sm2_encrypt(key->handle, from, size_t(flen), pub, publen, to, &outlen) != 0)
            return 0;
        return int(outlen);
    }
    std::vector<unsigned char> raw(rawlen);
    size_t outlen = rawlen;
    if (soft_sm2_encrypt(key->handle, from, size_t(flen), pub, publen, raw.data(), &outlen) != 0) {
        return 0;
    }
    return RawToDer(raw.data(), outlen, to, size_t(tlen));
}

// DER SM2_ENC back into raw form in buf (kRawMax bytes); the raw length, 0 when it is not
// exactly one DER SM2_ENC (as for signatures, one ciphertext has one encoding) or exceeds
// the bounds.
size_t DerToRaw(const unsigned char* from, int flen, unsigned char* buf) {
    SM2_ENC* enc = Sm2EncFromDer(from, flen);
    if (enc == nullptr) return 0;
    size_t rawlen = 0;
    // All sizes are checked before anything is copied into the fixed buffer. The sign needs its
    // own test because BN_num_bytes looks at the magnitude only.
    const bool fits = !BN_is_negative(enc->x) && !BN_is_negative(enc->y) &&
                      BN_num_bytes(enc->x) <= int(kCoord) && BN_num_bytes(enc->y) <= int(kCoord) &&
                      enc->m->length <= int(kCoord) && enc->c->length <= SM2_MAX_PLAINTEXT;
    if (fits) {
        buf[0] = 0x04;
        // INTEGERs drop leading zeros, so each coordinate is padded back to 32 bytes: 5 becomes 31
        // zero bytes and 05.
        BN_bn2binpad(enc->x, buf + 1, kCoord);
        BN_bn2binpad(enc->y, buf + 1 + kCoord, kCoord);
        // C3 is aligned to the right of its field. A 30-byte value leaves the first two bytes
        // untouched, so the caller must pass a zeroed buf.
        memcpy(buf + 1 + 3 * kCoord - enc->m->length, enc->m->data, enc->m->length);
        memcpy(buf + SM2_RAW_OVERHEAD, enc->c->data, enc->c->length);
        rawlen = SM2_RAW_OVERHEAD + size_t(enc->c->length);
    }
    SM2_ENC_free(enc);
    return rawlen;
}

int sm2_pkcs1_priv_dec(int flen, const unsigned char* from, unsigned char* to, int tlen, SM2* key,
                       int padding) {
    if (flen <= 0 || from == nullptr || tlen < 0) return 0;
    unsigned char buf[kRawMax] = {};
    size_t rawlen = 0;
    // A DER SEQUENCE starts with 30, so a first byte of 04 marks raw input. Anything else is tried
    // as DER, whatever padding says.
    if (padding != SM2_PADDING_DER && from[0] == 0x04) {
        // At least one byte of C2 is required, and the upper limit protects the copy into buf.
        if (flen < int(SM2_RAW_OVERHEAD) + 1 || size_t(flen) > kRawMax) return 0;
        memcpy(buf, from, size_t(flen));
        rawlen = size_t(flen);
    } else {
        rawlen = DerToRaw(from, flen, buf);
        if (rawlen == 0) return 0;
    }
    // The length comes from the ciphertext's size alone; nothing is decrypted, so the later call
    // can still fail.
    if (to == nullptr) return rawlen > SM2_RAW_OVERHEAD ? int(rawlen - SM2_RAW_OVERHEAD) : 0;
    size_t privlen = 0;
    const unsigned char* priv = Octets(key->priv_key, &privlen);
    size_t outlen = size_t(tlen);
    const int rc = soft_sm2_decrypt(key->handle, buf, rawlen, priv, privlen, to, &outlen);
    OPENSSL_cleanse(buf, sizeof(buf));
    return rc == 0 ? int(outlen) : 0;
}

// A digest shorter than the curve's order is taken as the same number in 32 bytes.
const unsigned char* PadDigest(const unsigned char* dgst, int* dlen, unsigned char buf[kCoord]) {
    // Longer digests pass through with their length unchanged. A 20-byte digest gets 12 zero bytes
    // in front, which keeps its value as a number. The result may point into buf, so buf must live
    // as long as it is used; dlen must not be negative.
    if (*dlen >= int(kCoord)) return dgst;
    memset(buf, 0, kCoord);
    memcpy(buf + kCoord - *dlen, dgst, size_t(*dlen));
    *dlen = int(kCoord);
    return buf;
}

SM2_SIG* sm2_pkcs1_sign(int dlen, const unsigned char* dgst, SM2* key, int) {
    if (key == nullptr || dgst == nullptr || dlen < 0) return nullptr;
    unsigned char buf[kCoord];
    const unsigned char* d = PadDigest(dgst, &dlen, buf);
    size_t privlen = 0;
    const unsigned char* priv = Octets(key->priv_key, &privlen);
    // The caller owns the returned record; SM2_sign_digest encodes and frees it.
    return soft_sm2_sign(key->handle, d, size_t(dlen), priv, privlen, nullptr, nullptr);
}

int sm2_pkcs1_verify(const SM2_SIG* sig, const unsigned char* dgst, int dlen, SM2* key, int) {
    if (key == nullptr || dgst == nullptr || dlen < 0) return 0;
    unsigned char buf[kCoord];
    const unsigned char* d = PadDigest(dgst, &dlen, buf);
    size_t publen = 0;
    const unsigned char* pub = Octets(key->pub_key, &publen);
    return soft_sm2_verify(key->handle, sig, pub, publen, d, size_t(dlen));
}

int sm2_pkcs1_keygen(SM2* key) {
    if (key == nullptr) return 0;
    unsigned char pub[65], priv[32];
    // The chain stops at the first failure, so a failed generation leaves the key's octets as they
    // were.
    int ok = soft_sm2_keygen(key->handle, pub, priv) == 0 &&
             SM2_set_public_octets(key, pub, sizeof(pub)) &&
             SM2_set_private_octets(key, priv, sizeof(priv));
    // Runs on success and failure alike; the key holds its own copy by now.
    OPENSSL_cleanse(priv, sizeof(priv));
    return ok ? 1 : 0;
}

int sm2_pkcs1_init(SM2* key) {
    // This handle is passed to each soft_sm2 call made for the key.
    key->handle = 0;
    return 1;
}

int sm2_pkcs1_finish(SM2*) {
    // Nothing to release: SM2_free disposes of the octets itself.
    return 1;
}

// The entries are matched by position, so their order must follow SM2_METHOD; verify comes before
// sign. Callers test an operation's entry for null before using it.
const SM2_METHOD sm2_pkcs1_meth = {
    "Brackmoor's PKCS#1 SM2",
    sm2_pkcs1_pub_enc,
    sm2_pkcs1_verify,
    sm2_pkcs1_sign,
    sm2_pkcs1_priv_dec,
    nullptr,
    nullptr,
    sm2_pkcs1_init,
    sm2_pkcs1_finish,
    0,
    nullptr,
    nullptr,
    nullptr,
    sm2_pkcs1_keygen,
};

}  // namespace

const SM2_METHOD* SM2_PKCS1_method() {
    // The table is static and constant, so keys can share the pointer and nobody frees it.
    return &sm2_pkcs1_meth;
}
