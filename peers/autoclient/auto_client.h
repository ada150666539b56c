// The stand-in automation client: creates the named mapping and its event, writes request
// records at offset 8 of the view with their length at offset 4, and reads the 12-byte
// replies tagged "Pell". Used by AutoClient.exe and, in-process, by the automation tests.
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

namespace autoclient {

constexpr DWORD kDefaultViewSize = 4096;

class AutoClient {
public:
    AutoClient() = default;
    ~AutoClient();
    AutoClient(const AutoClient&) = delete;
    AutoClient& operator=(const AutoClient&) = delete;

    // Creates "<name>" and "<name>Event" (manual-reset); false when either fails.
    bool Create(const std::wstring& name, DWORD dwSize = kDefaultViewSize, bool bWithEvent = true);
    void Close();
    // Writes the record and its length, then sets the event. The tag of an unread reply is
    // cleared first, so that the next reply is told apart from the last.
    bool Send(const void* pRecord, uint32_t nLength);
    // Writes arbitrary bytes with any length word (malformed records).
    bool SendRaw(int32_t nLengthWord, const void* pBytes, size_t nBytes);
    // The next reply's code; false on timeout. The reply is consumed.
    bool WaitReply(DWORD dwTimeoutMs, int32_t* pnCode);
    // Waits until a reply with that code arrives (other codes are collected in *pSeen).
    bool WaitForCode(int32_t nCode, DWORD dwTimeoutMs, std::vector<int32_t>* pSeen = nullptr);
    // The record area's first bytes, as they stand.
    std::vector<BYTE> Peek(size_t nBytes) const;
    DWORD Size() const { return m_dwSize; }

private:
    HANDLE m_hMapping = nullptr;
    HANDLE m_hEvent = nullptr;
    BYTE* m_pView = nullptr;
    DWORD m_dwSize = 0;
};

// Request records built from "key=value" words (see README.md); false for an unknown
// command or key. The command is the first word: a number or a name ("logon", "quit", ...).
bool BuildRequest(const std::vector<std::string>& words, std::vector<BYTE>* pRecord);

}  // namespace autoclient
