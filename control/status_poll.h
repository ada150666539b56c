// The once-a-second status poll runs on a thread of its own, so that the user-interface
// thread never waits on the command pipe: the thread keeps the rhythm itself, makes the
// QM_INQUERY exchange (with its retries and the restart of the tunnel program) and posts
// WM_STATUS_POLLED to the main window, which takes the result and applies it. A result the
// main window has applied already is not posted again unless something else the apply reads
// changed (RequestStatusApply), the poll was asked for, or a few seconds have passed: an idle
// tray is then not woken at all. The same thread sends, in order, the commands the main
// window gives the tunnel program (disconnect, keep-alive switch).
#pragma once
#include "control/tunnel_status.h"
#include <windows.h>
#include <cstdint>
#include <functional>

constexpr UINT WM_STATUS_POLLED = WM_APP + 0x140;

struct STATUS_POLL_RESULT {
    uint64_t ullSeq = 0;  // the number RequestStatusPoll gave the poll
    int nResult = 0;      // PollTunnelStatus's result
    INQUERY_REPLY status = {};
};

// Starts the thread; results are announced to hTarget. With a period the thread polls by
// itself every dwPeriodMs (the first one period after the start); without one it polls only
// when asked. False when it cannot be started.
bool StartStatusPoller(HWND hTarget, DWORD dwPeriodMs = 0);
// Changes the thread's own rhythm (0: polls only when asked); the next tick is one period on.
void SetStatusPollPeriod(DWORD dwPeriodMs);
// Asks for a poll now, whose result is posted whatever it is: its number, or 0 when the previous one is still running (a poll is
// never started twice; a tick of the thread's own rhythm that comes meanwhile starts nothing
// either) or there is no thread.
uint64_t RequestStatusPoll();
bool IsStatusPollerRunning();
// The number the next poll will get.
uint64_t NextStatusPollSeq();
// The newest result not taken yet; false when there is none. The taker applies it: the
// results that follow are compared with it.
bool TakeStatusPollResult(STATUS_POLL_RESULT* pOut);
// Runs the job on the thread, after the jobs queued before it and before the next poll;
// without a thread it runs here. Jobs must not touch windows.
void RunOnStatusPoller(std::function<void()> job);
// Something the main window's apply of a result reads (the tray menu's flags, the stored
// status, a login dialog's mark) changed outside it: the next result is posted even when it
// is the same as the last. Any thread may call it.
void RequestStatusApply();
// While fn returns true every result is posted (a wait that counts the applies); fn runs on
// the poll thread.
void SetKeepApplyingWhile(std::function<bool()> fn);
// Runs after each poll the tunnel program answered, on the thread.
void SetAfterAnsweredPoll(std::function<void()> fn);
// Ends the thread: no job or callback starts after this returns; waits at most dwWaitMs for
// an exchange under way. True when the thread has ended.
bool StopStatusPoller(DWORD dwWaitMs);
// A poll asked for whose result has not been taken yet.
bool IsStatusPollPending();
// Threads this module has started and not seen end (tests).
int StatusPollerThreads();
