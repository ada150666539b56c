/*
 * Drives dialog controls from test code, builds saved-connection records and answers message
 * boxes. Setting a check box or combo selection by message does not notify the dialog, so Click()
 * and SelectCombo() send the matching WM_COMMAND themselves. BoxAnswerer needs its own thread
 * because a modal box holds up the thread that opened it. That thread finds a box, records its
 * text under the lock and presses a button, until Texts() or the destructor sets the stop flag and
 * joins it.
 */
#include "tests/options/options_support.h"
#include "config/xml_config.h"
#include "control/startup.h"
#include <commctrl.h>

namespace t = corvane::test;

namespace opttest {

std::wstring TextOf(HWND hWnd) {
    int n = GetWindowTextLengthW(hWnd);
    // One extra character takes the terminator and is cut off afterwards: for "abc" the buffer is
    // 4 long, the result 3.
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    GetWindowTextW(hWnd, &s[0], n + 1);
    s.resize(static_cast<size_t>(n));
    return s;
}

std::wstring ItemText(HWND hDlg, int nId) { return TextOf(GetDlgItem(hDlg, nId)); }

std::wstring StringOf(UINT uId) {
    wchar_t sz[512] = {};
    LoadStringW(g_hResInstance, uId, sz, 512);
    return sz;
}

void SetText(HWND hDlg, int nId, const wchar_t* pszText) { SetDlgItemTextW(hDlg, nId, pszText); }

void Click(HWND hDlg, int nId) {
    HWND h = GetDlgItem(hDlg, nId);
    LONG_PTR style = GetWindowLongPtrW(h, GWL_STYLE) & BS_TYPEMASK;
    // The flip comes before the notification so that a handler reading the box sees its new state.
    if (style == BS_AUTOCHECKBOX) SetCheck(hDlg, nId, !IsChecked(hDlg, nId));
    SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(nId, BN_CLICKED), reinterpret_cast<LPARAM>(h));
}

void SetCheck(HWND hDlg, int nId, bool bOn) { CheckDlgButton(hDlg, nId, bOn ? BST_CHECKED : BST_UNCHECKED); }
bool IsChecked(HWND hDlg, int nId) { return IsDlgButtonChecked(hDlg, nId) == BST_CHECKED; }
bool IsEnabled(HWND hDlg, int nId) { return IsWindowEnabled(GetDlgItem(hDlg, nId)) != FALSE; }

void SelectCombo(HWND hDlg, int nId, int nIndex) {
    HWND h = GetDlgItem(hDlg, nId);
    SendMessageW(h, CB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
    SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(nId, CBN_SELCHANGE), reinterpret_cast<LPARAM>(h));
}

int ComboSelection(HWND hDlg, int nId) {
    return static_cast<int>(SendDlgItemMessageW(hDlg, nId, CB_GETCURSEL, 0, 0));
}

std::wstring ComboText(HWND hDlg, int nId) { return ItemText(hDlg, nId); }

USER_INFO MakeUser(const wchar_t* pszAlias, const wchar_t* pszMode, const wchar_t* pszPassword, const wchar_t* pszPin,
                   const wchar_t* pszName, const wchar_t* pszHost, const wchar_t* pszPort) {
    USER_INFO u;
    CopyUserField(u.szAliasId, pszAlias);
    CopyUserField(u.szName, pszName);
    CopyUserField(u.szHost, pszHost);
    CopyUserField(u.szPort, pszPort);
    CopyUserField(u.szLoginMode, pszMode);
    CopyUserField(u.szPassword, pszPassword);
    // The remember flags follow from the texts: an empty password gives "0", any other "1", and
    // the PIN likewise.
    CopyUserField(u.szRemPassword, *pszPassword ? L"1" : L"0");
    CopyUserField(u.szPin, pszPin);
    CopyUserField(u.szRemPinWord, *pszPin ? L"1" : L"0");
    CopyUserField(u.szIsCurrent, L"0");
    CopyUserField(u.szProxDetect, L"0");
    return u;
}

// If the file refuses the user, the list is left alone.
bool AddSaved(const USER_INFO& user) { return g_objXMLConfig.AddUser(&user) && g_objXMLConfig.AddUserToList(user); }

BoxAnswerer::BoxAnswerer(std::vector<int> answers) : m_answers(std::move(answers)) {
    m_thread = std::thread([this] { Run(); });
}

BoxAnswerer::~BoxAnswerer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}

// Call this after the last expected box, since later ones are no longer answered.
std::vector<std::wstring> BoxAnswerer::Texts() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    std::lock_guard<std::mutex> lock(m_lock);
    return m_texts;
}

void BoxAnswerer::Run() {
    size_t nNext = 0;
    while (!m_stop) {
        std::vector<HWND> boxes = t::FindMessageBoxes(GetCurrentProcessId());
        if (boxes.empty()) {
            Sleep(20);
            continue;
        }
        HWND hBox = boxes.front();
        std::wstring text = t::GetMessageBoxText(hBox);
        // With {IDYES} queued, the first box gets IDYES and the second IDCANCEL.
        int nAnswer = nNext < m_answers.size() ? m_answers[nNext] : IDCANCEL;
        ++nNext;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_texts.push_back(text);
        }
        // If the button cannot be pressed, the other of IDOK and IDCANCEL is tried, so that the
        // box does not block the test.
        if (!t::PressButton(hBox, nAnswer)) t::PressButton(hBox, nAnswer == IDOK ? IDCANCEL : IDOK);
        // Waits up to two seconds (200 x 10 ms) for the box to go; otherwise the next pass could
        // record it twice and use up another answer.
        for (int i = 0; i < 200 && IsWindow(hBox) && IsWindowVisible(hBox); ++i) Sleep(10);
    }
}

std::string ReadAnsi(const std::wstring& path) {
    std::string s;
    t::ReadFileAnsi(path, &s);
    return s;
}

}  // namespace opttest
