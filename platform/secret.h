// Protection of stored secrets: a password or PIN becomes a text that only the same Windows
// user can turn back (data-protection API, then Base64), and back again.
#pragma once
#include <windows.h>
#include <cstddef>

constexpr size_t PROTECTED_TEXT_LEN = 2048;  // room callers give the protected text

// Clear text (at most 1023 bytes in the OEM code page) to protected text. False, with the
// output untouched, when protection fails or the result does not fit, and when the OEM code
// page cannot hold the clear text exactly (it would come back as another secret).
// Secrets are stored as OEM bytes: files of earlier runs read the same.
bool EncryptPassword(const wchar_t* pszClear, wchar_t* pszOut, size_t nCapacity);
// The clear text can be protected and comes back the same (see EncryptPassword).
bool CanProtectSecret(const wchar_t* pszClear);
// The refusal shown where a secret to remember cannot be stored, in the interface language.
const wchar_t* SecretNotStorableText();
// Protected text back to clear text. False, with the output untouched, when the text is not
// a blob of the current user or the result does not fit.
bool DecryptPassword(const wchar_t* pszProtected, wchar_t* pszOut, size_t nCapacity);
// The same, only when both texts are given and the input is not empty.
bool EncryptPasswordIfSet(const wchar_t* pszClear, wchar_t* pszOut, size_t nCapacity);
bool DecryptPasswordIfSet(const wchar_t* pszProtected, wchar_t* pszOut, size_t nCapacity);

// 1 when the file can be opened for reading, else 0.
int FileExists(const wchar_t* pszPath);

// ---- Routines that nothing in the program calls ----
// MD5 of the bytes into 16 bytes: 0, or -1 for null bytes. A failing step leaves the output
// untouched and still gives 0.
int ComputeMD5(const BYTE* pData, DWORD dwLength, BYTE* pDigest);
// XOR with a six-byte table; applying it twice gives the input back.
bool XorScramble(const BYTE* pIn, BYTE* pOut, size_t nLength);
// Scrambles at most 511 bytes and copies the bytes before the first zero byte to the output.
bool XorScrambleText(const BYTE* pIn, size_t nLength, BYTE* pOut);
// RC4 (128-bit) file encryption in the key container "Corvane": with a password the key is
// derived from its MD5, without one a random session key is stored in the file as a
// SIMPLEBLOB under the container's key-exchange key.
bool EncryptDataToFile(const BYTE* pData, DWORD dwLength, const wchar_t* pszPath, const wchar_t* pszPassword);
// pdwCapacity: room in bytes in, bytes read out.
bool DecryptFileToData(BYTE* pOut, DWORD* pdwCapacity, const wchar_t* pszPath, const wchar_t* pszPassword);
