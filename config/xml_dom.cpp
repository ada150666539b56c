#include "config/xml_dom.h"
#include <msxml2.h>
#include <shlwapi.h>
#include <cwchar>
#include <cwctype>
#include "platform/text.h"

namespace corvane {
namespace xmldom {

namespace {

const CLSID kClsidDomDocument = {0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID kIidDomDocument = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
const IID kIidDomDocument2 = {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// The file is written by the unelevated user and read by the elevated program: nothing it
// names outside itself is fetched, and a DTD is refused.
void LockDownParser(IXMLDOMDocument* pDoc) {
    pDoc->put_resolveExternals(VARIANT_FALSE);
    pDoc->put_validateOnParse(VARIANT_FALSE);
    ComPtr<IXMLDOMDocument2> doc2;
    // Without IXMLDOMDocument2 there is no setProperty to call. The load still goes ahead, and
    // LoadDocument's HasDocumentType check afterwards does the refusing.
    if (FAILED(pDoc->QueryInterface(kIidDomDocument2, doc2.put_void())) || !doc2) return;
    UniqueBstr name(L"ProhibitDTD");
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BOOL;
    V_BOOL(&v) = VARIANT_TRUE;
    if (name.get()) doc2->setProperty(name.get(), v);
}

// A parser that ignores ProhibitDTD still exposes what it read: a document type node.
bool HasDocumentType(IXMLDOMDocument* pDoc) {
    ComPtr<IXMLDOMDocumentType> type;
    if (SUCCEEDED(pDoc->get_doctype(type.put())) && type) return true;
    ComPtr<IXMLDOMNode> child;
    if (FAILED(pDoc->get_firstChild(child.put()))) return false;
    while (child) {
        DOMNodeType t = NODE_INVALID;
        if (SUCCEEDED(child->get_nodeType(&t)) && t == NODE_DOCUMENT_TYPE) return true;
        ComPtr<IXMLDOMNode> next;
        if (FAILED(child->get_nextSibling(next.put()))) return false;
        child = std::move(next);
    }
    return false;
}

// The declaration says utf-8, which is what the document is written as: a file loaded with
// another declaration would otherwise be written as 8-bit bytes declaring it.
bool DeclareUtf8(IXMLDOMDocument* pDoc) {
    ComPtr<IXMLDOMNode> child;
    // An empty document, or one whose first node is no declaration, is left alone: XML without a
    // declared encoding is read as UTF-8, which is also what save writes then.
    if (FAILED(pDoc->get_firstChild(child.put())) || !child) return true;
    DOMNodeType t = NODE_INVALID;
    UniqueBstr name;
    if (FAILED(child->get_nodeType(&t)) || t != NODE_PROCESSING_INSTRUCTION) return true;
    if (FAILED(child->get_nodeName(name.put())) || !name.get() || wcscmp(name.get(), L"xml") != 0) return true;
    std::wstring declared;
    if (GetText(child.get(), &declared)) {
        for (wchar_t& c : declared) c = static_cast<wchar_t>(towlower(c));
        // Case is folded first, so UTF-8 and utf-8 both pass. Text in another form, such as single
        // quotes round the name, does not match and the declaration is just replaced.
        if (declared.find(L"encoding=\"utf-8\"") != std::wstring::npos) return true;
    }
    UniqueBstr target(L"xml"), data(L"version=\"1.0\" encoding=\"utf-8\"");
    ComPtr<IXMLDOMProcessingInstruction> pi;
    if (!target.get() || !data.get() ||
        FAILED(pDoc->createProcessingInstruction(target.get(), data.get(), pi.put())) || !pi)
        return false;
    ComPtr<IXMLDOMNode> replaced;
    // The new node takes the old one's place, since an XML declaration is only legal at the very
    // start.
    return SUCCEEDED(pDoc->replaceChild(pi.get(), child.get(), replaced.put()));
}

VARIANT StreamVariant(IStream* pStream) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_UNKNOWN;
    V_UNKNOWN(&v) = pStream;  // borrowed: not released through the variant
    return v;
}

// 0x80070070 has the Win32 facility and becomes its low word, 112 (ERROR_DISK_FULL). E_FAIL,
// 0x80004005, does not have it and becomes ERROR_WRITE_FAULT.
DWORD HresultToError(HRESULT hr) {
    if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return HRESULT_CODE(hr);
    return hr == E_OUTOFMEMORY ? ERROR_NOT_ENOUGH_MEMORY : ERROR_WRITE_FAULT;
}

bool Rewind(IStream* pStream) {
    LARGE_INTEGER zero = {};
    return SUCCEEDED(pStream->Seek(zero, STREAM_SEEK_SET, nullptr));
}

// A configuration file holds a few kilobytes per saved connection; anything near this is no
// configuration, and is refused before it takes the memory.
constexpr LONGLONG kMaxFileBytes = 64LL * 1024 * 1024;

// Missing or Unreadable, by the Windows error of the open or the read.
LoadResult NotOpened(DWORD dw, DWORD* pdwError) {
    *pdwError = dw;
    return dw == ERROR_FILE_NOT_FOUND || dw == ERROR_PATH_NOT_FOUND ? LoadResult::Missing : LoadResult::Unreadable;
}

// A read stream on the file, shared: others may read and write it meanwhile.
LoadResult OpenFileStream(const wchar_t* pszPath, ComPtr<IStream>* pStream, DWORD* pdwError) {
    HRESULT hr = SHCreateStreamOnFileEx(pszPath, STGM_READ | STGM_SHARE_DENY_NONE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                        nullptr, pStream->put());
    if (SUCCEEDED(hr)) return LoadResult::Loaded;
    return NotOpened(HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : ERROR_ACCESS_DENIED, pdwError);
}

// The whole file in one read, into a memory stream of exactly its bytes, shared as the read
// stream is. An empty file is Damaged.
LoadResult ReadWholeFile(const wchar_t* pszPath, ComPtr<IStream>* pBytes, DWORD* pdwError) {
    UniqueHandle file(CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return NotOpened(GetLastError(), pdwError);
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file.get(), &size)) return NotOpened(GetLastError(), pdwError);
    if (size.QuadPart > kMaxFileBytes) return NotOpened(ERROR_FILE_TOO_LARGE, pdwError);
    if (size.QuadPart == 0) return LoadResult::Damaged;
    ComPtr<IStream> stream;
    ULARGE_INTEGER cb = {};
    cb.QuadPart = static_cast<ULONGLONG>(size.QuadPart);
    HGLOBAL hMemory = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.put())) || FAILED(stream->SetSize(cb)) ||
        FAILED(GetHGlobalFromStream(stream.get(), &hMemory)))
        return NotOpened(ERROR_NOT_ENOUGH_MEMORY, pdwError);
    void* pMemory = GlobalLock(hMemory);
    if (!pMemory) return NotOpened(ERROR_NOT_ENOUGH_MEMORY, pdwError);
    DWORD nRead = 0;
    const BOOL bRead = ReadFile(file.get(), pMemory, cb.LowPart, &nRead, nullptr);
    const DWORD dwRead = GetLastError();
    GlobalUnlock(hMemory);
    if (!bRead) return NotOpened(dwRead, pdwError);
    if (nRead == 0) return LoadResult::Damaged;
    // The file got shorter since its size was asked: what was read is the file.
    cb.QuadPart = nRead;
    if (FAILED(stream->SetSize(cb))) return NotOpened(ERROR_NOT_ENOUGH_MEMORY, pdwError);
    *pBytes = std::move(stream);
    return LoadResult::Loaded;
}

// Writes the serialised bytes (a memory stream) into a new file, through to the disk.
DWORD WriteStreamToFile(IStream* pSource, const wchar_t* pszPath) {
    STATSTG st = {};
    HGLOBAL hMemory = nullptr;
    if (FAILED(pSource->Stat(&st, STATFLAG_NONAME)) || st.cbSize.HighPart != 0 ||
        FAILED(GetHGlobalFromStream(pSource, &hMemory)))
        return ERROR_WRITE_FAULT;
    const DWORD nSize = st.cbSize.LowPart;
    UniqueHandle file(CreateFileW(pszPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
    if (!file) return GetLastError();
    if (nSize > 0) {
        const void* pMemory = GlobalLock(hMemory);
        if (!pMemory) return ERROR_NOT_ENOUGH_MEMORY;
        DWORD nWritten = 0;
        const BOOL bWritten = WriteFile(file.get(), pMemory, nSize, &nWritten, nullptr);
        const DWORD dw = GetLastError();
        GlobalUnlock(hMemory);
        if (!bWritten) return dw;
        if (nWritten != nSize) return ERROR_DISK_FULL;
    }
    if (!FlushFileBuffers(file.get())) return GetLastError();
    return ERROR_SUCCESS;
}

// The document read back holds what the one in memory holds, character for character: a
// value that the writer dropped or replaced (half a surrogate pair, say) never replaces the
// file. The element names are the store's own; the texts are what can be lost.
bool SameDocument(IXMLDOMDocument* pDoc, IXMLDOMDocument* pBack) {
    ComPtr<IXMLDOMElement> a, b;
    if (FAILED(pDoc->get_documentElement(a.put())) || FAILED(pBack->get_documentElement(b.put()))) return false;
    if (!a || !b) return !a && !b;
    UniqueBstr textA, textB;
    if (FAILED(a->get_text(textA.put())) || FAILED(b->get_text(textB.put()))) return false;
    const UINT n = textA.get() ? SysStringLen(textA.get()) : 0;
    return n == (textB.get() ? SysStringLen(textB.get()) : 0) && (n == 0 || wmemcmp(textA.get(), textB.get(), n) == 0);
}

}  // namespace

HRESULT CreateDomDocument(IXMLDOMDocument** ppDocument) {
    if (!ppDocument) return E_POINTER;
    *ppDocument = nullptr;
    return CoCreateInstance(kClsidDomDocument, nullptr,
                            CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER, kIidDomDocument,
                            reinterpret_cast<void**>(ppDocument));
}

ComPtr<IXMLDOMNode> SelectNode(IXMLDOMNode* pContext, const wchar_t* pszQuery) {
    ComPtr<IXMLDOMNode> node;
    if (!pContext || !pszQuery) return node;
    UniqueBstr query(pszQuery);
    // selectSingleNode answers S_FALSE when nothing matches, which SUCCEEDED would accept. Testing
    // for S_OK makes no match and failure both come back as null.
    if (!query.get() || pContext->selectSingleNode(query.get(), node.put()) != S_OK) node.reset();
    return node;
}

ComPtr<IXMLDOMNodeList> SelectNodes(IXMLDOMNode* pContext, const wchar_t* pszQuery) {
    ComPtr<IXMLDOMNodeList> list;
    if (!pContext || !pszQuery) return list;
    UniqueBstr query(pszQuery);
    // Unlike in SelectNode, no match is not null here: it gives an empty list, and null means bad
    // arguments or a failed query.
    if (!query.get() || FAILED(pContext->selectNodes(query.get(), list.put()))) list.reset();
    return list;
}

bool GetText(IXMLDOMNode* pNode, std::wstring* pText) {
    if (!pNode || !pText) return false;
    UniqueBstr text;
    if (FAILED(pNode->get_text(text.put()))) return false;
    // A null BSTR is a valid empty string, so an empty element gives true and an empty text. If
    // get_text fails, the caller's string keeps its old value.
    pText->assign(text.get() ? text.get() : L"", text.get() ? SysStringLen(text.get()) : 0);
    return true;
}

bool PutText(IXMLDOMNode* pNode, const wchar_t* pszText) {
    if (!pNode) return false;
    // The document would drop or replace what the file cannot carry: refused instead.
    if (!IsXmlText(pszText)) return false;
    UniqueBstr text(pszText ? pszText : L"");
    return text.get() && SUCCEEDED(pNode->put_text(text.get()));
}

bool ChildText(IXMLDOMNode* pParent, const wchar_t* pszChild, std::wstring* pText) {
    return GetText(SelectNode(pParent, pszChild).get(), pText);
}

bool AppendNode(IXMLDOMNode* pParent, IXMLDOMNode* pChild) {
    if (!pParent || !pChild) return false;
    ComPtr<IXMLDOMNode> added;
    return SUCCEEDED(pParent->appendChild(pChild, added.put()));
}

bool AppendText(IXMLDOMDocument* pDoc, IXMLDOMNode* pParent, const wchar_t* pszText) {
    if (!pDoc || !pParent || !IsXmlText(pszText)) return false;
    UniqueBstr text(pszText ? pszText : L"");
    ComPtr<IXMLDOMText> node;
    if (!text.get() || FAILED(pDoc->createTextNode(text.get(), node.put())) || !node) return false;
    return AppendNode(pParent, node.get());
}

ComPtr<IXMLDOMNode> AppendElement(IXMLDOMDocument* pDoc, IXMLDOMNode* pParent, const wchar_t* pszName,
                                  const wchar_t* pszText) {
    ComPtr<IXMLDOMNode> result;
    if (!pDoc || !pParent || !pszName) return result;
    UniqueBstr name(pszName);
    ComPtr<IXMLDOMElement> element;
    if (!name.get() || FAILED(pDoc->createElement(name.get(), element.put())) || !element) return result;
    // The text is set before the element is attached, so a failure here leaves the parent
    // unchanged.
    if (pszText && !PutText(element.get(), pszText)) return result;
    if (!AppendNode(pParent, element.get())) return result;
    IXMLDOMNode* pNode = element.get();
    pNode->AddRef();
    return ComPtr<IXMLDOMNode>(pNode);
}

LoadResult LoadDocument(IXMLDOMDocument* pDoc, const wchar_t* pszPath, ComPtr<IStream>* pBytes) {
    ComPtr<IStream> stream;
    // Bytes to keep are read whole into memory; otherwise the parser reads the file as it goes.
    DWORD dwError = ERROR_SUCCESS;
    LoadResult result = pBytes ? ReadWholeFile(pszPath, &stream, &dwError) : OpenFileStream(pszPath, &stream, &dwError);
    if (result != LoadResult::Loaded) {
        // Told last: what the readers released on their way out may have changed it.
        SetLastError(dwError);
        return result;
    }
    result = ParseDocument(pDoc, stream.get());
    if (result == LoadResult::Loaded && pBytes) *pBytes = std::move(stream);
    return result;
}

LoadResult ParseDocument(IXMLDOMDocument* pDoc, IStream* pBytes) {
    if (!pDoc || !pBytes || !Rewind(pBytes)) return LoadResult::Damaged;
    pDoc->put_async(VARIANT_FALSE);
    // Element text is kept exactly as stored: " office " is not "office".
    pDoc->put_preserveWhiteSpace(VARIANT_TRUE);
    LockDownParser(pDoc);
    VARIANT_BOOL bOk = VARIANT_FALSE;
    HRESULT hr = pDoc->load(StreamVariant(pBytes), &bOk);
    if (FAILED(hr) || bOk != VARIANT_TRUE) return LoadResult::Damaged;
    return HasDocumentType(pDoc) ? LoadResult::Damaged : LoadResult::Loaded;
}

DWORD SerialiseDocument(IXMLDOMDocument* pDoc, ComPtr<IStream>* pBytes) {
    ComPtr<IStream> stream;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.put());
    if (FAILED(hr)) return HresultToError(hr);
    hr = pDoc->save(StreamVariant(stream.get()));
    if (FAILED(hr)) return HresultToError(hr);
    STATSTG st = {};
    hr = stream->Stat(&st, STATFLAG_NONAME);
    if (FAILED(hr) || st.cbSize.HighPart != 0) return ERROR_WRITE_FAULT;
    if (!Rewind(stream.get())) return ERROR_WRITE_FAULT;
    *pBytes = std::move(stream);
    return ERROR_SUCCESS;
}

DWORD SaveDocumentAtomically(IXMLDOMDocument* pDoc, IXMLDOMDocument* pCheck, const wchar_t* pszPath,
                             ComPtr<IStream>* pWritten) {
    if (!pDoc || !pCheck || !pszPath || !*pszPath) return ERROR_INVALID_PARAMETER;
    // A read-only file is the user's choice not to have it changed; Windows refuses to
    // replace it, and so do we everywhere.
    DWORD dwAttributes = GetFileAttributesW(pszPath);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY)) return ERROR_ACCESS_DENIED;
    wchar_t szTemp[MAX_PATH + 8];
    if (!FormatW(szTemp, _countof(szTemp), L"%s.new", pszPath)) return ERROR_FILENAME_EXCED_RANGE;
    if (!DeclareUtf8(pDoc)) return ERROR_WRITE_FAULT;
    ComPtr<IStream> memory;
    DWORD dw = SerialiseDocument(pDoc, &memory);
    if (dw == ERROR_SUCCESS) dw = WriteStreamToFile(memory.get(), szTemp);
    // Only a file that reads back replaces the old one.
    if (dw == ERROR_SUCCESS && (LoadDocument(pCheck, szTemp) != LoadResult::Loaded || !SameDocument(pDoc, pCheck)))
        dw = ERROR_INVALID_DATA;
    ClearDocument(pCheck);
    if (dw == ERROR_SUCCESS && !MoveFileExW(szTemp, pszPath, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        dw = GetLastError();
    if (dw != ERROR_SUCCESS) DeleteFileW(szTemp);
    if (dw == ERROR_SUCCESS && pWritten) *pWritten = std::move(memory);
    return dw;
}

void ClearDocument(IXMLDOMDocument* pDoc) {
    // Removal makes the next node the first, so the loop keeps asking for the first child. It
    // gives up on a failed removal, which could otherwise repeat forever.
    for (;;) {
        ComPtr<IXMLDOMNode> child;
        if (FAILED(pDoc->get_firstChild(child.put())) || !child) return;
        ComPtr<IXMLDOMNode> removed;
        if (FAILED(pDoc->removeChild(child.get(), removed.put()))) return;
    }
}

}  // namespace xmldom
}  // namespace corvane
