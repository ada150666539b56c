// The listen/serve machinery shared by the program's pipe servers: overlapped instances that
// a stop event can end, one thread per client. Each pipe keeps its own security descriptor,
// client check and dispatch.
#pragma once
#include <windows.h>

// A connected instance and the client thread's own handle of the stop event.
struct PIPE_CLIENT {
    HANDLE hPipe;
    HANDLE hStop;
    volatile LONG* plActive;  // the server's count of running client threads, or none
};

struct PIPE_SERVER_OPTIONS {
    const wchar_t* pszName;
    DWORD dwPipeMode;
    DWORD dwBufferSize;
    DWORD dwCreateRetryMs;      // pause after an instance that could not be created
    DWORD dwLostClientRetryMs;  // pause after a client that went before it was served
    DWORD dwThreadRetryMs;      // pause after a client thread that could not be started
    bool bLogEachCreateFailure; // false: one line per change of the error
    HANDLE hStop;               // the server's stop event
    LPTHREAD_START_ROUTINE pfnClientThread;  // takes ownership of a new PIPE_CLIENT
    const wchar_t* pszClientThread;          // its name, for the log
    volatile LONG* plActiveClients;          // counts running client threads; may be none
};

// Keeps several instances listening and serves until the stop event is set: the error of the last
// failed instance, or WAIT_OBJECT_0 + 1 when stopped while waiting. Owns pSD (LocalFree);
// -1 without one.
DWORD RunPipeServer(const PIPE_SERVER_OPTIONS& options, PSECURITY_DESCRIPTOR pSD);

// The body of a client thread: takes ownership of the PIPE_CLIENT, serves, closes the pipe.
DWORD RunPipeClient(LPVOID pParam, void (*pfnServe)(HANDLE hPipe, HANDLE hStop), const wchar_t* pszEndedLog);

// True when no client thread of that count runs any more, polled within the time.
bool WaitForPipeClients(volatile LONG* plActive, DWORD dwTimeoutMs);

// FlushFileBuffers, DisconnectNamedPipe, CloseHandle; nothing for a null or invalid handle.
void ClosePipeInstance(HANDLE hPipe);

// Sends the message and waits until the window has handled it, or until the server whose
// client this thread serves is stopped (a main window that is being destroyed stops the
// servers and never handles it): then 0. Off a client thread, SendMessageW.
LRESULT SendMessageUnlessStopped(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

// What starts a client thread (CreateThread); tests put one in its place that makes none.
// Returns the one it replaced.
using PFN_START_CLIENT_THREAD = HANDLE (*)(LPTHREAD_START_ROUTINE pfnThread, LPVOID pParam);
PFN_START_CLIENT_THREAD SetClientThreadStarter(PFN_START_CLIENT_THREAD pfnStarter);

// Starts the listening thread with a fresh stop event; true when it runs (or already ran).
bool StartPipeServer(HANDLE* phThread, HANDLE* phStop, LPTHREAD_START_ROUTINE pfnThread, const wchar_t* pszThread);
// Sets the stop event, waits for the thread (up to 10 s: one that serves a client itself
// may be held by it) and closes both; nothing when none runs.
void StopPipeServer(HANDLE* phThread, HANDLE* phStop);

enum class TransferResult { kDone, kMoreData, kFailed };

struct TRANSFER {
    TransferResult result;
    DWORD dwBytes;
};

// One overlapped read or write that the stop event can end. A read of a message longer than
// the buffer reports kMoreData with the part that was read.
TRANSFER TransferPipe(HANDLE hPipe, HANDLE hStop, bool bRead, void* pData, DWORD dwSize);
