// Corvane.exe under Wine beside a stand-in tunnel program that takes every request and
// answers none: what the user does on the user-interface thread (the Debug dialog's OK,
// Options' Apply, a login from the login dialog or the command line) sends its requests from
// other threads. The main window, and the dialog that stays open, answer all along, and
// every request still reaches the tunnel program, in its order.
#include "config/xml_config.h"
#include "control/messages.h"
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include "tests/connect/probe.h"
#include "tests/skeleton/app_folder.h"
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace t = corvane::test;
using road::Probe;

constexpr DWORD kAnswerBoundMs = 500;
// Past the last request, the probes go on this long: it covers the exchange's own time-out.
constexpr DWORD kAfterLastMs = 2500;

const wchar_t kQuietArgs[] = L"-h 127.0.0.1 -p 443 -u alice -s pw -d -q";
const wchar_t kConnectArgs[] = L"-h 127.0.0.1 -p 443 -u alice -s pw -d";

// A request the tunnel program must get: its code and the hex of the bytes after the code
// ("" for any).
struct Expected {
    int nCode;
    std::string hex;
};

class UiSends;

struct UiSendCase {
    const char* pszName;
    const wchar_t* pszArgs;  // null: the configuration file form, with a saved connection
    // What the user does; returns a dialog that stays open while the requests go out, or null.
    std::function<HWND(UiSends&)> fnDrive;
    std::vector<Expected> expected;  // in this order, other requests between them
};

void PrintTo(const UiSendCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class UiSends : public ::testing::TestWithParam<UiSendCase> {
public:
    DWORD Pid() const { return m_corvane.Pid(); }
    HWND Main() const { return m_hMain; }

    // A visible dialog of Corvane with the caption.
    HWND WaitDialog(const wchar_t* pszCaption) {
        HWND h = nullptr;
        t::WaitUntil([&] {
            h = t::WaitForWindow(L"#32770", pszCaption, Pid(), 0);
            return h && IsWindowVisible(h);
        }, 10000);
        return h;
    }
    // The child page of a dialog that holds the control.
    static HWND PageWith(HWND hDlg, int nId) {
        for (HWND h = FindWindowExW(hDlg, nullptr, L"#32770", nullptr); h;
             h = FindWindowExW(hDlg, h, L"#32770", nullptr))
            if (GetDlgItem(h, nId)) return h;
        return nullptr;
    }
    static void Check(HWND hDlg, int nId, bool bOn) {
        SendMessageW(GetDlgItem(hDlg, nId), BM_SETCHECK, bOn ? BST_CHECKED : BST_UNCHECKED, 0);
    }

protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(skeleton::MakeAppFolder(m_files, &m_app));
        ASSERT_TRUE(t::EnsureServiceRunning(L"qmsvc", 5000)) << "the stand-in service qmsvc is not registered";
        m_defaultConfig = road::DefaultConfigPath();
        ASSERT_FALSE(m_defaultConfig.empty());
        DeleteFileW(m_defaultConfig.c_str());
    }
    void TearDown() override {
        m_corvane.Terminate();
        skeleton::EndTunnelProgramsOf(m_app);
        DeleteFileW(m_defaultConfig.c_str());
    }

    // The configuration file form: one saved connection, the current one, for the login dialog.
    std::wstring ConfigArgs() {
        const std::wstring config = m_files.Folder().File(L"CorvaneConfig.xml");
        CXMLConfig store;
        EXPECT_TRUE(store.Load(config.c_str()));
        USER_INFO u;
        CopyUserField(u.szAliasId, L"first");
        CopyUserField(u.szName, L"alice");
        CopyUserField(u.szHost, L"127.0.0.1");
        CopyUserField(u.szPort, L"443");
        CopyUserField(u.szLoginMode, L"0");
        CopyUserField(u.szPassword, L"pw");
        CopyUserField(u.szRemPassword, L"1");
        CopyUserField(u.szRemPinWord, L"0");
        CopyUserField(u.szIsCurrent, L"0");
        CopyUserField(u.szProxDetect, L"0");
        EXPECT_TRUE(store.AddUser(&u));
        EXPECT_TRUE(store.SetCurrentUser(L"first"));
        return L"x \"" + config + L"\"";
    }

    // Whether the requests were recorded in the expected order; *pSeen lists what came.
    bool ReachedInOrder(const std::vector<Expected>& expected, std::string* pSeen) const {
        pSeen->clear();
        size_t nNext = 0;
        for (const skeleton::RecordLine& line : m_files.Lines()) {
            if (line.kind != "req") continue;
            *pSeen += line.rest.substr(0, 40) + "; ";
            if (nNext == expected.size()) continue;
            const std::string code = std::to_string(expected[nNext].nCode) + " ";
            if (line.rest.compare(0, code.size(), code) != 0) continue;
            if (!expected[nNext].hex.empty() && line.rest != code + expected[nNext].hex) continue;
            ++nNext;
        }
        return nNext == expected.size();
    }

    skeleton::StandInFiles m_files;
    std::wstring m_app;
    std::wstring m_defaultConfig;
    t::Process m_corvane;
    HWND m_hMain = nullptr;
};

TEST_P(UiSends, TheWindowsAnswerWhileTheRequestsReachAMuteTunnelProgram) {
    const UiSendCase& c = GetParam();
    ASSERT_TRUE(m_files.WriteScenario("mute\n"));
    const std::wstring args = c.pszArgs ? c.pszArgs : ConfigArgs();
    ASSERT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", args, m_files.Env(), m_app));
    m_hMain = t::WaitForMainWindow(Pid(), 20000);
    ASSERT_NE(nullptr, m_hMain);
    Probe mainProbe(m_hMain, kAnswerBoundMs);

    HWND hOpen = c.fnDrive ? c.fnDrive(*this) : nullptr;
    if (HasFatalFailure()) return;
    std::unique_ptr<Probe> dialogProbe;
    if (hOpen) dialogProbe.reset(new Probe(hOpen, kAnswerBoundMs));

    std::string seen;
    EXPECT_TRUE(t::WaitUntil([&] { return ReachedInOrder(c.expected, &seen); }, 30000)) << "requests: " << seen;
    Sleep(kAfterLastMs);
    mainProbe.Stop();
    EXPECT_EQ(0, mainProbe.Missed()) << "main window, longest answer " << mainProbe.Longest() << " ms";
    EXPECT_LT(mainProbe.Longest(), kAnswerBoundMs);
    if (dialogProbe) {
        dialogProbe->Stop();
        EXPECT_TRUE(IsWindowVisible(hOpen)) << "the dialog stays open";
        EXPECT_EQ(0, dialogProbe->Missed()) << "dialog, longest answer " << dialogProbe->Longest() << " ms";
        EXPECT_LT(dialogProbe->Longest(), kAnswerBoundMs);
    }
}

// Debug basic and packets: the mask 5 goes out and the dialog closes at its OK.
HWND DebugOk(UiSends& f) {
    EXPECT_TRUE(t::PostCommand(f.Main(), IDM_DEBUG));
    HWND hDebug = f.WaitDialog(L"Debug");
    EXPECT_NE(nullptr, hDebug);
    if (!hDebug) return nullptr;
    UiSends::Check(hDebug, IDC_DEBUG_BASIC, true);
    UiSends::Check(hDebug, IDC_DEBUG_PACKETS, true);
    EXPECT_TRUE(t::PressButton(hDebug, IDOK));
    EXPECT_TRUE(t::WaitUntil([&] { return !IsWindow(hDebug); }, 10000)) << "the dialog closes at its OK";
    return nullptr;
}

// Auto login off and Auto Reconnect cleared, applied and confirmed: the keep-alive switch
// and then the reconnect switch go out; Options stays open.
HWND OptionsApply(UiSends& f) {
    EXPECT_TRUE(t::PostCommand(f.Main(), IDM_OPTION));
    HWND hOptions = f.WaitDialog(L"Corvane Options");
    EXPECT_NE(nullptr, hOptions);
    HWND hPage = hOptions ? UiSends::PageWith(hOptions, IDC_OPT_AUTO_RECONNECT) : nullptr;
    EXPECT_NE(nullptr, hPage);
    if (!hPage) return nullptr;
    t::WaitUntil([&] { return IsWindowVisible(hPage) != FALSE; }, 5000);
    UiSends::Check(hPage, IDC_OPT_AUTO_RECONNECT, false);
    EXPECT_TRUE(t::PressButton(hPage, IDC_OPT_APPLY));
    EXPECT_EQ(road::LoadText(IDS_ASK_CHANGE_SETTING), road::AnswerMessageBox(f.Pid(), 10000, IDOK));
    return hOptions;
}

// The saved connection's Login: the login dialog starts the connection on its thread.
HWND LoginDialogLogin(UiSends& f) {
    HWND hLogin = nullptr;
    EXPECT_TRUE(t::WaitUntil([&] {
        hLogin = t::WaitForWindow(L"#32770", L"Login", f.Pid(), 0);
        return hLogin && IsWindowVisible(hLogin);
    }, 20000));
    if (!hLogin) return nullptr;
    EXPECT_TRUE(PostMessageW(hLogin, WM_COMMAND, IDOK, 0));
    return hLogin;
}

INSTANTIATE_TEST_SUITE_P(
    UserInterface, UiSends,
    ::testing::Values(UiSendCase{"debug_ok", kQuietArgs, DebugOk, {{QM_DEBUG, "05000000"}}},
                      UiSendCase{"options_apply", kQuietArgs, OptionsApply, {{QM_KEEPLIVE, "0000"}, {QM_RECONNECT, "0000"}}},
                      UiSendCase{"command_line_connect", kConnectArgs, nullptr, {{QM_RECONNECT, "0100"}, {QM_CONNECT, ""}}},
                      UiSendCase{"login_dialog_login", nullptr, LoginDialogLogin, {{QM_RECONNECT, "0100"}, {QM_CONNECT, ""}}}),
    [](const ::testing::TestParamInfo<UiSendCase>& i) { return std::string(i.param.pszName); });

}  // namespace
