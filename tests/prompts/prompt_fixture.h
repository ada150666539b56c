// The common fixture of the prompt tests: own resources, the stand-in tunnel program with a
// scenario, the notification pipe served in this process, and a login window.
#pragma once
#include "control/messages.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
#include "platform/log.h"
#include "platform/process_control.h"
#include "tests/prompts/prompt_support.h"
#include "ui/rsa_pin.h"
#include "ui/sms_auth.h"
#include "ui/two_step_verify.h"
#include <gtest/gtest.h>
#include <cwctype>
#include <memory>
#include <string>

namespace prompts {

class PromptFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_hResInstance = GetModuleHandleW(nullptr);
        g_wUILangId = 1033;
        KillProcessByName(VANTOR_EXE_NAME);
        m_files.SetInProcessEnv();
        ClearLogLines();
    }
    void TearDown() override {
        // A prompt left open holds a notification client thread.
        g_objSmsAuth.CloseSmsAuthDialog(0);
        g_objRsaPinUI.CloseDialog(0);
        g_objTwoStepVrfy.CloseDialog(0);
        Sleep(200);
        m_login.reset();
        StopNotifyPipeServer();
        m_standin.Terminate();
        m_standin.Wait(5000);
        KillProcessByName(VANTOR_EXE_NAME);
    }
    // The stand-in with the scenario, and the notification pipe it reports on.
    void Start(const std::string& scenario) {
        ASSERT_TRUE(m_files.WriteScenario(scenario));
        ASSERT_TRUE(skeleton::StartStandIn(&m_standin, m_files, corvane::test::TestExeFolder() + L"Vantor.exe"));
        ASSERT_TRUE(StartNotifyPipeServer());
    }
    void StartWithLogin(const std::string& scenario) {
        m_login.reset(new LoginWindow());
        Start(scenario);
    }
    bool Ended(const std::wstring& what, int nResult) const {
        std::wstring line = what + L" dialog ended with " + std::to_wstring(nResult);
        return WaitUntil(
            [&] {
                std::wstring log = GetLogText();
                for (size_t at = log.find(line); at != std::wstring::npos; at = log.find(line, at + 1)) {
                    size_t end = at + line.size();
                    if (end >= log.size() || !iswdigit(log[end])) return true;
                }
                return false;
            },
            5000);
    }
    // The prompt's window went away and its end was logged with the result.
    void ExpectEnded(HWND hDlg, const std::wstring& what, int nResult) const {
        EXPECT_TRUE(WaitForPromptGone(hDlg)) << skeleton::Narrow(what);
        EXPECT_TRUE(Ended(what, nResult)) << skeleton::Narrow(what);
    }

    bool WaitForRequests(int nCode, size_t nCount) const {
        return WaitUntil([&] { return m_files.Requests(nCode).size() >= nCount; }, 8000);
    }

    skeleton::StandInFiles m_files;
    corvane::test::Process m_standin;
    std::unique_ptr<LoginWindow> m_login;
};

}  // namespace prompts
