#include "tests/connect/connect_support.h"
#include "config/config_loader.h"
#include "control/notify_messages.h"
#include "control/notify_pipe.h"
#include "platform/log.h"
#include <cstring>
#include <sstream>

namespace road {

// Characters that are not hex digits are dropped, then pairs are read: "07 0d" gives 7 and 13. An
// odd last digit is left out.
std::vector<BYTE> HexBytes(const std::string& hex) {
    std::vector<BYTE> out;
    std::string digits;
    for (char c : hex)
        if (isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<BYTE> RequestPayload(const skeleton::RecordLine& line) {
    size_t nBlank = line.rest.find(' ');
    if (nBlank == std::string::npos) return {};
    std::string hex = line.rest.substr(nBlank + 1);
    if (hex == "-") return {};
    return HexBytes(hex);
}

std::vector<BYTE> Dispatch(const std::vector<BYTE>& msg) {
    BYTE reply[NOTIFY_MESSAGE_MAX] = {};
    // Carries the message length in and the reply length out.
    DWORD dwLength = static_cast<DWORD>(msg.size());
    ProcessVantorCommand(msg.data(), reply, &dwLength);
    return std::vector<BYTE>(reply, reply + dwLength);
}

bool DecodeConnInfo(const std::vector<BYTE>& payload, CONN_INFO* pOut) {
    // The size check keeps the copy within the payload; pOut is untouched on failure.
    if (payload.size() != sizeof(CONN_INFO)) return false;
    memcpy(pOut, payload.data(), sizeof(CONN_INFO));
    return true;
}

std::vector<std::vector<BYTE>> NotifyReplies(const skeleton::StandInFiles& files) {
    std::vector<std::vector<BYTE>> out;
    for (const skeleton::RecordLine& r : files.Lines())
        if (r.kind == "notify-reply") out.push_back(r.rest == "-" ? std::vector<BYTE>() : HexBytes(r.rest));
    return out;
}

std::wstring LoadText(UINT uId) {
    wchar_t sz[1024] = {};
    LoadStringW(GetModuleHandleW(nullptr), uId, sz, 1024);
    return sz;
}

std::wstring AnswerMessageBox(DWORD dwPid, DWORD dwTimeoutMs, int nButton) {
    HWND hBox = corvane::test::WaitForMessageBox(dwPid, dwTimeoutMs);
    if (!hBox) return L"";
    std::wstring text = corvane::test::GetMessageBoxText(hBox);
    corvane::test::PressButton(hBox, nButton);
    // Waits for the box to go so that the next call does not find it again.
    WaitUntil([&] { return !IsWindow(hBox); }, 5000);
    return text;
}

std::wstring ReadLogText() {
    wchar_t szFolder[MAX_PATH] = {};
    if (!GetLogFolder(szFolder, MAX_PATH)) return L"";
    std::wstring text;
    corvane::test::ReadFileUtf16(std::wstring(szFolder) + L"\\log.txt", &text);
    return text;
}

std::wstring DefaultConfigPath() {
    wchar_t sz[MAX_PATH] = {};
    if (!GetDefaultXMLConfigPath(sz, MAX_PATH)) return L"";
    return sz;
}

std::string ReadConfigText() {
    std::string text;
    corvane::test::ReadFileAnsi(DefaultConfigPath(), &text);
    return text;
}

}  // namespace road
