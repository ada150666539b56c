/*
 * Appends time-stamped lines to the side logs, creating a missing folder and moving a file that
 * has grown too large aside first. LogToFile drives the rest: it formats the message, builds the
 * line, prepares the file and writes. The file is opened and closed on each call, and failures are
 * swallowed so that logging cannot disturb its caller.
 */
#include "credentials/side_log.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

const wchar_t kDefaultGMUSBKeyLog[] = L"C:\\GMUSBKeyLog.txt";
const wchar_t kDefaultUSBKeyLog[] = L"C:\\USBKeyLog.txt";
const wchar_t kDefaultCertSearchLog[] = L"C:\\Brackmoor\\Corvane\\Corvane.txt";

// Set once by tests before any credential code runs; read-only afterwards.
std::wstring g_strGMUSBKeyLog = kDefaultGMUSBKeyLog;
std::wstring g_strUSBKeyLog = kDefaultUSBKeyLog;
std::wstring g_strCertSearchLog = kDefaultCertSearchLog;

bool FileExists(const wchar_t* pszPath) { return GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES; }

// Gives -1 when the size cannot be read, which is below the limit and so causes no rotation.
long long FileSize(const wchar_t* pszPath) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(pszPath, GetFileExInfoStandard, &data)) return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// "time    message\r\n", cut so that the whole line holds at most SIDE_LOG_LINE_MAX characters.
std::wstring BuildLine(const wchar_t* pszMessage) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    wchar_t szStamp[64];
    _snwprintf(szStamp, 63, L"%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d    ", st.wYear, st.wMonth, st.wDay, st.wHour,
               st.wMinute, st.wSecond, st.wMilliseconds);
    szStamp[63] = 0;
    std::wstring line = szStamp;
    // The stamp takes 27 characters and CR LF two, so 1023 - 2 - 27 leaves 994 for the message.
    size_t nRoom = SIDE_LOG_LINE_MAX - 2 > line.size() ? SIDE_LOG_LINE_MAX - 2 - line.size() : 0;
    line.append(pszMessage, wcsnlen(pszMessage, nRoom));
    line += L"\r\n";
    return line;
}

bool EnsureFolderOf(const wchar_t* pszPath) {
    std::wstring folder = pszPath;
    size_t pos = folder.find_last_of(L'\\');
    if (pos == std::wstring::npos) return true;
    folder.resize(pos);
    // A bare name or a file in a drive's root, such as "C:\USBKeyLog.txt", has no folder to
    // create.
    if (folder.empty() || (folder.size() == 2 && folder[1] == L':')) return true;
    return CreateLogDirectory(folder.c_str()) == 1;
}

}  // namespace

const wchar_t* GetGMUSBKeyLogPath() { return g_strGMUSBKeyLog.c_str(); }
const wchar_t* GetUSBKeyLogPath() { return g_strUSBKeyLog.c_str(); }
const wchar_t* GetCertSearchLogPath() { return g_strCertSearchLog.c_str(); }

void SetSideLogPaths(const wchar_t* pszGM, const wchar_t* pszUsb, const wchar_t* pszSearch) {
    g_strGMUSBKeyLog = pszGM ? pszGM : kDefaultGMUSBKeyLog;
    g_strUSBKeyLog = pszUsb ? pszUsb : kDefaultUSBKeyLog;
    g_strCertSearchLog = pszSearch ? pszSearch : kDefaultCertSearchLog;
}

int CreateLogDirectory(const wchar_t* pszFolder) {
    if (!pszFolder || !*pszFolder) return 0;
    std::wstring folder = pszFolder;
    size_t pos = folder.find_last_of(L'\\');
    // Missing parents are made first, because CreateDirectoryW creates only the last level. For
    // "C:\A\B" the call recurses to "C:\A", stops there because "C:" is a drive, then makes both
    // in turn.
    if (pos != std::wstring::npos && pos > 0) {
        std::wstring parent = folder.substr(0, pos);
        bool bDriveRoot = parent.size() == 2 && parent[1] == L':';
        if (!bDriveRoot && !FileExists(parent.c_str())) {
            int nResult = CreateLogDirectory(parent.c_str());
            if (nResult != 1) return nResult;
        }
    }
    if (FileExists(pszFolder)) return 1;
    return CreateDirectoryW(pszFolder, nullptr) ? 1 : 0;
}

void RotateLogFile(const wchar_t* pszPath) {
    try {
        wchar_t szDrive[_MAX_DRIVE], szDir[_MAX_DIR], szName[_MAX_FNAME], szExt[_MAX_EXT];
        if (_wsplitpath_s(pszPath, szDrive, _MAX_DRIVE, szDir, _MAX_DIR, szName, _MAX_FNAME, szExt, _MAX_EXT) != 0)
            return;
        // Puts the number before the extension: "C:\USBKeyLog.txt" with 0 becomes
        // "C:\USBKeyLog_0.txt".
        auto oldName = [&](int n) {
            wchar_t sz[MAX_PATH * 2];
            _snwprintf(sz, MAX_PATH * 2 - 1, L"%s%s%s_%d%s", szDrive, szDir, szName, n, szExt);
            sz[MAX_PATH * 2 - 1] = 0;
            return std::wstring(sz);
        };
        // Runs from the oldest down so that each target is free before its newer neighbour moves
        // in: _9 is deleted, _8 becomes _9, and at last the log itself becomes _0. Moves of files
        // that do not exist simply fail.
        for (int n = 9; n >= 0; --n) {
            std::wstring target = oldName(n);
            if (FileExists(target.c_str())) DeleteFileW(target.c_str());
            std::wstring source = n == 0 ? std::wstring(pszPath) : oldName(n - 1);
            MoveFileW(source.c_str(), target.c_str());
        }
    } catch (...) {
    }
}

void LogToFile(const wchar_t* pszPath, const wchar_t* pszFormat, ...) {
    FILE* pFile = nullptr;
    try {
        if (!pszPath || !pszFormat) return;
        wchar_t szMessage[1024];
        va_list args;
        va_start(args, pszFormat);
        int n = _vsnwprintf(szMessage, 1023, pszFormat, args);
        va_end(args);
        // A message that does not fit gives a negative count and may lack a terminator, so it is
        // ended at 1023.
        szMessage[n < 0 || n > 1023 ? 1023 : n] = 0;
        std::wstring line = BuildLine(szMessage);

        if (!FileExists(pszPath)) {
            if (!EnsureFolderOf(pszPath)) return;
        } else if (FileSize(pszPath) > SIDE_LOG_LIMIT) {
            RotateLogFile(pszPath);
        }
        // Binary mode writes the UTF-16 units unchanged, which is why BuildLine supplies CR LF
        // itself.
        pFile = _wfopen(pszPath, L"ab");
        if (!pFile) return;
        // In append mode the position may read 0 until the first write, so the seek is needed to
        // tell an empty file, which gets the byte-order mark, from a filled one.
        fseek(pFile, 0, SEEK_END);
        if (ftell(pFile) == 0) {
            static const unsigned char kBom[2] = {0xFF, 0xFE};
            fwrite(kBom, 1, 2, pFile);
        }
        fwrite(line.data(), sizeof(wchar_t), line.size(), pFile);
    } catch (...) {
    }
    // Stands after the catch so that the file is closed even when something above threw.
    if (pFile) fclose(pFile);
}
