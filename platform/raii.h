// Owning types for handles, keys, views, locks, COM pointers and secret buffers.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <utility>
#include <vector>
#include <string>

namespace corvane {

// Move-only owner of one resource. Traits supplies the type, the empty value, the test for a value
// worth closing and the closing call, so a new kind of handle needs only a new traits struct.
template <typename Traits>
class UniqueResource {
public:
    using T = typename Traits::Type;
    UniqueResource() noexcept : m_h(Traits::Invalid()) {}
    explicit UniqueResource(T h) noexcept : m_h(h) {}
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& o) noexcept : m_h(o.release()) {}
    // The source is emptied before the old resource is closed, so two owners never hold the same
    // handle.
    UniqueResource& operator=(UniqueResource&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueResource() { reset(); }
    T get() const noexcept { return m_h; }
    // For out-parameters of API calls: what is held is closed first, so the incoming handle cannot
    // overwrite and leak it. After a call that writes nothing the owner is simply empty.
    T* put() noexcept { reset(); return &m_h; }
    // The caller must close the returned handle; the destructor then finds nothing to close.
    T release() noexcept { T h = m_h; m_h = Traits::Invalid(); return h; }
    // Closes the old handle before it stores the new one, so do not pass the handle already held:
    // it would be kept after being closed.
    void reset(T h = Traits::Invalid()) noexcept {
        if (Traits::Valid(m_h)) Traits::Close(m_h);
        m_h = h;
    }
    bool valid() const noexcept { return Traits::Valid(m_h); }
    explicit operator bool() const noexcept { return valid(); }
private:
    T m_h;
};

// Win32 calls report failure either as NULL (OpenProcess) or as INVALID_HANDLE_VALUE (CreateFile).
// Both count as empty here, so either result can be stored unchecked and tested with valid().
struct HandleTraits {
    using Type = HANDLE;
    static Type Invalid() { return nullptr; }
    static bool Valid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(Type h) { ::CloseHandle(h); }
};
struct RegKeyTraits {
    using Type = HKEY;
    static Type Invalid() { return nullptr; }
    static bool Valid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::RegCloseKey(h); }
};
// FreeLibrary drops one reference; function pointers taken from the module must not be used after
// the owner has gone.
struct ModuleTraits {
    using Type = HMODULE;
    static Type Invalid() { return nullptr; }
    static bool Valid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::FreeLibrary(h); }
};
struct ViewTraits {
    using Type = void*;
    static Type Invalid() { return nullptr; }
    static bool Valid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::UnmapViewOfFile(h); }
};
struct ServiceTraits {
    using Type = SC_HANDLE;
    static Type Invalid() { return nullptr; }
    static bool Valid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::CloseServiceHandle(h); }
};
struct LocalTraits {
    using Type = HLOCAL;
    static Type Invalid() { return nullptr; }
    static bool Valid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::LocalFree(h); }
};
// Search handles need FindClose instead of CloseHandle, hence a type apart from HandleTraits.
// FindFirstFile fails with INVALID_HANDLE_VALUE, which is also the empty value.
struct FindTraits {
    using Type = HANDLE;
    static Type Invalid() { return INVALID_HANDLE_VALUE; }
    static bool Valid(Type h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(Type h) { ::FindClose(h); }
};
struct MenuTraits {
    using Type = HMENU;
    static Type Invalid() { return nullptr; }
    static bool Valid(Type h) { return h != nullptr; }
    static void Close(Type h) { ::DestroyMenu(h); }
};

using UniqueHandle = UniqueResource<HandleTraits>;
using UniqueRegKey = UniqueResource<RegKeyTraits>;
using UniqueModule = UniqueResource<ModuleTraits>;
using UniqueView = UniqueResource<ViewTraits>;
using UniqueServiceHandle = UniqueResource<ServiceTraits>;
using UniqueLocal = UniqueResource<LocalTraits>;
using UniqueFindHandle = UniqueResource<FindTraits>;
using UniqueMenu = UniqueResource<MenuTraits>;

// Scoped hold of a critical section.
class CritSecLock {
public:
    // The section must be initialized already and outlive the lock, as only a reference is kept.
    // The same thread may nest locks on it.
    explicit CritSecLock(CRITICAL_SECTION& cs) noexcept : m_cs(cs) { ::EnterCriticalSection(&m_cs); }
    ~CritSecLock() { ::LeaveCriticalSection(&m_cs); }
    CritSecLock(const CritSecLock&) = delete;
    CritSecLock& operator=(const CritSecLock&) = delete;
private:
    CRITICAL_SECTION& m_cs;
};

// A lock for the life of the process: made on first use and never deleted, since worker
// threads may still take it while the process exits.
inline CRITICAL_SECTION& NewProcessLock() {
    auto* pcs = new CRITICAL_SECTION;
    ::InitializeCriticalSection(pcs);
    return *pcs;
}

// COM pointer: Release on scope exit.
template <typename I>
class ComPtr {
public:
    ComPtr() noexcept = default;
    // Takes over the caller's reference without AddRef; copying adds one, moving does not.
    explicit ComPtr(I* p) noexcept : m_p(p) {}
    ComPtr(const ComPtr& o) noexcept : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    ComPtr(ComPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    // The parameter is already a copy or a moved value. After the swap it carries the old pointer
    // and releases it on return, which also covers self-assignment.
    ComPtr& operator=(ComPtr o) noexcept { std::swap(m_p, o.m_p); return *this; }
    ~ComPtr() { reset(); }
    I* get() const noexcept { return m_p; }
    I* operator->() const noexcept { return m_p; }
    I** put() noexcept { reset(); return &m_p; }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
    void reset() noexcept { if (m_p) { m_p->Release(); m_p = nullptr; } }
    explicit operator bool() const noexcept { return m_p != nullptr; }
private:
    I* m_p = nullptr;
};

// COM apartment for the calling thread, left on scope exit when it was entered.
class ComInit {
public:
    explicit ComInit(DWORD model = COINIT_APARTMENTTHREADED) noexcept
        : m_hr(::CoInitializeEx(nullptr, model)) {}
    // S_FALSE (already initialized) is a success too and needs its own CoUninitialize;
    // RPC_E_CHANGED_MODE entered nothing and must not be balanced.
    ~ComInit() { if (SUCCEEDED(m_hr)) ::CoUninitialize(); }
    // With RPC_E_CHANGED_MODE the thread already has an apartment of the other model, so COM can
    // still be used.
    bool ok() const noexcept { return SUCCEEDED(m_hr) || m_hr == RPC_E_CHANGED_MODE; }
    ComInit(const ComInit&) = delete;
    ComInit& operator=(const ComInit&) = delete;
private:
    HRESULT m_hr;
};

// BSTR owner.
class UniqueBstr {
public:
    UniqueBstr() noexcept = default;
    // A null text or a failed allocation leaves a null BSTR, which SysFreeString accepts.
    explicit UniqueBstr(const wchar_t* s) : m_b(::SysAllocString(s)) {}
    ~UniqueBstr() { ::SysFreeString(m_b); }
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    BSTR get() const noexcept { return m_b; }
    BSTR* put() noexcept { ::SysFreeString(m_b); m_b = nullptr; return &m_b; }
private:
    BSTR m_b = nullptr;
};

// Wipes the memory it owned before freeing it: for passwords, PINs and keys.
template <typename T>
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(size_t n) : m_v(n) {}
    ~SecretBuffer() { wipe(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    T* data() noexcept { return m_v.data(); }
    const T* data() const noexcept { return m_v.data(); }
    size_t size() const noexcept { return m_v.size(); }
    // The old contents are not kept: they are wiped first, because assign may free their block,
    // and the new elements are all value-initialized.
    void resize(size_t n) { wipe(); m_v.assign(n, T()); }
    // SecureZeroMemory is not optimized away as a plain memset before a free could be. It
    // overwrites raw bytes, so T must be plain data; the size stays.
    void wipe() noexcept { if (!m_v.empty()) ::SecureZeroMemory(m_v.data(), m_v.size() * sizeof(T)); }
private:
    std::vector<T> m_v;
};

// Wipes a fixed-size object (a record holding secrets) when the scope ends.
template <typename T>
class ScopedWipe {
public:
    // The object must be declared earlier, so that it still exists when the wipe runs, and must be
    // plain data, since its raw bytes are zeroed.
    explicit ScopedWipe(T& obj) noexcept : m_obj(obj) {}
    ~ScopedWipe() { ::SecureZeroMemory(&m_obj, sizeof(T)); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;
private:
    T& m_obj;
};

}  // namespace corvane
