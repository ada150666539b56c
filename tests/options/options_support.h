// Helpers of the Options dialog tests: a store in a temporary folder, the dialog opened
// in-process from the program's own templates, message boxes answered from a second thread,
// and a stand-in command pipe that records what the options object sends.
#pragma once
#include <windows.h>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "config/user_info.h"
#include "tests/support/driver.h"

namespace opttest {

std::wstring TextOf(HWND hWnd);
std::wstring ItemText(HWND hDlg, int nId);
std::wstring StringOf(UINT uId);
void SetText(HWND hDlg, int nId, const wchar_t* pszText);
void Click(HWND hDlg, int nId);  // WM_COMMAND BN_CLICKED (toggles an auto check box first)
void SetCheck(HWND hDlg, int nId, bool bOn);
bool IsChecked(HWND hDlg, int nId);
bool IsEnabled(HWND hDlg, int nId);
void SelectCombo(HWND hDlg, int nId, int nIndex);  // with CBN_SELCHANGE
int ComboSelection(HWND hDlg, int nId);
std::wstring ComboText(HWND hDlg, int nId);

USER_INFO MakeUser(const wchar_t* pszAlias, const wchar_t* pszMode = L"0", const wchar_t* pszPassword = L"",
                   const wchar_t* pszPin = L"", const wchar_t* pszName = L"alice",
                   const wchar_t* pszHost = L"vpn.example.com", const wchar_t* pszPort = L"443");
// Adds to the file and the list of g_objXMLConfig.
bool AddSaved(const USER_INFO& user);

// Answers every message box of this process with the queued buttons in order (IDOK, then
// IDCANCEL, once the queue is empty) and records their texts.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::vector<int> answers = {});
    ~BoxAnswerer();
    std::vector<std::wstring> Texts();  // stops watching first

private:
    void Run();
    std::vector<int> m_answers;
    std::vector<std::wstring> m_texts;
    std::mutex m_lock;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string ReadAnsi(const std::wstring& path);

}  // namespace opttest
