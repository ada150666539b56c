// The logon lock-out guard: per login key (user "@" server ":" port) the times of the last
// three failed logons, kept in the current user's registry so that a lock-out survives a
// restart. Three failures within 60 s lock the key for 120 s after the last one.
#pragma once
#include <windows.h>
#include <cstdint>
#include <functional>
#include <vector>

// HKCU subkey of the failed-logon records.
extern const wchar_t g_szLogonInfoSubkey[];  // "Software\Ferrowyn\Ferrowyn Corvane\Secure"

constexpr int LOGIN_KEY_MAX = 256;  // characters with the terminator

// Source of the current local wall-clock time; injectable so that tests control time.
using LocalTimeSource = std::function<void(SYSTEMTIME*)>;
LocalTimeSource DefaultLocalTimeSource();

uint64_t FileTimeToInt64(const FILETIME& ft);
uint64_t MakeInt64(DWORD dwLow, DWORD dwHigh);
uint32_t Diff100nsToSeconds(uint64_t ullDiff);
int64_t SecondsTo100ns(int32_t nSeconds);
// 1 when a is earlier than b, -1 when later, 0 when equal.
int CompareSystemTime(const SYSTEMTIME& a, const SYSTEMTIME& b);

LONG WriteLogonInfoValue(HKEY hRoot, const wchar_t* pszSubkey, const wchar_t* pszValueName,
                         DWORD dwType, const void* pData, DWORD dwSize);

class BruteForceProber {
public:
    BruteForceProber(const wchar_t* pszKey, int nCount, const FILETIME* pItems,
                     LocalTimeSource clock = DefaultLocalTimeSource(),
                     const wchar_t* pszSubkey = g_szLogonInfoSubkey);
    ~BruteForceProber();
    BruteForceProber(const BruteForceProber&) = delete;
    BruteForceProber& operator=(const BruteForceProber&) = delete;

    LONG AddFailedLogonRecord();
    LONG ClearLogonInfo();
    bool IsGuilty();
    void GetAvailableTime(SYSTEMTIME* pTime);
    bool IsMatch(const wchar_t* pszKey) const;
    const wchar_t* GetName() const { return m_szName; }
    int GetFailedCount() const { return mnFailedCount; }

private:
    wchar_t m_szName[LOGIN_KEY_MAX];
    FILETIME* m_pItems;
    int32_t mnFailedCount = 0;
    int32_t mnRefCount = 3;
    int32_t mnRefTime = 60;
    int32_t mnLockTime = 120;
    LocalTimeSource m_clock;
    const wchar_t* m_pszSubkey;

    FILETIME Now() const;
    LONG Store() const;
};

class CBruteForceGuard {
public:
    explicit CBruteForceGuard(LocalTimeSource clock = DefaultLocalTimeSource(),
                              const wchar_t* pszSubkey = g_szLogonInfoSubkey);
    ~CBruteForceGuard();
    CBruteForceGuard(const CBruteForceGuard&) = delete;
    CBruteForceGuard& operator=(const CBruteForceGuard&) = delete;

    LONG AddFailedLogonRecord(const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort);
    void ClearLogonInfo(const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort);
    bool IsGuilty(const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort);
    void GetAvailableTime(SYSTEMTIME* pTime, const wchar_t* pszUser, const wchar_t* pszServer,
                          const wchar_t* pszPort);
    // Guilty and the current time lies before the available time (which *pUntil receives).
    bool IsLockedOut(const wchar_t* pszUser, const wchar_t* pszServer, const wchar_t* pszPort,
                     SYSTEMTIME* pUntil);
    // The prober of the key or NULL. Probers live as long as the guard; read one only while
    // no other thread uses the guard (tests, start-up).
    BruteForceProber* FindProber(const wchar_t* pszKey);
    // Failures on record for the key; -1 when it has no prober.
    int GetFailedCount(const wchar_t* pszKey);
    int LoadProber(HKEY hKey, const wchar_t* pszValueName, DWORD dwSize, DWORD dwType);
    size_t GetProberCount();

    // user "@" server ":" port, cut at 255 characters.
    static void MakeKey(wchar_t* pszKey, const wchar_t* pszUser, const wchar_t* pszServer,
                        const wchar_t* pszPort);

private:
    // Notification threads record failures and successes while the login dialog and the
    // automation thread ask for lock-outs: every public operation holds m_csLock, and each
    // builds its key in a buffer of its own.
    std::vector<BruteForceProber*> m_vecProbers;
    CRITICAL_SECTION m_csLock;
    LocalTimeSource m_clock;
    const wchar_t* m_pszSubkey;

    void Load();
    BruteForceProber* FindProberLocked(const wchar_t* pszKey);
};

// Created by start-up after the single-instance check; never deleted; NULL when not created.
extern CBruteForceGuard* g_pBruteForceGuard;
