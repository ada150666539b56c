/*
 * Records failed logons per user, server and port and decides when further attempts have to wait.
 * The guard owns one prober per key and protects the list with a critical section; a prober holds
 * the latest failure times, oldest first, and writes them to the registry after each change. At
 * construction the guard creates or opens the subkey and rebuilds probers from its values, so the
 * records outlive the process. IsLockedOut joins the pattern test of IsGuilty with the end time
 * from GetAvailableTime.
 */
#include "control/brute_force_guard.h"
#include "platform/log.h"
#include "platform/raii.h"
#include "platform/text.h"
#include <algorithm>
#include <cwchar>
#include <memory>

using corvane::CritSecLock;
using corvane::UniqueRegKey;

const wchar_t g_szLogonInfoSubkey[] = L"Software\\Ferrowyn\\Ferrowyn Corvane\\Secure";
CBruteForceGuard* g_pBruteForceGuard = nullptr;

namespace {
// AddFailedLogonRecord shifts exactly three slots by hand, so this number cannot change alone.
// mnRefCount must not exceed it, because the constructor and IsGuilty index the array up to
// mnRefCount.
constexpr int kMaxItems = 3;
constexpr size_t kMaxValueName = 16383;  // the registry's limit, in characters

// The result holds local time, not the UTC a FILETIME usually carries, so compare it only with
// values made the same way.
FILETIME LocalNowAsFileTime(const LocalTimeSource& clock) {
    SYSTEMTIME st = {};
    clock(&st);
    FILETIME ft = {};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

FILETIME Int64ToFileTime(uint64_t ull) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ull & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ull >> 32);
    return ft;
}
}  // namespace

LocalTimeSource DefaultLocalTimeSource() {
    return [](SYSTEMTIME* pst) { GetLocalTime(pst); };
}

uint64_t MakeInt64(DWORD dwLow, DWORD dwHigh) {
    return (static_cast<uint64_t>(dwHigh) << 32) | dwLow;
}

uint64_t FileTimeToInt64(const FILETIME& ft) { return MakeInt64(ft.dwLowDateTime, ft.dwHighDateTime); }

// Ticks become nanoseconds, then whole seconds, rounded down: 59,000,000 ticks are 5,900,000,000
// ns and give 5.
uint32_t Diff100nsToSeconds(uint64_t ullDiff) {
    return static_cast<uint32_t>((ullDiff * 100u) / 1000000000u);
}

// Widening first matters: 300 seconds are 3,000,000,000 ticks, more than a 32-bit int holds.
int64_t SecondsTo100ns(int32_t nSeconds) { return static_cast<int64_t>(nSeconds) * 10000000; }

// The sign is the reverse of wcscmp: 1 when a is the earlier time, -1 when it is the later. For a
// at 10:00 and b at 10:05 the result is 1.
int CompareSystemTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    FILETIME fa = {}, fb = {};
    SystemTimeToFileTime(&a, &fa);
    SystemTimeToFileTime(&b, &fb);
    uint64_t ua = FileTimeToInt64(fa), ub = FileTimeToInt64(fb);
    if (ua < ub) return 1;
    if (ua > ub) return -1;
    return 0;
}

// Opens the subkey but does not create it; CBruteForceGuard::Load does that. Returns 0, the
// Windows error, or -1 when an exception was caught.
LONG WriteLogonInfoValue(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValueName,
                         DWORD dwType, const void* pData, DWORD dwSize) {
    try {
        UniqueRegKey key;
        LONG lErr = RegOpenKeyExW(hRoot, pszSubkey, 0, KEY_READ | KEY_SET_VALUE, key.put());
        if (lErr != ERROR_SUCCESS) {
            WriteLog(LOG_ERR, L"Error %d in opening subkey %s\n", lErr, pszSubkey);
            return lErr;
        }
        lErr = RegSetValueExW(key.get(), pszValueName, 0, dwType, static_cast<const BYTE*>(pData), dwSize);
        if (lErr != ERROR_SUCCESS) {
            WriteLog(LOG_ERR, L"Error %d in setting value of %s.\n", lErr, pszValueName);
            return lErr;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

// ---------------------------------------------------------------------------------------

BruteForceProber::BruteForceProber(const wchar_t* pszKey, int nCount, const FILETIME* pItems,
                                   LocalTimeSource clock, const wchar_t* pszSubkey)
    : m_pItems(new FILETIME[kMaxItems]()), m_clock(std::move(clock)), m_pszSubkey(pszSubkey) {
    m_szName[0] = 0;
    if (pszKey) WcsNCpyS(m_szName, LOGIN_KEY_MAX, pszKey, LOGIN_KEY_MAX - 1);
    // A count out of range, or one without items, is no error: the prober is still made, but
    // without the stored times.
    if (nCount >= 0 && nCount <= mnRefCount && (nCount == 0 || pItems)) {
        mnFailedCount = nCount;
        for (int i = 0; i < nCount; ++i) m_pItems[i] = pItems[i];
    }
    WriteLog(LOG_INFO, L"Initailize logon prober for %s (t: %d).", m_szName, nCount);
}

BruteForceProber::~BruteForceProber() { delete[] m_pItems; }

FILETIME BruteForceProber::Now() const { return LocalNowAsFileTime(m_clock); }

// Writes just the filled slots: two failures take 16 bytes. After ClearLogonInfo the value has no
// bytes but still exists, and the next start loads it as a prober with no failures.
LONG BruteForceProber::Store() const {
    return WriteLogonInfoValue(HKEY_CURRENT_USER, m_pszSubkey, m_szName, REG_BINARY, m_pItems,
                               static_cast<DWORD>(mnFailedCount * sizeof(FILETIME)));
}

LONG BruteForceProber::AddFailedLogonRecord() {
    FILETIME ftNow = Now();
    WriteLog(LOG_INFO, L"BruteForceProber: AddFailedLogonRecord for %s (mnFailedCount=%d)", m_szName,
             mnFailedCount);
    // Free slots are filled in order; when all are taken, the oldest time drops out. 10:00, 10:01,
    // 10:02 followed by 10:07 becomes 10:01, 10:02, 10:07.
    if (mnFailedCount < kMaxItems) {
        m_pItems[mnFailedCount++] = ftNow;
    } else {
        m_pItems[0] = m_pItems[1];
        m_pItems[1] = m_pItems[2];
        m_pItems[2] = ftNow;
    }
    return Store();
}

LONG BruteForceProber::ClearLogonInfo() {
    WriteLog(LOG_INFO, L"BruteForceProber: Clear logon information for %s", m_szName);
    mnFailedCount = 0;
    ZeroMemory(m_pItems, kMaxItems * sizeof(FILETIME));
    return Store();
}

// Tells whether the recorded failures came close together, without looking at the present time.
// The answer therefore stays true after the wait is over, until another failure or a clear changes
// the record.
bool BruteForceProber::IsGuilty() {
    WriteLog(LOG_INFO, L"IsGuilty: failed count: %d. Ref count: %d", mnFailedCount, mnRefCount);
    bool bGuilty = false;
    if (mnFailedCount >= mnRefCount) {
        uint64_t ullStart = FileTimeToInt64(m_pItems[0]);
        uint64_t ullEnd = FileTimeToInt64(m_pItems[mnRefCount - 1]);
        WriteLog(LOG_INFO, L"IsGuilty: start=%I64d end=%I64d.", ullStart, ullEnd);
        // If the clock was set back between failures, the end can lie before the start. The
        // unsigned subtraction would then wrap to a huge number, so such a record counts as not
        // guilty.
        if (ullEnd >= ullStart) {
            uint64_t ullDiff = ullEnd - ullStart;
            int nSeconds = static_cast<int>(Diff100nsToSeconds(ullDiff));
            WriteLog(LOG_INFO, L"IsGuilty: DiffIn100ns=%I64d diffInSec=%d refTime=%d.", ullDiff, nSeconds,
                     mnRefTime);
            bGuilty = static_cast<uint32_t>(nSeconds) <= static_cast<uint32_t>(mnRefTime);
        }
    }
    WriteLog(LOG_INFO, L"BruteForceProber: %s is guilty: %d", m_szName, bGuilty ? 1 : 0);
    return bGuilty;
}

void BruteForceProber::GetAvailableTime(SYSTEMTIME* pTime) {
    if (!pTime) return;
    m_clock(pTime);
    if (IsGuilty()) {
        // The wait runs from the latest failure: for one at 10:00:45, an mnLockTime of 60 would
        // give 10:01:45. That moment may already be past.
        uint64_t ullLast = FileTimeToInt64(m_pItems[mnFailedCount - 1]);
        FILETIME ft = Int64ToFileTime(ullLast + static_cast<uint64_t>(SecondsTo100ns(mnLockTime)));
        FileTimeToSystemTime(&ft, pTime);
    }
    WriteLog(LOG_INFO, L"BruteForceProber: Available time: %d-%d-%d %d:%d:%d", pTime->wYear, pTime->wMonth,
             pTime->wDay, pTime->wHour, pTime->wMinute, pTime->wSecond);
}

bool BruteForceProber::IsMatch(const wchar_t* pszKey) const {
    // Case is ignored, as it is in registry value names; two probers whose keys differ only in
    // case would otherwise write to the same value.
    return pszKey && _wcsnicmp(m_szName, pszKey, LOGIN_KEY_MAX) == 0;
}

// ---------------------------------------------------------------------------------------

CBruteForceGuard::CBruteForceGuard(LocalTimeSource clock, const wchar_t* pszSubkey)
    : m_clock(std::move(clock)), m_pszSubkey(pszSubkey) {
    // Has to come before Load, because LoadProber enters the critical section.
    InitializeCriticalSection(&m_csLock);
    Load();
}

CBruteForceGuard::~CBruteForceGuard() {
    for (BruteForceProber* p : m_vecProbers) delete p;
    DeleteCriticalSection(&m_csLock);
}

void CBruteForceGuard::MakeKey(wchar_t* pszKey, const wchar_t* pszUser, const wchar_t* pszServer,
                               const wchar_t* pszPort) {
    FormatW(pszKey, LOGIN_KEY_MAX, L"%s@%s:%s", pszUser ? pszUser : L"", pszServer ? pszServer : L"",
            pszPort ? pszPort : L"");
}

void CBruteForceGuard::Load() {
    UniqueRegKey key;
    DWORD dwDisposition = 0;
    // Creating the subkey here is what lets later writes open it. A failure leaves the guard
    // working from an empty list.
    LONG lErr = RegCreateKeyExW(HKEY_CURRENT_USER, m_pszSubkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, key.put(), &dwDisposition);
    if (lErr != ERROR_SUCCESS) {
        WriteLog(LOG_INFO, L"Cannot open logon info subkey. Err: 0x%x", lErr);
        return;
    }
    if (dwDisposition == REG_CREATED_NEW_KEY) {
        WriteLog(LOG_INFO, L"Create logon info subkey.");
        return;
    }
    // Names are read whole, however long: anyone who can write the user's registry can add a
    // value, and one that does not fit must not end the loading of the others.
    DWORD cchMaxName = 0;
    RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cchMaxName, nullptr,
                     nullptr, nullptr);
    // The reported length leaves out the terminator, hence the extra one.
    std::vector<wchar_t> vecName(std::max<DWORD>(cchMaxName, LOGIN_KEY_MAX) + 1);
    for (DWORD dwIndex = 0;;) {
        DWORD cchName = static_cast<DWORD>(vecName.size());
        DWORD dwType = 0, dwSize = 0;
        LONG lEnum = RegEnumValueW(key.get(), dwIndex, vecName.data(), &cchName, nullptr, &dwType, nullptr, &dwSize);
        // The same index is tried again with the largest buffer a name can need. The size test
        // allows this once, so the loop cannot hang here.
        if (lEnum == ERROR_MORE_DATA && vecName.size() < kMaxValueName + 1) {
            vecName.resize(kMaxValueName + 1);  // a longer name was added meanwhile
            continue;
        }
        if (lEnum != ERROR_SUCCESS) {
            if (lEnum != ERROR_NO_MORE_ITEMS) WriteLog(LOG_ERR, L"Logon info: Enumeration stopped: 0x%x.", lEnum);
            break;
        }
        ++dwIndex;
        // A longer name would be cut in m_szName, and the prober would then match and write under
        // another key.
        if (cchName >= LOGIN_KEY_MAX) {
            WriteLog(LOG_INFO, L"Logon info: Ignore a name of %u characters.", cchName);
            continue;
        }
        LoadProber(key.get(), vecName.data(), dwSize, dwType);
    }
}

int CBruteForceGuard::LoadProber(HKEY hKey, const wchar_t* pszValueName, DWORD dwSize, DWORD dwType) {
    if (dwType != REG_BINARY) {
        WriteLog(LOG_INFO, L"Logon info: Ignore invaild type: %s.", pszValueName);
        return 0;
    }
    if (dwSize % sizeof(FILETIME) != 0) {
        WriteLog(LOG_INFO, L"Logon info: Ignore invaild length: %s.", pszValueName);
        return 0;
    }
    // The extra item keeps the buffer pointer non-null for a value with no bytes, as a cleared
    // prober leaves.
    std::vector<FILETIME> vecItems(dwSize / sizeof(FILETIME) + 1);
    DWORD dwRead = dwSize;
    DWORD dwReadType = 0;
    LONG lErr = RegQueryValueExW(hKey, pszValueName, nullptr, &dwReadType,
                                 reinterpret_cast<BYTE*>(vecItems.data()), &dwRead);
    if (lErr != ERROR_SUCCESS || dwRead != dwSize) {
        WriteLog(LOG_ERR, L"Logon info: Read data failed: 0x%x.", lErr);
        return 0;
    }
    auto pProber = std::make_unique<BruteForceProber>(pszValueName, static_cast<int>(dwSize / sizeof(FILETIME)),
                                                      vecItems.data(), m_clock, m_pszSubkey);
    CritSecLock lock(m_csLock);
    // push_back can throw, so the unique_ptr lets go only once the list holds the pointer.
    m_vecProbers.push_back(pProber.get());
    pProber.release();
    return 1;
}

// The caller must hold m_csLock. A null key matches nothing.
BruteForceProber* CBruteForceGuard::FindProberLocked(const wchar_t* pszKey) {
    for (BruteForceProber* p : m_vecProbers)
        if (p->IsMatch(pszKey)) return p;
    return nullptr;
}

// The lock ends with the search. The pointer stays good as long as the guard does, since probers
// are deleted only in its destructor.
BruteForceProber* CBruteForceGuard::FindProber(const wchar_t* pszKey) {
    CritSecLock lock(m_csLock);
    return FindProberLocked(pszKey);
}

int CBruteForceGuard::GetFailedCount(const wchar_t* pszKey) {
    CritSecLock lock(m_csLock);
    BruteForceProber* pProber = FindProberLocked(pszKey);
    // -1 means the key is unknown; a cleared prober gives 0.
    return pProber ? pProber->GetFailedCount() : -1;
}

size_t CBruteForceGuard::GetProberCount() {
    CritSecLock lock(m_csLock);
    return m_vecProbers.size();
}

LONG CBruteForceGuard::AddFailedLogonRecord(const wchar_t* pszUser, const wchar_t* pszServer,
                                            const wchar_t* pszPort) {
    wchar_t szKey[LOGIN_KEY_MAX];
    MakeKey(szKey, pszUser, pszServer, pszPort);
    CritSecLock lock(m_csLock);
    BruteForceProber* pProber = FindProberLocked(szKey);
    if (pProber) {
        WriteLog(LOG_INFO, L"CBruteForceGuard: Prober exist for %s, use old one.", szKey);
    } else {
        WriteLog(LOG_INFO, L"CBruteForceGuard: Prober does NOT exist for %s, create new one.", szKey);
        auto pNew = std::make_unique<BruteForceProber>(szKey, 0, nullptr, m_clock, m_pszSubkey);
        m_vecProbers.push_back(pNew.get());
        pProber = pNew.release();
    }
    return pProber->AddFailedLogonRecord();
}

void CBruteForceGuard::ClearLogonInfo(const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort) {
    wchar_t szKey[LOGIN_KEY_MAX];
    MakeKey(szKey, pszUser, pszServer, pszPort);
    CritSecLock lock(m_csLock);
    if (BruteForceProber* pProber = FindProberLocked(szKey)) pProber->ClearLogonInfo();
}

bool CBruteForceGuard::IsGuilty(const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort) {
    wchar_t szKey[LOGIN_KEY_MAX];
    MakeKey(szKey, pszUser, pszServer, pszPort);
    CritSecLock lock(m_csLock);
    BruteForceProber* pProber = FindProberLocked(szKey);
    if (!pProber) {
        WriteLog(LOG_INFO, L"CBruteForceGuard: Cannot find prober for %s. Not guilty.", szKey);
        return false;
    }
    return pProber->IsGuilty();
}

void CBruteForceGuard::GetAvailableTime(SYSTEMTIME* pTime, const wchar_t* pszUser, const wchar_t* pszServer,
                                        const wchar_t* pszPort) {
    if (!pTime) return;
    wchar_t szKey[LOGIN_KEY_MAX];
    MakeKey(szKey, pszUser, pszServer, pszPort);
    CritSecLock lock(m_csLock);
    if (BruteForceProber* pProber = FindProberLocked(szKey))
        pProber->GetAvailableTime(pTime);
    else
        m_clock(pTime);
}

bool CBruteForceGuard::IsLockedOut(const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort,
                                   SYSTEMTIME* pUntil) {
    // One step: a failure recorded between the guilt and the time would mix two states.
    CritSecLock lock(m_csLock);
    // IsGuilty and GetAvailableTime enter the same critical section again, which Windows allows
    // for the thread that already owns it.
    if (!IsGuilty(pszUser, pszServer, pszPort)) return false;
    SYSTEMTIME stUntil = {}, stNow = {};
    GetAvailableTime(&stUntil, pszUser, pszServer, pszPort);
    m_clock(&stNow);
    // Filled for a guilty key even when the wait is over and the result is false; left untouched
    // when the key is not guilty.
    if (pUntil) *pUntil = stUntil;
    // Negative means the end is later than now: with an end of 10:05, 10:04 is still locked and
    // 10:05 exactly is free.
    return CompareSystemTime(stUntil, stNow) < 0;
}
