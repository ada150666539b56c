// The writers of saved connections, peer servers and preferred servers.
#include <msxml.h>
#include <cwchar>
#include "config/xml_config.h"
#include "config/xml_config_detail.h"
#include "config/xml_dom.h"
#include "control/peer_server.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/secret.h"
#include "platform/text.h"

using corvane::ComPtr;
using corvane::SecretBuffer;
using namespace corvane::xmlconfig;
using namespace corvane::xmldom;

namespace {

// Text nodes put between elements so that the saved file stays readable. The tab counts follow the
// depth: three for a USER, four for its children, five for an IP inside PROXSERVER.
// kIndentUserEnd, with two, places the end tag of USERINFO.
const wchar_t kIndentUser[] = L"\n\t\t\t";
const wchar_t kIndentUserEnd[] = L"\n\t\t";
const wchar_t kIndentChild[] = L"\n\t\t\t\t";
const wchar_t kIndentIp[] = L"\n\t\t\t\t\t";

// The protected form of a secret, or empty when it is not to be remembered. False when
// protection failed (the caller then leaves an existing element as it is).
// A secret still held as the stored protected text (never opened) is written back as it is.
bool ProtectedText(const wchar_t* pszClear, const std::wstring& stored, bool bRemember, SecretBuffer<wchar_t>* pOut) {
    // Sized before the flag is tested, so that the caller has a buffer to write from in the
    // not-remembered case too. That case returns true, which makes the callers empty the element
    // rather than keep its old secret.
    pOut->resize(PROTECTED_TEXT_LEN);
    if (!bRemember) return true;
    // Clear text wins over the stored form. The stored form counts only while the clear field is
    // empty, which is how a record looks when its secret was loaded but not looked up yet.
    if (!pszClear[0] && !stored.empty()) {
        // Equal length is refused too, because the copy below needs one more place for the
        // terminator: a buffer of n characters takes a text of at most n - 1.
        if (stored.size() >= pOut->size()) return false;
        wmemcpy(pOut->data(), stored.c_str(), stored.size() + 1);
        return true;
    }
    return EncryptPassword(pszClear, pOut->data(), pOut->size());
}

// Asks the flag in the document, not the one in a record. A missing flag element, or any text
// other than exactly "1", means not remembered.
bool IsRemembered(IXMLDOMNode* pUserNode, const wchar_t* pszFlag) {
    std::wstring text;
    return ChildText(pUserNode, pszFlag, &text) && text == L"1";
}

// Sets an existing child's text; a missing child is skipped.
void RewriteChild(IXMLDOMNode* pUserNode, const wchar_t* pszName, const wchar_t* pszText) {
    if (ComPtr<IXMLDOMNode> child = SelectNode(pUserNode, pszName)) PutText(child.get(), pszText);
}

// The element is looked up first, so nothing is encrypted for a USER that lacks it. When
// protection fails the old text stays, and when the secret is not to be remembered the element is
// emptied.
void RewriteSecretChild(IXMLDOMNode* pUserNode, const wchar_t* pszName, const wchar_t* pszClear,
                        const std::wstring& stored, bool bRemember) {
    ComPtr<IXMLDOMNode> child = SelectNode(pUserNode, pszName);
    if (!child) return;
    SecretBuffer<wchar_t> text;
    if (ProtectedText(pszClear, stored, bRemember, &text)) PutText(child.get(), text.data());
}

void RewritePassword(IXMLDOMNode* pUserNode, const USER_INFO& u) {
    RewriteSecretChild(pUserNode, L"PASSWORD", u.szPassword, u.strProtectedPassword, u.RemembersPassword());
}

// The PIN is kept in the USBKEY element and has its own flag, independent of the one for the
// password.
void RewritePin(IXMLDOMNode* pUserNode, const USER_INFO& u) {
    RewriteSecretChild(pUserNode, L"USBKEY", u.szPin, u.strProtectedPin, u.RemembersPin());
}

// Both forms have to go together. If only the clear text were wiped, ProtectedText would take the
// empty field for a secret not opened yet and write the old protected text back.
void ClearPassword(USER_INFO* pUser) {
    SecureZeroMemory(pUser->szPassword, sizeof(pUser->szPassword));
    pUser->strProtectedPassword.clear();
}

void ClearPin(USER_INFO* pUser) {
    SecureZeroMemory(pUser->szPin, sizeof(pUser->szPin));
    pUser->strProtectedPin.clear();
}

// A new password replaces the stored one, also one not yet opened.
void SetClearPassword(USER_INFO* pUser, const wchar_t* pszPassword) {
    ClearPassword(pUser);
    CopyUserField(pUser->szPassword, pszPassword);
}

// Every text of the record can stand in the file as it is; a refused record is logged.
bool RecordFitsFile(const USER_INFO& u) {
    const wchar_t* const texts[] = {u.szName, u.szHost, u.szPort, u.szPassword, u.szPin, u.szLoginMode,
                                    u.szIsCurrent, u.szAliasId, u.szRemPassword, u.szRemPinWord,
                                    u.szForgotPasswordUrl, u.szProxDetect};
    bool bFits = true;
    for (const wchar_t* t : texts) bFits = bFits && IsXmlText(t);
    for (const std::wstring& entry : u.vecProxServer)
        bFits = bFits && entry.size() <= kProxEntryMax && IsXmlText(entry.c_str(), entry.size());
    if (!bFits) WriteLog(LOG_ERR, L"A saved connection holds a text that the configuration file cannot store; "
                                  L"it is not saved\n");
    return bFits;
}

// A remembered password or PIN that cannot be protected exactly is not remembered: stored,
// it would come back as another secret.
void ForgetUnprotectable(USER_INFO* pUser) {
    struct { wchar_t* clear; wchar_t* flag; size_t cap; } secrets[] = {
        {pUser->szPassword, pUser->szRemPassword, USER_SECRET_LEN},
        {pUser->szPin, pUser->szRemPinWord, USER_SECRET_LEN},
    };
    for (auto& sec : secrets) {
        if (wcscmp(sec.flag, L"1") != 0 || !sec.clear[0] || CanProtectSecret(sec.clear)) continue;
        WriteLog(LOG_ERR, L"%s (%s)\n", SecretNotStorableText(), pUser->szAliasId);
        SecureZeroMemory(sec.clear, sec.cap * sizeof(wchar_t));
        CopyUserField(sec.flag, USER_FLAG_LEN, L"0");
    }
}

// The saved connection after a login that went through: what the login carried replaces what
// is stored. A remembered password or PIN changes only when the login made its own choice
// (the login dialog's remember boxes); a request from the command line or an automation
// client carries none and leaves them as they are. The forgotten-password address and the
// preferred servers stay the saved connection's, as in the file.
USER_INFO MergeConnectedLogin(const USER_INFO& saved, const USER_INFO& pending) {
    USER_INFO merged(saved);
    if (pending.szName[0]) CopyUserField(merged.szName, pending.szName);
    if (pending.szHost[0]) CopyUserField(merged.szHost, pending.szHost);
    if (pending.szPort[0]) CopyUserField(merged.szPort, pending.szPort);
    if (pending.szLoginMode[0]) CopyUserField(merged.szLoginMode, pending.szLoginMode);
    if (pending.szProxDetect[0]) CopyUserField(merged.szProxDetect, pending.szProxDetect);
    if (pending.szRemPassword[0]) {
        CopyUserField(merged.szRemPassword, pending.szRemPassword);
        ClearPassword(&merged);
        if (pending.RemembersPassword()) {
            CopyUserField(merged.szPassword, pending.szPassword);
            merged.strProtectedPassword = pending.strProtectedPassword;
        }
    }
    if (pending.szRemPinWord[0]) {
        CopyUserField(merged.szRemPinWord, pending.szRemPinWord);
        ClearPin(&merged);
        if (pending.RemembersPin()) {
            CopyUserField(merged.szPin, pending.szPin);
            merged.strProtectedPin = pending.strProtectedPin;
        }
    }
    return merged;
}

bool RemoveChildNode(IXMLDOMNode* pParent, IXMLDOMNode* pChild) {
    // removeChild hands back a reference to the node it took out; holding it in a ComPtr releases
    // it on return.
    ComPtr<IXMLDOMNode> removed;
    return pParent && pChild && SUCCEEDED(pParent->removeChild(pChild, removed.put()));
}

// Builds the numbered element names of the peer servers: base "PEERSRVADDR" with i = 1 gives
// "PEERSRVADDR1".
bool FormatIndexed(wchar_t* pszOut, size_t nCapacity, const wchar_t* pszBase, int i) {
    return FormatW(pszOut, nCapacity, L"%s%d", pszBase, i);
}

// Holds one peer between reading it under the store's lock and adding it to the caller's list
// after that lock is released. bTooLong marks an address that did not convert into szHost, so that
// it can be left out.
struct StoredPeer {
    char szHost[PEER_HOST_MAX + 2];
    uint16_t wPort;
    bool bTooLong;
};

}  // namespace

// ---- Finding a USER ---------------------------------------------------------------------

bool CXMLConfig::FindUserNode(const USER_INFO* pUser, IXMLDOMNode** ppNode) {
    *ppNode = nullptr;
    std::vector<ComPtr<IXMLDOMNode>> nodes;
    // The vector drops its references when this function returns. The AddRef below gives the
    // caller a reference of its own, which the ComPtr passed through put() releases.
    if (!FindUserNodes(pUser, &nodes, true)) return false;
    *ppNode = nodes.front().get();
    (*ppNode)->AddRef();
    return true;
}

// The USER elements of the record's alias, in document order, skipping those that the reader
// skips (a text that does not fit): a save never lands on one the user never saw.
bool CXMLConfig::FindUserNodes(const USER_INFO* pUser, std::vector<ComPtr<IXMLDOMNode>>* pNodes, bool bFirstOnly) {
    if (!pUser || !m_pDocument || !pUser->szAliasId[0]) return false;
    ComPtr<IXMLDOMNodeList> users = SelectNodes(m_pDocument, kUserPath);
    long n = 0;
    if (!users || FAILED(users->get_length(&n))) return false;
    for (long i = 0; i < n; ++i) {
        ComPtr<IXMLDOMNode> user;
        std::wstring alias;
        if (FAILED(users->get_item(i, user.put())) || !user) continue;
        if (!ChildText(user.get(), L"ALIASID", &alias) || alias != pUser->szAliasId) continue;
        if (!UserElementFits(user.get())) continue;
        pNodes->push_back(std::move(user));
        if (bFirstOnly) break;
    }
    return !pNodes->empty();
}

// ---- Saved connections ------------------------------------------------------------------

bool CXMLConfig::AppendUserElement(IXMLDOMNode* pUserInfo, const USER_INFO& u) {
    // The protected texts stay in SecretBuffers for the whole function because the table below
    // only points into them.
    SecretBuffer<wchar_t> password, pin;
    ProtectedText(u.szPassword, u.strProtectedPassword, u.RemembersPassword(), &password);
    ProtectedText(u.szPin, u.strProtectedPin, u.RemembersPin(), &pin);
    ComPtr<IXMLDOMElement> element;
    corvane::UniqueBstr name(L"USER");
    if (!name.get() || FAILED(m_pDocument->createElement(name.get(), element.put())) || !element) return false;
    AppendText(m_pDocument, pUserInfo, kIndentUser);
    if (!AppendNode(pUserInfo, element.get())) return false;
    // These are the only children a new USER gets. There is no ISCURRENT, so RewriteChild has
    // nothing to set on an element made here, and no PROXSERVER or peer entries, which their own
    // writers add later.
    const struct { const wchar_t* name; const wchar_t* text; } children[] = {
        {L"ALIASID", u.szAliasId},        {L"NAME", u.szName},
        {L"HOST", u.szHost},              {L"PORT", u.szPort},
        {L"PASSWORD", password.data()},   {L"REMPASSWORD", u.szRemPassword},
        {L"USBKEY", pin.data()},          {L"REMPINWORD", u.szRemPinWord},
        {L"LOGINMODE", u.szLoginMode},    {L"PROXDETECT", u.szProxDetect},
        {L"FORGOTPASSWORDURL", u.szForgotPasswordUrl},
    };
    AppendText(m_pDocument, element.get(), kIndentChild);
    const size_t nLast = _countof(children) - 1;
    // Each child is followed by the indentation of whatever comes next. With 11 children nLast is
    // 10: after indexes 0 to 9 comes the indentation of another child, after index 10 the shorter
    // one that lines up the USER end tag.
    for (size_t i = 0; i <= nLast; ++i) {
        AppendElement(m_pDocument, element.get(), children[i].name, children[i].text);
        AppendText(m_pDocument, element.get(), i == nLast ? kIndentUser : kIndentChild);
    }
    AppendText(m_pDocument, pUserInfo, kIndentUserEnd);
    return true;
}

bool CXMLConfig::AddUserLocked(const USER_INFO* pUser) {
    if (!pUser || !m_pDocument || !pUser->szName[0] || !pUser->szHost[0] || !pUser->szAliasId[0]) return false;
    if (!RecordFitsFile(*pUser)) return false;
    USER_INFO stored(*pUser);
    ForgetUnprotectable(&stored);
    ComPtr<IXMLDOMNode> userInfo = SelectNode(m_pDocument, kUserInfoPath);
    return userInfo && AppendUserElement(userInfo.get(), stored);
}

bool CXMLConfig::AddUser(const USER_INFO* pUser) {
    return Locked(false, [&] { return AddUserLocked(pUser) && CommitLocked(); });
}

// Rewrites the children of the record's USER; no save. A saved connection whose USER is
// missing gets one; an alias that is no saved connection (deleted meanwhile) gets none.
bool CXMLConfig::UpdateUserLocked(const USER_INFO* pUser) {
    if (!pUser || !RecordFitsFile(*pUser)) return false;
    ComPtr<IXMLDOMNode> user;
    if (!FindUserNode(pUser, user.put()))
        return m_pUserList && m_pUserList->Find(pUser->szAliasId) && AddUserLocked(pUser);
    USER_INFO stored(*pUser);
    ForgetUnprotectable(&stored);
    const USER_INFO& u = stored;
    RewriteChild(user.get(), L"ALIASID", u.szAliasId);
    RewriteChild(user.get(), L"NAME", u.szName);
    RewriteChild(user.get(), L"HOST", u.szHost);
    RewriteChild(user.get(), L"PORT", u.szPort);
    RewritePassword(user.get(), u);
    RewriteChild(user.get(), L"REMPASSWORD", u.szRemPassword);
    RewritePin(user.get(), u);
    RewriteChild(user.get(), L"REMPINWORD", u.szRemPinWord);
    RewriteChild(user.get(), L"LOGINMODE", u.szLoginMode);
    RewriteChild(user.get(), L"ISCURRENT", u.szIsCurrent);
    RewriteChild(user.get(), L"PROXDETECT", u.szProxDetect);
    return true;
}

bool CXMLConfig::UpdateUser(const USER_INFO* pUser) {
    return Locked(false, [&] { return UpdateUserLocked(pUser) && CommitLocked(); });
}

// Adds the record to the list, and then to the file, unless the list refuses it: both under
// one lock, so concurrent callers with one alias store it once.
bool CXMLConfig::AddUserToListLocked(const USER_INFO& user) {
    if (!m_pUserList || !user.szAliasId[0] || m_pUserList->Find(user.szAliasId)) return false;
    // The list gets its own heap copy. It owns that copy once Add succeeds; when Add refuses it,
    // the copy is still ours and is deleted here.
    USER_INFO* p = new USER_INFO(user);
    if (m_pUserList->Add(p)) return true;
    delete p;
    return false;
}

bool CXMLConfig::AddUserIfNew(const USER_INFO& user) {
    return Locked(false, [&] {
        if (!m_pUserList || !user.szAliasId[0] || m_pUserList->Find(user.szAliasId)) return false;
        USER_INFO stored(user);
        ForgetUnprotectable(&stored);
        if (!AddUserLocked(&stored)) return false;
        // A failed save takes both back: the list and the document as the file is.
        return AddUserToListLocked(stored) ? CommitLocked() : (RollbackLocked(), false);
    });
}

bool CXMLConfig::SaveConnectedUser(const USER_INFO& pending, bool bUpdateExisting, const wchar_t* pszForgotPwdUrl) {
    return Locked(false, [&] {
        if (!m_pUserList || !pending.szAliasId[0]) return false;
        if (USER_INFO* pSaved = m_pUserList->Find(pending.szAliasId)) {
            if (bUpdateExisting) {
                USER_INFO merged = MergeConnectedLogin(*pSaved, pending);
                ForgetUnprotectable(&merged);
                if (!UpdateUserLocked(&merged)) return false;
                pSaved->Copy(merged);  // the list record is what the USER now holds
            }
        } else {
            USER_INFO copy(pending);
            if (!copy.RemembersPassword()) ClearPassword(&copy);
            if (!copy.RemembersPin()) ClearPin(&copy);
            ForgetUnprotectable(&copy);
            if (!AddUserLocked(&copy) || !AddUserToListLocked(copy)) {
                RollbackLocked();
                return false;
            }
        }
        SetCurrentFromConnectedLocked(pending);
        PutText(SelectNode(m_pDocument, kCurrentUserPath).get(), pending.szAliasId);
        if (pszForgotPwdUrl) SetForgotPasswordUrlLocked(pending.szAliasId, pszForgotPwdUrl);
        return CommitLocked();
    });
}

// The current record is the saved connection as stored, with the secrets that this session's
// login used; without a saved connection, the login's record.
void CXMLConfig::SetCurrentFromConnectedLocked(const USER_INFO& pending) {
    if (!m_pCurrentUser) return;
    const USER_INFO* pSaved = m_pUserList ? m_pUserList->Find(pending.szAliasId) : nullptr;
    if (!pSaved) {
        m_pCurrentUser->Copy(pending);
        return;
    }
    m_pCurrentUser->Copy(*pSaved);
    if (pending.szPassword[0]) SetClearPassword(m_pCurrentUser, pending.szPassword);
    if (pending.szPin[0]) {
        ClearPin(m_pCurrentUser);
        CopyUserField(m_pCurrentUser->szPin, pending.szPin);
    }
}

// The list record, the current record when it has the alias, and the USER's element where
// it exists; no save.
void CXMLConfig::SetForgotPasswordUrlLocked(const wchar_t* pszAlias, const wchar_t* pszUrl) {
    USER_INFO* pSaved = m_pUserList ? m_pUserList->Find(pszAlias) : nullptr;
    if (pSaved) CopyUserField(pSaved->szForgotPasswordUrl, pszUrl);
    // A scratch record, because FindUserNode takes its key from a USER_INFO. It also holds the
    // address as it fits the field, so the current record and the element get the same text.
    USER_INFO rec;
    CopyUserField(rec.szAliasId, pszAlias);
    CopyUserField(rec.szForgotPasswordUrl, pszUrl);
    if (m_pCurrentUser && wcscmp(m_pCurrentUser->szAliasId, rec.szAliasId) == 0)
        CopyUserField(m_pCurrentUser->szForgotPasswordUrl, rec.szForgotPasswordUrl);
    ComPtr<IXMLDOMNode> user;
    if (FindUserNode(&rec, user.put())) RewriteChild(user.get(), L"FORGOTPASSWORDURL", rec.szForgotPasswordUrl);
}

bool CXMLConfig::UpdateUserFieldLocked(IXMLDOMNode* pUserNode, const USER_INFO& u, const wchar_t* pszElement) {
    const struct { const wchar_t* name; const wchar_t* text; } plain[] = {
        {L"NAME", u.szName},           {L"HOST", u.szHost},
        {L"PORT", u.szPort},           {L"LOGINMODE", u.szLoginMode},
        {L"ISCURRENT", u.szIsCurrent}, {L"FORGOTPASSWORDURL", u.szForgotPasswordUrl},
    };
    for (const auto& f : plain)
        if (wcscmp(pszElement, f.name) == 0) RewriteChild(pUserNode, f.name, f.text);
    if (wcscmp(pszElement, L"PASSWORD") == 0) RewritePassword(pUserNode, u);
    if (wcscmp(pszElement, L"USBKEY") == 0) RewritePin(pUserNode, u);
    return CommitLocked();
}

bool CXMLConfig::UpdateUserField(const USER_INFO* pUser, const wchar_t* pszElement) {
    return Locked(false, [&] {
        if (!pUser || !RecordFitsFile(*pUser)) return false;
        ComPtr<IXMLDOMNode> user;
        if (!FindUserNode(pUser, user.put())) {
            // Only a saved connection gets a USER: a deleted one is not brought back.
            return m_pUserList && m_pUserList->Find(pUser->szAliasId) && AddUserLocked(pUser) && CommitLocked();
        }
        USER_INFO stored(*pUser);
        ForgetUnprotectable(&stored);
        return UpdateUserFieldLocked(user.get(), stored, pszElement ? pszElement : L"");
    });
}

CXMLConfig::DeleteResult CXMLConfig::DeleteConnection(const wchar_t* pszAlias) {
    return Locked(DeleteResult::SaveFailed, [&] {
        if (!pszAlias || !*pszAlias || !m_pDocument) return DeleteResult::Unknown;
        USER_INFO key;
        CopyUserField(key.szAliasId, pszAlias);
        if (wcscmp(key.szAliasId, pszAlias) != 0) return DeleteResult::Unknown;
        // Every USER of the alias: one left behind would bring the connection back at the next load.
        std::vector<ComPtr<IXMLDOMNode>> users;
        FindUserNodes(&key, &users, false);
        const bool bListed = m_pUserList && m_pUserList->Find(pszAlias);
        if (users.empty() && !bListed) return DeleteResult::Unknown;
        for (const ComPtr<IXMLDOMNode>& user : users) {
            ComPtr<IXMLDOMNode> parent, previous;
            if (FAILED(user->get_parentNode(parent.put())) || !parent) continue;
            // Its indentation goes with it: white space is kept now, and would pile up.
            DOMNodeType type = NODE_INVALID;
            if (SUCCEEDED(user->get_previousSibling(previous.put())) && previous &&
                SUCCEEDED(previous->get_nodeType(&type)) && type == NODE_TEXT) {
                std::wstring text;
                if (GetText(previous.get(), &text) && text.find_first_not_of(L" \t\r\n") == std::wstring::npos)
                    RemoveChildNode(parent.get(), previous.get());
            }
            if (!RemoveChildNode(parent.get(), user.get())) {
                RollbackLocked();
                return DeleteResult::SaveFailed;
            }
        }
        if (bListed) m_pUserList->Remove(m_pUserList->Find(pszAlias));
        USER_INFO current;
        const bool bCurrent = m_pCurrentUser && wcscmp(m_pCurrentUser->szAliasId, pszAlias) == 0;
        std::wstring currentAlias;
        GetText(SelectNode(m_pDocument, kCurrentUserPath).get(), &currentAlias);
        if (bCurrent || currentAlias == pszAlias) PutText(SelectNode(m_pDocument, kCurrentUserPath).get(), L"");
        if (bCurrent) {
            current.Copy(*m_pCurrentUser);
            m_pCurrentUser->Clear();
        }
        if (CommitLocked()) return DeleteResult::Deleted;
        if (bCurrent) m_pCurrentUser->Copy(current);
        return DeleteResult::SaveFailed;
    });
}

bool CXMLConfig::DeleteUser(const USER_INFO* pUser) {
    return pUser && DeleteConnection(pUser->szAliasId) == DeleteResult::Deleted;
}

bool CXMLConfig::SetUserPassword(const USER_INFO* pUser, const wchar_t* pszPassword) {
    return Locked(false, [&] {
        if (!pUser || !pszPassword) return false;
        USER_INFO target(*pUser);  // the caller may pass a record that the reload replaces
        bool bRemember = false;
        ComPtr<IXMLDOMNode> user;
        if (FindUserNode(&target, user.put())) {
            bRemember = IsRemembered(user.get(), L"REMPASSWORD");
            if (bRemember && !CanProtectSecret(pszPassword)) {
                // Stored, it would come back as another password: not remembered.
                WriteLog(LOG_ERR, L"%s (%s)\n", SecretNotStorableText(), target.szAliasId);
                RewriteChild(user.get(), L"PASSWORD", L"");
                RewriteChild(user.get(), L"REMPASSWORD", L"0");
                bRemember = false;
            } else {
                RewriteSecretChild(user.get(), L"PASSWORD", pszPassword, std::wstring(), bRemember);
            }
        }
        // Not written: the saved connection stays as the file holds it; only the session (the
        // current record, below) knows the new password.
        bool bSaved = CommitLocked();
        if (bSaved) {
            wchar_t szPath[MAX_PATH];
            CopyUserField(szPath, m_szFilePath);
            bSaved = Load(szPath);
        }
        // The session keeps the new password in memory even when it is not stored.
        if (m_pCurrentUser && wcscmp(m_pCurrentUser->szAliasId, target.szAliasId) == 0)
            SetClearPassword(m_pCurrentUser, pszPassword);
        return bSaved;
    });
}

bool CXMLConfig::DeleteAllUsers() {
    return Locked(false, [&] {
        if (!m_pDocument) return false;
        ComPtr<IXMLDOMNode> userInfo = SelectNode(m_pDocument, kUserInfoPath);
        while (ComPtr<IXMLDOMNode> user = SelectNode(userInfo.get(), L"USER"))
            if (!RemoveChildNode(userInfo.get(), user.get())) break;
        bool bSaved = CommitLocked();
        if (!bSaved) return false;
        if (m_pUserList) m_pUserList->RemoveAll();
        if (m_pCurrentUser) {
            USER_INFO& c = *m_pCurrentUser;
            c.WipeSecrets();
            c.szName[0] = c.szHost[0] = c.szPort[0] = c.szLoginMode[0] = c.szIsCurrent[0] = L'\0';
        }
        return bSaved;
    });
}

bool CXMLConfig::SetCurrentUserPassword(const wchar_t* pszPassword) {
    return Locked(false, [&] {
        if (!m_pDocument || !pszPassword) return false;
        ComPtr<IXMLDOMNodeList> users = SelectNodes(m_pDocument, kUserPath);
        long n = 0;
        if (users && SUCCEEDED(users->get_length(&n))) {
            for (long i = 0; i < n; ++i) {
                ComPtr<IXMLDOMNode> user;
                std::wstring current;
                if (FAILED(users->get_item(i, user.put())) || !user) continue;
                if (!ChildText(user.get(), L"ISCURRENT", &current) || current != L"1") continue;
                RewriteSecretChild(user.get(), L"PASSWORD", pszPassword, std::wstring(),
                                   IsRemembered(user.get(), L"REMPASSWORD"));
            }
        }
        return CommitLocked();
    });
}

bool CXMLConfig::ClearStoredSecrets() {
    return Locked(false, [&] {
        if (!m_pUserList || m_pUserList->GetCount() == 0 || !m_pDocument) return false;
        m_pUserList->ClearSecrets();
        for (const wchar_t* path : {L"/CORVANECONFIG/LOGININFO/USERINFO/USER/PASSWORD",
                                    L"/CORVANECONFIG/LOGININFO/USERINFO/USER/USBKEY"}) {
            ComPtr<IXMLDOMNodeList> nodes = SelectNodes(m_pDocument, path);
            long n = 0;
            if (!nodes || FAILED(nodes->get_length(&n))) continue;
            for (long i = 0; i < n; ++i) {
                ComPtr<IXMLDOMNode> node;
                if (SUCCEEDED(nodes->get_item(i, node.put())) && node) PutText(node.get(), L"");
            }
        }
        return CommitLocked();
    });
}

// ---- Peer servers -----------------------------------------------------------------------

int CXMLConfig::SetChildText(IXMLDOMNode* pElement, const wchar_t* pszChild, const wchar_t* pszText) {
    ComPtr<IXMLDOMNode> child = SelectNode(pElement, pszChild);
    // Unlike RewriteChild, this creates a missing child. The peer entries need that, since a USER
    // made by AppendUserElement starts without them.
    if (!child) child = AppendElement(m_pDocument, pElement, pszChild, nullptr);
    if (!child) return 0;
    return PutText(child.get(), pszText) ? 1 : 0;
}

int CXMLConfig::GetPeerServers(const USER_INFO* pUser, CPeerServerList* pList) {
    if (!pList) return 0;
    // Read under the store's lock, fill the list after it: the two locks are never nested.
    std::vector<StoredPeer> peers;
    int nResult = Locked(0, [&] {
        ComPtr<IXMLDOMNode> user;
        if (!FindUserNode(pUser, user.put())) return 0;
        std::wstring text, port;
        if (!ChildText(user.get(), L"PEERSRVCOUNT", &text)) return 1;
        long nCount = wcstol(text.c_str(), nullptr, 10);
        for (long i = 1; i <= nCount; ++i) {
            wchar_t szAddr[100], szPort[100];
            if (!FormatIndexed(szAddr, _countof(szAddr), L"PEERSRVADDR", i) ||
                !FormatIndexed(szPort, _countof(szPort), L"PEERSRVPORT", i))
                return 0;
            if (!ChildText(user.get(), szAddr, &text) || !ChildText(user.get(), szPort, &port)) return 0;
            StoredPeer peer = {};
            peer.wPort = static_cast<uint16_t>(wcstol(port.c_str(), nullptr, 10));
            peer.bTooLong = !text.empty() && WideToAnsi(text.c_str(), peer.szHost, sizeof(peer.szHost)) == 0;
            peers.push_back(peer);
        }
        return 1;
    });
    pList->Reset();
    for (const StoredPeer& peer : peers)
        if (!peer.bTooLong) pList->AddHostN(peer.szHost, sizeof(peer.szHost), peer.wPort);
    return nResult;
}

int CXMLConfig::SetPeerServers(const USER_INFO* pUser, CPeerServerList* pList) {
    if (!pList) return 0;
    PEER_SERVER entries[PEER_SERVER_MAX];
    const int nCount = pList->GetEntries(entries, PEER_SERVER_MAX);
    return Locked(0, [&] {
        ComPtr<IXMLDOMNode> user;
        if (!FindUserNode(pUser, user.put())) return 0;
        wchar_t szText[PEER_HOST_FIELD + 16];
        FormatW(szText, _countof(szText), L"%d", nCount);
        if (!SetChildText(user.get(), L"PEERSRVCOUNT", szText)) return 0;
        for (int i = 0; i < nCount; ++i) {
            wchar_t szAddr[100], szPort[100];
            char szHost[PEER_HOST_FIELD + 1];
            FormatIndexed(szAddr, _countof(szAddr), L"PEERSRVADDR", i + 1);
            FormatIndexed(szPort, _countof(szPort), L"PEERSRVPORT", i + 1);
            if (!GetPeerServerText(entries[i], szHost, sizeof(szHost))) szHost[0] = '\0';
            if (!szHost[0] || AnsiToWide(szHost, szText, _countof(szText)) == 0) szText[0] = L'\0';
            SetChildText(user.get(), szAddr, szText);
            FormatW(szText, _countof(szText), L"%d", entries[i].wPort);
            SetChildText(user.get(), szPort, szText);
        }
        return 1;
    });
}

// ---- Preferred servers ------------------------------------------------------------------

int CXMLConfig::GetCurProxIPList(std::vector<std::wstring>* pEntries) {
    return Locked(1, [&] {
        if (!m_pCurrentUser || !pEntries) return 1;
        pEntries->insert(pEntries->end(), m_pCurrentUser->vecProxServer.begin(), m_pCurrentUser->vecProxServer.end());
        return 0;
    });
}

int CXMLConfig::SetCurProxIPList(const std::vector<std::wstring>& entries) {
    return Locked(1, [&] {
        if (!m_pCurrentUser || !m_pUserList) return 1;
        USER_INFO* pListUser = m_pUserList->Find(m_pCurrentUser->szAliasId);
        if (!pListUser) return 1;
        USER_INFO check;
        check.vecProxServer = entries;
        if (!RecordFitsFile(check)) return 1;
        std::vector<std::wstring> previous = m_pCurrentUser->vecProxServer;
        m_pCurrentUser->vecProxServer = entries;
        pListUser->vecProxServer = entries;
        ComPtr<IXMLDOMNode> user;
        if (!FindUserNode(m_pCurrentUser, user.put())) return 1;
        RemoveProxServer(user.get());
        WriteProxServer(user.get());
        if (CommitLocked()) return 0;
        m_pCurrentUser->vecProxServer.swap(previous);
        return 2;
    });
}

// Both leave the save to the caller, so that replacing the list is one write.
bool CXMLConfig::RemoveProxServer(IXMLDOMNode* pUserNode) {
    ComPtr<IXMLDOMNode> prox = SelectNode(pUserNode, L"PROXSERVER");
    // Having no PROXSERVER to remove counts as success.
    return !prox || RemoveChildNode(pUserNode, prox.get());
}

bool CXMLConfig::WriteProxServer(IXMLDOMNode* pUserNode) {
    return m_pCurrentUser && WriteProxEntries(pUserNode, m_pCurrentUser->vecProxServer);
}

bool CXMLConfig::WriteProxEntries(IXMLDOMNode* pUserNode, const std::vector<std::wstring>& entries) {
    // False also covers an empty list, for which no element is made; the callers treat that as
    // normal and go on to save.
    if (!pUserNode || entries.empty()) return false;
    ComPtr<IXMLDOMElement> prox;
    corvane::UniqueBstr name(L"PROXSERVER");
    if (!name.get() || FAILED(m_pDocument->createElement(name.get(), prox.put())) || !prox) return false;
    AppendText(m_pDocument, pUserNode, kIndentChild);
    if (!AppendNode(pUserNode, prox.get())) return false;
    for (const std::wstring& entry : entries) {
        AppendText(m_pDocument, prox.get(), kIndentIp);
        AppendElement(m_pDocument, prox.get(), L"IP", entry.c_str());
    }
    // Puts the PROXSERVER end tag under its start tag; the next line does the same for the end tag
    // of the USER.
    AppendText(m_pDocument, prox.get(), kIndentChild);
    AppendText(m_pDocument, pUserNode, kIndentUser);
    return true;
}

bool CXMLConfig::SetUserProxServers(const USER_INFO* pUser) {
    return Locked(false, [&] {
        ComPtr<IXMLDOMNode> user;
        if (!pUser || !RecordFitsFile(*pUser) || !FindUserNode(pUser, user.put())) return false;
        RemoveProxServer(user.get());
        WriteProxEntries(user.get(), pUser->vecProxServer);
        if (m_pUserList)
            if (USER_INFO* p = m_pUserList->Find(pUser->szAliasId)) p->vecProxServer = pUser->vecProxServer;
        return CommitLocked();
    });
}
