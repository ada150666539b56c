// The login dialog opened on a thread of its own, as the user-interface or a notification
// thread would, with a fresh configuration file and the stand-in tunnel program running.
#pragma once
#include "config/xml_config.h"
#include "control/conn_info.h"
#include "tests/connect/connect_support.h"
#include "tests/skeleton/standin.h"
#include "ui/login_dialog.h"
#include <gtest/gtest.h>
#include <windows.h>
#include <atomic>
#include <string>
#include <thread>

namespace login {

// The client-certificate setting "IsUseFileCert" of the current user, put back afterwards.
class FileCertSetting {
public:
    FileCertSetting();
    ~FileCertSetting();
    void Set(DWORD dwValue);

private:
    bool m_bHad = false;
    DWORD m_dwOld = 0;
};

USER_INFO MakeSaved(const wchar_t* alias, const wchar_t* user, const wchar_t* host, const wchar_t* port,
                    const wchar_t* mode, const wchar_t* password = L"", const wchar_t* remember = L"0");

using corvane::test::GetLogText;

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void StartStandIn();
    void AddSaved(const USER_INFO& u, bool bCurrent);
    // Opens the dialog of g_wLoginMode on a thread; the open dialog, or NULL.
    HWND Open();
    // Waits until the open dialog is another window than hOld; NULL on timeout.
    HWND WaitForNewDialog(HWND hOld, DWORD dwTimeoutMs = 5000);
    void CloseAll();
    void SetField(HWND hDlg, int nId, const std::wstring& text);
    // Server 127.0.0.1, port 443 and the user's name and password in the dialog's fields.
    void FillLocalLogin(HWND hDlg, const std::wstring& user, const std::wstring& password = L"pw");
    std::wstring Field(HWND hDlg, int nId);
    // Presses Login and returns the text of the message box it shows ("" when none).
    std::wstring LoginExpectingBox(HWND hDlg);
    // The control with the keyboard focus on the dialog's thread.
    HWND FocusOf(HWND hDlg);
    // Waits until the dialog's thread has put the focus on the control; false on timeout.
    bool FocusComesTo(HWND hDlg, int nId);
    // The connection requests the stand-in received, decoded.
    std::vector<CONN_INFO> ConnectRequests();

    corvane::test::TempFolder m_folder;
    skeleton::StandInFiles m_files;
    corvane::test::Process m_standin;
    FileCertSetting m_fileCert;
    std::thread m_thread;
    std::atomic<bool> m_bDone{true};
};

}  // namespace login
