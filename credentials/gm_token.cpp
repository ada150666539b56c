/*
 * Loads the token library on first use and hands out its function table, or null if loading
 * failed. It also closes token handles through that table and prepares names for its calls.
 */
#include "credentials/gm_token.h"

#include "platform/text.h"

#include <mutex>
#include <string>

const wchar_t g_szGMTokenLibrary[] = L"IDGM_USBToken.dll";

namespace {

std::wstring LibraryPath() {
    wchar_t szPath[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    // A result of MAX_PATH means the path was cut, so it is refused.
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    std::wstring path(szPath, n);
    size_t pos = path.find_last_of(L'\\');
    if (pos == std::wstring::npos) return std::wstring();
    // Keeps the backslash: "C:\App\x.exe" becomes "C:\App\" before the library name is added.
    path.resize(pos + 1);
    return path + g_szGMTokenLibrary;
}

template <typename F>
bool Import(HMODULE hLib, int nOrdinal, F* pfn) {
    *pfn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(hLib, MAKEINTRESOURCEA(nOrdinal))));
    return *pfn != nullptr;
}

bool LoadSkf(SKF_FUNCTIONS* p) {
    std::wstring path = LibraryPath();
    if (path.empty()) return false;
    // A full path: the token library is never looked for along the search path.
    HMODULE hLib = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!hLib) return false;
    // The chain stops at the first missing ordinal, so the table counts only when all twelve are
    // found.
    bool ok = Import(hLib, 102, &p->SKF_EnumDev) && Import(hLib, 103, &p->SKF_ConnectDev) &&
              Import(hLib, 104, &p->SKF_DisConnectDev) && Import(hLib, 114, &p->SKF_VerifyPIN) &&
              Import(hLib, 118, &p->SKF_EnumApplication) && Import(hLib, 120, &p->SKF_OpenApplication) &&
              Import(hLib, 121, &p->SKF_CloseApplication) && Import(hLib, 130, &p->SKF_OpenContainer) &&
              Import(hLib, 131, &p->SKF_CloseContainer) && Import(hLib, 132, &p->SKF_EnumContainer) &&
              Import(hLib, 133, &p->SKF_GetContainerType) && Import(hLib, 135, &p->SKF_ExportCertificate);
    // Pointers already stored in *p are dead after this, so the table must not be used when false
    // is returned.
    if (!ok) FreeLibrary(hLib);
    return ok;  // kept loaded for the whole run
}

}  // namespace

const SKF_FUNCTIONS* GetSkfFunctions() {
    static SKF_FUNCTIONS s_functions = {};
    static bool s_bLoaded = false;
    static std::once_flag s_once;
    // One attempt is made per run, and its failure is remembered too.
    std::call_once(s_once, [] { s_bLoaded = LoadSkf(&s_functions); });
    return s_bLoaded ? &s_functions : nullptr;
}

// Nulling the handles makes a second call, such as the destructor's, harmless.
void CTokenHandles::Close() {
    const SKF_FUNCTIONS* skf = GetSkfFunctions();
    if (!skf) return;
    if (hCon) skf->SKF_CloseContainer(hCon);
    if (hApp) skf->SKF_CloseApplication(hApp);
    if (hDev) skf->SKF_DisConnectDev(hDev);
    hCon = hApp = hDev = nullptr;
}

bool TokenNameToAnsi(const wchar_t* pszName, char* pszOut, int nCapacity) {
    // An empty name is refused here and never reaches the library.
    if (!pszName || !pszName[0]) return false;
    return WideToAnsi(pszName, pszOut, nCapacity) > 0;
}
