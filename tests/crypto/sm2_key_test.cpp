#include "crypto/sm2/sm2.h"
#include "crypto/sm2/sm2_pkey.h"
#include "crypto/sm2/soft_sm2.h"
#include "tests/crypto/gm_test_util.h"

#include <gtest/gtest.h>

#include <initializer_list>

using namespace gmtest;

namespace {

Bytes PubEncrypt(SM2* k, const Bytes& m, int padding) {
    // A null output only asks for the capacity to provide; the second call reports the length
    // really written, and the final resize trims to it.
    const int cap = SM2_public_encrypt(int(m.size()), m.data(), nullptr, 0, k, padding);
    Bytes out(size_t(cap > 0 ? cap : 0));
    const int n =
        SM2_public_encrypt(int(m.size()), m.data(), out.data(), int(out.size()), k, padding);
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

Bytes PrivDecrypt(SM2* k, const Bytes& ct, int padding) {
    Bytes out(SM2_MAX_PLAINTEXT);
    const int n =
        SM2_private_decrypt(int(ct.size()), ct.data(), out.data(), int(out.size()), k, padding);
    // Zero and negative results both become an empty vector, so callers cannot tell a failure from
    // an empty plaintext.
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

// A DER SM2_ENC with the given parts.
Bytes EncDer(const Bytes& x, const Bytes& y, const Bytes& m, const Bytes& c) {
    SM2_ENC* e = SM2_ENC_new();
    // The coordinates go in as numbers, so leading zero bytes vanish from the INTEGER encoding.
    // The two octet strings keep the exact length given, which lets a test build a hash field of
    // the wrong size.
    BN_bin2bn(x.data(), int(x.size()), e->x);
    BN_bin2bn(y.data(), int(y.size()), e->y);
    ASN1_OCTET_STRING_set(e->m, m.data(), int(m.size()));
    ASN1_OCTET_STRING_set(e->c, c.data(), int(c.size()));
    // Starting from null makes i2d allocate the buffer, so it is copied out and then released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_SM2_ENC(e, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    SM2_ENC_free(e);
    return out;
}

// Nothing is range-checked here: from + len must not exceed raw.size().
Bytes Part(const Bytes& raw, size_t from, size_t len) {
    return Bytes(raw.begin() + from, raw.begin() + from + len);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// How a length is written: the DER way, with one length byte more than DER takes, or (for
// constructed values) indefinite with end-of-contents octets.
enum class Len { Der, Longer, Indefinite };

Bytes Tlv(unsigned char tag, const Bytes& content, Len len = Len::Der) {
    const size_t n = content.size();
    Bytes head = {tag};
    if (len == Len::Indefinite) {
        head.push_back(0x80);
        return Cat({head, content, {0x00, 0x00}});
    }
    const bool longer = len == Len::Longer;
    if (n < 0x80 && !longer) {
        head.push_back(uint8_t(n));
    } else if (n < 0x100) {
        head = longer && n >= 0x80 ? Bytes{tag, 0x82, 0x00} : Bytes{tag, 0x81};
        head.push_back(uint8_t(n));
    } else {
        head.insert(head.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    }
    return Cat({head, content});
}

// The INTEGER content of a positive number: its magnitude, with a sign byte when the top bit
// is set, unless that byte is to be left out (the same bytes then read as a negative number).
Bytes IntContent(const BIGNUM* v, bool signByte = true) {
    Bytes mag(size_t(BN_num_bytes(v)));
    BN_bn2bin(v, mag.data());
    if (signByte && (mag.empty() || mag[0] & 0x80)) mag.insert(mag.begin(), 0x00);
    return mag;
}

Bytes OctetsOf(const ASN1_OCTET_STRING* s) {
    return Bytes(s->data, s->data + s->length);
}

// A signature or ciphertext written in a form other than DER, or followed by bytes.
struct Form {
    const char* name;
    Bytes bytes;
};

// A signature over d whose r has its top bit set, so that it can also be written as a
// negative number.
Bytes SignWithHighR(SM2* k, const Bytes& d) {
    for (int i = 0; i < 200; ++i) {
        unsigned char sig[80];
        const int n = SM2_sign_digest(int(d.size()), d.data(), sig, k, 0);
        if (n > 5 && sig[4] == 0x00) return Bytes(sig, sig + n);  // 30 LL 02 21 00 ...
    }
    return {};
}

}  // namespace

TEST(Sm2Key, NewObjectDefaults) {
    KeyPtr k(SM2_new());
    ASSERT_TRUE(k);
    EXPECT_EQ(k->version, 1);
    EXPECT_EQ(k->references.load(), 1);
    EXPECT_EQ(k->handle, 0);
    // Both octet strings exist from the start with length 0, so they can be read before a key is
    // set.
    EXPECT_EQ(k->pub_key->length, 0);
    EXPECT_EQ(k->priv_key->length, 0);
    EXPECT_EQ(SM2_get_method(k.get()), SM2_PKCS1_method());
    EXPECT_STREQ(SM2_get_method(k.get())->name, "Brackmoor's PKCS#1 SM2");
    EXPECT_EQ(SM2_get_default_method(), SM2_PKCS1_method());
}

TEST(Sm2Key, FreeDropsOneReference) {
    SM2* k = SM2_new();
    EXPECT_EQ(SM2_up_ref(k), 1);
    EXPECT_EQ(k->references.load(), 2);
    // With two references this only lowers the count, so k may still be read on the next line. The
    // second free drops the last one, and k must not be used after it.
    SM2_free(k);
    EXPECT_EQ(k->references.load(), 1);
    SM2_free(k);
    SM2_free(nullptr);
}

TEST(Sm2Key, ExtraDataIsStoredPerKey) {
    const int idx = SM2_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(idx, 0);
    KeyPtr a(SM2_new()), b(SM2_new());
    // Only the address is kept, so value has to outlive the reads below.
    int value = 5;
    EXPECT_EQ(SM2_set_ex_data(a.get(), idx, &value), 1);
    EXPECT_EQ(SM2_get_ex_data(a.get(), idx), &value);
    EXPECT_EQ(SM2_get_ex_data(b.get(), idx), nullptr);
}

TEST(Sm2Key, SetMethodRunsItsInit) {
    // A copy, so that changing init leaves the shared default table alone. It is static because
    // the key refers to this very table, as the last check shows, and the table must outlive the
    // key.
    static SM2_METHOD custom = *SM2_PKCS1_method();
    custom.init = [](SM2* k) {
        k->handle = 42;
        return 1;
    };
    KeyPtr k(SM2_new());
    EXPECT_EQ(SM2_set_method(k.get(), &custom), 1);
    EXPECT_EQ(k->handle, 42);
    EXPECT_EQ(SM2_get_method(k.get()), &custom);
}

TEST(Sm2Method, RawAndDerCiphertextsOfTenBytes) {
    KeyPtr k(NewKeyPair());
    const Bytes m = RandomBytes(10);
    const Bytes raw = PubEncrypt(k.get(), m, 0);
    // 1 byte of 04, 64 of coordinates, 32 of hash and 10 of message make 107.
    ASSERT_EQ(raw.size(), 107u);
    EXPECT_EQ(raw[0], 0x04);
    const Bytes der = PubEncrypt(k.get(), m, SM2_PADDING_DER);
    ASSERT_FALSE(der.empty());
    // d2i moves the pointer it is given, so a separate one is passed.
    const unsigned char* p = der.data();
    SM2_ENC* enc = d2i_SM2_ENC(nullptr, &p, long(der.size()));
    ASSERT_NE(enc, nullptr);
    // In this structure m holds the 32-byte hash and c the encrypted message.
    EXPECT_EQ(enc->m->length, 32);
    EXPECT_EQ(enc->c->length, 10);
    SM2_ENC_free(enc);
    EXPECT_EQ(PrivDecrypt(k.get(), raw, 0), m);
    EXPECT_EQ(PrivDecrypt(k.get(), der, SM2_PADDING_DER), m);
    EXPECT_EQ(PrivDecrypt(k.get(), der, 0), m);  // recognised by its first byte
}

TEST(Sm2Method, EncryptRefusesASmallBuffer) {
    KeyPtr k(NewKeyPair());
    const Bytes m = RandomBytes(10);
    for (int padding : {0, SM2_PADDING_DER}) {
        const int cap = SM2_public_encrypt(int(m.size()), m.data(), nullptr, 0, k.get(), padding);
        ASSERT_GE(cap, 107);
        // One byte less than the 107 that the raw form of ten bytes needs.
        Bytes out(106);
        EXPECT_EQ(SM2_public_encrypt(int(m.size()), m.data(), out.data(), int(out.size()), k.get(),
                                     padding),
                  0);
    }
    const Bytes raw = PubEncrypt(k.get(), m, 0);
    // A null output asks for the plaintext length: 107 - 97 = 10. The 9-byte buffer below is then
    // one short.
    EXPECT_EQ(SM2_private_decrypt(int(raw.size()), raw.data(), nullptr, 0, k.get(), 0), 10);
    Bytes out(9);
    EXPECT_EQ(
        SM2_private_decrypt(int(raw.size()), raw.data(), out.data(), int(out.size()), k.get(), 0),
        0);
}

TEST(Sm2Method, RawLengthBounds) {
    KeyPtr k(NewKeyPair());
    // 98 and 233 bytes are the shortest and longest raw forms taken.
    for (size_t mlen : {size_t(1), size_t(SM2_MAX_PLAINTEXT)}) {
        const Bytes m = RandomBytes(mlen);
        const Bytes raw = PubEncrypt(k.get(), m, 0);
        EXPECT_EQ(PrivDecrypt(k.get(), raw, 0), m) << raw.size() << " bytes";
    }
    // Encryption takes 137 bytes and gives 97 + 137 = 234; it is decryption that refuses the
    // result.
    const Bytes longer = PubEncrypt(k.get(), RandomBytes(SM2_MAX_PLAINTEXT + 1), 0);
    ASSERT_EQ(longer.size(), 234u);
    EXPECT_TRUE(PrivDecrypt(k.get(), longer, 0).empty());
    const Bytes one = PubEncrypt(k.get(), RandomBytes(1), 0);
    // 97 bytes hold the point and the hash but no message byte.
    EXPECT_TRUE(PrivDecrypt(k.get(), Part(one, 0, 97), 0).empty());
}

TEST(Sm2Method, DerBounds) {
    KeyPtr k(NewKeyPair());
    const Bytes raw = PubEncrypt(k.get(), RandomBytes(SM2_MAX_PLAINTEXT + 1), 0);
    // Every part comes unchanged from a real ciphertext, so the 137-byte body is the only thing
    // wrong with it.
    const Bytes tooLong =
        EncDer(Part(raw, 1, 32), Part(raw, 33, 32), Part(raw, 65, 32), Part(raw, 97, 137));
    EXPECT_TRUE(PrivDecrypt(k.get(), tooLong, SM2_PADDING_DER).empty());
    // The hash field has 33 bytes where an SM3 digest has 32.
    const Bytes longM =
        EncDer(Part(raw, 1, 32), Part(raw, 33, 32), RandomBytes(33), Part(raw, 97, 10));
    EXPECT_TRUE(PrivDecrypt(k.get(), longM, SM2_PADDING_DER).empty());
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_TRUE(PrivDecrypt(k.get(), junk, SM2_PADDING_DER).empty());
}

TEST(Sm2Method, DerCoordinateWithLeadingZeroIsPadded) {
    KeyPtr k(NewKeyPair());
    const Bytes m = RandomBytes(16);
    // About one ciphertext in 256 has an x below 2^248.
    for (int i = 0; i < 5000; ++i) {
        // Each round draws a new ephemeral point. The chance that 5000 rounds give no leading zero
        // is about 3 in a billion.
        const Bytes raw = PubEncrypt(k.get(), m, 0);
        if (raw[1] != 0) continue;
        // Starting at 2 skips the zero byte of x. Decryption has to put it back on the left, or y
        // and all that follows would shift by one byte.
        const Bytes shortX =
            EncDer(Part(raw, 2, 31), Part(raw, 33, 32), Part(raw, 65, 32), Part(raw, 97, 16));
        EXPECT_EQ(PrivDecrypt(k.get(), shortX, SM2_PADDING_DER), m);
        return;
    }
    FAIL() << "no ciphertext with a short x";
}

TEST(Sm2Method, ShortDigestsAreSignedAsThirtyTwoBytes) {
    KeyPtr k(NewKeyPair());
    const Bytes d20 = RandomBytes(20);
    // Twelve zeros in front of 20 bytes give the same number in 32 bytes, so one signature must
    // verify for both forms.
    Bytes d32(12, 0);
    d32.insert(d32.end(), d20.begin(), d20.end());
    // The longest DER signature: 2 + 2 * (2 + 33) = 72, with a sign byte on both r and s.
    unsigned char sig[72];
    unsigned int siglen = 0;
    const int n = SM2_sign(0, d20.data(), int(d20.size()), sig, &siglen, k.get());
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 72);
    EXPECT_EQ(unsigned(n), siglen);
    EXPECT_EQ(SM2_verify(0, d32.data(), int(d32.size()), sig, n, k.get()), 1);
    EXPECT_EQ(SM2_verify(0, d20.data(), int(d20.size()), sig, n, k.get()), 1);
    const Bytes d48 = RandomBytes(48);
    const int n48 = SM2_sign(0, d48.data(), int(d48.size()), sig, &siglen, k.get());
    ASSERT_GT(n48, 0);
    EXPECT_EQ(SM2_verify(0, d48.data(), int(d48.size()), sig, n48, k.get()), 1);
    EXPECT_EQ(soft_sm2_verify(0, nullptr, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(SM2_size(k.get()), 72);
    EXPECT_EQ(SM2_size(nullptr), 72);
}

TEST(Sm2Method, MalformedSignaturesAreRefused) {
    KeyPtr k(NewKeyPair());
    const Bytes d = RandomBytes(32);
    // Larger than the 72-byte maximum, so that writing sig[n] below stays inside the array.
    unsigned char sig[80];
    const int n = SM2_sign_digest(int(d.size()), d.data(), sig, k.get(), 0);
    ASSERT_GT(n, 0);
    sig[n] = 0;  // one trailing byte
    EXPECT_EQ(SM2_verify_digest(n + 1, sig, d.data(), int(d.size()), k.get(), 0), 0);
    EXPECT_EQ(SM2_verify_digest(n - 1, sig, d.data(), int(d.size()), k.get(), 0), 0);
    // The same buffer passes with its true length, so the two refusals above come from the length
    // alone.
    EXPECT_EQ(SM2_verify_digest(n, sig, d.data(), int(d.size()), k.get(), 0), 1);
}

TEST(Sm2Method, OnlyTheDerFormOfASignatureVerifies) {
    KeyPtr k(NewKeyPair());
    const Bytes d = RandomBytes(32);
    const Bytes der = SignWithHighR(k.get(), d);
    ASSERT_FALSE(der.empty()) << "no signature with a high r";
    const unsigned char* p = der.data();
    SM2_SIG* sig = d2i_SM2_SIG(nullptr, &p, long(der.size()));
    ASSERT_NE(sig, nullptr);
    const Bytes r = IntContent(sig->r), s = IntContent(sig->s);
    const Bytes rInt = Tlv(0x02, r), sInt = Tlv(0x02, s);
    SM2_SIG_free(sig);
    ASSERT_EQ(Tlv(0x30, Cat({rInt, sInt})), der);
    auto verifies = [&](const Bytes& b) {
        return SM2_verify_digest(int(b.size()), b.data(), d.data(), int(d.size()), k.get(), 0);
    };
    ASSERT_EQ(verifies(der), 1);
    const Form refused[] = {
        {"long-form SEQUENCE length", Tlv(0x30, Cat({rInt, sInt}), Len::Longer)},
        {"indefinite SEQUENCE length", Tlv(0x30, Cat({rInt, sInt}), Len::Indefinite)},
        {"long-form INTEGER length", Tlv(0x30, Cat({Tlv(0x02, r, Len::Longer), sInt}))},
        {"INTEGER with a surplus zero byte", Tlv(0x30, Cat({Tlv(0x02, Cat({{0x00}, r})), sInt}))},
        {"s with a surplus zero byte", Tlv(0x30, Cat({rInt, Tlv(0x02, Cat({{0x00}, s}))}))},
        {"r without its sign byte (negative)",
         Tlv(0x30, Cat({Tlv(0x02, Part(r, 1, r.size() - 1)), sInt}))},
        {"bytes after the SEQUENCE", Cat({der, {0x00}})},
        {"an element after s", Tlv(0x30, Cat({rInt, sInt, Tlv(0x05, {})}))},
    };
    for (const Form& f : refused) {
        EXPECT_EQ(verifies(f.bytes), 0) << f.name << ": " << ToHex(f.bytes);
    }
}

TEST(Sm2Method, OnlyTheDerFormOfACiphertextDecrypts) {
    KeyPtr k(NewKeyPair());
    const Bytes m = RandomBytes(32);
    // A ciphertext whose x has its top bit set, so that it can also be written as negative.
    Bytes der;
    SM2_ENC* enc = nullptr;
    for (int i = 0; i < 200 && enc == nullptr; ++i) {
        der = PubEncrypt(k.get(), m, SM2_PADDING_DER);
        const unsigned char* p = der.data();
        enc = d2i_SM2_ENC(nullptr, &p, long(der.size()));
        if (enc != nullptr && !BN_is_bit_set(enc->x, 255)) {
            SM2_ENC_free(enc);
            enc = nullptr;
        }
    }
    ASSERT_NE(enc, nullptr) << "no ciphertext with a high x";
    const Bytes x = IntContent(enc->x), y = IntContent(enc->y);
    const Bytes c3 = OctetsOf(enc->m), c2 = OctetsOf(enc->c);
    SM2_ENC_free(enc);
    const Bytes xInt = Tlv(0x02, x), yInt = Tlv(0x02, y);
    const Bytes mStr = Tlv(0x04, c3), cStr = Tlv(0x04, c2);
    ASSERT_EQ(Tlv(0x30, Cat({xInt, yInt, mStr, cStr})), der);
    ASSERT_EQ(PrivDecrypt(k.get(), der, SM2_PADDING_DER), m);
    ASSERT_EQ(PrivDecrypt(k.get(), der, 0), m);
    const Form refused[] = {
        {"bytes after the SEQUENCE", Cat({der, {0x00}})},
        {"long-form SEQUENCE length", Tlv(0x30, Cat({xInt, yInt, mStr, cStr}), Len::Longer)},
        {"indefinite SEQUENCE length", Tlv(0x30, Cat({xInt, yInt, mStr, cStr}), Len::Indefinite)},
        {"x with a surplus zero byte",
         Tlv(0x30, Cat({Tlv(0x02, Cat({{0x00}, x})), yInt, mStr, cStr}))},
        {"x without its sign byte (negative)",
         Tlv(0x30, Cat({Tlv(0x02, Part(x, 1, x.size() - 1)), yInt, mStr, cStr}))},
        {"long-form OCTET STRING length",
         Tlv(0x30, Cat({xInt, yInt, Tlv(0x04, c3, Len::Longer), cStr}))},
        {"C2 as a constructed OCTET STRING",
         Tlv(0x30, Cat({xInt, yInt, mStr,
                        Tlv(0x24, Cat({Tlv(0x04, Part(c2, 0, 16)),
                                       Tlv(0x04, Part(c2, 16, 16))}))}))},
    };
    for (const Form& f : refused) {
        EXPECT_TRUE(PrivDecrypt(k.get(), f.bytes, SM2_PADDING_DER).empty())
            << f.name << ": " << ToHex(f.bytes);
        EXPECT_TRUE(PrivDecrypt(k.get(), f.bytes, 0).empty()) << f.name;
    }
}

TEST(Sm2Method, KeyWithoutOctetsFailsCleanly) {
    KeyPtr k(SM2_new());
    const Bytes m = RandomBytes(8);
    unsigned char out[200];
    EXPECT_EQ(SM2_public_encrypt(int(m.size()), m.data(), out, sizeof(out), k.get(), 0), 0);
    unsigned char sig[72];
    EXPECT_EQ(SM2_sign_digest(int(m.size()), m.data(), sig, k.get(), 0), 0);
    // A null signature pointer asks for the size, which is answered even though the key has no
    // octets.
    EXPECT_EQ(SM2_sign_digest(int(m.size()), m.data(), nullptr, k.get(), 0), 72);  // size only
}
