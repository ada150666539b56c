/*
 * Turns the words of an action line into one binary message, sends it over a fresh connection to
 * the notification pipe, and records the bytes sent and the reply. Each function in the action
 * table parses its words first and opens the pipe only when they are valid, so a false result
 * without a notify-error line points to bad arguments. The functions index their arguments up to
 * the minimum count in their table row without checking again, so the count has to be checked
 * before they are called. Sending blocks until the reply arrives; the async action moves that wait
 * to a thread of its own.
 */
#include "peers/vantor/notify_client.h"
#include "control/messages.h"
#include "control/notify_messages.h"
#include "peers/vantor/recorder.h"
#include <winsock2.h>
#include <string>
#include <vector>

namespace vantor {

namespace {

constexpr DWORD kConnectPatienceMs = 10000;  // the front end may still be starting

std::wstring Widen(const std::string& text) {
    wchar_t sz[4096] = {};
    // The limit of 4095 leaves the last zeroed element alone, so the result is terminated even
    // when the text doesn't fit.
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, sz, 4095);
    return sz;
}

// Rebuilds free text from the words with single spaces, so runs of blanks in the script line are
// not kept. {"5", "two", "words"} from index 1 gives "two words"; an index past the end gives an
// empty string.
std::string Join(const Words& words, size_t first) {
    std::string s;
    for (size_t i = first; i < words.size(); ++i) s += (i > first ? " " : "") + words[i];
    return s;
}

// Failure is returned as nullptr, not INVALID_HANDLE_VALUE, so the caller can test the handle with
// a plain "!".
HANDLE OpenNotifyPipe() {
    ULONGLONG ullEnd = GetTickCount64() + kConnectPatienceMs;
    for (;;) {
        HANDLE h = CreateFileW(CORVANE_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        DWORD dwErr = GetLastError();
        // The deadline is checked only after a failed attempt, so the pipe is tried at least once.
        if (GetTickCount64() > ullEnd) {
            Record("notify-error", "open " + std::to_string(dwErr));
            return nullptr;
        }
        // A busy pipe exists but has no free instance, so waiting for one makes sense. While the
        // pipe doesn't exist, WaitNamedPipeW would return at once, and the Sleep keeps the loop
        // from spinning. Either way the open is tried again, as another client may take the freed
        // instance first.
        if (dwErr == ERROR_PIPE_BUSY)
            WaitNamedPipeW(CORVANE_PIPE_NAME, 1000);
        else
            Sleep(100);
    }
}

// One message, one reply: "notify-sent <hex>" then "notify-reply <hex>" (or "notify-error").
bool SendMessageBytes(const std::vector<BYTE>& msg) {
    HANDLE h = OpenNotifyPipe();
    if (!h) return false;
    // A client handle starts in byte mode; message mode makes one ReadFile return exactly one
    // reply.
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(h, &dwMode, nullptr, nullptr);
    // Recorded before the write, so the attempt shows in the record even when the write fails.
    Record("notify-sent", msg.empty() ? "-" : HexText(msg.data(), msg.size()));
    DWORD dwDone = 0;
    bool bOk = WriteFile(h, msg.data(), static_cast<DWORD>(msg.size()), &dwDone, nullptr) && dwDone == msg.size();
    if (!bOk) {
        Record("notify-error", "write " + std::to_string(GetLastError()));
        CloseHandle(h);
        return false;
    }
    BYTE reply[NOTIFY_MESSAGE_MAX] = {};
    // Waits without a time limit. In message mode a reply longer than the buffer makes ReadFile
    // fail, and it is recorded as a read error.
    if (!ReadFile(h, reply, sizeof(reply), &dwDone, nullptr)) {
        Record("notify-error", "read " + std::to_string(GetLastError()));
        CloseHandle(h);
        return false;
    }
    Record("notify-reply", dwDone ? HexText(reply, dwDone) : "-");
    CloseHandle(h);
    return true;
}

bool ParseInt(const std::string& text, int32_t* pOut) {
    long long v = 0;
    // The range covers both signed and unsigned 32-bit notation: -1 and 0xFFFFFFFF both end up as
    // -1 after the cast. On failure *pOut is left as it was.
    if (!ParseNumber(text, INT32_MIN, 0xFFFFFFFFLL, &v)) return false;
    *pOut = static_cast<int32_t>(v);
    return true;
}

bool RunNotify(const Words& args) {
    std::vector<uint8_t> bytes;
    if (!ParseHexWords(args, 0, &bytes)) return false;
    return SendMessageBytes(std::vector<BYTE>(bytes.begin(), bytes.end()));
}

bool RunStatus(const Words& args) {
    int32_t nCode = 0;
    if (!ParseInt(args[0], &nCode)) return false;
    return SendMessageBytes(EncodeStatusMessage(nCode, Widen(Join(args, 1))));
}

bool RunInfo(const Words& args) {
    int32_t nSubtype = 0;
    // The range is checked before the cast to one byte, which would otherwise turn 256 into 0.
    if (!ParseInt(args[0], &nSubtype) || nSubtype < 0 || nSubtype > 255) return false;
    return SendMessageBytes(EncodeInfoText(static_cast<uint8_t>(nSubtype), Join(args, 1)));
}

bool RunPrefer(const Words& args) {
    int32_t nPort = 0;
    if (!ParseInt(args[1], &nPort)) return false;
    // inet_addr returns the address in network byte order, and the port is brought to the same
    // order as a 32-bit value: 443 (0x000001BB) becomes 0xBB010000 on a little-endian machine.
    uint32_t dwAddress = args[0] == "0" ? 0 : inet_addr(args[0].c_str());
    return SendMessageBytes(EncodePreferServerIP(dwAddress, htonl(static_cast<uint32_t>(nPort))));
}

// Entries "a:<dotted address>:<port>" or "h:<host name>:<port>".
bool RunPeers(const Words& args) {
    std::vector<PEER_SERVER> list;
    for (const std::string& e : args) {
        size_t c1 = e.find(':'), c2 = e.rfind(':');
        if (c1 != 1 || c2 == c1) return false;
        PEER_SERVER rec = {};
        std::string what = e.substr(2, c2 - 2);
        int32_t nPort = 0;
        if (!ParseInt(e.substr(c2 + 1), &nPort)) return false;
        rec.wPort = static_cast<uint16_t>(nPort);
        if (e[0] == 'a') {
            rec.nType = PEER_TYPE_ADDRESS;
            rec.dwAddress = inet_addr(what.c_str());
        } else {
            rec.nType = PEER_TYPE_HOST;
            strncpy(rec.szHost, what.c_str(), PEER_HOST_MAX);
        }
        list.push_back(rec);
    }
    // Without arguments the loop doesn't run and a message with an empty list is sent.
    return SendMessageBytes(EncodePeerServerList(list));
}

bool RunPasswordInfo(const Words& args) {
    int32_t nCode = 0;
    if (!ParseInt(args[0], &nCode)) return false;
    return SendMessageBytes(EncodePasswordInfo(nCode, Join(args, 1)));
}

bool RunEvent(const Words& args) {
    int32_t nType = 0, nCode = 0;
    if (!ParseInt(args[0], &nType) || nType < 0 || nType > 255 || !ParseInt(args[1], &nCode)) return false;
    return SendMessageBytes(EncodeCodeMessage(static_cast<uint8_t>(nType), nCode));
}

bool RunTwoStepPrompt(const Words& args) {
    int32_t nCode = 0;
    if (!ParseInt(args[0], &nCode)) return false;
    return SendMessageBytes(EncodeTwoStepPrompt(nCode, Widen(Join(args, 1))));
}

// Owns the words passed to it and deletes them at the end. It records the outcome itself because
// RunAsync has long returned by then.
DWORD WINAPI AsyncThread(LPVOID pParam) {
    Words* pAction = static_cast<Words*>(pParam);
    std::string text = Join(*pAction, 0);
    Record(RunAction(*pAction) ? "action" : "action-failed", text);
    delete pAction;
    return 0;
}

// Runs the rest of the line on a thread of its own (a reply may be held by a dialog).
bool RunAsync(const Words& args) {
    // The thread gets its own copy, since the caller's words may be gone before it reads them.
    Words* pAction = new Words(args);
    HANDLE h = CreateThread(nullptr, 0, AsyncThread, pAction, 0, nullptr);
    if (!h) {
        // No thread was started to take over the copy, so it is freed here.
        delete pAction;
        return false;
    }
    // Closing the handle doesn't stop the thread. The true result only says that the thread was
    // started, not that its action worked.
    CloseHandle(h);
    return true;
}

// The number is the least count of words after the action name.
const ActionDef kNotifyActions[] = {
    {"notify", 1, RunNotify},                  // notify <hex...>: any message bytes
    {"status", 1, RunStatus},                  // status <code> [text]: QM_STATUS (+ UTF-16 text)
    {"info", 1, RunInfo},                      // info <subtype> [text]: QM_INFO with 8-bit text
    {"prefer", 2, RunPrefer},                  // prefer <address|0> <port>: INFO_PREFER_SERVER_IP
    {"peers", 0, RunPeers},                    // peers a:<ip>:<port> h:<host>:<port> ...
    {"password-info", 1, RunPasswordInfo},     // password-info <code> [UTF-8 text]
    {"event", 2, RunEvent},                    // event <type> <code>: SMS, RSA PIN, two-step events
    {"two-step-prompt", 1, RunTwoStepPrompt},  // two-step-prompt <code> <text>
    {"async", 1, RunAsync},                    // async <action...>
};

}  // namespace

// The name must match exactly, including case. The returned pointer refers to a static table and
// stays valid; nullptr means that the name isn't a notification action.
const ActionDef* FindNotifyAction(const std::string& name) {
    for (const ActionDef& def : kNotifyActions)
        if (name == def.pszName) return &def;
    return nullptr;
}

}  // namespace vantor
