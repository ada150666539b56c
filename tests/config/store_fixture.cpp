#include "tests/config/store_fixture.h"
#include <cstring>
#include <cwchar>
#include "config/xml_dom.h"
#include "control/conn_info.h"
#include "control/conn_state.h"
#include "tests/support/driver.h"

using namespace corvane::xmldom;

namespace cfgtest {

// Fields not named here keep the values a new USER_INFO has; the login mode is set to "0".
USER_INFO MakeUser(const wchar_t* pszAlias, const wchar_t* pszName, const wchar_t* pszHost, const wchar_t* pszPort) {
    USER_INFO u;
    CopyUserField(u.szAliasId, pszAlias);
    CopyUserField(u.szName, pszName);
    CopyUserField(u.szHost, pszHost);
    CopyUserField(u.szPort, pszPort);
    CopyUserField(u.szLoginMode, L"0");
    return u;
}

void SetPasswordLogin(const char* pszHost, const char* pszPassword) {
    // The whole record is replaced first, so nothing is left from an earlier test. Done later, it
    // would wipe the fields set below. Host and password are copied without a length check and
    // must fit their fields.
    g_conn = CONN_INFO();
    strcpy(g_conn.host, pszHost);
    g_conn.port = 443;
    g_conn.authtype = AUTH_PASSWORD;
    strcpy(g_conn.password, pszPassword);
    SetConnUserName("alice");
}

// The secrets are filled in whatever the flags say, so a record can carry a password or PIN that
// is marked "0", not to be remembered.
USER_INFO MakeUserWithSecrets(const wchar_t* pszAlias, const wchar_t* pszPassword, bool bRememberPassword,
                              const wchar_t* pszPin, bool bRememberPin) {
    USER_INFO u = MakeUser(pszAlias);
    CopyUserField(u.szPassword, pszPassword);
    CopyUserField(u.szRemPassword, bRememberPassword ? L"1" : L"0");
    CopyUserField(u.szPin, pszPin);
    CopyUserField(u.szRemPinWord, bRememberPin ? L"1" : L"0");
    return u;
}

std::string ReadBytes(const std::wstring& szPath) {
    std::vector<BYTE> data;
    // The marker keeps a failed read apart from an empty file, which gives an empty string.
    if (!corvane::test::ReadFileBytes(szPath, &data)) return "<unreadable>";
    return std::string(data.begin(), data.end());
}

bool WriteBytes(const std::wstring& szPath, const std::string& bytes) {
    return corvane::test::WriteFileBytes(szPath, bytes.data(), bytes.size());
}

FILETIME WriteTime(const std::wstring& szPath) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    // The result is not checked: for a missing file the structure stays zeroed and the time
    // returned is zero.
    GetFileAttributesExW(szPath.c_str(), GetFileExInfoStandard, &data);
    return data.ftLastWriteTime;
}

ParsedFile::ParsedFile(const std::wstring& szPath) {
    if (FAILED(CreateDomDocument(m_doc.put())) || !m_doc) return;
    // Must be set before loading, since the parser drops white space between elements while it
    // reads; Children could not report those text nodes afterwards.
    m_doc->put_preserveWhiteSpace(VARIANT_TRUE);
    m_bOk = LoadDocument(m_doc.get(), szPath.c_str()) == LoadResult::Loaded;
}

std::wstring ParsedFile::Text(const wchar_t* pszPath) const {
    std::wstring text;
    if (!m_bOk || !GetText(SelectNode(m_doc.get(), pszPath).get(), &text)) return L"<none>";
    return text;
}

int ParsedFile::Count(const wchar_t* pszPath) const {
    long n = 0;
    auto list = m_bOk ? SelectNodes(m_doc.get(), pszPath) : corvane::ComPtr<IXMLDOMNodeList>();
    // -1 stands for a file that did not load or a query that failed, while 0 means a valid query
    // without matches.
    if (!list || FAILED(list->get_length(&n))) return -1;
    return static_cast<int>(n);
}

namespace {
std::wstring Escape(const std::wstring& s) {
    std::wstring r;
    // Makes line ends and tabs visible in expected values and failure messages: a line feed
    // becomes a backslash and the letter n.
    for (wchar_t c : s) r += c == L'\n' ? L"\\n" : c == L'\t' ? L"\\t" : c == L'\r' ? L"\\r" : std::wstring(1, c);
    return r;
}

bool HasElementChild(IXMLDOMNode* pNode) {
    corvane::ComPtr<IXMLDOMNode> child;
    if (FAILED(pNode->get_firstChild(child.put()))) return false;
    while (child) {
        DOMNodeType type;
        // The type is looked at only if the call succeeded, because the variable has no value
        // otherwise.
        if (SUCCEEDED(child->get_nodeType(&type)) && type == NODE_ELEMENT) return true;
        corvane::ComPtr<IXMLDOMNode> next;
        if (FAILED(child->get_nextSibling(next.put()))) break;
        child = next;
    }
    return false;
}
}  // namespace

std::vector<std::wstring> ParsedFile::Children(const wchar_t* pszPath) const {
    std::vector<std::wstring> out;
    auto node = m_bOk ? SelectNode(m_doc.get(), pszPath) : corvane::ComPtr<IXMLDOMNode>();
    if (!node) return out;
    corvane::ComPtr<IXMLDOMNode> child;
    node->get_firstChild(child.put());
    while (child) {
        DOMNodeType type;
        child->get_nodeType(&type);
        corvane::UniqueBstr name;
        child->get_nodeName(name.put());
        std::wstring text;
        GetText(child.get(), &text);
        // A text node holding a line feed and a tab gives "~\n\t", an element with the text 443
        // gives "PORT=443" if its name is PORT, and an empty one gives just its name. Elements
        // with element children also give the name alone, since their text would join that of all
        // descendants.
        if (type == NODE_TEXT)
            out.push_back(L"~" + Escape(text));
        else if (type == NODE_ELEMENT && !HasElementChild(child.get()))
            out.push_back(std::wstring(name.get()) + (text.empty() ? L"" : L"=" + Escape(text)));
        else
            out.push_back(name.get());
        // The sibling goes into a fresh pointer, so the current node stays referenced until the
        // step is done.
        corvane::ComPtr<IXMLDOMNode> next;
        if (FAILED(child->get_nextSibling(next.put()))) break;
        child = next;
    }
    return out;
}

std::wstring UserChildText(const std::wstring& szPath, const wchar_t* pszAlias, const wchar_t* pszChild) {
    ParsedFile file(szPath);
    auto users = file.ok() ? SelectNodes(file.Document(), L"/CORVANECONFIG/LOGININFO/USERINFO/USER")
                           : corvane::ComPtr<IXMLDOMNodeList>();
    long n = 0;
    if (!users || FAILED(users->get_length(&n))) return L"<none>";
    for (long i = 0; i < n; ++i) {
        corvane::ComPtr<IXMLDOMNode> user;
        std::wstring alias, text;
        users->get_item(i, user.put());
        // The alias is compared here with case and not put into the query, so quotes in an alias
        // need no escaping.
        if (!user || !ChildText(user.get(), L"ALIASID", &alias) || alias != pszAlias) continue;
        return ChildText(user.get(), pszChild, &text) ? text : L"<none>";
    }
    return L"<none>";
}

}  // namespace cfgtest
