// The options object: one instance for the whole run. Its dialog comes later; here are the
// instance, the two switches it sends to the tunnel program and its own pipe client.
#pragma once
#include <windows.h>

class CProfile {
public:
    static CProfile* GetInstance();
    static void DeleteInstance();

    // QM_KEEPLIVE / QM_RECONNECT with the flag as 0 or 1; failures are only logged.
    void SetKeepLiveStatus(BOOL bFlag);
    void SetReconnectStatus(BOOL bFlag);

    // One exchange on the command pipe without the retries, the restart and the lock of
    // SendAndRecv: 0, ERROR_FILE_NOT_FOUND when the pipe does not exist, ERROR_IO_PENDING
    // when no reply came in time, otherwise the Windows error of the failed step.
    static int SendPipeCommand(const void* pRequest, DWORD dwRequestLength, void* pReply, DWORD* pdwReplyLength,
                               DWORD dwTimeoutMs);

    static CProfile* m_pInstance;

private:
    CProfile() = default;
    ~CProfile() = default;
    void SendSwitch(BYTE bCode, BOOL bFlag);
};

extern CProfile* g_pProfile;
