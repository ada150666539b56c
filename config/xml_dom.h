// Small helpers over the Windows XML DOM document: element lookup by path, element text,
// appending nodes, and loading and saving the document through streams.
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
// Replaces the node's content by one text; false for no node, or for a text that an XML file
// cannot hold (IsXmlText).
bool PutText(IXMLDOMNode* pNode, const wchar_t* pszText);
// Text of the first child element with that name; false when there is none.
bool ChildText(IXMLDOMNode* pParent, const wchar_t* pszChild, std::wstring* pText);
// Calls fn(name, element) for each child element in document order (one walk over the
// children, no query); fn returns false to stop.
template <typename F>
void ForEachChildElement(IXMLDOMNode* pParent, F&& fn) {
    if (!pParent) return;
    ComPtr<IXMLDOMNode> child;
    if (FAILED(pParent->get_firstChild(child.put()))) return;
    while (child) {
        DOMNodeType type = NODE_INVALID;
        if (SUCCEEDED(child->get_nodeType(&type)) && type == NODE_ELEMENT) {
            UniqueBstr name;
            if (SUCCEEDED(child->get_nodeName(name.put())) && name.get() && !fn(name.get(), child.get())) return;
        }
        ComPtr<IXMLDOMNode> next;
        if (FAILED(child->get_nextSibling(next.put()))) return;
        child = std::move(next);
    }
}
bool AppendNode(IXMLDOMNode* pParent, IXMLDOMNode* pChild);
bool AppendText(IXMLDOMDocument* pDoc, IXMLDOMNode* pParent, const wchar_t* pszText);
// A new element with the name (and the text when given) appended to the parent.
ComPtr<IXMLDOMNode> AppendElement(IXMLDOMDocument* pDoc, IXMLDOMNode* pParent, const wchar_t* pszName,
                                  const wchar_t* pszText);

enum class LoadResult {
    Loaded,      // parsed
    Missing,     // no file (or no folder) at the path
    Damaged,     // opened but empty, not well-formed, or holding a DTD
    Unreadable,  // exists but could not be opened (locked, no access); GetLastError tells why
};
// Loads the file synchronously (others may go on reading and writing it), with external
// resolution off, DTDs prohibited and white space kept. With pBytes the file is read whole
// into memory in one read and parsed from there, and pBytes receives on Loaded the bytes
// that were parsed, for ParseDocument to return to them later.
LoadResult LoadDocument(IXMLDOMDocument* pDoc, const wchar_t* pszPath, ComPtr<IStream>* pBytes = nullptr);
// Parses bytes in memory (from the start of the stream) as LoadDocument parses a file:
// Loaded or Damaged.
LoadResult ParseDocument(IXMLDOMDocument* pDoc, IStream* pBytes);
// The document as it would be written (in the encoding its declaration names), in memory.
// ERROR_SUCCESS or the Windows error.
DWORD SerialiseDocument(IXMLDOMDocument* pDoc, ComPtr<IStream>* pBytes);

// Writes the document as UTF-8 (its declaration made to say so) to "<path>.new" through a
// stream, flushes it to disk, loads it into pCheck and, only when that succeeds and it holds
// exactly what the document holds, moves it over the path in one step. ERROR_SUCCESS, or the Windows error of the failing step
// (ERROR_INVALID_DATA: the written file did not load, or not as written; the old file is then left as it was
// and the temporary file removed). pCheck is emptied afterwards. pWritten, when given,
// receives on success the bytes that the file now holds.
DWORD SaveDocumentAtomically(IXMLDOMDocument* pDoc, IXMLDOMDocument* pCheck, const wchar_t* pszPath,
                             ComPtr<IStream>* pWritten = nullptr);
// Removes every child of the document.
void ClearDocument(IXMLDOMDocument* pDoc);

}  // namespace xmldom
}  // namespace corvane
