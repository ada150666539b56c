// The scenario file that drives the stand-in tunnel program (format: README.md).
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

namespace vantor {

using Words = std::vector<std::string>;

// How requests with one code are answered.
struct CodeRule {
    DWORD dwDelayMs = 0;            // wait before the reply
    int nEcho = -1;                 // byte 0 of the reply when >= 0
    bool bClose = false;            // close the instance instead of replying
    bool bHasReply = false;         // bytes given by "reply"
    std::vector<uint8_t> reply;
    size_t nPadTo = 0;              // reply padded with zeros to this length
    bool bFuzz = false;             // random replies of random length (seeded by "fuzz")
    uint32_t nFuzzSeed = 0;
};

// An action (see ActionTable in live_state.h) run after a delay.
struct TimedAction {
    DWORD dwAfterMs = 0;
    Words action;                   // action name and its arguments
};

struct TriggeredAction {
    uint8_t bCode = 0;              // run after each request with this code was answered
    TimedAction timed;
};

struct Scenario {
    DWORD dwPipeDelayMs = 0;
    DWORD dwMaxInstances = PIPE_UNLIMITED_INSTANCES;
    DWORD dwConnectMs = 1000;       // state 2 lasts this long after a connect, then 4
    DWORD dwDisconnectMs = 500;     // state 0 lasts this long after a disconnect, then 1
    CodeRule rules[256];
    std::vector<Words> initial;     // actions of top-level lines, run before serving
    std::vector<TimedAction> at;    // run after start
    std::vector<TriggeredAction> on;
    std::vector<std::string> errors;
};

// Splits a line into blank-separated words; "#" starts a comment.
Words SplitWords(const std::string& line);
// Decimal or 0x-hex number in [lo, hi].
bool ParseNumber(const std::string& text, long long lo, long long hi, long long* pValue);
// Hex bytes, optionally separated by blanks already removed by SplitWords ("0d00 00ff").
bool ParseHexWords(const Words& words, size_t first, std::vector<uint8_t>* pOut);

// One line into the scenario; false (and an error text) when it is not understood.
bool ParseScenarioLine(const std::string& line, Scenario* pScenario, std::string* pError);
// Every line of a file; errors are collected in pScenario->errors, the rest still applies.
bool LoadScenarioFile(const wchar_t* pszPath, Scenario* pScenario);

}  // namespace vantor
