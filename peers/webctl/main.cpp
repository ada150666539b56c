// Stand-in for the in-browser control: connects to the web-control pipe, sends the requests
// of a script one by one, each as one message, and records every reply (see README.md).
//   WebCtl.exe <script file> <record file>
#include "control/messages.h"
#include "control/webvpn_messages.h"
#include <windows.h>
#include <shellapi.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Set once at startup, before the first call of Record.
std::wstring g_szRecord;
// INVALID_HANDLE_VALUE means that there is no connection; Exchange and WaitState then open one.
HANDLE g_hPipe = INVALID_HANDLE_VALUE;

void Record(const std::string& line) {
    std::string text = line + "\r\n";
    HANDLE h = CreateFileW(g_szRecord.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A record file that can't be opened loses the line silently and the script goes on.
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD dw = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &dw, nullptr);
    CloseHandle(h);
}

std::string Hex(const BYTE* p, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    // "-" stands for no bytes, so the record line keeps its number of fields.
    return s.empty() ? "-" : s;
}

// Characters that aren't hex digits are skipped, so "0d-00" reads like "0d00". A single digit left
// at the end is dropped: "0d0" gives just the byte 0x0d.
std::vector<BYTE> FromHex(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<BYTE>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// Base 0 accepts decimal and 0x-hex, so 0x1f is 31. Text that doesn't start with a number gives 0.
long Number(const std::string& s) { return strtol(s.c_str(), nullptr, 0); }

// The handle is reset after closing, which makes repeated calls harmless and tells the next
// request to connect again.
void ClosePipe() {
    if (g_hPipe != INVALID_HANDLE_VALUE) CloseHandle(g_hPipe);
    g_hPipe = INVALID_HANDLE_VALUE;
}

// Waits up to 20 s for the pipe; records "open ok" or "open-error <Windows error>".
bool OpenPipe() {
    // Drops any current connection first, so "reopen" gets a new one.
    ClosePipe();
    DWORD dwErr = 0;
    // While the pipe doesn't exist, 200 rounds of 100 ms make the 20 s. A round on a busy pipe
    // waits until an instance is free, for up to 1 s.
    for (int i = 0; i < 200; ++i) {
        g_hPipe = CreateFileW(WEBVPN_PIPE_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (g_hPipe != INVALID_HANDLE_VALUE) break;
        dwErr = GetLastError();
        if (dwErr == ERROR_PIPE_BUSY) WaitNamedPipeW(WEBVPN_PIPE_NAME, 1000);
        else Sleep(100);
    }
    if (g_hPipe == INVALID_HANDLE_VALUE) {
        Record("open-error " + std::to_string(dwErr));
        return false;
    }
    // In message mode one ReadFile returns one reply, however many bytes it has.
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(g_hPipe, &dwMode, nullptr, nullptr);
    Record("open ok");
    return true;
}

// One message out, one reply in; the reply as "reply <hex>".
bool Exchange(const std::vector<BYTE>& message) {
    // Connects on demand, so a script needs no open command and a request after a failed one
    // starts on a new connection.
    if (g_hPipe == INVALID_HANDLE_VALUE && !OpenPipe()) return false;
    // Records the first byte and the length rather than the content; -1 marks an empty message.
    Record("sent " + std::to_string(message.empty() ? -1 : message[0]) + " " + std::to_string(message.size()));
    DWORD dw = 0;
    if (!WriteFile(g_hPipe, message.data(), static_cast<DWORD>(message.size()), &dw, nullptr) || dw != message.size()) {
        Record("error write " + std::to_string(GetLastError()));
        // After a failure the connection is given up, so that a late reply can't be taken for the
        // answer to the next request.
        ClosePipe();
        return false;
    }
    std::vector<BYTE> reply(WEBVPN_MESSAGE_MAX);
    // A reply longer than the buffer makes the read fail in message mode and is recorded as a read
    // error.
    if (!ReadFile(g_hPipe, reply.data(), static_cast<DWORD>(reply.size()), &dw, nullptr)) {
        Record("error read " + std::to_string(GetLastError()));
        ClosePipe();
        return false;
    }
    Record("reply " + Hex(reply.data(), dw));
    return true;
}

// Clears the whole field, then copies as much of the value as fits. A value as long as the field
// or longer leaves no terminator.
void SetText(char* pField, size_t nField, const std::string& value) {
    memset(pField, 0, nField);
    memcpy(pField, value.data(), value.size() < nField ? value.size() : nField);
}

// connect host=.. port=.. authtype=.. init=.. user=.. password=.. pin=.. [full=<field>]
// full=<field> fills that text field to its end without a terminator.
std::vector<BYTE> ConnectMessage(const Words& w) {
    CONN_INFO conn;
    // Word 0 is the command itself. Settings apply in the order written, so a later word overrides
    // an earlier one for the same field.
    for (size_t i = 1; i < w.size(); ++i) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first "=", so the value may contain more of them: "password=a=b" gives the
        // value "a=b".
        std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
        if (key == "host") SetText(conn.host, sizeof(conn.host), value);
        else if (key == "user") SetText(conn.user, sizeof(conn.user), value);
        else if (key == "password") SetText(conn.password, sizeof(conn.password), value);
        else if (key == "pin") SetText(conn.pin, sizeof(conn.pin), value);
        else if (key == "port") conn.port = static_cast<int32_t>(Number(value));
        else if (key == "authtype") conn.authtype = static_cast<int32_t>(Number(value));
        else if (key == "init") conn.init = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0));
        else if (key == "full" && value == "host") memset(conn.host, 'h', sizeof(conn.host));
        else if (key == "full" && value == "user") memset(conn.user, 'u', sizeof(conn.user));
        else if (key == "full" && value == "password") memset(conn.password, 'p', sizeof(conn.password));
        else if (key == "full" && value == "pin") memset(conn.pin, 'k', sizeof(conn.pin));
    }
    std::vector<BYTE> message(WEBVPN_CONNECT_MSG_SIZE);
    EncodeWebConnectRequest(conn, message.data(), message.size());
    return message;
}

// Repeats QM_INQUERY until the state is reached (or the time is over); records the last reply.
void WaitState(const Words& w) {
    // Both the wanted state and the time in milliseconds must be given; otherwise nothing is sent.
    if (w.size() < 3) return;
    const int32_t nWanted = static_cast<int32_t>(Number(w[1]));
    const ULONGLONG ullEnd = GetTickCount64() + static_cast<ULONGLONG>(Number(w[2]));
    std::vector<BYTE> reply(WEBVPN_MESSAGE_MAX);
    std::string last = "-";
    for (;;) {
        if (g_hPipe == INVALID_HANDLE_VALUE && !OpenPipe()) return;
        const BYTE message[1] = {QM_INQUERY};
        DWORD dw = 0;
        // The read is attempted only after a successful write.
        if (!WriteFile(g_hPipe, message, 1, &dw, nullptr) ||
            !ReadFile(g_hPipe, reply.data(), static_cast<DWORD>(reply.size()), &dw, nullptr)) {
            Record("error inquery " + std::to_string(GetLastError()));
            ClosePipe();
            return;
        }
        last = Hex(reply.data(), dw);
        int32_t nState = -1;
        // The state is read as a 32-bit number at offset 5 of the reply. The time is checked after
        // a reply has come, so even a time of 0 sends one query.
        if ((ReadInt32At(reply.data(), dw, 5, &nState) && nState == nWanted) || GetTickCount64() >= ullEnd) break;
        Sleep(200);
    }
    // Written in the same form whether the state was reached or the time ran out; the recorded
    // reply bytes show which.
    Record("state " + last);
}

// Commands that lack a needed argument fail their size test and fall through to the script-error
// line. "start" is the exception: its second branch sends the one-byte form.
void RunLine(const Words& w) {
    const std::string& cmd = w[0];
    if (cmd == "connect") Exchange(ConnectMessage(w));
    else if (cmd == "disconnect") Exchange({QM_DISCONNECT});
    else if (cmd == "inquery") Exchange({QM_INQUERY});
    else if (cmd == "info" && w.size() > 1) Exchange({QM_INFO, static_cast<BYTE>(Number(w[1]))});
    else if (cmd == "start" && w.size() > 1) Exchange({QM_START, static_cast<BYTE>(Number(w[1]))});
    else if (cmd == "start") Exchange({QM_START});
    else if (cmd == "raw") Exchange(FromHex(w.size() > 1 ? w[1] : ""));
    else if (cmd == "fill" && w.size() > 2) {
        // Builds a message of a chosen length: "fill 3 10" sends the byte 3 followed by nine
        // zeros. Length 0 sends an empty message, which has no first byte to set.
        std::vector<BYTE> message(static_cast<size_t>(Number(w[2])), 0);
        if (!message.empty()) message[0] = static_cast<BYTE>(Number(w[1]));
        Exchange(message);
    } else if (cmd == "sleep" && w.size() > 1) Sleep(static_cast<DWORD>(Number(w[1])));
    else if (cmd == "reopen") OpenPipe();
    else if (cmd == "close") ClosePipe();
    else if (cmd == "wait-state") WaitState(w);
    else Record("script-error " + cmd);
}

Words SplitWords(const std::string& line) {
    Words w;
    // Without a "#" find returns npos, and substr then keeps the whole line.
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // The program name counts as the first argument, so two real arguments make three.
    if (!argv || argc < 3) return 2;
    // Copied into a string of its own, because argv is freed below. It is set before the script is
    // opened so that a failed open can be recorded.
    g_szRecord = argv[2];
    std::ifstream script(argv[1]);
    LocalFree(argv);
    if (!script) {
        Record("script-error open");
        return 2;
    }
    for (std::string line; std::getline(script, line);) {
        Words w = SplitWords(line);
        if (!w.empty()) RunLine(w);
    }
    ClosePipe();
    // Written only when the whole script was worked through, so a record without it belongs to a
    // run that ended early.
    Record("done");
    return 0;
}
