// Shared helpers of the configuration-store tests: records, files, and a second DOM
// document that reads back what the store wrote.
#pragma once
#include <windows.h>
#include <msxml.h>
#include <string>
#include <vector>
#include "config/user_info.h"
#include "platform/raii.h"

namespace cfgtest {

USER_INFO MakeUser(const wchar_t* pszAlias, const wchar_t* pszName = L"alice",
                   const wchar_t* pszHost = L"vpn.example.com", const wchar_t* pszPort = L"443");
USER_INFO MakeUserWithSecrets(const wchar_t* pszAlias, const wchar_t* pszPassword, bool bRememberPassword,
                              const wchar_t* pszPin, bool bRememberPin);

// g_conn as a password login of "alice" to host:443 in progress, from a cleared record.
void SetPasswordLogin(const char* pszHost, const char* pszPassword = "");

std::string ReadBytes(const std::wstring& szPath);
bool WriteBytes(const std::wstring& szPath, const std::string& bytes);
FILETIME WriteTime(const std::wstring& szPath);

// A file parsed on its own, white space kept.
class ParsedFile {
public:
    explicit ParsedFile(const std::wstring& szPath);
    bool ok() const { return m_bOk; }
    // Text of the first element at the path; "<none>" when there is none.
    std::wstring Text(const wchar_t* pszPath) const;
    int Count(const wchar_t* pszPath) const;
    // Children of the first element at the path, one entry each: "NAME", "NAME=text" for an
    // element holding only text, "~text" for a text node (\n and \t written as such).
    std::vector<std::wstring> Children(const wchar_t* pszPath) const;
    IXMLDOMDocument* Document() const { return m_doc.get(); }

private:
    corvane::ComPtr<IXMLDOMDocument> m_doc;
    bool m_bOk = false;
};

// The preserved PASSWORD / USBKEY text of the USER with that alias ("<none>" when absent).
std::wstring UserChildText(const std::wstring& szPath, const wchar_t* pszAlias, const wchar_t* pszChild);

}  // namespace cfgtest
