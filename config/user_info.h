// One saved connection (USER_INFO) and the list of them (CUserInfoList).
#pragma once
#include <windows.h>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Capacities in characters, terminator included.
constexpr size_t USER_NAME_LEN = 260;
constexpr size_t USER_HOST_LEN = 50;
constexpr size_t USER_PORT_LEN = 10;
constexpr size_t USER_SECRET_LEN = 260;
constexpr size_t USER_FLAG_LEN = 10;
constexpr size_t USER_ALIAS_LEN = 260;
constexpr size_t USER_URL_LEN = 264;
// Highest number tried after "_" to make an alias unique.
constexpr int USER_ALIAS_MAX_SUFFIX = 512;

// Every text field is UTF-16 and always terminated. A record read from the file holds its
// remembered password and PIN as the stored protected text (strProtectedPassword,
// strProtectedPin) and opens them only when asked (RevealSecrets): the store hands out
// records from FindUser and GetCurrentUser revealed. A clear field that is set wins over the
// protected text; WipeSecrets clears both. Secrets are wiped when the record is cleared or
// destroyed. Copies made with the copy constructor are free-standing (no list link);
// assignment and Copy keep the target's link.
struct USER_INFO {
    wchar_t szName[USER_NAME_LEN];
    wchar_t szHost[USER_HOST_LEN];
    wchar_t szPort[USER_PORT_LEN];
    wchar_t szPassword[USER_SECRET_LEN];
    wchar_t szPin[USER_SECRET_LEN];
    wchar_t szLoginMode[USER_FLAG_LEN];
    wchar_t szIsCurrent[USER_FLAG_LEN];
    wchar_t szAliasId[USER_ALIAS_LEN];
    wchar_t szRemPassword[USER_FLAG_LEN];
    wchar_t szRemPinWord[USER_FLAG_LEN];
    wchar_t szForgotPasswordUrl[USER_URL_LEN];
    USER_INFO* pNext;
    std::vector<std::wstring> vecProxServer;  // "address:port", in file order
    wchar_t szProxDetect[USER_FLAG_LEN];
    std::wstring strProtectedPassword;  // stored form of szPassword, not yet opened
    std::wstring strProtectedPin;       // stored form of szPin, not yet opened

    USER_INFO();
    USER_INFO(const USER_INFO& src);
    USER_INFO& operator=(const USER_INFO& src);
    ~USER_INFO();

    // Every text field (each cut to its capacity) and the preferred servers; pNext stays.
    void Copy(const USER_INFO& src);
    void Copy(const USER_INFO* pSrc);  // nothing for null
    // Back to the empty record (pNext stays).
    void Clear();
    void WipeSecrets();
    // Opens the protected password and PIN into szPassword and szPin (a clear field already
    // set is kept) and drops the protected text; one that cannot be opened reads as empty.
    void RevealSecrets();
    bool RemembersPassword() const;  // szRemPassword is "1"
    bool RemembersPin() const;       // szRemPinWord is "1"
};

bool IsSameUserInfo(const USER_INFO& a, const USER_INFO& b);

// Copies a text into a record field, cut to the field's capacity; empty for null.
void CopyUserField(wchar_t* pszField, size_t nCapacity, const wchar_t* pszText);
template <size_t N>
inline void CopyUserField(wchar_t (&szField)[N], const wchar_t* pszText) {
    CopyUserField(szField, N, pszText);
}

// "user@host:port" of a record's fields; false when it does not fit the alias capacity.
bool FormatDefaultAlias(const wchar_t* pszName, const wchar_t* pszHost, const wchar_t* pszPort,
                        wchar_t* pszOut, size_t nCapacity);

// The saved connections, in insertion order, keyed by the exact alias (case-sensitive). The
// list owns its records. No lock of its own: the configuration store guards it.
// An index beside the list finds a record by its alias at once, so that a load of n
// connections and every lookup stay linear. It follows Add, Remove, RemoveAll and Rename, and
// is keyed by the records' own alias texts: the alias of a record in the list changes only
// through Rename (overwriting a record with one of the same alias, as Copy does, is fine).
class CUserInfoList {
public:
    CUserInfoList();
    ~CUserInfoList();
    CUserInfoList(const CUserInfoList&) = delete;
    CUserInfoList& operator=(const CUserInfoList&) = delete;

    // Takes ownership on true; false (caller keeps it) for null or a known alias.
    bool Add(USER_INFO* pUser);
    // Removes and frees the record with the given record's alias.
    void Remove(const USER_INFO* pUser);
    // Destroys every record. bKeepMemory: their memory serves NewRecord until ReleaseSpares,
    // for a reload that fills the list again at once.
    void RemoveAll(bool bKeepMemory = false);
    // A new empty record (delete frees it), in memory that RemoveAll kept when there is some.
    USER_INFO* NewRecord();
    void ReleaseSpares();
    bool Contains(const USER_INFO* pUser) const;
    USER_INFO* Find(const wchar_t* pszAlias) const;
    // Gives the record of one alias another; false when there is no such record, or the new
    // alias is empty, does not fit, or belongs to another record.
    bool Rename(const wchar_t* pszAlias, const wchar_t* pszNewAlias);
    // First record whose "name@host:port" equals the text exactly.
    USER_INFO* FindByUserHostPort(const wchar_t* pszKey) const;
    bool HasSameUserName(const USER_INFO* pUser) const;
    void ClearSecrets();

    USER_INFO* GetHead() const { return m_pHead; }
    int GetCount() const { return m_nCount; }

private:
    USER_INFO* m_pHead = nullptr;
    USER_INFO* m_pTail = nullptr;
    int m_nCount = 0;
    std::unordered_map<std::wstring_view, USER_INFO*> m_index;  // each key is its record's szAliasId
    std::vector<void*> m_spares;  // memory of destroyed records, for NewRecord
};
