// The key-derivation function of ANSI X9.63 without shared information, as GM/T 0003.4 uses
// it: blocks H(Z || counter) with a 32-bit big-endian counter from 1.
#pragma once
#include <openssl/evp.h>

#include <cstddef>

// Writes *outlen bytes (the length is read, not changed) and returns out; null when the
// digest fails, with the output wiped.
typedef void* (*X963_KDF_FN)(const void* in, size_t inlen, void* out, size_t* outlen);

void* x963_kdf_md5(const void* in, size_t inlen, void* out, size_t* outlen);
void* x963_kdf_ripemd160(const void* in, size_t inlen, void* out, size_t* outlen);
void* x963_kdf_sha1(const void* in, size_t inlen, void* out, size_t* outlen);
void* x963_kdf_sha224(const void* in, size_t inlen, void* out, size_t* outlen);
void* x963_kdf_sha256(const void* in, size_t inlen, void* out, size_t* outlen);
void* x963_kdf_sha384(const void* in, size_t inlen, void* out, size_t* outlen);
void* x963_kdf_sha512(const void* in, size_t inlen, void* out, size_t* outlen);
void* x963_kdf_whirlpool(const void* in, size_t inlen, void* out, size_t* outlen);
void* x963_kdf_sm3(const void* in, size_t inlen, void* out, size_t* outlen);

// The function for one of the nine digest records (matched by identity), null for any other.
X963_KDF_FN x963_kdf_by_md(const EVP_MD* md);
