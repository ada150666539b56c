// Helpers of the connection-road tests: the stand-in's records decoded, message boxes of a
// process answered, texts of the string table, the log and the configuration file.
#pragma once
#include "control/conn_info.h"
#include "tests/skeleton/standin.h"
#include "tests/support/driver.h"
#include <windows.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace road {

std::vector<BYTE> HexBytes(const std::string& hex);
// The request bytes of a "req" line (the code not included).
std::vector<BYTE> RequestPayload(const skeleton::RecordLine& line);
bool DecodeConnInfo(const std::vector<BYTE>& payload, CONN_INFO* pOut);
// Notification replies the stand-in received, as bytes, in order.
std::vector<std::vector<BYTE>> NotifyReplies(const skeleton::StandInFiles& files);

// A notification message handled in this process as the notification pipe hands it over:
// the reply bytes.
std::vector<BYTE> Dispatch(const std::vector<BYTE>& msg);

// The string-table text of this executable's resources.
std::wstring LoadText(UINT uId);
// Polls every 50 ms; false on timeout.
using corvane::test::WaitUntil;

// The next message box of the process: its text, after pressing the button; "" on timeout.
std::wstring AnswerMessageBox(DWORD dwPid, DWORD dwTimeoutMs, int nButton = IDOK);

// Runs fn on a thread of its own (it may show a modal box); Join waits for it.
using corvane::test::Background;

std::wstring ReadLogText();
std::wstring DefaultConfigPath();
std::string ReadConfigText();  // the configuration file as UTF-8/8-bit text ("" when missing)
using corvane::test::Narrow;

}  // namespace road
