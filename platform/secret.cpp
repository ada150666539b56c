#include "platform/secret.h"
#include <wincrypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include "control/startup.h"

namespace {

constexpr int kBufferSize = 1024;  // clear bytes, blobs and Base64 text, terminator included
const wchar_t kDescription[] = L"Pell";

// A conversion buffer from text.h, wiped and freed on scope exit.
template <typename T>
class WipedAlloc {
public:
    // Takes ownership of p, which may be null. The wipe covers all 1024 elements whatever the text
    // length, so p must point to at least that many and come from the malloc family.
    explicit WipedAlloc(T* p) : m_p(p) {}
    ~WipedAlloc() {
        if (m_p) {
            SecureZeroMemory(m_p, kBufferSize * sizeof(T));
            free(m_p);
        }
    }
    WipedAlloc(const WipedAlloc&) = delete;
    WipedAlloc& operator=(const WipedAlloc&) = delete;
    T* get() const { return m_p; }

private:
    T* m_p;
};

// The blob that a data-protection call returned, wiped and freed on scope exit.
class ProtectedBlob {
public:
    ProtectedBlob() { m_blob.pbData = nullptr; m_blob.cbData = 0; }
    ~ProtectedBlob() {
        if (m_blob.pbData) {
            SecureZeroMemory(m_blob.pbData, m_blob.cbData);
            // The data-protection calls allocate their output with LocalAlloc, so free or delete
            // would be the wrong release here.
            LocalFree(m_blob.pbData);
        }
    }
    ProtectedBlob(const ProtectedBlob&) = delete;
    ProtectedBlob& operator=(const ProtectedBlob&) = delete;
    // Meant for one API call per object: a second call would overwrite pbData and lose the first
    // allocation.
    DATA_BLOB* put() { return &m_blob; }
    const DATA_BLOB& get() const { return m_blob; }

private:
    DATA_BLOB m_blob;
};

bool CopyOut(const wchar_t* pszText, wchar_t* pszOut, size_t nCapacity) {
    size_t n = wcslen(pszText);
    // The terminator needs room too: a text of 5 characters fits a capacity of 6 but not 5.
    // Checking before the copy is what leaves the output untouched on failure.
    if (n >= nCapacity) return false;
    memcpy(pszOut, pszText, (n + 1) * sizeof(wchar_t));
    return true;
}

// The clear text as OEM bytes, exactly: a character that the OEM code page lacks (or would
// only stand for by a look-alike) is refused, never stored as "?", which would be what the
// next run sends as the password. False also when it does not fit kBufferSize.
bool ToOemExact(const wchar_t* pszClear, char* pszOut) {
    pszOut[0] = '\0';
    if (!*pszClear) return true;
    const UINT uCodePage = GetOEMCP();
    const bool bUtf8 = uCodePage == CP_UTF8;
    const DWORD dwFlags = bUtf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL bDefault = FALSE;
    int n = WideCharToMultiByte(uCodePage, dwFlags, pszClear, -1, pszOut, kBufferSize, nullptr,
                                bUtf8 ? nullptr : &bDefault);
    if (n <= 0 || bDefault) return false;
    const size_t nText = wcslen(pszClear) + 1;
    corvane::SecretBuffer<wchar_t> back(kBufferSize);
    int nBack = MultiByteToWideChar(uCodePage, MB_ERR_INVALID_CHARS, pszOut, -1, back.data(), kBufferSize);
    return nBack > 0 && static_cast<size_t>(nBack) == nText && wmemcmp(back.data(), pszClear, nText) == 0;
}

}  // namespace

bool CanProtectSecret(const wchar_t* pszClear) {
    if (!pszClear) return false;
    try {
        corvane::SecretBuffer<char> clear(kBufferSize);
        return ToOemExact(pszClear, clear.data());
    } catch (...) {
        return false;
    }
}

const wchar_t* SecretNotStorableText() {
    return g_wUILangId == 2052
               ? L"\x5BC6\x7801\x6216PIN\x7801\x542B\x6709\x65E0\x6CD5\x4FDD\x5B58\x7684\x5B57\x7B26\xFF0C"
                 L"\x672A\x8BB0\x4F4F"
               : L"The password or PIN holds characters that cannot be stored; it is not remembered";
}

bool EncryptPassword(const wchar_t* pszClear, wchar_t* pszOut, size_t nCapacity) {
    if (!pszClear || !pszOut || nCapacity == 0) return false;
    try {
        corvane::SecretBuffer<char> clear(kBufferSize);
        if (!ToOemExact(pszClear, clear.data())) return false;
        clear.data()[kBufferSize - 1] = '\0';

        DATA_BLOB in;
        in.pbData = reinterpret_cast<BYTE*>(clear.data());
        in.cbData = static_cast<DWORD>(strlen(clear.data()));
        ProtectedBlob blob;
        if (!CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN, blob.put()))
            return false;

        char szBase64[kBufferSize] = {};
        int nSize = kBufferSize - 1;
        if (!Base64Encode(blob.get().pbData, static_cast<int>(blob.get().cbData), szBase64, &nSize, 0))
            return false;
        if (nSize < 0 || nSize >= kBufferSize) return false;
        szBase64[nSize] = '\0';

        WipedAlloc<wchar_t> wide(AnsiToWideAlloc(szBase64));
        if (!wide.get()) return false;
        return CopyOut(wide.get(), pszOut, nCapacity);
    } catch (...) {
        return false;
    }
}

bool DecryptPassword(const wchar_t* pszProtected, wchar_t* pszOut, size_t nCapacity) {
    if (!pszProtected || !pszOut || nCapacity == 0) return false;
    try {
        WipedAlloc<char> text(WideToOemAlloc(pszProtected));
        if (!text.get()) return false;
        text.get()[kBufferSize - 1] = '\0';

        BYTE blobBytes[kBufferSize] = {};
        int nSize = kBufferSize - 1;
        if (!Base64Decode(text.get(), static_cast<int>(strlen(text.get())), blobBytes, &nSize))
            return false;
        // An empty result is refused before the API sees it, since no protected blob has zero
        // bytes.
        if (nSize <= 0 || nSize >= kBufferSize) return false;

        DATA_BLOB in;
        in.pbData = blobBytes;
        in.cbData = static_cast<DWORD>(nSize);
        ProtectedBlob clear;
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                                clear.put()))
            return false;
        // 1023 bytes still pass; 1024 would leave no place for the terminator written below.
        if (clear.get().cbData >= static_cast<DWORD>(kBufferSize)) return false;

        corvane::SecretBuffer<char> bytes(kBufferSize);
        // A blob of an empty text may come back with no bytes, and then there is nothing to copy
        // from.
        if (clear.get().cbData) memcpy(bytes.data(), clear.get().pbData, clear.get().cbData);
        bytes.data()[clear.get().cbData] = '\0';

        corvane::SecretBuffer<wchar_t> wide(kBufferSize);
        // The length of -1 makes the conversion include the terminator. The code page has to match
        // the one used for encryption, or characters outside ASCII come back changed. An empty
        // text skips the call.
        if (bytes.data()[0] &&
            MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), -1, wide.data(), kBufferSize) == 0)
            return false;
        return CopyOut(wide.data(), pszOut, nCapacity);
    } catch (...) {
        return false;
    }
}

bool EncryptPasswordIfSet(const wchar_t* pszClear, wchar_t* pszOut, size_t nCapacity) {
    // An empty input gives false just as a failure does, so a caller that must tell them apart has
    // to test the input itself. The capacity is checked in EncryptPassword.
    if (!pszClear || !pszOut || !*pszClear) return false;
    return EncryptPassword(pszClear, pszOut, nCapacity);
}

bool DecryptPasswordIfSet(const wchar_t* pszProtected, wchar_t* pszOut, size_t nCapacity) {
    if (!pszProtected || !pszOut || !*pszProtected) return false;
    return DecryptPassword(pszProtected, pszOut, nCapacity);
}

int FileExists(const wchar_t* pszPath) {
    if (!pszPath) return 0;
    // This tests access as well as presence: a file that the user may not read, or that another
    // process holds open for writing, gives 0. So does a directory, which CreateFileW does not
    // open without FILE_FLAG_BACKUP_SEMANTICS.
    corvane::UniqueHandle h(CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    return h ? 1 : 0;
}

// ---- Routines that nothing in the program calls ---------------------------------------------


namespace {

// A scrambler, not protection: the table only keeps casual eyes off.
const BYTE kXorTable[6] = {0x5A, 0xC3, 0x17, 0x8E, 0x61, 0xB4};
const wchar_t kContainer[] = L"Corvane";
// CryptoAPI takes the key length in bits from the upper 16 bits of the flags: 0x0080 there is 128.
constexpr DWORD kRc4Bits128 = 0x00800000;
constexpr DWORD kChunk = 1000;
// CryptEncrypt works in place and needs room for its output. RC4 is a stream cipher, so 1000 bytes
// stay 1000 and the 8 spare bytes remain unused; a block cipher would need room for padding.
constexpr DWORD kChunkBuffer = 1008;

// Declare it before the keys and hashes made from it: destructors run in reverse order, and those
// handles must go before the context is released.
struct CryptProv {
    HCRYPTPROV h = 0;
    ~CryptProv() {
        if (h && !CryptReleaseContext(h, 0))
            WriteLog(LOG_ERR, L"Error during CryptReleaseContext [%d]\n", GetLastError());
    }
};
struct CryptKey {
    HCRYPTKEY h = 0;
    ~CryptKey() { if (h) CryptDestroyKey(h); }
};
struct CryptHash {
    HCRYPTHASH h = 0;
    ~CryptHash() { if (h) CryptDestroyHash(h); }
};
struct File {
    FILE* f = nullptr;
    ~File() { if (f) fclose(f); }
};

// Opens the user's named container and creates it when it does not exist yet; other errors are
// logged and returned. On failure the handle is set to 0, so that the destructor has nothing to
// release.
bool AcquireContainer(CryptProv* pProv) {
    if (CryptAcquireContextW(&pProv->h, kContainer, nullptr, PROV_RSA_FULL, 0)) return true;
    if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET) &&
        CryptAcquireContextW(&pProv->h, kContainer, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        return true;
    WriteLog(LOG_ERR, L"Error during CryptAcquireContext [%d]\n", GetLastError());
    pProv->h = 0;
    return false;
}

bool DeriveKey(HCRYPTPROV hProv, const wchar_t* pszPassword, CryptKey* pKey) {
    CryptHash hash;
    if (!CryptCreateHash(hProv, CALG_MD5, 0, 0, &hash.h)) {
        WriteLog(LOG_ERR, L"Error during CryptCreateHash [%d]\n", GetLastError());
        return false;
    }
    // Counts the bytes of the UTF-16 text without its terminator: "abc" hashes 6 bytes. A password
    // that is empty but not null still comes this way, with 0 bytes.
    DWORD cb = static_cast<DWORD>(wcslen(pszPassword) * sizeof(wchar_t));
    if (!CryptHashData(hash.h, reinterpret_cast<const BYTE*>(pszPassword), cb, 0)) {
        WriteLog(LOG_ERR, L"Error during CryptHashData [%d]\n", GetLastError());
        return false;
    }
    // The same password gives the same key, so DecryptFileToData can derive it again and the file
    // needs no header in this mode.
    if (!CryptDeriveKey(hProv, CALG_RC4, hash.h, kRc4Bits128, &pKey->h)) {
        WriteLog(LOG_ERR, L"Error during CryptDeriveKey [%d]\n", GetLastError());
        return false;
    }
    if (!CryptDestroyHash(hash.h)) WriteLog(LOG_ERR, L"Error during CryptDestroyHash [%d]\n", GetLastError());
    // The hash was destroyed by hand so that a failure could be logged; clearing the handle keeps
    // the destructor from destroying it twice.
    hash.h = 0;
    return true;
}

// The container's key-exchange key, made on first use.
bool GetExchangeKey(HCRYPTPROV hProv, CryptKey* pKey) {
    if (CryptGetUserKey(hProv, AT_KEYEXCHANGE, &pKey->h)) return true;
    if (GetLastError() == static_cast<DWORD>(NTE_NO_KEY) && CryptGenKey(hProv, AT_KEYEXCHANGE, 0, &pKey->h))
        return true;
    WriteLog(LOG_ERR, L"User public key is not available and may not exist\n");
    pKey->h = 0;
    return false;
}

// Makes a random RC4 key and writes it as a 4-byte length followed by the wrapped key. It must run
// before any ciphertext is written, because ReadSessionKey expects this header at the start of the
// file. CRYPT_EXPORTABLE is needed for the export below.
bool WriteSessionKey(HCRYPTPROV hProv, FILE* f, CryptKey* pKey) {
    if (!CryptGenKey(hProv, CALG_RC4, kRc4Bits128 | CRYPT_EXPORTABLE, &pKey->h)) {
        WriteLog(LOG_ERR, L"Error during CryptGenKey [%d]\n", GetLastError());
        return false;
    }
    CryptKey xchg;
    if (!GetExchangeKey(hProv, &xchg)) return false;
    DWORD cbBlob = 0;
    // The call with a null buffer reports the size; the second call fills the blob and sets cbBlob
    // to the bytes used.
    if (!CryptExportKey(pKey->h, xchg.h, SIMPLEBLOB, 0, nullptr, &cbBlob)) {
        WriteLog(LOG_ERR, L"Error computing BLOB length\n");
        return false;
    }
    std::vector<BYTE> blob(cbBlob);
    if (!CryptExportKey(pKey->h, xchg.h, SIMPLEBLOB, 0, blob.data(), &cbBlob)) {
        WriteLog(LOG_ERR, L"Error during CryptExportKey [%d]\n", GetLastError());
        return false;
    }
    // Low byte first: a length of 300 (0x012C) is stored as 2C 01 00 00.
    BYTE len[4] = {BYTE(cbBlob), BYTE(cbBlob >> 8), BYTE(cbBlob >> 16), BYTE(cbBlob >> 24)};
    if (fwrite(len, 1, 4, f) != 4 || fwrite(blob.data(), 1, cbBlob, f) != cbBlob || ferror(f)) {
        WriteLog(LOG_ERR, L"Error writing header\n");
        return false;
    }
    return true;
}

bool ReadSessionKey(HCRYPTPROV hProv, FILE* f, CryptKey* pKey) {
    BYTE len[4];
    if (fread(len, 1, 4, f) != 4) {
        WriteLog(LOG_ERR, L"Error reading file header\n");
        return false;
    }
    // The top byte is widened before the shift, since a value of 0x80 or more would otherwise run
    // into the sign bit of int.
    DWORD cbBlob = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<DWORD>(len[3]) << 24);
    // The length comes from the file, so it is bounded before it sizes an allocation. A file
    // written with a password has no header, and its first four ciphertext bytes would be read as
    // this length.
    if (cbBlob == 0 || cbBlob > 4096) {
        WriteLog(LOG_ERR, L"Memory allocation error\n");
        return false;
    }
    std::vector<BYTE> blob(cbBlob);
    if (fread(blob.data(), 1, cbBlob, f) != cbBlob) {
        WriteLog(LOG_ERR, L"Error reading file header\n");
        return false;
    }
    CryptKey xchg;
    // The exchange key is looked up and not created here: a new one could not unwrap a blob made
    // with the old one.
    if (!CryptGetUserKey(hProv, AT_KEYEXCHANGE, &xchg.h)) {
        WriteLog(LOG_ERR, L"User public key is not available and may not exist\n");
        return false;
    }
    if (!CryptImportKey(hProv, blob.data(), cbBlob, xchg.h, 0, &pKey->h)) {
        WriteLog(LOG_ERR, L"Error during CryptImportKey [%d]\n", GetLastError());
        return false;
    }
    return true;
}

}  // namespace

int ComputeMD5(const BYTE* pData, DWORD dwLength, BYTE* pDigest) {
    if (!pData) return -1;
    try {
        HCRYPTPROV hProv = 0;
        // CRYPT_VERIFYCONTEXT avoids a stored key container, which hashing does not need.
        if (!CryptAcquireContextW(&hProv, nullptr, L"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL,
                                  CRYPT_VERIFYCONTEXT))
            return 0;
        HCRYPTHASH hHash = 0;
        BYTE digest[16];
        DWORD cb = sizeof(digest);
        // Each step runs only if the one before it succeeded. The digest is built locally, so
        // pDigest receives 16 bytes or none.
        if (CryptCreateHash(hProv, CALG_MD5, 0, 0, &hHash) && CryptHashData(hHash, pData, dwLength, 0) &&
            CryptGetHashParam(hHash, HP_HASHVAL, digest, &cb, 0) && cb == sizeof(digest) && pDigest)
            memcpy(pDigest, digest, sizeof(digest));
        if (hHash) CryptDestroyHash(hHash);
        CryptReleaseContext(hProv, 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

bool XorScramble(const BYTE* pIn, BYTE* pOut, size_t nLength) {
    if ((!pIn || !pOut) && nLength) return false;
    // The output is cleared before the input is read, so the two buffers must not overlap;
    // scrambling in place would lose the input.
    if (nLength) memset(pOut, 0, nLength);
    for (size_t i = 0; i < nLength; ++i) pOut[i] = pIn[i] ^ kXorTable[i % sizeof(kXorTable)];
    return true;
}

bool XorScrambleText(const BYTE* pIn, size_t nLength, BYTE* pOut) {
    // The limit of 511 leaves the last of the 512 bytes zero. The output gets no terminator and no
    // count is reported.
    if (!pIn || !pOut || nLength > 511) return false;
    BYTE buffer[512] = {};
    if (!XorScramble(pIn, buffer, nLength)) return false;
    size_t n = strnlen(reinterpret_cast<const char*>(buffer), sizeof(buffer));
    memcpy(pOut, buffer, n);
    SecureZeroMemory(buffer, sizeof(buffer));
    return true;
}

bool EncryptDataToFile(const BYTE* pData, DWORD dwLength, const wchar_t* pszPath, const wchar_t* pszPassword) {
    if ((!pData && dwLength) || !pszPath) return false;
    File file;
    // Mode wb empties an existing file before any key is ready, so a later failure leaves an empty
    // or partial file behind.
    if (WfopenS(&file.f, pszPath, L"wb") != 0 || !file.f) {
        WriteLog(LOG_ERR, L"Error opening destination ciphertext file: %s\n", pszPath);
        return false;
    }
    CryptProv prov;
    CryptKey key;
    if (!AcquireContainer(&prov)) return false;
    if (pszPassword ? !DeriveKey(prov.h, pszPassword, &key) : !WriteSessionKey(prov.h, file.f, &key)) return false;
    BYTE buffer[kChunkBuffer];
    for (DWORD nDone = 0;;) {
        DWORD n = dwLength - nDone < kChunk ? dwLength - nDone : kChunk;
        // For 2500 bytes the chunks are 1000, 1000 and 500, and the third is final because 2000 +
        // 500 reaches the length. With no data, a single final call with 0 bytes ends the loop.
        BOOL bFinal = nDone + n >= dwLength;
        if (n) memcpy(buffer, pData + nDone, n);
        DWORD cb = n;
        if (!CryptEncrypt(key.h, 0, bFinal, 0, buffer, &cb, kChunkBuffer)) {
            WriteLog(LOG_ERR, L"Error during CryptEncrypt [%d]\n", GetLastError());
            return false;
        }
        if (fwrite(buffer, 1, cb, file.f) != cb || ferror(file.f)) {
            WriteLog(LOG_ERR, L"Error writing ciphertext\n");
            return false;
        }
        nDone += n;
        if (bFinal) break;
    }
    SecureZeroMemory(buffer, sizeof(buffer));
    FILE* f = file.f;
    // Ownership is taken back so that the result of fclose can be checked: buffered data may fail
    // to reach the disk only at this point.
    file.f = nullptr;
    if (fclose(f) != 0) {
        WriteLog(LOG_ERR, L"Error closing destination file\n");
        return false;
    }
    return true;
}

bool DecryptFileToData(BYTE* pOut, DWORD* pdwCapacity, const wchar_t* pszPath, const wchar_t* pszPassword) {
    if (!pOut || !pdwCapacity || !pszPath) return false;
    File file;
    if (WfopenS(&file.f, pszPath, L"rb") != 0 || !file.f) {
        WriteLog(LOG_ERR, L"Error opening ciphertext file!\n");
        return false;
    }
    CryptProv prov;
    CryptKey key;
    if (!AcquireContainer(&prov)) return false;
    if (pszPassword ? !DeriveKey(prov.h, pszPassword, &key) : !ReadSessionKey(prov.h, file.f, &key)) return false;
    BYTE buffer[kChunkBuffer];
    DWORD nTotal = 0;
    for (;;) {
        DWORD cb = static_cast<DWORD>(fread(buffer, 1, kChunk, file.f));
        if (ferror(file.f)) {
            WriteLog(LOG_ERR, L"Error reading ciphertext!\n");
            return false;
        }
        // The end shows only when a read comes up short. For exactly 1000 ciphertext bytes the
        // first pass is not final, and a second one with 0 bytes closes the stream.
        BOOL bFinal = feof(file.f) ? TRUE : FALSE;
        if (!CryptDecrypt(key.h, 0, bFinal, 0, buffer, &cb)) {
            WriteLog(LOG_ERR, L"Error during CryptDecrypt [%d]\n", GetLastError());
            return false;
        }
        // Checked before each copy. On failure pOut may already hold earlier chunks, while
        // *pdwCapacity keeps its input value.
        if (nTotal + cb > *pdwCapacity) {
            WriteLog(LOG_ERR, L"Too small buffer!\n");
            return false;
        }
        memcpy(pOut + nTotal, buffer, cb);
        nTotal += cb;
        if (bFinal) break;
    }
    SecureZeroMemory(buffer, sizeof(buffer));
    FILE* f = file.f;
    file.f = nullptr;
    // By now the data is complete in pOut, so a failed close is logged but does not change the
    // result.
    if (fclose(f) != 0) WriteLog(LOG_ERR, L"Error closing source file\n");
    *pdwCapacity = nTotal;
    return true;
}
