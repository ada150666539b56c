// A window's answers as the shell meets them, for the end-to-end tests that check that the
// user-interface thread of Corvane.exe never waits on the tunnel program.
#pragma once
#include <windows.h>
#include <atomic>
#include <thread>

namespace road {

// Sends WM_NULL to the window every 50 ms with a bound, the way the shell meets it, and
// keeps the longest answer, the answers over the bound and the time spent unanswered.
class Probe {
public:
    Probe(HWND hWnd, DWORD dwBoundMs) : m_hWnd(hWnd), m_dwBoundMs(dwBoundMs), m_thread([this] { Run(); }) {}
    ~Probe() { Stop(); }
    void Stop() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    ULONGLONG Longest() const { return m_ullLongest; }
    int Missed() const { return m_nMissed; }
    // Share of the time the window left a message unanswered for more than 100 ms.
    double Unresponsive() const {
        const ULONGLONG ullSpan = m_ullEnd - m_ullStart;
        return ullSpan ? static_cast<double>(m_ullUnanswered) / static_cast<double>(ullSpan) : 0.0;
    }

private:
    void Run() {
        m_ullStart = GetTickCount64();
        while (!m_bStop) {
            const ULONGLONG ullSent = GetTickCount64();
            DWORD_PTR dwResult = 0;
            const bool bAnswered =
                SendMessageTimeoutW(m_hWnd, WM_NULL, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, m_dwBoundMs, &dwResult) != 0;
            const ULONGLONG ullTook = GetTickCount64() - ullSent;
            if (!bAnswered) ++m_nMissed;
            if (ullTook > m_ullLongest) m_ullLongest = ullTook;
            if (ullTook > 100) m_ullUnanswered += ullTook;
            if (ullTook < 50) Sleep(static_cast<DWORD>(50 - ullTook));
        }
        m_ullEnd = GetTickCount64();
    }
    HWND m_hWnd;
    DWORD m_dwBoundMs;
    std::atomic<bool> m_bStop{false};
    std::atomic<ULONGLONG> m_ullLongest{0};
    std::atomic<int> m_nMissed{0};
    ULONGLONG m_ullUnanswered = 0, m_ullStart = 0, m_ullEnd = 0;
    std::thread m_thread;
};

}  // namespace road
