// Small helpers over the Windows XML DOM document: element lookup by path, element text,
// appending nodes, and loading and saving the document through streams on files.
#pragma once
#include <windows.h>
#include <msxml.h>
#include <string>
#include "platform/raii.h"

namespace corvane {
namespace xmldom {

// The XML DOM document {2933BF90-7B36-11D2-B20E-00C04F983E60}.
HRESULT CreateDomDocument(IXMLDOMDocument** ppDocument);

ComPtr<IXMLDOMNode> SelectNode(IXMLDOMNode* pContext, const wchar_t* pszQuery);
ComPtr<IXMLDOMNodeList> SelectNodes(IXMLDOMNode* pContext, const wchar_t* pszQuery);
// Text content of a node; false for no node.
bool GetText(IXMLDOMNode* pNode, std::wstring* pText);
// Replaces the node's content by one text; false for no node.
bool PutText(IXMLDOMNode* pNode, const wchar_t* pszText);
// Text of the first child element with that name; false when there is none.
bool ChildText(IXMLDOMNode* pParent, const wchar_t* pszChild, std::wstring* pText);
bool AppendNode(IXMLDOMNode* pParent, IXMLDOMNode* pChild);
bool AppendText(IXMLDOMDocument* pDoc, IXMLDOMNode* pParent, const wchar_t* pszText);
// A new element with the name (and the text when given) appended to the parent.
ComPtr<IXMLDOMNode> AppendElement(IXMLDOMDocument* pDoc, IXMLDOMNode* pParent, const wchar_t* pszName,
                                  const wchar_t* pszText);

enum class LoadResult {
    Loaded,      // parsed
    Missing,     // no file (or no folder) at the path
    Damaged,     // opened but empty or not well-formed
    Unreadable,  // exists but could not be opened (locked, no access); GetLastError tells why
};
// Loads the file synchronously through a read stream on it.
LoadResult LoadDocument(IXMLDOMDocument* pDoc, const wchar_t* pszPath);

// Writes the document to "<path>.new" through a stream, flushes it to disk and moves it over
// the path in one step. ERROR_SUCCESS, or the Windows error of the failing step (the old
// file is then left as it was and the temporary file removed).
DWORD SaveDocumentAtomically(IXMLDOMDocument* pDoc, const wchar_t* pszPath);

}  // namespace xmldom
}  // namespace corvane
