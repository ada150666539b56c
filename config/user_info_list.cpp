#include "config/user_info_list.h"
#include <cwchar>
#include <new>

namespace {

// "name@host:port" equals the key, compared piece by piece so no text is built.
bool MatchesUserHostPort(const USER_INFO& u, const wchar_t* pszKey) {
    size_t nName = wcslen(u.szName), nHost = wcslen(u.szHost);
    // A key shorter than the name fails here, so the pointer never passes the key's terminator.
    // For ann, srv and 22, the key ann@srv:22 matches, while ann@srv:220 fails at the port.
    if (wcsncmp(pszKey, u.szName, nName) != 0) return false;
    pszKey += nName;
    if (*pszKey++ != L'@') return false;
    if (wcsncmp(pszKey, u.szHost, nHost) != 0) return false;
    pszKey += nHost;
    if (*pszKey++ != L':') return false;
    return wcscmp(pszKey, u.szPort) == 0;
}

size_t UserNamePartLength(const wchar_t* pszAlias) {
    const wchar_t* pAt = wcschr(pszAlias, L'@');
    return pAt ? static_cast<size_t>(pAt - pszAlias) : wcslen(pszAlias);
}

}  // namespace

CUserInfoList::CUserInfoList() = default;

CUserInfoList::~CUserInfoList() {
    RemoveAll();
    ReleaseSpares();
}

bool CUserInfoList::Add(USER_INFO* pUser) {
    if (!pUser || Contains(pUser)) return false;
    m_index.emplace(pUser->szAliasId, pUser);
    pUser->pNext = nullptr;
    if (m_pTail)
        m_pTail->pNext = pUser;
    else
        m_pHead = pUser;
    m_pTail = pUser;
    ++m_nCount;
    return true;
}

void CUserInfoList::Remove(const USER_INFO* pUser) {
    USER_INFO* pFound = pUser ? Find(pUser->szAliasId) : nullptr;
    if (!pFound) return;
    m_index.erase(pFound->szAliasId);
    USER_INFO* pPrev = nullptr;
    for (USER_INFO* p = m_pHead; p; pPrev = p, p = p->pNext) {
        if (p != pFound) continue;
        if (pPrev)
            pPrev->pNext = p->pNext;
        else
            m_pHead = p->pNext;
        if (m_pTail == p) m_pTail = pPrev;
        delete p;
        if (m_nCount > 0) --m_nCount;
        return;
    }
}

void CUserInfoList::RemoveAll(bool bKeepMemory) {
    m_index.clear();
    if (bKeepMemory) m_spares.reserve(m_spares.size() + m_nCount);
    USER_INFO* p = m_pHead;
    while (p) {
        USER_INFO* pNext = p->pNext;
        if (bKeepMemory) {
            // Destroyed (its secrets wiped) as delete would; the memory stays for NewRecord.
            p->~USER_INFO();
            m_spares.push_back(p);
        } else {
            delete p;
        }
        p = pNext;
    }
    m_pHead = m_pTail = nullptr;
    m_nCount = 0;
}

// Fresh heap memory for thousands of records costs more than reading them: a reload reuses
// the memory of the records it replaces.
USER_INFO* CUserInfoList::NewRecord() {
    if (m_spares.empty()) return new USER_INFO();
    void* pMemory = m_spares.back();
    m_spares.pop_back();
    return new (pMemory) USER_INFO();
}

void CUserInfoList::ReleaseSpares() {
    for (void* p : m_spares) ::operator delete(p);
    m_spares.clear();
    m_spares.shrink_to_fit();
}

bool CUserInfoList::Contains(const USER_INFO* pUser) const {
    return pUser && Find(pUser->szAliasId) != nullptr;
}

USER_INFO* CUserInfoList::Find(const wchar_t* pszAlias) const {
    if (!pszAlias) return nullptr;
    auto it = m_index.find(pszAlias);
    return it == m_index.end() ? nullptr : it->second;
}

bool CUserInfoList::Rename(const wchar_t* pszAlias, const wchar_t* pszNewAlias) {
    USER_INFO* p = Find(pszAlias);
    if (!p || !pszNewAlias || !*pszNewAlias || wcslen(pszNewAlias) >= USER_ALIAS_LEN) return false;
    if (wcscmp(p->szAliasId, pszNewAlias) == 0) return true;
    if (Find(pszNewAlias)) return false;
    m_index.erase(p->szAliasId);
    CopyUserField(p->szAliasId, pszNewAlias);
    m_index.emplace(p->szAliasId, p);
    return true;
}


USER_INFO* CUserInfoList::FindByUserHostPort(const wchar_t* pszKey) const {
    if (!pszKey) return nullptr;
    for (USER_INFO* p = m_pHead; p; p = p->pNext)
        if (MatchesUserHostPort(*p, pszKey)) return p;
    return nullptr;
}

bool CUserInfoList::HasSameUserName(const USER_INFO* pUser) const {
    if (!pUser) return false;
    // The name is the alias up to the @, not szName. Comparing lengths first keeps ann from
    // matching anna.
    size_t n = UserNamePartLength(pUser->szAliasId);
    for (USER_INFO* p = m_pHead; p; p = p->pNext)
        if (UserNamePartLength(p->szAliasId) == n && wcsncmp(p->szAliasId, pUser->szAliasId, n) == 0)
            return true;
    return false;
}

void CUserInfoList::ClearSecrets() {
    // Protected texts go too, so RevealSecrets has nothing left to open.
    for (USER_INFO* p = m_pHead; p; p = p->pNext) p->WipeSecrets();
}
