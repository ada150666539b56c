// Measures the front end's own work against the floor the platform sets for the same job,
// interleaved in one process after a warm-up, and prints each median and the ratio
// ours / floor (1.0 is the floor; higher is slower). Not a test: nothing is asserted.
//   frontend_bench [samples, default 7]
// Cases:
//   SendAndRecv QM_INQUERY      against CreateFile/WriteFile/ReadFile/CloseHandle to the same
//                               stand-in tunnel program
//   LoadXMLConfig, n connections against the DOM document's own load of the same file
//   add of a saved connection   (SaveConnectedUserInfo) against one plain save of the store
#include "config/config_loader.h"
#include "config/user_info.h"
#include "config/xml_config.h"
#include "config/xml_dom.h"
#include "control/command_line.h"
#include "control/command_pipe.h"
#include "control/conn_state.h"
#include "control/messages.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "ui/login_dialog.h"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Op = std::function<bool()>;

int g_samples = 7;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds per operation over one sample of n operations; negative when one failed.
double TimeOf(const Op& op, int n) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (!op()) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / n;
}

// Median of the samples on each side, the two sides taking turns after a warm-up.
void Compare(const char* what, int nPerSample, const Op& ours, const char* floorName, const Op& floor,
             int nSamples = g_samples) {
    TimeOf(ours, 1);
    TimeOf(floor, 1);
    std::vector<double> a, b;
    for (int i = 0; i < nSamples; ++i) {
        const double dA = TimeOf(ours, nPerSample), dB = TimeOf(floor, nPerSample);
        if (dA < 0 || dB < 0) {
            printf("%-30s failed (%s)\n", what, dA < 0 ? "ours" : floorName);
            fflush(stdout);
            return;
        }
        a.push_back(dA);
        b.push_back(dB);
    }
    const double dOurs = Median(a), dFloor = Median(b);
    printf("%-30s ours %10.1f us   %-22s %10.1f us   ratio %.2f\n", what, dOurs * 1e6, floorName, dFloor * 1e6,
           dOurs / dFloor);
    fflush(stdout);
}

// ---- Command pipe ------------------------------------------------------------------------

bool WaitForCommandPipe() {
    for (int i = 0; i < 200; ++i) {
        if (WaitNamedPipeW(VANTOR_PIPE_NAME, 50)) return true;
        Sleep(25);
    }
    return false;
}

bool OursInquery() {
    BYTE request[1] = {QM_INQUERY};
    BYTE reply[PIPE_BUFFER_SIZE];
    DWORD dwReply = sizeof(reply);
    const int nResult = SendAndRecv(request, sizeof(request), reply, &dwReply, PIPE_TIMEOUT_MS);
    if (nResult != 0) fprintf(stderr, "SendAndRecv: %d\n", nResult);
    return nResult == 0 && reply[0] == QM_INQUERY;
}

// The stand-in makes its next instance only after a client took the last one: a bare open
// can find no pipe for a moment, and is tried again as SendAndRecv would.
bool RawInquery() {
    HANDLE hPipe = INVALID_HANDLE_VALUE;
    for (int nTry = 0; nTry < 100 && hPipe == INVALID_HANDLE_VALUE; ++nTry) {
        hPipe = CreateFileW(VANTOR_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (hPipe == INVALID_HANDLE_VALUE && !WaitNamedPipeW(VANTOR_PIPE_NAME, 50)) Sleep(1);
    }
    if (hPipe == INVALID_HANDLE_VALUE) return false;
    BYTE request[1] = {QM_INQUERY};
    BYTE reply[PIPE_BUFFER_SIZE];
    DWORD dwDone = 0;
    bool bOk = WriteFile(hPipe, request, sizeof(request), &dwDone, nullptr) && dwDone == sizeof(request) &&
               ReadFile(hPipe, reply, sizeof(reply), &dwDone, nullptr) && dwDone > 0 && reply[0] == QM_INQUERY;
    CloseHandle(hPipe);
    return bOk;
}

void BenchCommandPipe() {
    RestartVantor();
    if (!WaitForCommandPipe()) {
        fprintf(stderr, "the stand-in tunnel program did not come up\n");
        return;
    }
    // The cheapest case and the noisiest: more samples.
    Compare("SendAndRecv QM_INQUERY", 50, OursInquery, "raw round trip", RawInquery, g_samples * 3);
    KillProcessByName(VANTOR_EXE_NAME);
}

// ---- Configuration -----------------------------------------------------------------------

std::wstring TempFile(const wchar_t* pszName) {
    wchar_t szFolder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, szFolder);
    return std::wstring(szFolder) + L"corvane-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" + pszName;
}

bool WriteUtf8(const std::wstring& path, const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0], n, nullptr, nullptr);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD dwDone = 0;
    bool bOk = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &dwDone, nullptr) && dwDone == bytes.size();
    CloseHandle(h);
    return bOk;
}

// A configuration file with n saved connections, each with a remembered password, in the
// layout that the store writes.
bool WriteConfig(const std::wstring& path, int n) {
    std::wstring xml = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CORVANECONFIG>\n\t<CONFIGVERS>1.0</CONFIGVERS>\n"
                       L"\t<LOGININFO>\n\t\t<USERINFO>";
    for (int i = 0; i < n; ++i) {
        const std::wstring user = L"user" + std::to_wstring(i);
        const std::wstring host = L"10.0." + std::to_wstring(i / 250) + L"." + std::to_wstring(i % 250 + 1);
        wchar_t szProtected[PROTECTED_TEXT_LEN] = {};
        if (!EncryptPassword((L"password-" + std::to_wstring(i)).c_str(), szProtected, PROTECTED_TEXT_LEN)) return false;
        const wchar_t* pszIndent = L"\n\t\t\t\t";
        xml += L"\n\t\t\t<USER>";
        auto child = [&](const wchar_t* pszName, const std::wstring& text) {
            xml += pszIndent;
            xml += std::wstring(L"<") + pszName + L">" + text + L"</" + pszName + L">";
        };
        child(L"ALIASID", user + L"@" + host + L":443");
        child(L"NAME", user);
        child(L"HOST", host);
        child(L"PORT", L"443");
        child(L"PASSWORD", szProtected);
        child(L"REMPASSWORD", L"1");
        child(L"USBKEY", L"");
        child(L"REMPINWORD", L"0");
        child(L"LOGINMODE", L"0");
        child(L"ISCURRENT", i == 0 ? L"1" : L"0");
        child(L"PROXDETECT", L"0");
        child(L"FORGOTPASSWORDURL", L"");
        xml += L"\n\t\t\t</USER>";
    }
    xml += L"\n\t\t</USERINFO>\n\t\t<CURRENTUSER>user0@10.0.0.1:443</CURRENTUSER>\n\t\t<AUTOLOGIN>0</AUTOLOGIN>\n"
           L"\t\t<RECONNECT>1</RECONNECT>\n\t</LOGININFO>\n</CORVANECONFIG>\n";
    return WriteUtf8(path, xml);
}

bool UseConfigPath(const std::wstring& path) {
    memset(g_szXmlLocation, 0, sizeof(g_szXmlLocation));
    if (WideCharToMultiByte(CP_ACP, 0, path.c_str(), -1, g_szXmlLocation, sizeof(g_szXmlLocation) - 1, nullptr,
                            nullptr) == 0)
        return false;
    g_bXmlLocation = 1;
    return true;
}

bool DomLoad(const std::wstring& path) {
    corvane::ComPtr<IXMLDOMDocument> doc;
    if (FAILED(corvane::xmldom::CreateDomDocument(doc.put())) || !doc) return false;
    doc->put_async(VARIANT_FALSE);
    VARIANT file;
    VariantInit(&file);
    file.vt = VT_BSTR;
    file.bstrVal = SysAllocString(path.c_str());
    VARIANT_BOOL bLoaded = VARIANT_FALSE;
    HRESULT hr = doc->load(file, &bLoaded);
    VariantClear(&file);
    return SUCCEEDED(hr) && bLoaded == VARIANT_TRUE;
}

void BenchConfigLoad() {
    for (int n : {1, 16, 128, 512}) {
        const std::wstring path = TempFile((L"load-" + std::to_wstring(n) + L".xml").c_str());
        if (!WriteConfig(path, n) || !UseConfigPath(path)) {
            fprintf(stderr, "cannot write %d connections\n", n);
            continue;
        }
        char what[64];
        snprintf(what, sizeof(what), "LoadXMLConfig, %d connections", n);
        const int nPerSample = n >= 128 ? 1 : 10;
        Compare(what, nPerSample, [] { return LoadXMLConfig() == 0; }, "DOM load", [&] { return DomLoad(path); });
        if (n > 1 && g_objXMLConfig.GetUserCount() != n) fprintf(stderr, "  (loaded %d connections)\n",
                                                                 g_objXMLConfig.GetUserCount());
        DeleteFileW(path.c_str());
    }
}

// Each add saves a connection of a new name into a store of 16.
void BenchAddConnection() {
    const std::wstring path = TempFile(L"add.xml");
    if (!WriteConfig(path, 16) || !UseConfigPath(path) || LoadXMLConfig() != 0) {
        fprintf(stderr, "cannot prepare the store\n");
        return;
    }
    int nNext = 0;
    auto add = [&] {
        USER_INFO pending;
        const std::wstring name = L"new" + std::to_wstring(nNext++);
        CopyUserField(pending.szName, name.c_str());
        CopyUserField(pending.szHost, L"192.168.1.1");
        CopyUserField(pending.szPort, L"443");
        CopyUserField(pending.szAliasId, (name + L"@192.168.1.1:443").c_str());
        CopyUserField(pending.szPassword, L"secret");
        CopyUserField(pending.szRemPassword, L"1");
        CopyUserField(pending.szRemPinWord, L"0");
        CopyUserField(pending.szLoginMode, L"0");
        CopyUserField(pending.szProxDetect, L"0");
        SaveConnectedUserInfo(&pending);
        return g_objXMLConfig.FindUser(pending.szAliasId);
    };
    Compare("add of a saved connection", 5, add, "one plain save", [] { return g_objXMLConfig.Save(); });
    DeleteFileW(path.c_str());
    DeleteFileW((path + L".new").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_samples = atoi(argv[1]);
    if (g_samples <= 0) {
        fprintf(stderr, "usage: frontend_bench [samples]\n");
        return 2;
    }
    CreateSharedLocks();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    InitLog(nullptr);
    BenchCommandPipe();
    BenchConfigLoad();
    BenchAddConnection();
    return 0;
}
