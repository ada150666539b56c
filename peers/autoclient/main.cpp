// AutoClient.exe: runs a script of automation requests against the front end (README.md).
#include "auto_client.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An empty out means no log, and a non-empty script takes precedence over inline_script. The
// "Global\" prefix puts the objects in the namespace shared by all sessions, where creating a
// mapping from outside session 0 requires a privilege.
struct Options {
    std::wstring name = L"Global\\KOVRAExportAPI";
    std::wstring out;
    std::wstring script;
    std::string inline_script;
};

std::string Narrow(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // The reported length includes the terminator, hence n - 1; a failed conversion (n = 0) gives
    // an empty string.
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
    return s;
}

// Appends to the log across runs. With no path, or when the file cannot be opened, lines are
// silently dropped and the script still runs.
class Output {
public:
    explicit Output(const std::wstring& path) {
        if (!path.empty()) m_file = _wfopen(path.c_str(), L"ab");
    }
    ~Output() {
        if (m_file) fclose(m_file);
    }
    void Line(const std::string& text) {
        if (!m_file) return;
        fprintf(m_file, "%s\n", text.c_str());
        // Flushed per line so that the log can be followed while the script is waiting, and
        // survives if the process is killed.
        fflush(m_file);
    }

private:
    FILE* m_file = nullptr;
};

// There is no quoting, so a value in a script line cannot contain spaces.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The words are joined before pairing, so "01 02" and "0102" give the same two bytes. An odd last
// digit is dropped.
std::vector<BYTE> Hex(const std::vector<std::string>& words, size_t nFrom) {
    std::string hex;
    for (size_t i = nFrom; i < words.size(); ++i) hex += words[i];
    std::vector<BYTE> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<BYTE>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

// The default applies only when the word is absent; a word that is not a number gives 0.
DWORD Number(const std::vector<std::string>& w, size_t i, DWORD dwDefault) {
    return i < w.size() ? static_cast<DWORD>(strtoul(w[i].c_str(), nullptr, 0)) : dwDefault;
}

// 0 done; 1 an expectation failed; 2 a line was not understood or an object not made.
int RunLine(autoclient::AutoClient* pClient, const Options& opt, const std::vector<std::string>& w, Output* pOut) {
    const std::string& verb = w[0];
    if (verb == "create") {
        // The flag is looked for only in third place, so a size must precede it: "create 4096
        // noevent".
        const bool bEvent = !(w.size() > 2 && w[2] == "noevent");
        if (!pClient->Create(opt.name, Number(w, 1, autoclient::kDefaultViewSize), bEvent)) return pOut->Line("error create"), 2;
        pOut->Line("created");
        return 0;
    }
    if (verb == "send") {
        std::vector<BYTE> record;
        if (!autoclient::BuildRequest(std::vector<std::string>(w.begin() + 1, w.end()), &record)) return pOut->Line("error request"), 2;
        pClient->Send(record.data(), static_cast<uint32_t>(record.size()));
        // w[1] exists here because BuildRequest refuses an empty word list. Only the command is
        // logged, not the fields, which may hold passwords.
        pOut->Line("sent " + w[1]);
        return 0;
    }
    if (verb == "raw" && w.size() >= 2) {
        std::vector<BYTE> bytes = Hex(w, 2);
        pClient->SendRaw(static_cast<int32_t>(strtol(w[1].c_str(), nullptr, 0)), bytes.data(), bytes.size());
        pOut->Line("sent raw");
        return 0;
    }
    if (verb == "reply") {
        int32_t nCode = 0;
        // A timeout is merely logged and the line counts as done; "expect" is the verb that makes
        // a run fail.
        pOut->Line(pClient->WaitReply(Number(w, 1, 5000), &nCode) ? "reply " + std::to_string(nCode) : "timeout");
        return 0;
    }
    if (verb == "expect" && w.size() >= 2) {
        const int32_t nCode = static_cast<int32_t>(strtol(w[1].c_str(), nullptr, 0));
        std::vector<int32_t> seen;
        const bool bOk = pClient->WaitForCode(nCode, Number(w, 2, 10000), &seen);
        std::string line = (bOk ? "expect-ok " : "expect-failed ") + w[1];
        for (int32_t n : seen) line += " " + std::to_string(n);
        pOut->Line(line);
        return bOk ? 0 : 1;
    }
    if (verb == "sleep") {
        Sleep(Number(w, 1, 0));
        return 0;
    }
    // Also reached by "raw" and "expect" without their first argument.
    pOut->Line("error line " + verb);
    return 2;
}

// Anything that is not an option with its value becomes script text, including an option name
// given last. The added space keeps neighbouring arguments apart as words.
bool ParseArgs(int argc, wchar_t** argv, Options* pOpt) {
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--name" && i + 1 < argc) pOpt->name = argv[++i];
        else if (a == L"--out" && i + 1 < argc) pOpt->out = argv[++i];
        else if (a == L"--script" && i + 1 < argc) pOpt->script = argv[++i];
        else pOpt->inline_script += Narrow(a) + " ";
    }
    return true;
}

std::vector<std::string> ScriptLines(const Options& opt) {
    std::vector<std::string> lines;
    if (!opt.script.empty()) {
        std::ifstream in(Narrow(opt.script));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // On the command line, ";" separates the lines.
    std::string line;
    for (char c : opt.inline_script) {
        if (c == ';') lines.push_back(line), line.clear();
        else line += c;
    }
    // The last line has no ";" after it, so "create;send quit" gives two lines. A trailing ";"
    // adds an empty one, which wmain skips.
    lines.push_back(line);
    return lines;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options opt;
    ParseArgs(argc, argv, &opt);
    Output out(opt.out);
    autoclient::AutoClient client;
    int nResult = 0;
    for (const std::string& raw : ScriptLines(opt)) {
        // Without a "#" find returns npos and the whole line is kept. A "#" inside a value also
        // cuts the line there.
        std::string line = raw.substr(0, raw.find('#'));
        std::vector<std::string> w = Words(line);
        if (w.empty()) continue;
        const int n = RunLine(&client, opt, w, &out);
        // Result 2 stops the script at once, without "done" in the log. A failed expectation lets
        // the remaining lines run and shows up in the exit code.
        if (n == 2) return 2;
        if (n) nResult = 1;
    }
    out.Line("done");
    return nResult;
}
