// The order of password changes. The wire carries no id for a change, so a verdict is known
// to be a change's only because no other change can be waiting for one: a change whose
// owner stopped waiting (time-out, closed dialog) stays outstanding, and no new change is
// sent, until its verdict comes or the tunnel session it went out on is over.
#pragma once
#include <windows.h>
#include <cstdint>

// A change that went out but was given up keeps blocking new changes until its verdict
// comes or the tunnel program has reported the disconnected state for this long: the
// verdict is the server's answer carried over that session, and a notification written
// before the session ended reaches the notification pipe within the pipe's own time-out.
extern DWORD g_dwChangePwdSessionEndGraceMs;  // 5000 ms; tests shorten it

// Begins a change for a dialog: 0 when another change is in flight or outstanding, else
// the change's ticket. When the verdict arrives, uMsg (wParam: the low bits of the ticket)
// is posted to hNotify, which then takes it with TakeChangePasswordVerdict.
uint64_t BeginChangePasswordTicket(HWND hNotify, UINT uMsg);
// Called right before the request is written (ticket 0: the change in flight, whoever holds
// it, or a sender outside any turn). False, and nothing may be sent, when the ticket's change
// was given up meanwhile, or when no turn is held while an earlier change may be answered.
// Keeps the new password until the verdict, to store it should the verdict come late.
bool NoteChangePasswordSending(uint64_t ullTicket, const char* pszNewPassword);
// The request was never written (the pipe could not be opened): no verdict can come.
void NoteChangePasswordNotSent(uint64_t ullTicket);
// True with the verdict when it came for the ticket's change, which then ends.
bool TakeChangePasswordVerdict(uint64_t ullTicket, int32_t* pnResult);
// The owner stops waiting and the change ends. True with the verdict when it had come
// already (it counts as in time); otherwise a change that went out stays outstanding.
bool AbandonChangePassword(uint64_t ullTicket, int32_t* pnResult);
// From the status poll's owner after each poll: whether the tunnel is down (disconnected).
void NoteTunnelSessionDown(bool bDown);
// A change given up waits for the end of its tunnel session: every poll must be noted.
bool IsTunnelSessionEndAwaited();
// A change in flight, or one given up whose verdict may still come.
bool IsChangePasswordBlocked();

// Stores a password the server accepted in the current saved connection; the late verdict
// of a given-up change uses it (tests put their own in its place).
extern void (*g_pfnStoreAcceptedPassword)(const wchar_t* pszPassword);
