// Stand-in GM USB-token library. The script (path in CORVANE_GMTOKEN_SCRIPT) lists tokens,
// one item a line, each below the last item of the level above:
//   dev <name>
//   app <name> <user PIN> <attempts>
//   con <name> <type> <signature certificate DER file or -> <encryption certificate or ->
//   claim <bytes>   every size query answers this many bytes instead (a lying token)
// The script is read again whenever the variable names another file; PIN attempts left are
// kept per application until then. Names hold no blanks.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr ULONG SAR_OK = 0;
constexpr ULONG SAR_FAIL = 0x0A000001;
constexpr ULONG SAR_INVALIDPARAMERR = 0x0A000006;
constexpr ULONG SAR_BUFFER_TOO_SMALL = 0x0A000020;
constexpr ULONG SAR_PIN_INCORRECT = 0x0A000024;
constexpr ULONG SAR_PIN_LOCKED = 0x0A000025;
constexpr ULONG SAR_CERT_NOT_FOUND = 0x0A00002F;  // stand-in code

// The defaults stay in force for trailing words a "con" line leaves out: a missing type reads as
// 2, and a missing file name stays empty, which ReadFile treats like "-".
struct Container {
    std::string name;
    ULONG type = 2;
    std::string signFile, encFile;
};
// retryLeft is the only part that changes after loading; it runs between 0 (locked) and maxRetry.
struct Application {
    std::string name, pin;
    ULONG maxRetry = 3, retryLeft = 3;
    std::vector<Container> containers;
};
struct Device {
    std::string name;
    std::vector<Application> apps;
};

// Positions in g_devices rather than pointers, so every use looks the item up again. Indexes below
// the handle's own level are unused and set to 0.
struct Handle {
    int level;  // 1 device, 2 application, 3 container
    size_t dev, app, con;
};

// Guards the script data and the handle table. The helpers in this namespace don't take it
// themselves, so an exported function must hold it before calling them.
std::mutex g_lock;
std::string g_strScript;
std::vector<Device> g_devices;
std::map<ULONG_PTR, Handle> g_handles;
ULONG_PTR g_nextHandle = 0x1000;
// Counts SKF_EnumDev and SKF_ConnectDev calls, failed ones included; the other calls leave it
// alone.
LONG g_nCalls = 0;
ULONG g_ulClaimedSize = 0;  // 0: size queries answer the true size

// Called only by SKF_EnumDev and SKF_ConnectDev, so a new script takes effect at the next of those
// calls and not in the middle of work on an open application or container.
void LoadScript() {
    char szPath[MAX_PATH * 2] = {};
    DWORD n = GetEnvironmentVariableA("CORVANE_GMTOKEN_SCRIPT", szPath, sizeof(szPath));
    // When the buffer is too small the API returns the size it needs, which is not below
    // sizeof(szPath); such a path counts as no script.
    std::string path = n > 0 && n < sizeof(szPath) ? szPath : "";
    // Only the path is compared. Editing the same file changes nothing, and spent PIN attempts
    // survive repeated enumeration.
    if (path == g_strScript) return;
    g_strScript = path;
    g_devices.clear();
    g_ulClaimedSize = 0;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "claim") {
            // May stand anywhere in the script, since it belongs to no device; a later claim line
            // replaces an earlier one.
            words >> g_ulClaimedSize;
        } else if (kind == "dev") {
            Device d;
            words >> d.name;
            g_devices.push_back(d);
        } else if (kind == "app" && !g_devices.empty()) {
            Application a;
            words >> a.name >> a.pin >> a.maxRetry;
            // Must follow the extraction above, so that the counter starts from the script's
            // number and not from the default of 3.
            a.retryLeft = a.maxRetry;
            g_devices.back().apps.push_back(a);
        } else if (kind == "con" && !g_devices.empty() && !g_devices.back().apps.empty()) {
            // Appended to the last application of the last device. A "con" line that comes before
            // any "app" of its device fails the test above and is ignored.
            Container c;
            words >> c.name >> c.type >> c.signFile >> c.encFile;
            g_devices.back().apps.back().containers.push_back(c);
        }
    }
}

// The library's two-step output: no buffer asks for the size, a short one is refused.
ULONG CopyOut(const void* pData, ULONG need, void* pOut, ULONG* pulSize) {
    // A claimed size affects this branch only. With "claim 10" and 100 real bytes, the query
    // answers 10, and a second call with a 10-byte buffer gets SAR_BUFFER_TOO_SMALL and the true
    // 100.
    if (!pOut) {
        *pulSize = g_ulClaimedSize ? g_ulClaimedSize : need;
        return SAR_OK;
    }
    if (*pulSize < need) {
        *pulSize = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    memcpy(pOut, pData, need);
    *pulSize = need;
    return SAR_OK;
}

// Builds a double-null-terminated list: "A" and "BC" become A\0BC\0\0, 6 bytes. No names at all
// still give one null byte, so the size is 1 and not 0.
ULONG WriteList(const std::vector<std::string>& names, LPSTR buffer, ULONG* pulSize) {
    if (!pulSize) return SAR_INVALIDPARAMERR;
    std::string list;
    for (const std::string& s : names) list += s + '\0';
    list += '\0';
    return CopyOut(list.data(), static_cast<ULONG>(list.size()), buffer, pulSize);
}

// Values count upwards and are not handed out again after a close, so a closed handle is not found
// under a newer object. Opening the same item twice gives two handles, each needing its own close.
HANDLE NewHandle(const Handle& h) {
    ULONG_PTR v = g_nextHandle++;
    g_handles[v] = h;
    return reinterpret_cast<HANDLE>(v);
}

// The level check keeps an application handle from being used as a device or container. The
// pointer refers into g_handles, so use it only under the lock and before that entry is erased.
Handle* Find(HANDLE h, int level) {
    auto it = g_handles.find(reinterpret_cast<ULONG_PTR>(h));
    return it != g_handles.end() && it->second.level == level ? &it->second : nullptr;
}

// Removes this one entry. Closing a device leaves its application and container handles open and
// counted by StandInOpenHandles; a handle of the wrong level is refused and stays open.
ULONG Close(HANDLE h, int level) {
    auto it = g_handles.find(reinterpret_cast<ULONG_PTR>(h));
    if (it == g_handles.end() || it->second.level != level) return SAR_INVALIDPARAMERR;
    g_handles.erase(it);
    return SAR_OK;
}

// False covers no file named, a file that can't be opened and an empty file; SKF_ExportCertificate
// reports all of these as SAR_CERT_NOT_FOUND.
bool ReadFile(const std::string& path, std::vector<BYTE>* data) {
    if (path.empty() || path == "-") return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !data->empty();
}

}  // namespace

extern "C" {

ULONG WINAPI SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
    std::lock_guard<std::mutex> lock(g_lock);
    InterlockedIncrement(&g_nCalls);
    LoadScript();
    std::vector<std::string> names;
    for (const Device& d : g_devices) names.push_back(d.name);
    // Unlike the application and container lists, an empty device list reports size 0 instead of
    // going through WriteList, which would report 1. A claimed size does not apply here, and the
    // buffer is left untouched.
    if (names.empty()) {
        if (pulSize) *pulSize = 0;
        return pulSize ? SAR_OK : SAR_INVALIDPARAMERR;
    }
    return WriteList(names, szNameList, pulSize);
}

ULONG WINAPI SKF_ConnectDev(LPSTR szName, HANDLE* phDev) {
    std::lock_guard<std::mutex> lock(g_lock);
    InterlockedIncrement(&g_nCalls);
    LoadScript();
    if (!szName || !phDev) return SAR_INVALIDPARAMERR;
    // Names match exactly, case included; of two devices with the same name the first in the
    // script is opened.
    for (size_t i = 0; i < g_devices.size(); ++i)
        if (g_devices[i].name == szName) {
            *phDev = NewHandle({1, i, 0, 0});
            return SAR_OK;
        }
    return SAR_FAIL;
}

ULONG WINAPI SKF_DisConnectDev(HANDLE hDev) {
    std::lock_guard<std::mutex> lock(g_lock);
    return Close(hDev, 1);
}

ULONG WINAPI SKF_EnumApplication(HANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle* h = Find(hDev, 1);
    if (!h) return SAR_INVALIDPARAMERR;
    std::vector<std::string> names;
    for (const Application& a : g_devices[h->dev].apps) names.push_back(a.name);
    return WriteList(names, szAppName, pulSize);
}

ULONG WINAPI SKF_OpenApplication(HANDLE hDev, LPSTR szAppName, HANDLE* phApp) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle* h = Find(hDev, 1);
    if (!h || !szAppName || !phApp) return SAR_INVALIDPARAMERR;
    const Device& d = g_devices[h->dev];
    for (size_t i = 0; i < d.apps.size(); ++i)
        if (d.apps[i].name == szAppName) {
            *phApp = NewHandle({2, h->dev, i, 0});
            return SAR_OK;
        }
    return SAR_FAIL;
}

ULONG WINAPI SKF_CloseApplication(HANDLE hApp) {
    std::lock_guard<std::mutex> lock(g_lock);
    return Close(hApp, 2);
}

ULONG WINAPI SKF_VerifyPIN(HANDLE hApp, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle* h = Find(hApp, 2);
    // A bad handle, a missing argument or a PIN type other than 1 is turned away before the
    // counter is touched, so it costs no attempt.
    if (!h || !szPIN || !pulRetryCount || ulPINType != 1) return SAR_INVALIDPARAMERR;
    Application& a = g_devices[h->dev].apps[h->app];
    // Tested before the PIN, so even the right PIN is refused once locked. It also keeps the
    // unsigned counter from being decremented below 0.
    if (a.retryLeft == 0) {
        *pulRetryCount = 0;
        return SAR_PIN_LOCKED;
    }
    if (a.pin == szPIN) {
        // Success restores the full count but does not write *pulRetryCount.
        a.retryLeft = a.maxRetry;
        return SAR_OK;
    }
    *pulRetryCount = --a.retryLeft;
    // With 3 attempts, wrong PINs give 2 and 1 left with SAR_PIN_INCORRECT, then 0 left with
    // SAR_PIN_LOCKED on the third.
    return a.retryLeft ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
}

ULONG WINAPI SKF_EnumContainer(HANDLE hApp, LPSTR szContainerName, ULONG* pulSize) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Needs an open application handle but not a verified PIN; the same holds for opening a
    // container.
    Handle* h = Find(hApp, 2);
    if (!h) return SAR_INVALIDPARAMERR;
    std::vector<std::string> names;
    for (const Container& c : g_devices[h->dev].apps[h->app].containers) names.push_back(c.name);
    return WriteList(names, szContainerName, pulSize);
}

ULONG WINAPI SKF_OpenContainer(HANDLE hApp, LPSTR szContainerName, HANDLE* phContainer) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle* h = Find(hApp, 2);
    if (!h || !szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    const Application& a = g_devices[h->dev].apps[h->app];
    for (size_t i = 0; i < a.containers.size(); ++i)
        if (a.containers[i].name == szContainerName) {
            *phContainer = NewHandle({3, h->dev, h->app, i});
            return SAR_OK;
        }
    return SAR_FAIL;
}

ULONG WINAPI SKF_CloseContainer(HANDLE hContainer) {
    std::lock_guard<std::mutex> lock(g_lock);
    return Close(hContainer, 3);
}

ULONG WINAPI SKF_GetContainerType(HANDLE hContainer, ULONG* pulType) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle* h = Find(hContainer, 3);
    if (!h || !pulType) return SAR_INVALIDPARAMERR;
    *pulType = g_devices[h->dev].apps[h->app].containers[h->con].type;
    return SAR_OK;
}

ULONG WINAPI SKF_ExportCertificate(HANDLE hContainer, BOOL bSignFlag, BYTE* pbCert,
                                                         ULONG* pulCertLen) {
    std::lock_guard<std::mutex> lock(g_lock);
    Handle* h = Find(hContainer, 3);
    if (!h || !pulCertLen) return SAR_INVALIDPARAMERR;
    const Container& c = g_devices[h->dev].apps[h->app].containers[h->con];
    std::vector<BYTE> der;
    // The file is read on both the size query and the copy, so a missing certificate already shows
    // on the size query, before any claimed size is used.
    if (!ReadFile(bSignFlag ? c.signFile : c.encFile, &der)) return SAR_CERT_NOT_FOUND;
    return CopyOut(der.data(), static_cast<ULONG>(der.size()), pbCert, pulCertLen);
}

// Test aids: handles still open, and the number of device-level calls made.
LONG WINAPI StandInOpenHandles() {
    std::lock_guard<std::mutex> lock(g_lock);
    // Adds up devices, applications and containers; 0 means every successful connect or open was
    // matched by a close.
    return static_cast<LONG>(g_handles.size());
}

LONG WINAPI StandInCallCount() { return g_nCalls; }

}  // extern "C"
