// Measures SM3 and SM2 of the GM code against libcrypto's own, interleaved in one process
// after a warm-up, and prints each rate and the ratio ours / libcrypto's; SM2 sign and
// verify also against libcrypto's P-256 ECDSA. Not a test: the figures depend on the machine
// and nothing is asserted.
//   gm_crypto_bench [seconds per sample, default 0.2] [samples, default 5]
#include "crypto/crypto-midware/sm2_bridge.h"
#include "crypto/sm2/sm2.h"
#include "crypto/sm2/sm3.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Op = std::function<bool()>;

// Main sets this and the sample count before the first measurement, and both must be above zero.
// It is a minimum: a sample ends only after a full batch of operations.
double g_sampleSeconds = 0.2;
// With the defaults a printed row takes about 2.4 s: one warm-up and five samples make six runs a
// side, twelve in all, at 0.2 s each.
int g_samples = 5;

// Operations per second over one sample.
double Rate(const Op& op) {
    long n = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(g_sampleSeconds);
    auto now = start;
    do {
        // The clock is read once per eight operations, so that its cost weighs little on the short
        // ones. At least eight run even if the first outlasts the sample.
        for (int i = 0; i < 8; ++i) {
            // A failing call can return early and would pass for a fast one, so a single failure
            // ends the whole program.
            if (!op()) {
                fprintf(stderr, "operation failed\n");
                exit(1);
            }
        }
        n += 8;
        now = Clock::now();
    } while (now < until);
    // Divides by the time really spent, not the time asked for: 80 operations that end at 0.25 s
    // count as 320 per second, not 400.
    return n / std::chrono::duration<double>(now - start).count();
}

// Best of the samples on each side, the two sides taking turns.
void Compare(const char* what, double unitsPerOp, const char* unit, const Op& ours,
             const Op& theirs) {
    // Both warm-up rates are thrown away, so first-use costs stay out of the samples.
    Rate(ours);
    Rate(theirs);
    double bestOurs = 0, bestTheirs = 0;
    for (int i = 0; i < g_samples; ++i) {
        // Taking the maximum drops the samples that other load on the machine slowed down.
        bestOurs = std::max(bestOurs, Rate(ours));
        bestTheirs = std::max(bestTheirs, Rate(theirs));
    }
    // The unit factor scales both printed rates and cancels out of the ratio. Above 1.00 ours is
    // the faster side.
    printf("%-22s ours %12.1f %-6s libcrypto %12.1f %-6s ratio %.2f\n", what, bestOurs * unitsPerOp,
           unit, bestTheirs * unitsPerOp, unit, bestOurs / bestTheirs);
    fflush(stdout);
}

void BenchSm3(EVP_MD* md, EVP_MD_CTX* ctx) {
    // Sizes and names pair up by index, and the loop bound and the buffer length must follow any
    // change here. The buffer has to hold the largest size.
    const size_t sizes[] = {64, 1024, 16384, 1 << 20};
    const char* names[] = {"SM3 64 B", "SM3 1 KiB", "SM3 16 KiB", "SM3 1 MiB"};
    std::vector<unsigned char> data(1 << 20);
    RAND_bytes(data.data(), int(data.size()));
    unsigned char out[32];
    for (int i = 0; i < 4; ++i) {
        const size_t n = sizes[i];
        // One operation hashes n bytes, so the factor is n as a fraction of a MiB: for 64 bytes it
        // is 1/16384, and 1,638,400 operations per second print as 100.0 MiB/s.
        Compare(
            names[i], double(n) / (1 << 20), "MiB/s",
            [&] {
                sm3(data.data(), n, out);
                return true;
            },
            [&] {
                unsigned int len = 0;
                // The one context serves every digest. It must be initialised again each time,
                // because the final call ends the running hash.
                return EVP_DigestInit_ex2(ctx, md, nullptr) &&
                       EVP_DigestUpdate(ctx, data.data(), n) && EVP_DigestFinal_ex(ctx, out, &len);
            });
    }
}

// Holds one context per operation, each initialised once, so that the timed calls pay for neither
// allocation nor set-up. The contexts keep their own references to the key.
struct TheirSm2 {
    EVP_PKEY_CTX* sign;
    EVP_PKEY_CTX* verify;
    EVP_PKEY_CTX* enc;
    EVP_PKEY_CTX* dec;
    explicit TheirSm2(EVP_PKEY* pkey)
        : sign(EVP_PKEY_CTX_new(pkey, nullptr)),
          verify(EVP_PKEY_CTX_new(pkey, nullptr)),
          enc(EVP_PKEY_CTX_new(pkey, nullptr)),
          dec(EVP_PKEY_CTX_new(pkey, nullptr)) {
        // The init calls also fail on a null context, so this one test covers failed allocations
        // as well.
        if (EVP_PKEY_sign_init(sign) != 1 || EVP_PKEY_verify_init(verify) != 1 ||
            EVP_PKEY_encrypt_init(enc) != 1 || EVP_PKEY_decrypt_init(dec) != 1) {
            fprintf(stderr, "libcrypto SM2 set-up failed\n");
            exit(1);
        }
    }
    ~TheirSm2() {
        EVP_PKEY_CTX_free(sign);
        EVP_PKEY_CTX_free(verify);
        EVP_PKEY_CTX_free(enc);
        EVP_PKEY_CTX_free(dec);
    }
};

struct TheirEcdsa {
    EVP_PKEY_CTX* sign;
    EVP_PKEY_CTX* verify;
    explicit TheirEcdsa(EVP_PKEY* pkey)
        : sign(EVP_PKEY_CTX_new(pkey, nullptr)), verify(EVP_PKEY_CTX_new(pkey, nullptr)) {
        if (EVP_PKEY_sign_init(sign) != 1 || EVP_PKEY_verify_init(verify) != 1) {
            fprintf(stderr, "libcrypto ECDSA set-up failed\n");
            exit(1);
        }
    }
    ~TheirEcdsa() {
        EVP_PKEY_CTX_free(sign);
        EVP_PKEY_CTX_free(verify);
    }
};

// The same SM2 sign and verify against libcrypto's ECDSA on P-256, the fastest curve it has
// of the same size: the floor an SM2 implementation of the same care would reach.
void BenchAgainstP256(SM2* key, const unsigned char* dgst, const unsigned char* sig, int siglen) {
    EVP_PKEY* p256 = EVP_EC_gen("P-256");
    if (p256 == nullptr) {
        fprintf(stderr, "P-256 key generation failed\n");
        exit(1);
    }
    TheirEcdsa ecdsa(p256);
    // A DER signature of two 256-bit integers takes at most 72 bytes, so 80 are enough.
    unsigned char p256Sig[80], scratch[80];
    size_t p256Siglen = sizeof(p256Sig);
    // Made once, outside the timing, to give the verify case a valid input. The length goes in as
    // the buffer size and comes back as the bytes written.
    if (EVP_PKEY_sign(ecdsa.sign, p256Sig, &p256Siglen, dgst, 32) != 1) exit(1);
    Compare(
        "SM2 sign / P-256", 1, "op/s",
        [&] { return SM2_sign_digest(32, dgst, scratch, key, 0) > 0; },
        [&] {
            // Reset for each call, because signing overwrites it with the actual length.
            size_t n = sizeof(scratch);
            return EVP_PKEY_sign(ecdsa.sign, scratch, &n, dgst, 32) == 1;
        });
    Compare(
        "SM2 verify / P-256", 1, "op/s",
        [&] { return SM2_verify_digest(siglen, sig, dgst, 32, key, 0) == 1; },
        [&] { return EVP_PKEY_verify(ecdsa.verify, p256Sig, p256Siglen, dgst, 32) == 1; });
    // The contexts in ecdsa are freed only on return, after this, which their own references to
    // the key allow.
    EVP_PKEY_free(p256);
}

void BenchSm2() {
    SM2* key = SM2_new();
    if (key == nullptr || key->meth->sm2_keygen(key) != 1) exit(1);
    EVP_PKEY* pkey = SM2_to_EVP_PKEY(key);
    if (pkey == nullptr) exit(1);
    TheirSm2 them(pkey);
    unsigned char dgst[32], sig[80], theirSig[80], scratch[80], ct[256], theirCt[256], pt[256];
    RAND_bytes(dgst, sizeof(dgst));
    // Signatures and ciphertexts are prepared before any timing, and each side later verifies and
    // decrypts its own.
    const int siglen = SM2_sign_digest(32, dgst, sig, key, 0);
    size_t theirSiglen = sizeof(theirSig);
    EVP_PKEY_sign(them.sign, theirSig, &theirSiglen, dgst, 32);
    // The 32-byte message gains a curve point of two 32-byte coordinates and a 32-byte hash: 128
    // bytes before the DER framing, well within 256.
    const int ctlen = SM2_public_encrypt(32, dgst, ct, sizeof(ct), key, SM2_PADDING_DER);
    size_t theirCtlen = sizeof(theirCt);
    EVP_PKEY_encrypt(them.enc, theirCt, &theirCtlen, dgst, 32);

    Compare(
        "SM2 sign", 1, "op/s", [&] { return SM2_sign_digest(32, dgst, scratch, key, 0) > 0; },
        [&] {
            size_t n = sizeof(scratch);
            return EVP_PKEY_sign(them.sign, scratch, &n, dgst, 32) == 1;
        });
    Compare(
        "SM2 verify", 1, "op/s",
        [&] { return SM2_verify_digest(siglen, sig, dgst, 32, key, 0) == 1; },
        [&] { return EVP_PKEY_verify(them.verify, theirSig, theirSiglen, dgst, 32) == 1; });
    // Both sides encrypt into pt, which leaves ct and theirCt intact for the decrypt case.
    Compare(
        "SM2 encrypt 32 B", 1, "op/s",
        [&] { return SM2_public_encrypt(32, dgst, pt, sizeof(pt), key, SM2_PADDING_DER) > 0; },
        [&] {
            size_t n = sizeof(pt);
            return EVP_PKEY_encrypt(them.enc, pt, &n, dgst, 32) == 1;
        });
    Compare(
        "SM2 decrypt 32 B", 1, "op/s",
        [&] { return SM2_private_decrypt(ctlen, ct, pt, sizeof(pt), key, SM2_PADDING_DER) == 32; },
        [&] {
            size_t n = sizeof(pt);
            return EVP_PKEY_decrypt(them.dec, pt, &n, theirCt, theirCtlen) == 1;
        });
    BenchAgainstP256(key, dgst, sig, siglen);
    EVP_PKEY_free(pkey);
    SM2_free(key);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0 here and in atoi, and so ends in the usage message.
    if (argc > 1) g_sampleSeconds = atof(argv[1]);
    if (argc > 2) g_samples = atoi(argv[2]);
    if (g_sampleSeconds <= 0 || g_samples <= 0) {
        fprintf(stderr, "usage: gm_crypto_bench [seconds per sample] [samples]\n");
        return 2;
    }
    // Fetched once, so that no timed digest includes the algorithm lookup. The result is null when
    // no loaded provider offers SM3.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (md == nullptr || ctx == nullptr) return 1;
    BenchSm3(md, ctx);
    BenchSm2();
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return 0;
}
