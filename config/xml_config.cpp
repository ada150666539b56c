#include "config/xml_config.h"
#include <msxml.h>
#include <cwchar>
#include <cwctype>
#include "config/xml_config_detail.h"
#include "config/xml_dom.h"
#include "control/peer_server.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/secret.h"
#include "platform/text.h"

using corvane::ComPtr;
using corvane::CritSecLock;
using namespace corvane::xmlconfig;
using namespace corvane::xmldom;

// Built during static initialization, so constructors of global objects in other source files
// cannot count on its lock being ready.
CXMLConfig g_objXMLConfig;

int SetCurProxIPList(const std::vector<std::wstring>& entries) {
    return g_objXMLConfig.SetCurProxIPList(entries);
}

namespace {

// XML names are case-sensitive, so these paths must spell the elements exactly as
// CreateDefaultDocument and InitLoginInfo create them.
const wchar_t kRootPath[] = L"/CORVANECONFIG";
const wchar_t kLoginInfoPath[] = L"/CORVANECONFIG/LOGININFO";
const wchar_t kAutoLoginPath[] = L"/CORVANECONFIG/LOGININFO/AUTOLOGIN";
const wchar_t kReconnectPath[] = L"/CORVANECONFIG/LOGININFO/RECONNECT";
const wchar_t kRemPasswordPath[] = L"/CORVANECONFIG/LOGININFO/REMPASSWORD";

bool IsOne(const std::wstring& s) {
    return s == L"1";
}

// A record handed to a caller that looked it up: its secrets opened in the copy only, so the
// list keeps the protected text.
void RevealedCopy(const USER_INFO& src, USER_INFO* pOut) {
    // Copy overwrites the clear secrets of pOut first; otherwise a password left over in the
    // caller's record would win over the stored one.
    pOut->Copy(src);
    pOut->RevealSecrets();
}

bool SamePath(const wchar_t* a, const wchar_t* b) {
    // Only the spelling is compared, so a relative and a full path to the same file count as
    // different. An empty first path matches nothing, which keeps two unset paths from being taken
    // for the same file.
    return a && b && *a && _wcsicmp(a, b) == 0;
}

// Renames a damaged file to "<path>.bad", "<path>.bad1", ... keeping every earlier copy.
bool MoveAside(const wchar_t* pszPath, wchar_t* pszAside, size_t nCapacity) {
    for (int i = 0; i < 1000; ++i) {
        bool ok = i == 0 ? FormatW(pszAside, nCapacity, L"%s.bad", pszPath)
                         : FormatW(pszAside, nCapacity, L"%s.bad%d", pszPath, i);
        if (!ok) return false;
        // No replace flag is given, so the move itself fails when the name is taken, and that
        // failure leads to the next number. With .bad and .bad1 present, the third pass produces
        // .bad2; the last name tried is .bad999.
        if (MoveFileExW(pszPath, pszAside, MOVEFILE_WRITE_THROUGH)) return true;
        DWORD dw = GetLastError();
        // Another error, such as a denied access, has nothing to do with the name chosen, so
        // further names are not tried.
        if (dw != ERROR_ALREADY_EXISTS && dw != ERROR_FILE_EXISTS) return false;
    }
    return false;
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------

CXMLConfig::CXMLConfig() {
    InitializeCriticalSection(&m_csLock);
    // The document lives in the constructing thread's apartment for the whole run.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

CXMLConfig::~CXMLConfig() {
    {
        // The inner block releases the lock before the critical section is deleted, which must not
        // happen while it is held. The pointers are set to null so that a late call on the global
        // store finds nothing loaded.
        CritSecLock lock(m_csLock);
        if (m_pUserList) {
            m_pUserList->RemoveAll();
            delete m_pUserList;
            m_pUserList = nullptr;
        }
        delete m_pCurrentUser;
        m_pCurrentUser = nullptr;
        ReleaseDocuments();
    }
    // A worker thread may still call the global store during exit: its lock stays.
    if (this != &g_objXMLConfig) DeleteCriticalSection(&m_csLock);
}

void CXMLConfig::ReleaseDocuments() {
    // Either pointer may be null, since EnsureDocument also comes here after creating only one of
    // the two. Resetting the flag lets a later Load create both again.
    if (m_pDocument) m_pDocument->Release();
    if (m_pCheckDocument) m_pCheckDocument->Release();
    m_pDocument = m_pCheckDocument = nullptr;
    m_bDocumentCreated = 0;
}

bool CXMLConfig::EnsureDocument() {
    if (m_bDocumentCreated) return true;
    HRESULT hr = CreateDomDocument(&m_pDocument);
    if (hr == CO_E_NOTINITIALIZED) {
        // A worker thread made the first load: give it an apartment for the document's life.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        hr = CreateDomDocument(&m_pDocument);
    }
    // A second document reads every saved file back before it replaces the old one.
    if (SUCCEEDED(hr) && m_pDocument) hr = CreateDomDocument(&m_pCheckDocument);
    if (FAILED(hr) || !m_pDocument || !m_pCheckDocument) {
        WriteLog(LOG_ERR, L"Cannot create the XML document object [0x%08lx]\n", static_cast<unsigned long>(hr));
        // The two documents exist together or not at all; a first one without its partner is given
        // up here.
        ReleaseDocuments();
        return false;
    }
    m_bDocumentCreated = 1;
    return true;
}

// ---- Loading ----------------------------------------------------------------------------

bool CXMLConfig::Load(const wchar_t* pszPath) {
    return Locked(false, [&] {
        if (!pszPath || !*pszPath || wcslen(pszPath) >= MAX_PATH) return false;
        if (!EnsureDocument()) return false;
        bool bNewDocument = false;
        corvane::ComPtr<IStream> bytes;
        if (!LoadFile(pszPath, &bNewDocument, &bytes)) return false;
        CopyUserField(m_szFilePath, pszPath);
        // The bytes just parsed are what a failed save returns to; a new document gets the
        // bytes its first save writes.
        m_savedBytes = std::move(bytes);
        if (bNewDocument) InitLoginInfo();
        if (!m_pUserList)
            m_pUserList = new CUserInfoList();
        else
            m_pUserList->RemoveAll(true);  // the new records take the old ones' memory
        std::wstring currentAlias;
        ReadUsers(m_pUserList, &currentAlias);
        m_pUserList->ReleaseSpares();
        LoadCurrentUser(currentAlias);
        // A new document that could not be saved lives in memory only: it is its own copy.
        if (!m_savedBytes) TakeSnapshotLocked();
        return true;
    });
}

// Reads the file into the document, or makes a new document when the file is missing or
// damaged. False only when a reload of the same file could not read it: the store then keeps
// what it holds.
bool CXMLConfig::LoadFile(const wchar_t* pszPath, bool* pbNewDocument, corvane::ComPtr<IStream>* pBytes) {
    switch (LoadDocument(m_pDocument, pszPath, pBytes)) {
    case LoadResult::Loaded:
        return true;
    case LoadResult::Missing:
        break;
    case LoadResult::Damaged: {
        wchar_t szAside[MAX_PATH + 16];
        if (MoveAside(pszPath, szAside, _countof(szAside))) {
            WriteLog(LOG_WARNING, L"Configuration file %s is damaged; kept as %s\n", pszPath, szAside);
        } else {
            WriteLog(LOG_ERR, L"Configuration file %s is damaged and cannot be moved aside [%lu]; "
                     L"it will not be saved over\n", pszPath, GetLastError());
            CopyUserField(m_szBlockedPath, pszPath);
        }
        break;
    }
    case LoadResult::Unreadable:
        WriteLog(LOG_ERR, L"Configuration file %s cannot be read [%lu]; it will not be saved over\n", pszPath,
                 GetLastError());
        CopyUserField(m_szBlockedPath, pszPath);
        if (m_pUserList && SamePath(pszPath, m_szFilePath)) return false;
        break;
    }
    ClearDocument(m_pDocument);
    if (CreateDefaultDocument()) *pbNewDocument = true;
    return true;
}

bool CXMLConfig::CreateDefaultDocument() {
    // The layout of a new file consists of the newline and tab texts added here and in
    // InitLoginInfo, so white space has to be kept.
    m_pDocument->put_preserveWhiteSpace(VARIANT_TRUE);
    ComPtr<IXMLDOMProcessingInstruction> pi;
    corvane::UniqueBstr target(L"xml"), data(L"version=\"1.0\" encoding=\"utf-8\"");
    // A failure is passed over, because XML without a declaration is read as UTF-8 by default.
    if (SUCCEEDED(m_pDocument->createProcessingInstruction(target.get(), data.get(), pi.put())) && pi)
        AppendNode(m_pDocument, pi.get());
    ComPtr<IXMLDOMNode> root = AppendElement(m_pDocument, m_pDocument, L"CORVANECONFIG", nullptr);
    if (!root) return false;
    AppendText(m_pDocument, root.get(), L"\n");
    AppendText(m_pDocument, root.get(), L"\t");
    AppendElement(m_pDocument, root.get(), L"CONFIGVERS", L"1.0");
    AppendText(m_pDocument, root.get(), L"\n");
    return true;
}

bool CXMLConfig::AddElementIfMissing(const wchar_t* pszPath, const wchar_t* pszName, IXMLDOMNode* pParent,
                                     const wchar_t* pszIndent) {
    // True means that the element is there afterwards, found or created, and the indent is added
    // only for a new one. pszPath has to lead to pszName below pParent, or the test would look at
    // a different element.
    if (SelectNode(m_pDocument, pszPath)) return true;
    AppendText(m_pDocument, pParent, pszIndent);
    return static_cast<bool>(AppendElement(m_pDocument, pParent, pszName, nullptr));
}

bool CXMLConfig::InitLoginInfo() {
    ComPtr<IXMLDOMNode> root = SelectNode(m_pDocument, kRootPath);
    if (root) {
        AppendText(m_pDocument, root.get(), L"\t");
        AddElementIfMissing(kLoginInfoPath, L"LOGININFO", root.get(), L"\n\t");
    }
    ComPtr<IXMLDOMNode> info = SelectNode(m_pDocument, kLoginInfoPath);
    if (info) {
        const wchar_t* indent = L"\n\t\t";
        AddElementIfMissing(kUserInfoPath, L"USERINFO", info.get(), indent);
        AddElementIfMissing(kCurrentUserPath, L"CURRENTUSER", info.get(), indent);
        // The default text is written even if the element was found. That overwrites no saved
        // choice, because Load calls this routine for a new document only.
        if (AddElementIfMissing(kAutoLoginPath, L"AUTOLOGIN", info.get(), indent))
            PutText(SelectNode(m_pDocument, kAutoLoginPath).get(), L"0");
        if (AddElementIfMissing(kReconnectPath, L"RECONNECT", info.get(), indent))
            PutText(SelectNode(m_pDocument, kReconnectPath).get(), L"1");
        AppendText(m_pDocument, info.get(), L"\n\t");
    }
    if (root) AppendText(m_pDocument, root.get(), L"\n");
    return SaveLocked(nullptr);
}

namespace {

// The text of an element: the value of its one text child as it stands, else what the
// element's text gives (several children, a CDATA section). Cheaper than asking the element
// for its text, which walks its children and their white space again.
bool ElementText(IXMLDOMNode* pElement, corvane::UniqueBstr* pText) {
    ComPtr<IXMLDOMNode> first, next;
    if (FAILED(pElement->get_firstChild(first.put()))) return false;
    if (!first) {
        pText->put();  // no children: the empty text
        return true;
    }
    DOMNodeType type = NODE_INVALID;
    if (SUCCEEDED(first->get_nodeType(&type)) && type == NODE_TEXT &&
        SUCCEEDED(first->get_nextSibling(next.put())) && !next) {
        VARIANT value;
        VariantInit(&value);
        if (SUCCEEDED(first->get_nodeValue(&value)) && V_VT(&value) == VT_BSTR) {
            *pText->put() = V_BSTR(&value);  // the string is the text's now
            return true;
        }
        VariantClear(&value);
    }
    return SUCCEEDED(pElement->get_text(pText->put()));
}

}  // namespace

// The USER elements of kUserPath, in document order, found by walking the path's elements by
// their names as the query matches them: a query over thousands of USER elements costs more
// than the walk. The same walk passes the first CURRENTUSER, whose text goes to pCurrent.
bool CXMLConfig::ReadUsers(CUserInfoList* pList, std::wstring* pCurrent) {
    bool bCurrentFound = false;
    ComPtr<IXMLDOMElement> root;
    if (FAILED(m_pDocument->get_documentElement(root.put()))) return false;
    if (!root) return true;
    corvane::UniqueBstr rootName;
    if (FAILED(root->get_nodeName(rootName.put())) || !rootName.get()) return false;
    if (wcscmp(rootName.get(), L"CORVANECONFIG") != 0) return true;
    ForEachChildElement(root.get(), [&](const wchar_t* pszName, IXMLDOMNode* pInfo) {
        if (wcscmp(pszName, L"LOGININFO") != 0) return true;
        ForEachChildElement(pInfo, [&](const wchar_t* pszName2, IXMLDOMNode* pChild) {
            if (pCurrent && !bCurrentFound && wcscmp(pszName2, L"CURRENTUSER") == 0) {
                bCurrentFound = true;
                corvane::UniqueBstr text;
                if (ElementText(pChild, &text) && text.get()) pCurrent->assign(text.get(), SysStringLen(text.get()));
            }
            if (wcscmp(pszName2, L"USERINFO") != 0) return true;
            ForEachChildElement(pChild, [&](const wchar_t* pszName3, IXMLDOMNode* pUser) {
                if (wcscmp(pszName3, L"USER") == 0) ReadUser(pUser, pList);
                return true;
            });
            return true;
        });
        return true;
    });
    return true;
}

namespace {

// The children of one USER, taken in one walk; the first child of a name counts. The texts
// stay in the strings the document hands out: a record field takes a copy only once the
// whole USER is known to be usable.
struct UserChildTexts {
    enum Field { Alias, Name, Host, Port, Password, RemPassword, Pin, RemPin, LoginMode, ProxDetect, Url, Count };
    corvane::UniqueBstr text[Count];  // none: the empty text
    // Tells a missing child from an empty one, a difference that matters for LOGINMODE in
    // ReadUser.
    bool bFound[Count] = {};
    std::vector<std::wstring> prox;
    bool bProxFound = false;

    const wchar_t* Text(Field f) const { return text[f].get() ? text[f].get() : L""; }
    size_t Length(Field f) const { return SysStringLen(text[f].get()); }

    void Read(IXMLDOMNode* pUserNode) {
        int nNext = 0;
        ForEachChildElement(pUserNode, [&](const wchar_t* pszName, IXMLDOMNode* pChild) {
            if (wcscmp(pszName, L"PROXSERVER") == 0) {
                if (!bProxFound) ReadProx(pChild);
                bProxFound = true;
                return true;
            }
            const int i = Match(pszName, &nNext);
            if (i >= 0 && !bFound[i]) bFound[i] = ElementText(pChild, &text[i]);
            return true;
        });
    }
    // The field of a child's name, or -1. Looked for from the field after the last one found:
    // the store writes them in this order.
    static int Match(const wchar_t* pszName, int* pnNext) {
        static const wchar_t* const kNames[Count] = {
            L"ALIASID",    L"NAME",      L"HOST",       L"PORT",       L"PASSWORD",          L"REMPASSWORD",
            L"USBKEY",     L"REMPINWORD", L"LOGINMODE", L"PROXDETECT", L"FORGOTPASSWORDURL"};
        for (int k = 0; k < Count; ++k) {
            const int i = (*pnNext + k) % Count;
            if (wcscmp(pszName, kNames[i]) != 0) continue;
            *pnNext = i + 1;
            return i;
        }
        return -1;
    }
    void ReadProx(IXMLDOMNode* pProx) {
        ForEachChildElement(pProx, [&](const wchar_t* pszName, IXMLDOMNode* pIp) {
            std::wstring entry;
            if (wcscmp(pszName, L"IP") == 0 && GetText(pIp, &entry) && !entry.empty()) prox.push_back(entry);
            return true;
        });
    }
    // Every text within its record field; the protected secrets within what is handled.
    bool Fits() const {
        static const size_t kCapacity[Count] = {USER_ALIAS_LEN, USER_NAME_LEN, USER_HOST_LEN, USER_PORT_LEN,
                                                PROTECTED_TEXT_LEN, USER_FLAG_LEN, PROTECTED_TEXT_LEN,
                                                USER_FLAG_LEN, USER_FLAG_LEN, USER_FLAG_LEN, USER_URL_LEN};
        for (int i = 0; i < Count; ++i)
            if (bFound[i] && Length(static_cast<Field>(i)) >= kCapacity[i]) return false;
        for (const std::wstring& entry : prox)
            if (entry.size() > kProxEntryMax) return false;
        return true;
    }
    ~UserChildTexts() {
        for (Field f : {Password, Pin})
            if (Length(f) > 0) SecureZeroMemory(text[f].get(), Length(f) * sizeof(wchar_t));
    }
};

}  // namespace

void CXMLConfig::ReadUser(IXMLDOMNode* pUserNode, CUserInfoList* pList) {
    UserChildTexts c;
    c.Read(pUserNode);
    using F = UserChildTexts;
    if (!c.bFound[F::Alias] || c.Length(F::Alias) == 0) return;
    if (!c.Fits()) {
        // Read cut, it would match no USER on save, or name another server or user.
        WriteLog(LOG_ERR, L"A saved connection with a text too long is skipped\n");
        return;
    }
    if (pList->Find(c.Text(F::Alias))) {
        WriteLog(LOG_WARNING, L"Saved connection %s appears more than once; only the first is used\n",
                 c.Text(F::Alias));
        return;
    }
    USER_INFO* pUser = pList->NewRecord();
    struct { F::Field field; wchar_t* out; size_t cap; } plain[] = {
        {F::Alias, pUser->szAliasId, USER_ALIAS_LEN},
        {F::Name, pUser->szName, USER_NAME_LEN},
        {F::Host, pUser->szHost, USER_HOST_LEN},
        {F::Port, pUser->szPort, USER_PORT_LEN},
        {F::RemPassword, pUser->szRemPassword, USER_FLAG_LEN},
        {F::RemPin, pUser->szRemPinWord, USER_FLAG_LEN},
        {F::ProxDetect, pUser->szProxDetect, USER_FLAG_LEN},
        {F::Url, pUser->szForgotPasswordUrl, USER_URL_LEN},
    };
    for (const auto& f : plain)
        if (c.bFound[f.field]) CopyUserField(f.out, f.cap, c.Text(f.field));
    if (c.bFound[F::LoginMode])
        CopyUserField(pUser->szLoginMode, c.Length(F::LoginMode) == 0 ? L"0" : c.Text(F::LoginMode));
    // Opened only when the record is used (RevealSecrets).
    if (c.bFound[F::Password]) pUser->strProtectedPassword.assign(c.Text(F::Password), c.Length(F::Password));
    if (c.bFound[F::Pin]) pUser->strProtectedPin.assign(c.Text(F::Pin), c.Length(F::Pin));
    pUser->vecProxServer = std::move(c.prox);
    if (!pList->Add(pUser)) delete pUser;
}

bool corvane::xmlconfig::UserElementFits(IXMLDOMNode* pUserNode) {
    UserChildTexts c;
    c.Read(pUserNode);
    return c.Fits();
}

void CXMLConfig::LoadCurrentUser(const std::wstring& alias) {
    if (!m_pCurrentUser) m_pCurrentUser = new USER_INFO();
    if (alias.empty()) return;
    if (const USER_INFO* p = m_pUserList ? m_pUserList->Find(alias.c_str()) : nullptr) m_pCurrentUser->Copy(*p);
}

// ---- Saving -----------------------------------------------------------------------------

bool CXMLConfig::Save(const wchar_t* pszPath) {
    return Locked(false, [&] { return SaveLocked(pszPath); });
}

bool CXMLConfig::SaveLocked(const wchar_t* pszPath) {
    if (!m_pDocument) return false;
    const wchar_t* pszTarget = pszPath ? pszPath : m_szFilePath;
    if (!pszTarget || !*pszTarget) return false;
    if (SamePath(pszTarget, m_szBlockedPath)) {
        WriteLog(LOG_WARNING, L"Configuration not saved: %s could not be read at load\n", pszTarget);
        return false;
    }
    corvane::ComPtr<IStream> written;
    DWORD dwError = SaveDocumentAtomically(m_pDocument, m_pCheckDocument, pszTarget, &written);
    if (dwError != ERROR_SUCCESS) {
        WriteLog(LOG_ERR, L"Save configuration to %s failed [%lu]\n", pszTarget, dwError);
        return false;
    }
    if (!pszPath || SamePath(pszPath, m_szFilePath)) m_savedBytes = std::move(written);
    m_bSavedUnderLock = true;
    return true;
}

void CXMLConfig::SetSavedObserver(SavedObserver pfn, void* pContext) {
    Locked(false, [&] {
        m_pfnSaved = pfn;
        m_pSavedContext = pContext;
        return true;
    });
}

bool CXMLConfig::CommitLocked() {
    if (SaveLocked(nullptr)) return true;
    RollbackLocked();
    return false;
}

void CXMLConfig::TakeSnapshotLocked() {
    m_savedBytes.reset();
    if (m_pDocument && SerialiseDocument(m_pDocument, &m_savedBytes) != ERROR_SUCCESS) m_savedBytes.reset();
}

// The document back to the bytes last loaded or saved, parsed as the file is, and the list
// read from it again: what the file does not hold is not kept, so no later save can write it.
void CXMLConfig::RollbackLocked() {
    if (!m_pDocument || !m_savedBytes) return;
    if (ParseDocument(m_pDocument, m_savedBytes.get()) != LoadResult::Loaded) {
        WriteLog(LOG_ERR, L"The configuration in memory cannot be returned to the file's\n");
        return;
    }
    if (m_pUserList) {
        m_pUserList->RemoveAll();
        ReadUsers(m_pUserList);
    }
    WriteLog(LOG_WARNING, L"Configuration change not saved; it is undone\n");
}

bool CXMLConfig::IsLoaded() {
    return Locked(false, [&] { return m_pUserList != nullptr; });
}

std::wstring CXMLConfig::GetFilePath() {
    return Locked(std::wstring(), [&] { return std::wstring(m_szFilePath); });
}

bool CXMLConfig::IsSaveBlocked() {
    return Locked(false, [&] { return SamePath(m_szFilePath, m_szBlockedPath); });
}

// ---- Routines that nothing calls -------------------------------------------------------

bool CXMLConfig::CreatePath(const wchar_t* pszPath) {
    return Locked(false, [&] {
        if (!m_pDocument || !pszPath || !*pszPath) return false;
        ComPtr<IXMLDOMNode> node = SelectNode(m_pDocument, kRootPath);
        std::wstring parts(pszPath + 1);
        for (size_t nStart = 0; node && nStart <= parts.size();) {
            size_t nEnd = parts.find(L'/', nStart);
            if (nEnd == std::wstring::npos) nEnd = parts.size();
            std::wstring name = parts.substr(nStart, nEnd - nStart);
            if (!name.empty()) node = AppendElement(m_pDocument, node.get(), name.c_str(), nullptr);
            nStart = nEnd + 1;
        }
        return static_cast<bool>(node);
    });
}

void CXMLConfig::UninitCom() {
    {
        CritSecLock lock(m_csLock);
        // The document cannot outlive the apartment it was made in.
        ReleaseDocuments();
    }
    CoUninitialize();
}

// ---- Element text and login switches ----------------------------------------------------

bool CXMLConfig::GetNodeText(const wchar_t* pszPath, std::wstring* pText) {
    return Locked(false, [&] {
        if (!m_pDocument || !pszPath || !pText) return false;
        return GetText(SelectNode(m_pDocument, pszPath).get(), pText);
    });
}

bool CXMLConfig::SetNodeText(const wchar_t* pszPath, const wchar_t* pszText) {
    return Locked(false, [&] {
        if (!m_pDocument || !pszPath) return false;
        return PutText(SelectNode(m_pDocument, pszPath).get(), pszText ? pszText : L"");
    });
}

bool CXMLConfig::GetAutoLogin(std::wstring* pText) {
    return GetNodeText(kAutoLoginPath, pText);
}

bool CXMLConfig::SetAutoLogin(const wchar_t* pszText) {
    return Locked(false, [&] { return SetNodeText(kAutoLoginPath, pszText) && CommitLocked(); });
}

bool CXMLConfig::IsReconnect() {
    std::wstring text;
    // A text that cannot be read counts as off, as does any value other than exactly 1.
    return GetNodeText(kReconnectPath, &text) && IsOne(text);
}

bool CXMLConfig::SetReconnect(bool bReconnect) {
    return Locked(false,
                   [&] { return SetNodeText(kReconnectPath, bReconnect ? L"1" : L"0") && CommitLocked(); });
}

bool CXMLConfig::GetRemPassword(std::wstring* pText) {
    return GetNodeText(kRemPasswordPath, pText);
}

bool CXMLConfig::SetRemPassword(const wchar_t* pszText) {
    return Locked(false, [&] { return SetNodeText(kRemPasswordPath, pszText) && CommitLocked(); });
}

// ---- Current connection and the list ----------------------------------------------------

bool CXMLConfig::SetCurrentUser(const wchar_t* pszAlias) {
    return Locked(false, [&] {
        bool bFound = SetNodeText(kCurrentUserPath, pszAlias);
        bool bSaved = CommitLocked();  // also when the element is missing
        return bFound && bSaved;
    });
}

bool CXMLConfig::GetCurrentUser(USER_INFO* pOut) {
    return Locked(false, [&] {
        if (!m_pCurrentUser || !pOut) return false;
        m_pCurrentUser->RevealSecrets();  // once: callers read it often
        pOut->Copy(*m_pCurrentUser);
        return true;
    });
}

bool CXMLConfig::SetCurrentUserRecord(const USER_INFO& user) {
    return Locked(false, [&] {
        if (!m_pCurrentUser) return false;
        m_pCurrentUser->Copy(user);
        return true;
    });
}

bool CXMLConfig::GetCurrentPassword(wchar_t* pszOut, size_t nCapacity) {
    return Locked(false, [&] {
        if (!pszOut || nCapacity == 0) return false;
        if (m_pCurrentUser) m_pCurrentUser->RevealSecrets();
        CopyUserField(pszOut, nCapacity, m_pCurrentUser ? m_pCurrentUser->szPassword : L"");
        return true;
    });
}

bool CXMLConfig::GetUserList(std::vector<USER_INFO>* pOut) {
    return Locked(false, [&] {
        if (!m_pUserList || !pOut) return false;
        pOut->clear();
        pOut->reserve(m_pUserList->GetCount());
        for (const USER_INFO* p = m_pUserList->GetHead(); p; p = p->pNext) pOut->push_back(*p);
        return true;
    });
}

int CXMLConfig::GetUserCount() {
    return Locked(0, [&] { return m_pUserList ? m_pUserList->GetCount() : 0; });
}

bool CXMLConfig::FindUser(const wchar_t* pszAlias, USER_INFO* pOut) {
    return Locked(false, [&] {
        const USER_INFO* p = m_pUserList ? m_pUserList->Find(pszAlias) : nullptr;
        if (p && pOut) RevealedCopy(*p, pOut);
        return p != nullptr;
    });
}

bool CXMLConfig::FindUserByUserHostPort(const wchar_t* pszKey, USER_INFO* pOut) {
    return Locked(false, [&] {
        const USER_INFO* p = m_pUserList ? m_pUserList->FindByUserHostPort(pszKey) : nullptr;
        if (p && pOut) RevealedCopy(*p, pOut);
        return p != nullptr;
    });
}

bool CXMLConfig::AddUserToList(const USER_INFO& user) {
    return Locked(false, [&] {
        return AddUserToListLocked(user);
    });
}

bool CXMLConfig::RemoveUserFromList(const wchar_t* pszAlias) {
    return Locked(false, [&] {
        USER_INFO* p = m_pUserList ? m_pUserList->Find(pszAlias) : nullptr;
        if (!p) return false;
        m_pUserList->Remove(p);
        return true;
    });
}

bool CXMLConfig::UpdateListEntry(const USER_INFO& user) {
    return Locked(false, [&] {
        USER_INFO* p = m_pUserList ? m_pUserList->Find(user.szAliasId) : nullptr;
        if (!p) return false;
        p->Clear();
        p->Copy(user);
        return true;
    });
}

bool CXMLConfig::MakeUniqueAlias(const wchar_t* pszBase, wchar_t* pszOut, size_t nCapacity) {
    return Locked(false, [&] {
        if (!pszBase || !*pszBase || !pszOut || nCapacity == 0) return false;
        size_t nCap = nCapacity < USER_ALIAS_LEN ? nCapacity : USER_ALIAS_LEN;
        for (int i = 0; i <= USER_ALIAS_MAX_SUFFIX; ++i) {
            bool ok = i == 0 ? FormatW(pszOut, nCap, L"%s", pszBase) : FormatW(pszOut, nCap, L"%s_%d", pszBase, i);
            if (!ok) break;
            if (!m_pUserList || !m_pUserList->Find(pszOut)) return true;
        }
        pszOut[0] = L'\0';
        return false;
    });
}
