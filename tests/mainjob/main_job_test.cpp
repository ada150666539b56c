// The README's main job as a new user meets it: Corvane.exe from the folder and with the
// tunnel scenario that scripts/main-job.sh prepares (MAINJOB_APP, VANTOR_SCENARIO and
// VANTOR_RECORD come from tests/mainjob/main_job_e2e.sh), in a prefix prepared as the main
// job's, whose user finds a saved connection to the stand-in. Any name and password log in, the tray turns to connected, Network Information
// shows growing figures, and Disconnect ends the connection.
#include "res/resource.h"
#include "tests/connect/connect_support.h"
#include "tests/skeleton/app_folder.h"
#include <gtest/gtest.h>

namespace {

using corvane::test::GetWindowTextOf;
using corvane::test::Process;
using corvane::test::WaitUntil;

const wchar_t kConnectedTip[] = L"Tray tip: Ferrowyn Corvane - Connected";
const wchar_t kDisconnectedTip[] = L"Tray tip: Ferrowyn Corvane - Disconnected";

struct FindItem {
    int nId;
    HWND hFound;
};

// The visible control with that id anywhere below hDlg (the pages repeat some ids).
HWND VisibleItem(HWND hDlg, int nId) {
    FindItem find = {nId, nullptr};
    EnumChildWindows(
        hDlg,
        [](HWND h, LPARAM l) -> BOOL {
            auto* p = reinterpret_cast<FindItem*>(l);
            if (GetDlgCtrlID(h) != p->nId || !IsWindowVisible(h)) return TRUE;
            p->hFound = h;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.hFound;
}

std::wstring ItemText(HWND hDlg, int nId) {
    HWND h = VisibleItem(hDlg, nId);
    return h ? GetWindowTextOf(h) : L"<missing>";
}

// A figure of the General page ("1,234") as a number; -1 when it is no number.
long long Figure(HWND hDlg, int nId) {
    std::wstring digits;
    for (wchar_t c : ItemText(hDlg, nId)) {
        if (c == L',') continue;
        if (c < L'0' || c > L'9') return -1;
        digits += c;
    }
    return digits.empty() ? -1 : std::stoll(digits);
}

size_t Count(const std::wstring& text, const std::wstring& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool SetItem(HWND hDlg, int nId, const wchar_t* pszText) {
    DWORD_PTR dwResult = 0;
    return SendMessageTimeoutW(GetDlgItem(hDlg, nId), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(pszText), SMTO_BLOCK,
                               5000, &dwResult) != 0;
}

class MainJob : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = corvane::test::GetEnv(L"MAINJOB_APP");
        m_record = corvane::test::GetEnv(L"VANTOR_RECORD");
        ASSERT_FALSE(m_app.empty()) << "run by tests/mainjob/main_job_e2e.sh";
        ASSERT_FALSE(corvane::test::GetEnv(L"VANTOR_SCENARIO").empty());
    }
    void TearDown() override {
        m_corvane.Terminate();
        skeleton::EndTunnelProgramsOf(m_app);
    }
    std::string Record() const {
        std::string text;
        corvane::test::ReadFileAnsi(m_record, &text);
        return text;
    }

    std::wstring m_app, m_record;
    Process m_corvane;
};

TEST_F(MainJob, AnyLoginConnectsShowsLiveFiguresAndDisconnects) {
    // As scripts/run-main.sh starts it: no arguments, from its own folder.
    ASSERT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", L"", {}, m_app));
    HWND hLogin = corvane::test::WaitForWindow(L"#32770", L"Login", m_corvane.Pid(), 30000);
    ASSERT_NE(nullptr, hLogin) << "the login dialog opens at start";
    ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(hLogin) && GetDlgItem(hLogin, IDOK); }, 10000));
    // The saved connection to the stand-in is filled in; the name is the user's choice.
    EXPECT_EQ(L"127.0.0.1", GetWindowTextOf(GetDlgItem(hLogin, IDC_SERVER)));
    EXPECT_EQ(L"443", GetWindowTextOf(GetDlgItem(hLogin, IDC_PORT)));
    ASSERT_TRUE(SetItem(hLogin, IDC_USERNAME, L"someone"));
    ASSERT_TRUE(SetItem(hLogin, IDC_PASSWORD, L"any password"));
    ASSERT_TRUE(corvane::test::PressButton(hLogin, IDOK));

    EXPECT_TRUE(WaitUntil([&] { return Record().find(" req 1 ") != std::string::npos; }, 20000)) << Record();
    EXPECT_NE(std::string::npos, Record().find(corvane::test::HexOf("someone"))) << "the name typed is sent";
    ASSERT_TRUE(WaitUntil([] { return road::ReadLogText().find(kConnectedTip) != std::wstring::npos; }, 30000))
        << "the tray turns to connected; record:\n" << Record();
    EXPECT_TRUE(corvane::test::FindMessageBoxes(m_corvane.Pid()).empty()) << "no error on the way";

    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 5000);
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_NETWORK_INFO));
    HWND hInfo = corvane::test::WaitForWindow(L"#32770", L"Network Information", m_corvane.Pid(), 10000);
    ASSERT_NE(nullptr, hInfo);
    EXPECT_TRUE(WaitUntil([&] { return ItemText(hInfo, IDC_STAT_STATUS) == L"Connected"; }, 5000))
        << road::Narrow(ItemText(hInfo, IDC_STAT_STATUS));
    EXPECT_EQ(L"203.0.113.10", ItemText(hInfo, IDC_STAT_SERVER));
    EXPECT_EQ(L"10.8.0.6", ItemText(hInfo, IDC_STAT_CLIENT));
    EXPECT_EQ(L"AES256,SHA-256", ItemText(hInfo, IDC_STAT_CIPHER));
    // The figures are live: they grow while the window is open.
    long long llBytes = 0;
    EXPECT_TRUE(WaitUntil([&] { return (llBytes = Figure(hInfo, IDC_STAT_BYTES_RECV)) > 0; }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return Figure(hInfo, IDC_STAT_BYTES_RECV) > llBytes; }, 5000));
    EXPECT_GT(Figure(hInfo, IDC_STAT_PACKETS_SENT), 0);
    EXPECT_NE(L"00:00:00", ItemText(hInfo, IDC_STAT_DURATION));
    ASSERT_TRUE(corvane::test::PressButton(hInfo, IDOK));
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(hInfo); }, 5000));

    const size_t nDisconnectedTips = Count(road::ReadLogText(), kDisconnectedTip);
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_DISCONNECT));
    EXPECT_TRUE(WaitUntil([&] { return Record().find(" req 2 ") != std::string::npos; }, 10000)) << Record();
    EXPECT_TRUE(WaitUntil([&] { return Count(road::ReadLogText(), kDisconnectedTip) > nDisconnectedTips; }, 15000))
        << "the tray turns to disconnected";
}

// About shows the version an installed copy has, and Auto Start in Options is applied
// through the task library beside the program.
TEST_F(MainJob, AboutShowsTheProductVersionAndAutoStartIsApplied) {
    ASSERT_TRUE(m_corvane.Start(m_app + L"\\Corvane.exe", L"", {}, m_app));
    HWND hMain = corvane::test::WaitForMainWindow(m_corvane.Pid(), 30000);
    ASSERT_NE(nullptr, hMain);
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_ABOUT));
    HWND hAbout = corvane::test::WaitForWindow(L"#32770", L"About", m_corvane.Pid(), 10000);
    ASSERT_NE(nullptr, hAbout);
    EXPECT_TRUE(WaitUntil([&] { return ItemText(hAbout, IDC_ABOUT_VERSION) != L"Version 1.0"; }, 5000));
    EXPECT_NE(L"1.0.1.0000", ItemText(hAbout, IDC_ABOUT_VERSION)) << "the prefix holds the product version";
    EXPECT_EQ(std::wstring::npos, road::ReadLogText().find(L"Get product version failed"));
    ASSERT_TRUE(corvane::test::PressButton(hAbout, IDOK));

    // Auto Start turned over (the task of an earlier run may be there), then Options again.
    LRESULT nWanted = -1;
    for (int nRound = 0; nRound < 2; ++nRound) {
        ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_OPTION));
        HWND hOptions = corvane::test::WaitForWindow(L"#32770", L"Corvane Options", m_corvane.Pid(), 10000);
        ASSERT_NE(nullptr, hOptions);
        HWND hStart = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (hStart = VisibleItem(hOptions, IDC_OPT_AUTO_START)) != nullptr; }, 5000));
        const LRESULT nShown = SendMessageW(hStart, BM_GETCHECK, 0, 0);
        if (nRound == 1) {
            EXPECT_EQ(nWanted, nShown) << "the logon task is as applied";
        } else {
            nWanted = nShown == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            SendMessageW(hStart, BM_SETCHECK, nWanted, 0);
            PostMessageW(GetParent(hStart), WM_COMMAND, IDC_OPT_APPLY, 0);
            EXPECT_EQ(L"Are you sure to change setting?", road::AnswerMessageBox(m_corvane.Pid(), 10000));
            EXPECT_TRUE(WaitUntil([&] { return corvane::test::FindMessageBoxes(m_corvane.Pid()).empty(); }, 5000));
        }
        PostMessageW(hOptions, WM_CLOSE, 0, 0);
        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(hOptions); }, 5000));
    }
    EXPECT_EQ(std::wstring::npos, road::ReadLogText().find(L"Taskwell.dll not loaded"));
    ASSERT_TRUE(corvane::test::PostCommand(hMain, IDM_EXIT));
    m_corvane.Wait(20000);
}

}  // namespace
