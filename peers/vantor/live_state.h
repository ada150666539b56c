// What the stand-in reports on QM_INQUERY, and the actions that change it.
#pragma once
#include "peers/vantor/scenario.h"
#include <windows.h>
#include <cstdint>

namespace vantor {

struct Status {
    int32_t nResult = 0;
    uint32_t dwServerIP = 0, dwClientIP = 0;
    uint32_t dwPacketsRecv = 0, dwPacketsSent = 0, dwBytesRecv = 0, dwBytesSent = 0;
    double dSeconds = 0.0;
    int32_t nState = 1;
    uint16_t wCipher = 0, wHash = 0, wProtocol = 0, wCompression = 0;
    uint32_t dwRecvCompBase = 0, dwRecvCompValue = 0, dwSendCompBase = 0, dwSendCompValue = 0;
};

constexpr size_t INQUERY_REPLY_SIZE = 65;

// Process-wide status under one lock; a state change can be due later (after a connect or
// disconnect) and takes effect when its time has come.
void InitLiveState();
Status SnapshotStatus();
void SetState(int32_t nState);
void ScheduleState(int32_t nNow, int32_t nLater, DWORD dwAfterMs);
bool SetField(const std::string& name, const std::string& value);
// Set by the action "mute": requests are read and recorded but not answered until "unmute".
bool IsMuted();

// The 65-byte QM_INQUERY reply, laid out field by field.
void EncodeInqueryReply(const Status& status, uint8_t out[INQUERY_REPLY_SIZE]);

// Actions usable on top-level lines, after "at <ms>" and after "on <code> [after <ms>]".
// Add a new action with its name, its least number of arguments and its runner.
struct ActionDef {
    const char* pszName;
    size_t nMinArgs;
    bool (*pfnRun)(const Words& args);  // args without the name
};
const ActionDef* FindAction(const std::string& name);
bool RunAction(const Words& action);

}  // namespace vantor
