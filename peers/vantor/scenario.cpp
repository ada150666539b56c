#include "peers/vantor/scenario.h"
#include "peers/vantor/live_state.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantor {

Words SplitWords(const std::string& line) {
    Words words;
    std::string word;
    for (char ch : line) {
        // A "#" ends the line even inside a word: "a#b" gives "a".
        if (ch == '#') break;
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    // The last word has no blank after it when the line ends without a newline.
    if (!word.empty()) words.push_back(word);
    return words;
}

bool ParseNumber(const std::string& text, long long lo, long long hi, long long* pValue) {
    if (text.empty()) return false;
    char* pEnd = nullptr;
    // Base 0 also reads a leading 0 as octal, so "010" is 8. A number too large for strtoll is
    // clamped to the type's limit and then fails any narrower range.
    long long v = strtoll(text.c_str(), &pEnd, 0);
    if (!pEnd || *pEnd != 0 || v < lo || v > hi) return false;
    *pValue = v;
    return true;
}

bool ParseHexWords(const Words& words, size_t first, std::vector<uint8_t>* pOut) {
    pOut->clear();
    std::string hex;
    // The words are joined before pairing, so a byte may be split between two of them: "0" "d"
    // gives 0x0d. Only the total number of digits has to be even, and no digits at all give an
    // empty result and true.
    for (size_t i = first; i < words.size(); ++i) hex += words[i];
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char sz[3] = {hex[i], hex[i + 1], 0};
        char* pEnd = nullptr;
        unsigned long v = strtoul(sz, &pEnd, 16);
        // strtoul would accept a sign or a blank in front, as in "+5", so the first character must
        // itself be a hex digit. A bad second character leaves *pEnd nonzero.
        if (!pEnd || *pEnd != 0 || !isxdigit(static_cast<unsigned char>(sz[0]))) return false;
        pOut->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

namespace {

// Sets the error text and returns false, so that a parser can report and leave in one statement.
bool Fail(std::string* pError, const std::string& text) {
    *pError = text;
    return false;
}

bool ParseCode(const std::string& text, uint8_t* pCode) {
    long long v = 0;
    if (!ParseNumber(text, 0, 255, &v)) return false;
    *pCode = static_cast<uint8_t>(v);
    return true;
}

bool ParseMs(const std::string& text, DWORD* pMs) {
    long long v = 0;
    // The limit of one day is 86,400,000 ms, which fits a DWORD and stays well below INFINITE.
    if (!ParseNumber(text, 0, 24LL * 3600 * 1000, &v)) return false;
    *pMs = static_cast<DWORD>(v);
    return true;
}

bool CheckAction(const Words& action, std::string* pError) {
    if (action.empty()) return Fail(pError, "missing action");
    const ActionDef* pDef = FindAction(action[0]);
    if (!pDef) return Fail(pError, "unknown action " + action[0]);
    // The first word is the action name, so it doesn't count as an argument.
    if (action.size() - 1 < pDef->nMinArgs) return Fail(pError, "too few arguments for " + action[0]);
    return true;
}

// "delay|echo|close|reply|pad|fuzz <code> ..."
bool ParseRule(const Words& w, Scenario* p, std::string* pError) {
    uint8_t code = 0;
    if (w.size() < 2 || !ParseCode(w[1], &code)) return Fail(pError, w[0] + ": bad code");
    CodeRule& rule = p->rules[code];
    long long v = 0;
    if (w[0] == "delay") {
        if (w.size() != 3 || !ParseMs(w[2], &rule.dwDelayMs)) return Fail(pError, "delay: bad time");
    } else if (w[0] == "echo") {
        if (w.size() != 3 || !ParseNumber(w[2], 0, 255, &v)) return Fail(pError, "echo: bad byte");
        rule.nEcho = static_cast<int>(v);
    } else if (w[0] == "close") {
        rule.bClose = true;
    } else if (w[0] == "fuzz") {
        rule.bFuzz = true;
        if (w.size() >= 3 && ParseNumber(w[2], 0, 0x7FFFFFFF, &v)) rule.nFuzzSeed = static_cast<uint32_t>(v);
    } else if (w[0] == "reply") {
        if (!ParseHexWords(w, 2, &rule.reply)) return Fail(pError, "reply: bad hex");
        rule.bHasReply = true;
    } else {  // pad
        if (w.size() != 3 || !ParseNumber(w[2], 0, 1 << 20, &v)) return Fail(pError, "pad: bad size");
        rule.nPadTo = static_cast<size_t>(v);
    }
    return true;
}

// "at <ms> <action...>" or "on <code> [after <ms>] <action...>"
bool ParseTimed(const Words& w, Scenario* p, std::string* pError) {
    if (w[0] == "at") {
        TimedAction t;
        if (w.size() < 3 || !ParseMs(w[1], &t.dwAfterMs)) return Fail(pError, "at: bad time");
        t.action.assign(w.begin() + 2, w.end());
        if (!CheckAction(t.action, pError)) return false;
        p->at.push_back(t);
        return true;
    }
    TriggeredAction t;
    if (w.size() < 3 || !ParseCode(w[1], &t.bCode)) return Fail(pError, "on: bad code");
    size_t next = 2;
    // In "on 5 after 200 status 3" the action starts at word 4 and is {"status", "3"}; without
    // "after" it starts at word 2. At least five words are needed so that an action remains behind
    // the time.
    if (w[2] == "after") {
        if (w.size() < 5 || !ParseMs(w[3], &t.timed.dwAfterMs)) return Fail(pError, "on: bad time");
        next = 4;
    }
    t.timed.action.assign(w.begin() + next, w.end());
    if (!CheckAction(t.timed.action, pError)) return false;
    p->on.push_back(t);
    return true;
}

}  // namespace

bool ParseScenarioLine(const std::string& line, Scenario* p, std::string* pError) {
    Words w = SplitWords(line);
    if (w.empty()) return true;
    const std::string& kw = w[0];
    if (kw == "pipe-delay" || kw == "connect-time" || kw == "disconnect-time") {
        DWORD ms = 0;
        if (w.size() != 2 || !ParseMs(w[1], &ms)) return Fail(pError, kw + ": bad time");
        (kw == "pipe-delay" ? p->dwPipeDelayMs : kw == "connect-time" ? p->dwConnectMs : p->dwDisconnectMs) = ms;
        return true;
    }
    if (kw == "instances") {
        long long v = 0;
        if (w.size() != 2 || !ParseNumber(w[1], 1, 254, &v)) return Fail(pError, "instances: bad count");
        p->dwMaxInstances = static_cast<DWORD>(v);
        return true;
    }
    if (kw == "delay" || kw == "echo" || kw == "close" || kw == "reply" || kw == "pad" || kw == "fuzz") return ParseRule(w, p, pError);
    if (kw == "at" || kw == "on") return ParseTimed(w, p, pError);
    if (!CheckAction(w, pError)) return false;
    p->initial.push_back(w);
    return true;
}

// Returns false only when the file can't be opened; lines with errors still give true, so the
// caller has to look at the error list as well.
bool LoadScenarioFile(const wchar_t* pszPath, Scenario* p) {
    FILE* pFile = _wfopen(pszPath, L"rb");
    if (!pFile) {
        p->errors.push_back("cannot open the scenario file");
        return false;
    }
    char szLine[8192];
    int nLine = 0;
    while (fgets(szLine, sizeof(szLine), pFile)) {
        ++nLine;
        std::string error;
        if (!ParseScenarioLine(szLine, p, &error)) p->errors.push_back("line " + std::to_string(nLine) + ": " + error);
    }
    fclose(pFile);
    return true;
}

}  // namespace vantor
