/*
 * Fills, compares, copies and wipes the fixed-size texts of a saved connection and opens its
 * stored secrets on request. Copy sends each text through CopyUserField, which cuts what is too
 * long and keeps the terminator. A secret moves from its protected string to its clear array in
 * OpenSecret, and both forms are zeroed in WipeSecrets, which Clear and the destructor share.
 */
#include "config/user_info.h"
#include <cwchar>
#include "platform/secret.h"
#include "platform/text.h"

void CopyUserField(wchar_t* pszField, size_t nCapacity, const wchar_t* pszText) {
    // A capacity of 0 must leave here, because nCapacity - 1 would wrap to the largest size_t.
    // With a capacity of 10 and a text of 12 characters, nine are copied and the terminator goes
    // to index 9.
    if (!pszField || nCapacity == 0) return;
    size_t n = pszText ? wcsnlen(pszText, nCapacity - 1) : 0;
    if (n) wmemcpy(pszField, pszText, n);
    pszField[n] = L'\0';
}

bool FormatDefaultAlias(const wchar_t* pszName, const wchar_t* pszHost, const wchar_t* pszPort,
                        wchar_t* pszOut, size_t nCapacity) {
    if (!pszName || !pszHost || !pszPort || !pszOut) return false;
    if (!FormatW(pszOut, nCapacity, L"%s@%s:%s", pszName, pszHost, pszPort)) {
        pszOut[0] = L'\0';
        return false;
    }
    return true;
}

namespace {

void WipeText(std::wstring* pText) {
    // clear() alone would only reset the length and leave the characters in the buffer.
    if (!pText->empty()) SecureZeroMemory(&(*pText)[0], pText->size() * sizeof(wchar_t));
    pText->clear();
}

// The protected text into an empty clear field; the protected text is dropped either way.
void OpenSecret(std::wstring* pProtected, wchar_t* pszClear, size_t nCapacity) {
    if (pProtected->empty()) return;
    if (!pszClear[0] && !DecryptPassword(pProtected->c_str(), pszClear, nCapacity)) pszClear[0] = L'\0';
    WipeText(pProtected);
}

}  // namespace

USER_INFO::USER_INFO() : pNext(nullptr) {
    // The arrays have no initial values, so Clear gives each one its terminator; it leaves pNext
    // alone, hence the separate initializer.
    Clear();
}

USER_INFO::USER_INFO(const USER_INFO& src) : pNext(nullptr) {
    Clear();
    Copy(src);
}

USER_INFO& USER_INFO::operator=(const USER_INFO& src) {
    if (this != &src) Copy(src);
    return *this;
}

USER_INFO::~USER_INFO() {
    WipeSecrets();
}

void USER_INFO::Copy(const USER_INFO& src) {
    if (this == &src) return;
    CopyUserField(szName, src.szName);
    CopyUserField(szHost, src.szHost);
    CopyUserField(szPort, src.szPort);
    CopyUserField(szPassword, src.szPassword);
    CopyUserField(szPin, src.szPin);
    CopyUserField(szLoginMode, src.szLoginMode);
    CopyUserField(szIsCurrent, src.szIsCurrent);
    CopyUserField(szAliasId, src.szAliasId);
    CopyUserField(szRemPassword, src.szRemPassword);
    CopyUserField(szRemPinWord, src.szRemPinWord);
    CopyUserField(szForgotPasswordUrl, src.szForgotPasswordUrl);
    CopyUserField(szProxDetect, src.szProxDetect);
    vecProxServer = src.vecProxServer;
    // The old texts are zeroed first, since an assignment may free their buffer or overwrite only
    // part of it.
    WipeText(&strProtectedPassword);
    WipeText(&strProtectedPin);
    strProtectedPassword = src.strProtectedPassword;
    strProtectedPin = src.strProtectedPin;
}

void USER_INFO::Copy(const USER_INFO* pSrc) {
    if (pSrc) Copy(*pSrc);
}

void USER_INFO::Clear() {
    WipeSecrets();
    szName[0] = szHost[0] = szPort[0] = L'\0';
    szLoginMode[0] = szIsCurrent[0] = szAliasId[0] = L'\0';
    szRemPassword[0] = szRemPinWord[0] = szForgotPasswordUrl[0] = szProxDetect[0] = L'\0';
    vecProxServer.clear();
}

void USER_INFO::WipeSecrets() {
    // The whole array is zeroed, because a short password copied over a longer one leaves the end
    // of the longer one behind the terminator.
    SecureZeroMemory(szPassword, sizeof(szPassword));
    SecureZeroMemory(szPin, sizeof(szPin));
    WipeText(&strProtectedPassword);
    WipeText(&strProtectedPin);
}

void USER_INFO::RevealSecrets() {
    OpenSecret(&strProtectedPassword, szPassword, USER_SECRET_LEN);
    OpenSecret(&strProtectedPin, szPin, USER_SECRET_LEN);
}

bool USER_INFO::RemembersPassword() const {
    return wcscmp(szRemPassword, L"1") == 0;
}

bool USER_INFO::RemembersPin() const {
    return wcscmp(szRemPinWord, L"1") == 0;
}

// Case counts. Secrets, flags and preferred servers are left out, so records that differ only in
// their password are the same.
bool IsSameUserInfo(const USER_INFO& a, const USER_INFO& b) {
    return wcscmp(a.szName, b.szName) == 0 && wcscmp(a.szHost, b.szHost) == 0 &&
           wcscmp(a.szPort, b.szPort) == 0 && wcscmp(a.szAliasId, b.szAliasId) == 0 &&
           wcscmp(a.szLoginMode, b.szLoginMode) == 0;
}
