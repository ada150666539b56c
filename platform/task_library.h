// Loader of Taskwell.dll, the library that makes, removes and finds the run-at-logon task
// (Windows Vista and later). The library is taken only from the program's own folder, and
// only when first needed or on an explicit Init(), never during static initialisation.
#pragma once
#include <windows.h>

extern const wchar_t g_szTaskwellDll[];  // "Taskwell.dll"

using PFN_CREATE_KOVRA_TASK = int(WINAPI*)(const wchar_t* pszProgramPath);
using PFN_REMOVE_KOVRA_TASK = int(WINAPI*)();
using PFN_IS_KOVRA_TASK_EXIST = BYTE(WINAPI*)(BYTE* pbExists);

class CVistaTaskwell {
public:
    CVistaTaskwell();
    ~CVistaTaskwell();
    CVistaTaskwell(const CVistaTaskwell&) = delete;
    CVistaTaskwell& operator=(const CVistaTaskwell&) = delete;

    // Loads once: on Vista and later LoadTaskwell's result, -1 on older systems. Later calls
    // return the first result without loading again.
    int Init();
    // Loads "<folder>\Taskwell.dll" (NULL: the program's folder) and looks up the three
    // exports (NULL for a missing one): 0 when the library loaded, -1 when not. Any library
    // loaded before is freed first.
    int LoadTaskwell(const wchar_t* pszFolder = nullptr);
    void Unload();

    // The entries, after Init() (NULL when missing).
    PFN_CREATE_KOVRA_TASK CreateEntry() { Init(); return m_pfnCreateTask; }
    PFN_REMOVE_KOVRA_TASK RemoveEntry() { Init(); return m_pfnRemoveTask; }
    PFN_IS_KOVRA_TASK_EXIST ExistsEntry() { Init(); return m_pfnIsTaskExist; }
    HMODULE Module() const { return m_hModule; }

    // The task counts as present only when the call returns 1 and sets the byte to 1.
    // False also when the entry is missing.
    bool IsTaskPresent();

private:
    PFN_CREATE_KOVRA_TASK m_pfnCreateTask;
    PFN_REMOVE_KOVRA_TASK m_pfnRemoveTask;
    PFN_IS_KOVRA_TASK_EXIST m_pfnIsTaskExist;
    HMODULE m_hModule;
    bool m_bInitDone;
    int m_nInitResult;
};

extern CVistaTaskwell g_objVistaTaskwell;
