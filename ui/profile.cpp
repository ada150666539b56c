#include "ui/profile.h"
#include "control/command_pipe.h"
#include "control/messages.h"
#include "platform/log.h"
#include "platform/raii.h"
#include <new>

CProfile* CProfile::m_pInstance = nullptr;
CProfile* g_pProfile = nullptr;

namespace {

constexpr DWORD kSwitchTimeoutMs = 500;
// A server that keeps every instance busy must not hold the caller forever.
constexpr int kMaxBusyWaits = 50;

}  // namespace

CProfile* CProfile::GetInstance() {
    if (!m_pInstance) m_pInstance = new (std::nothrow) CProfile();
    return m_pInstance;
}

void CProfile::DeleteInstance() {
    delete m_pInstance;
    m_pInstance = nullptr;
}

int CProfile::SendPipeCommand(const void* pRequest, DWORD dwRequestLength, void* pReply, DWORD* pdwReplyLength,
                              DWORD dwTimeoutMs) {
    if (!pRequest || dwRequestLength == 0 || !pReply || !pdwReplyLength) return ERROR_INVALID_PARAMETER;
    corvane::UniqueHandle pipe;
    for (int nBusy = 0;; ++nBusy) {
        DWORD dwErr = corvane::OpenCommandPipe(&pipe);
        if (dwErr == ERROR_SUCCESS) break;
        *pdwReplyLength = 0;
        if (dwErr == ERROR_FILE_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
        if (dwErr == ERROR_PIPE_BUSY) {
            if (nBusy < kMaxBusyWaits && WaitNamedPipeW(VANTOR_PIPE_NAME, NMPWAIT_USE_DEFAULT_WAIT)) continue;
            return ERROR_PIPE_BUSY;
        }
        WriteLog(LOG_ERR, L"Could not open pipe {dwError = %ld}\n", dwErr);
        return static_cast<int>(dwErr);
    }
    return corvane::ExchangeOnCommandPipe(pipe.get(), pRequest, dwRequestLength, pReply, pdwReplyLength, dwTimeoutMs,
                                          false);
}

void CProfile::SendSwitch(BYTE bCode, BOOL bFlag) {
    BYTE request[3] = {bCode, static_cast<BYTE>(bFlag ? 1 : 0), 0};
    BYTE reply[PIPE_BUFFER_SIZE] = {};
    DWORD dwReply = sizeof(reply);
    SendPipeCommand(request, sizeof(request), reply, &dwReply, kSwitchTimeoutMs);
}

void CProfile::SetKeepLiveStatus(BOOL bFlag) {
    try {
        SendSwitch(QM_KEEPLIVE, bFlag);
        WriteLog(LOG_INFO, L"Set the KeepLive Status = %d", bFlag ? 1 : 0);
    } catch (...) {
        WriteLog(LOG_ERR, L"There is something wrong with the KeepLive Named Pipes");
    }
}

void CProfile::SetReconnectStatus(BOOL bFlag) {
    try {
        SendSwitch(QM_RECONNECT, bFlag);
        WriteLog(LOG_INFO, L"Set the Reconnect Status = %d...in Profile", bFlag ? 1 : 0);
    } catch (...) {
        WriteLog(LOG_ERR, L"There is something wrong with the Reconnect Named Pipes");
    }
}
