#include "tests/prompts/prompt_support.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
#include "platform/log.h"
#include "res/resource.h"
#include "ui/login_dialog.h"
#include <cstdlib>
#include <cstring>
#include <future>

namespace prompts {

namespace {

constexpr wchar_t kLoginClass[] = L"CorvanePromptTestLogin";
constexpr int kMessageBoxTextId = 0xFFFF;

// Runs for each LoginWindow; from the second on, registration fails because the class exists, and
// that result can be ignored.
void RegisterLoginClass() {
    WNDCLASSEXW wc = {sizeof(wc)};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kLoginClass;
    RegisterClassExW(&wc);
}

void AddChild(HWND hParent, const wchar_t* pszClass, int nId, int nRow) {
    CreateWindowExW(0, pszClass, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 10, 10 + 24 * nRow, 160, 20, hParent,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(nId)), GetModuleHandleW(nullptr), nullptr);
}

}  // namespace

// made.get() holds the constructor until the controls exist and m_dwThreadId is set, which the
// destructor needs to stop the loop.
LoginWindow::LoginWindow() {
    std::promise<HWND> ready;
    std::future<HWND> made = ready.get_future();
    m_thread = std::thread([this, &ready] {
        RegisterLoginClass();
        HWND hWnd = CreateWindowExW(0, kLoginClass, L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 200, 300, nullptr,
                                    nullptr, GetModuleHandleW(nullptr), nullptr);
        int nRow = 0;
        AddChild(hWnd, L"COMBOBOX", IDC_SAVED_CONNECTION, nRow++);
        for (int nId : {IDC_SERVER, IDC_PORT, IDC_USERNAME, IDC_PASSWORD, IDC_PIN}) AddChild(hWnd, L"EDIT", nId, nRow++);
        for (int nId : {IDC_MODE, IDOK, IDC_LOGIN_CANCEL}) AddChild(hWnd, L"BUTTON", nId, nRow++);
        SetDlgItemTextW(hWnd, IDC_PASSWORD, L"secret");
        m_dwThreadId = GetCurrentThreadId();
        ready.set_value(hWnd);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Only the thread that created a window can destroy it, so this runs here, after WM_QUIT.
        DestroyWindow(hWnd);
    });
    m_hWnd = made.get();
    g_hLoginDlg = m_hWnd;
    SetLoginDialogState(m_hWnd, FALSE);  // a login under way
}

LoginWindow::~LoginWindow() {
    g_hLoginDlg = nullptr;
    PostThreadMessageW(m_dwThreadId, WM_QUIT, 0, 0);
    if (m_thread.joinable()) m_thread.join();
}

bool LoginWindow::IsEnabled(int nId) const { return IsWindowEnabled(GetDlgItem(m_hWnd, nId)) != FALSE; }

std::wstring LoginWindow::Text(int nId) const {
    return nId ? ItemText(m_hWnd, nId) : corvane::test::GetWindowTextOf(m_hWnd);
}

// An unknown id gives an empty string; text beyond 511 characters is cut.
std::wstring StringOf(UINT uId) {
    wchar_t sz[512] = {};
    LoadStringW(g_hResInstance, uId, sz, ARRAYSIZE(sz));
    return sz;
}

HWND WaitForPrompt(const std::wstring& caption, DWORD dwTimeoutMs) {
    HWND hFound = nullptr;
    WaitUntil(
        [&] {
            // A message box has a control with this id, so it is passed over even when its caption
            // matches.
            for (HWND h : corvane::test::FindDialogs(GetCurrentProcessId()))
                if (!GetDlgItem(h, kMessageBoxTextId) && corvane::test::GetWindowTextOf(h) == caption) hFound = h;
            return hFound != nullptr;
        },
        dwTimeoutMs);
    return hFound;
}

bool WaitForPromptGone(HWND hDlg, DWORD dwTimeoutMs) {
    return WaitUntil([&] { return !IsWindow(hDlg); }, dwTimeoutMs);
}

std::wstring AnswerMessageBox(DWORD dwTimeoutMs, HWND* phOwner, std::wstring* pTitle) {
    HWND hBox = corvane::test::WaitForMessageBox(GetCurrentProcessId(), dwTimeoutMs);
    if (!hBox) return L"";
    std::wstring text = corvane::test::GetMessageBoxText(hBox);
    if (phOwner) *phOwner = GetWindow(hBox, GW_OWNER);
    if (pTitle) *pTitle = corvane::test::GetWindowTextOf(hBox);
    corvane::test::PressButton(hBox, IDOK);
    // Waits for the box to go so that the next call cannot pick up the same one.
    WaitUntil([&] { return !IsWindow(hBox); }, 5000);
    return text;
}

void TypeInto(HWND hDlg, int nId, const std::wstring& text) {
    HWND hEdit = GetDlgItem(hDlg, nId);
    for (wchar_t c : text) SendMessageW(hEdit, WM_CHAR, c, 1);
}

std::wstring ItemText(HWND hDlg, int nId) { return corvane::test::GetWindowTextOf(GetDlgItem(hDlg, nId)); }

HWND FocusOf(HWND hDlg) {
    GUITHREADINFO info = {sizeof(info)};
    GetGUIThreadInfo(GetWindowThreadProcessId(hDlg, nullptr), &info);
    return info.hwndFocus;
}

// WM_NULL does nothing, so its return shows only that the thread served a sent message; posted
// messages may still be queued.
void Sync(HWND hDlg) {
    DWORD_PTR dwResult = 0;
    SendMessageTimeoutW(hDlg, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &dwResult);
}

void Notify(BYTE type, int32_t nCode) {
    BYTE request[5] = {type};
    // Code 28 becomes 1C 00 00 00 after the type byte, 5 bytes in all.
    memcpy(request + 1, &nCode, sizeof(nCode));
    BYTE reply[4096] = {};
    DWORD dwLength = sizeof(request);
    ProcessVantorCommand(request, reply, &dwLength);
}

std::vector<std::string> RequestHex(const skeleton::StandInFiles& files, int nCode) {
    std::vector<std::string> out;
    for (const skeleton::RecordLine& r : files.Requests(nCode)) {
        size_t at = r.rest.find(' ');
        out.push_back(at == std::string::npos ? "" : r.rest.substr(at + 1));
    }
    return out;
}

}  // namespace prompts
