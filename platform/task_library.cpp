/*
 * Binds a helper library at run time and hands out its entry points through one global object. The
 * first request for an entry triggers the load, and its outcome is remembered, so a failure is not
 * retried by later requests. The module handle and the three pointers are set and cleared
 * together, since the pointers are valid only while the module is loaded. Nothing here locks, so
 * concurrent first use needs outside ordering.
 */
#include "platform/task_library.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include <string>

const wchar_t g_szTaskwellDll[] = L"Taskwell.dll";

CVistaTaskwell g_objVistaTaskwell;

namespace {

template <typename Fn>
Fn LookUp(HMODULE hModule, const char* pszName) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(hModule, pszName)));
}

}  // namespace

CVistaTaskwell::CVistaTaskwell()
    : m_pfnCreateTask(nullptr),
      m_pfnRemoveTask(nullptr),
      m_pfnIsTaskExist(nullptr),
      m_hModule(nullptr),
      m_bInitDone(false),
      m_nInitResult(-1) {}

CVistaTaskwell::~CVistaTaskwell() { Unload(); }

int CVistaTaskwell::Init() {
    if (m_bInitDone) return m_nInitResult;
    // Set before the attempt, so a failed load counts as done too.
    m_bInitDone = true;
    m_nInitResult = IsVistaOrLater() ? LoadTaskwell() : -1;
    return m_nInitResult;
}

// The done flag stays as it is: after Unload the entries are null until LoadTaskwell is called
// explicitly.
void CVistaTaskwell::Unload() {
    if (m_hModule) FreeLibrary(m_hModule);
    m_hModule = nullptr;
    m_pfnCreateTask = nullptr;
    m_pfnRemoveTask = nullptr;
    m_pfnIsTaskExist = nullptr;
}

int CVistaTaskwell::LoadTaskwell(const wchar_t* pszFolder) {
    try {
        Unload();
        // Marks a direct call as the initialisation; otherwise the next entry request would run
        // Init and replace a library loaded from another folder.
        m_bInitDone = true;
        // Never the current folder or the search path: only the program's own folder.
        std::wstring path = pszFolder ? std::wstring(pszFolder) : GetExeFolder();
        if (path.empty()) return m_nInitResult = -1;
        if (path.back() != L'\\' && path.back() != L'/') path += L'\\';
        path += g_szTaskwellDll;
        // With this flag, the libraries it depends on are searched for in its own folder instead
        // of the program's, which requires a full path.
        m_hModule = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!m_hModule) {
            WriteLog(LOG_INFO, L"%s not loaded [%d]\n", path.c_str(), static_cast<int>(GetLastError()));
            return m_nInitResult = -1;
        }
        m_pfnCreateTask = LookUp<PFN_CREATE_KOVRA_TASK>(m_hModule, "CreateKOVRATask");
        m_pfnRemoveTask = LookUp<PFN_REMOVE_KOVRA_TASK>(m_hModule, "RemoveKOVRATask");
        m_pfnIsTaskExist = LookUp<PFN_IS_KOVRA_TASK_EXIST>(m_hModule, "IsKOVRATaskExist");
        return m_nInitResult = 0;
    } catch (...) {
        Unload();
        return m_nInitResult = -1;
    }
}

bool CVistaTaskwell::IsTaskPresent() {
    PFN_IS_KOVRA_TASK_EXIST pfn = ExistsEntry();
    if (!pfn) return false;
    BYTE bExists = 0;
    return pfn(&bExists) == 1 && bExists == 1;
}
