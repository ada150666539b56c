// The status handling with its questions and boxes, and the notification texts, in this
// process against the stand-in tunnel program beside the test executable (which receives
// the answers on the command pipe); the main window is a window that records the commands
// posted to it.
#include "config/xml_config.h"
#include "control/connect.h"
#include "control/conn_state.h"
#include "control/export_api.h"
#include "control/main_window.h"
#include "control/messages.h"
#include "control/notify_messages.h"
#include "control/notify_pipe.h"
#include "control/startup.h"
#include "control/status_handler.h"
#include "peers/autoclient/auto_client.h"
#include "platform/log.h"
#include "platform/portal_url.h"
#include "platform/process_control.h"
#include "res/resource.h"
#include "tests/config/store_fixture.h"
#include "tests/connect/connect_support.h"
#include "ui/login_dialog.h"
#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <mutex>

using corvane::test::GetLogText;
using corvane::test::WaitUntil;

namespace {

// The main window's stand-in: a window on a thread of its own that records the commands
// posted to it.
class PostedCommands {
public:
    // The window has to be created on the thread that pumps its messages, so the constructor
    // starts that thread and gets the handle back through the promise. Once it returns, Handle()
    // can be used.
    PostedCommands() {
        std::promise<HWND> made;
        std::future<HWND> hWnd = made.get_future();
        m_thread = std::thread([this, &made] {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = Proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"CorvaneStatusTestMain";
            RegisterClassW(&wc);
            HWND h = CreateWindowW(wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                                   nullptr);
            // Messages sent during CreateWindowW arrive before this pointer is set, which is why
            // Proc checks it for null.
            SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            made.set_value(h);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // A window can be destroyed only by the thread that created it, so this happens here
            // after the loop and not in the destructor.
            DestroyWindow(h);
        });
        // Blocks until the thread has called set_value, which also keeps the captured promise
        // alive until then.
        m_hWnd = hWnd.get();
    }
    ~PostedCommands() {
        // GetMessageW returns 0 for WM_QUIT, which ends the loop. The join must follow, because
        // the thread uses this object through the window's user data.
        PostMessageW(m_hWnd, WM_QUIT, 0, 0);
        m_thread.join();
    }
    HWND Handle() const { return m_hWnd; }
    // The commands so far, after the window handled what was posted before.
    std::vector<UINT> Take() {
        SendMessageW(m_hWnd, WM_NULL, 0, 0);
        std::lock_guard<std::mutex> lock(m_lock);
        // The swap empties the record under the lock, so each call returns what came since the
        // last one and a test can check its steps separately.
        std::vector<UINT> out;
        out.swap(m_commands);
        return out;
    }

private:
    static LRESULT CALLBACK Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<PostedCommands*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        if (uMsg == WM_COMMAND && self) {
            std::lock_guard<std::mutex> lock(self->m_lock);
            // The low word of wParam is the command identifier; the high word, a notification
            // code, is dropped.
            self->m_commands.push_back(LOWORD(wParam));
            return 0;
        }
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
    // Declared first but started in the constructor's body, when the lock and the vector below
    // already exist. Starting it in the initializer list would let the thread run before they do.
    std::thread m_thread;
    HWND m_hWnd = nullptr;
    std::mutex m_lock;
    std::vector<UINT> m_commands;
};

struct Box {
    std::wstring caption, text;
};

// The next message box of this process, answered with the button.
Box Answer(int nButton) {
    // Without a box within ten seconds the result is an empty Box, so the caller's text comparison
    // fails instead of the test hanging.
    HWND hBox = corvane::test::WaitForMessageBox(GetCurrentProcessId(), 10000);
    if (!hBox) return {};
    // Both texts are read before the button is pressed, as the window is gone afterwards.
    Box box = {corvane::test::GetWindowTextOf(hBox), corvane::test::GetMessageBoxText(hBox)};
    corvane::test::PressButton(hBox, nButton);
    // Waits for the box to close, so that a following call finds the next question and not this
    // one again.
    WaitUntil([&] { return !IsWindow(hBox); }, 5000);
    return box;
}

std::mutex g_browserLock;
std::vector<std::wstring> g_browserStarts;
// Takes the place of g_pfnStartBrowser during a test, so no browser starts. The address is kept as
// passed, with its quotes, and the expected values have them too.
void RecordBrowser(const wchar_t* pszQuotedUrl) {
    std::lock_guard<std::mutex> lock(g_browserLock);
    g_browserStarts.push_back(pszQuotedUrl);
}

class StatusHandling : public ::testing::Test {
protected:
    void SetUp() override {
        g_hInstance = g_hResInstance = GetModuleHandleW(nullptr);
        KillProcessByName(VANTOR_EXE_NAME);
        ASSERT_TRUE(g_objXMLConfig.Load(m_folder.File(L"CorvaneConfig.xml").c_str()));
        cfgtest::SetPasswordLogin("10.9.9.9", "pw");
        g_connectEnv = DefaultConnectEnv();
        // This hook and the next answer true without looking at the machine, so a connect does not
        // depend on its adapter or its WMI service.
        g_connectEnv.pfnIsAdapterReady = [] { return true; };
        g_connectEnv.pfnIsWmiRunning = [] { return true; };
        // These globals outlive a test. A 1 left here would make the first route error show its
        // box instead of connecting again.
        g_bReconnectedOnce = 0;
        g_bOpenUrl = 0;
        g_szForgotPwdUrl[0] = 0;
        g_hMainWnd = m_main.Handle();
        // Kept so that TearDown can put the real function back.
        m_pfnBrowser = g_pfnStartBrowser;
        g_pfnStartBrowser = RecordBrowser;
        g_browserStarts.clear();
        ClearLogLines();
        ASSERT_TRUE(m_files.WriteScenario(""));
        ASSERT_TRUE(skeleton::StartStandIn(&m_standin, m_files, corvane::test::TestExeFolder() + L"Vantor.exe"));
    }
    void TearDown() override {
        // Cleared while m_main still exists: the fixture's members are destroyed after TearDown,
        // and the global must not keep the handle of a destroyed window.
        g_hMainWnd = nullptr;
        g_pfnStartBrowser = m_pfnBrowser;
        g_connectEnv = DefaultConnectEnv();
        g_objExportAPI.m_bExportMode = 0;
        g_objExportAPI.m_shareMemory.Close();
        m_standin.Terminate();
        m_standin.Wait(5000);
        // Works by name, so it also ends a tunnel program that m_standin does not hold.
        KillProcessByName(VANTOR_EXE_NAME);
        g_conn = CONN_INFO();
    }
    // Runs the handling on the calling thread. A status that raises a box does not return until
    // the box is answered, so such calls go through road::Background while the test thread presses
    // the button.
    static void Status(int32_t nCode, const std::wstring& text = L"") {
        STATUS_MESSAGE msg;
        msg.nCode = nCode;
        msg.szText = text;
        ProcessTunnelStatus(msg);
    }
    // The answers that reached the command pipe, in order: QM_REPLACE_CERT and QM_CONTINUE.
    std::vector<int> CertificateAnswers() const {
        std::vector<int> out;
        for (const skeleton::RecordLine& r : m_files.Lines()) {
            if (r.kind != "req") continue;
            int nCode = atoi(r.rest.c_str());
            if (nCode == QM_REPLACE_CERT || nCode == QM_CONTINUE) out.push_back(nCode);
        }
        return out;
    }

    corvane::test::TempFolder m_folder;
    skeleton::StandInFiles m_files;
    corvane::test::Process m_standin;
    PostedCommands m_main;
    void (*m_pfnBrowser)(const wchar_t*) = nullptr;
};

}  // namespace

// Each row gives a status code, the questions expected in order with the button pressed for each,
// the answers that must reach the pipe, and whether a disconnect is posted. For a changed
// certificate, Yes then No sends nothing and disconnects, while Yes then Yes sends QM_REPLACE_CERT
// and then QM_CONTINUE.
TEST_F(StatusHandling, ServerCertificateQuestions) {
    const std::wstring changed = road::LoadText(IDS_SERVER_CERT_CHANGED),
                       expired = road::LoadText(IDS_SERVER_CERT_EXPIRED),
                       notYet = road::LoadText(IDS_SERVER_CERT_NOT_YET_VALID);
    struct Question {
        std::wstring caption;
        UINT uText;
        int nAnswer;
    };
    struct Case {
        int32_t nCode;
        std::vector<Question> questions;
        std::vector<int> sent;
        bool bDisconnect;
    } cases[] = {
        {QM_ERR_SERVER_CERT_CHANGED, {{changed, 1001, IDNO}}, {}, true},
        {QM_ERR_SERVER_CERT_CHANGED, {{changed, 1001, IDYES}, {changed, IDS_ASK_REPLACE_SERVER_CERT, IDNO}}, {}, true},
        {QM_ERR_SERVER_CERT_CHANGED,
         {{changed, 1001, IDYES}, {changed, IDS_ASK_REPLACE_SERVER_CERT, IDYES}},
         {QM_REPLACE_CERT, QM_CONTINUE},
         false},
        {QM_ERR_SERVER_CERT_NOT_VALID_YET, {{notYet, 1008, IDYES}}, {QM_CONTINUE}, false},
        {QM_ERR_SERVER_CERT_NOT_VALID_YET, {{notYet, 1008, IDNO}}, {}, true},
        {QM_ERR_SERVER_CERT_EXPIRED, {{expired, 1009, IDYES}}, {QM_CONTINUE}, false},
        {QM_ERR_SERVER_CERT_EXPIRED, {{expired, 1009, IDNO}}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nCode << " answered " << c.questions.back().nAnswer);
        // Taken before the status is handled, to tell this row's answers from those of earlier
        // rows.
        const std::vector<int> before = CertificateAnswers();
        std::vector<Box> seen;
        std::atomic<bool> bDone{false};
        size_t nExtra = 0;
        {
            road::Background run([&] {
                Status(c.nCode);
                bDone = true;
            });
            // One Answer for each expected question, in order. A question that never comes leaves
            // an empty Box, which the comparisons below report.
            for (const Question& q : c.questions) seen.push_back(Answer(q.nAnswer));
            // A further question is a fault: counted and answered No, so that the test ends.
            WaitUntil(
                [&] {
                    for (HWND h : corvane::test::FindMessageBoxes(GetCurrentProcessId())) {
                        // Counts sightings, not boxes: one that is slow to close may be counted
                        // again at the next look. The check needs no more than zero or not zero.
                        ++nExtra;
                        corvane::test::PressButton(h, IDNO);
                    }
                    return bDone.load();
                },
                10000);
        }
        ASSERT_EQ(c.questions.size(), seen.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(c.questions[i].caption, seen[i].caption);
            EXPECT_EQ(road::LoadText(c.questions[i].uText), seen[i].text);
        }
        EXPECT_EQ(0u, nExtra) << "no further question";
        std::vector<int> sent = CertificateAnswers();
        // Drops what earlier rows sent. After the third row the record holds two answers, so the
        // fourth row drops two and is left with its own QM_CONTINUE.
        sent.erase(sent.begin(), sent.begin() + before.size());
        EXPECT_EQ(c.sent, sent);
        // Take also empties the record, so a disconnect of this row cannot count for the next.
        EXPECT_EQ(c.bDisconnect ? std::vector<UINT>{IDM_DISCONNECT} : std::vector<UINT>{}, m_main.Take());
    }
}

TEST_F(StatusHandling, AnOpenCertificateQuestionIsNotAskedTwice) {
    std::atomic<bool> bFirstDone{false}, bSecondDone{false};
    road::Background first([&] {
        Status(QM_ERR_SERVER_CERT_CHANGED);
        bFirstDone = true;
    });
    HWND hBox = corvane::test::WaitForMessageBox(GetCurrentProcessId(), 10000);
    ASSERT_NE(nullptr, hBox);
    // Hidden on purpose: if the box is visible after the second status, that status must have
    // shown it again.
    ShowWindow(hBox, SW_HIDE);
    road::Background second([&] {
        Status(QM_ERR_SERVER_CERT_CHANGED);
        bSecondDone = true;
    });
    // The first call is still waiting in its box here, so the second can finish only by not asking
    // a question of its own.
    EXPECT_TRUE(WaitUntil([&] { return bSecondDone.load(); }, 5000)) << "the second returns at once";
    EXPECT_TRUE(IsWindowVisible(hBox)) << "the open box is shown again";
    EXPECT_EQ(1u, corvane::test::FindMessageBoxes(GetCurrentProcessId()).size());
    EXPECT_TRUE(CertificateAnswers().empty()) << "nothing sent";
    EXPECT_TRUE(m_main.Take().empty());
    // No to every question left, so that a fault ends the test instead of hanging it.
    WaitUntil(
        [&] {
            for (HWND h : corvane::test::FindMessageBoxes(GetCurrentProcessId())) corvane::test::PressButton(h, IDNO);
            return bFirstDone && bSecondDone;
        },
        10000);
    // Both calls must have ended before the commands are taken, or the disconnect of the answered
    // box might not be posted yet.
    first.Join();
    second.Join();
    EXPECT_EQ(std::vector<UINT>{IDM_DISCONNECT}, m_main.Take()) << "one answer, one disconnect";
}

TEST_F(StatusHandling, RouteErrorConnectsAgainOnceThenShowsItsText) {
    // Called directly, without a background thread, because the first route error is expected to
    // raise no box.
    Status(QM_ERR_SET_ROUTE);
    EXPECT_EQ(1, g_bReconnectedOnce);
    ASSERT_TRUE(WaitUntil([&] { return m_files.Requests(QM_CONNECT).size() == 1; }, 15000)) << "connected again";
    CONN_INFO sent;
    // The host must be the one SetUp stored with SetPasswordLogin, which shows that the reconnect
    // uses the saved login.
    ASSERT_TRUE(road::DecodeConnInfo(road::RequestPayload(m_files.Requests(QM_CONNECT)[0]), &sent));
    EXPECT_STREQ("10.9.9.9", sent.host);
    EXPECT_TRUE(corvane::test::FindMessageBoxes(GetCurrentProcessId()).empty());
    Box box;
    {
        road::Background run([] { Status(QM_ERR_SET_ROUTE); });
        box = Answer(IDOK);
    }
    // The status code itself serves as the identifier of the text.
    EXPECT_EQ(road::LoadText(QM_ERR_SET_ROUTE), box.text);
    Sleep(500);
    EXPECT_EQ(1u, m_files.Requests(QM_CONNECT).size()) << "no second reconnect";
}

TEST_F(StatusHandling, PasswordExpiryWarnings) {
    Box expired, soon;
    {
        road::Background run([] { Status(QM_ERR_PASSWORD_EXPIRED); });
        expired = Answer(IDOK);
    }
    EXPECT_EQ(road::LoadText(IDS_PASSWORD_EXPIRED), expired.text);
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"The password has expired"));
    {
        road::Background run([] { Status(QM_ERR_PASSWORD_EXPIRE_SOON, L"3"); });
        soon = Answer(IDOK);
    }
    std::wstring format = road::LoadText(IDS_PASSWORD_EXPIRES_SOON);
    // Must hold before the replacement below, since std::wstring::replace throws when its position
    // is npos.
    ASSERT_NE(std::wstring::npos, format.find(L"%s"));
    EXPECT_EQ(format.replace(format.find(L"%s"), 2, L"3"), soon.text);
    EXPECT_TRUE(m_main.Take().empty()) << "neither disconnects";
}

TEST_F(StatusHandling, ConnectedOpensThePortalAfterItsDelayAndStoresTheForgotAddress) {
    USER_INFO u = cfgtest::MakeUser(L"alice@10.9.9.9:443", L"alice", L"10.9.9.9", L"443");
    ASSERT_TRUE(g_objXMLConfig.AddUserToList(u));
    ASSERT_TRUE(g_objXMLConfig.AddUser(&u));
    ASSERT_TRUE(g_objXMLConfig.SetCurrentUser(u.szAliasId));
    ASSERT_TRUE(g_objXMLConfig.SetCurrentUserRecord(u));
    wcscpy(g_szForgotPwdUrl, L"https://pw.example.com/forgot");
    strcpy(g_szUrl, "https://portal.example.com/start");
    g_bOpenUrl = 1;
    const ULONGLONG ullStart = GetTickCount64();
    Status(QM_ERR_CONNECTED);
    // The delay passes inside the call, so the time around it measures it. The bound is half a
    // second below the five seconds to allow for timer inaccuracy.
    EXPECT_GE(GetTickCount64() - ullStart, 4500u) << "the portal opens five seconds later";
    EXPECT_EQ(std::vector<std::wstring>{L"\"https://portal.example.com/start\""}, g_browserStarts);
    EXPECT_EQ(1, g_bForgotPwdUrl);
    USER_INFO saved;
    ASSERT_TRUE(g_objXMLConfig.FindUser(u.szAliasId, &saved));
    EXPECT_STREQ(L"https://pw.example.com/forgot", saved.szForgotPasswordUrl);
    std::string file;
    corvane::test::ReadFileAnsi(m_folder.File(L"CorvaneConfig.xml"), &file);
    EXPECT_NE(std::string::npos, file.find("https://pw.example.com/forgot")) << "stored in the file";

    // A server that announces no address clears it; without a portal nothing is opened.
    g_szForgotPwdUrl[0] = 0;
    g_bOpenUrl = 0;
    Status(QM_ERR_CONNECTED);
    EXPECT_EQ(0, g_bForgotPwdUrl);
    ASSERT_TRUE(g_objXMLConfig.FindUser(u.szAliasId, &saved));
    EXPECT_STREQ(L"", saved.szForgotPasswordUrl);
    // Still the one start from the first half, as the record is not cleared in between.
    EXPECT_EQ(1u, g_browserStarts.size());
}

TEST_F(StatusHandling, ConnectedStoresANewConnectionAndItsForgotAddressInOneSave) {
    // Every save of a read-only file is refused with one log line: the lines count the saves.
    const std::wstring path = m_folder.File(L"CorvaneConfig.xml");
    // Counts the refusal lines since the last ClearLogLines, so the log has to be cleared before
    // each status.
    auto saves = [] {
        const std::wstring log = GetLogText();
        int n = 0;
        for (size_t at = log.find(L"Save configuration to"); at != std::wstring::npos;
             at = log.find(L"Save configuration to", at + 1))
            ++n;
        return n;
    };
    struct Case {
        const char* pszName;
        const wchar_t* pszUrl;
    } cases[] = {{"with an address", L"https://pw.example.com/forgot"}, {"without one", L""}};
    int nUser = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each case gets its own alias, new1 and then new2, so a record left by the first cannot
        // satisfy the checks of the second.
        const std::wstring alias = L"new" + std::to_wstring(++nUser) + L"@10.9.9.9:443";
        USER_INFO pending = cfgtest::MakeUser(alias.c_str(), L"alice", L"10.9.9.9", L"443");
        BuildPendingUserInfo(nullptr, &pending);
        wcscpy(g_szForgotPwdUrl, c.pszUrl);
        ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
        ClearLogLines();
        Status(QM_ERR_CONNECTED);
        // Writable again before the checks, as the later Save has to succeed for the file to show
        // what is in memory.
        ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
        EXPECT_EQ(1, saves()) << "one save for the record, the current connection and the address";
        EXPECT_EQ(c.pszUrl[0] ? 1 : 0, g_bForgotPwdUrl);
        USER_INFO current;
        // The session keeps its connection as the current one although the saved list no longer
        // has it.
        ASSERT_TRUE(g_objXMLConfig.GetCurrentUser(&current));
        EXPECT_EQ(alias, current.szAliasId) << "the session's connection";
        EXPECT_STREQ(c.pszUrl, current.szForgotPasswordUrl);
        // The refused save is undone: the saved connections are the file's, and no later
        // save writes the refused one.
        EXPECT_FALSE(g_objXMLConfig.FindUser(alias.c_str()));
        // Writes the list as it is in memory. Had the refused record stayed there, its alias would
        // now appear in the file.
        ASSERT_TRUE(g_objXMLConfig.Save());
        std::string file;
        corvane::test::ReadFileAnsi(path, &file);
        EXPECT_EQ(std::string::npos, file.find("<ALIASID>" + corvane::test::Narrow(alias) + "</ALIASID>")) << file;
    }
    // The pending record is global and TearDown does not clear it.
    ClearPendingUserInfo();
}

TEST_F(StatusHandling, AutomationClientHearsEveryCodeButTheTwoThatSteerTheFrontEnd) {
    autoclient::AutoClient client;
    // The process identifier in the name keeps test processes that run at the same time from
    // sharing the memory.
    const std::wstring name = L"Local\\CorvaneStatusTest" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(client.Create(name));
    ASSERT_EQ(0, g_objExportAPI.m_shareMemory.Open(name.c_str(), 10));
    g_objExportAPI.m_bExportMode = 1;
    int32_t nCode = 0;
    Status(QM_ERR_HIDE_LOGIN);
    Status(QM_ERR_PREFER_IP_RECONNECT);
    // One wait covers both codes: a reply to either would end it and fail the check.
    EXPECT_FALSE(client.WaitReply(500, &nCode)) << "not forwarded, got " << nCode;
    EXPECT_EQ(1, g_bDisconnectLocked) << "handled all the same";
    for (int32_t nForwarded : {QM_ERR_WEB_RESULT, QM_ERR_SILENT_STOP}) {
        Status(nForwarded);
        ASSERT_TRUE(client.WaitReply(2000, &nCode));
        EXPECT_EQ(nForwarded, nCode);
    }
    // Reset here because TearDown leaves this flag alone.
    g_bDisconnectLocked = 0;
}

TEST_F(StatusHandling, ServerMessagesAreShownLiterally) {
    struct Case {
        const char* name;
        std::string text;
        bool bShown;
    } cases[] = {
        {"UTF-8 text", "Maintenance at 22:00 \xE2\x80\x93 caf\xC3\xA9 & more", true},
        {"longest", std::string(258, 'm'), true},
        {"one byte too long", std::string(259, 'm'), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLogLines();
        std::vector<BYTE> msg = EncodeInfoText(INFO_MESSAGE, c.text);
        BYTE reply[NOTIFY_MESSAGE_MAX] = {};
        // Goes in as the length of the message and comes back as the length of the reply.
        DWORD dwLength = static_cast<DWORD>(msg.size());
        Box box;
        {
            road::Background run([&] { ProcessVantorCommand(msg.data(), reply, &dwLength); });
            if (c.bShown) box = Answer(IDOK);
        }
        // The reply is the single byte QM_INFO in every case, also when the text is refused or
        // empty.
        EXPECT_EQ(std::vector<BYTE>{QM_INFO}, std::vector<BYTE>(reply, reply + dwLength));
        if (c.bShown) {
            wchar_t szWide[300] = {};
            MultiByteToWideChar(CP_UTF8, 0, c.text.c_str(), -1, szWide, 300);
            EXPECT_EQ(std::wstring(szWide), box.text);
            EXPECT_EQ(L"Ferrowyn Corvane", box.caption);
        }
        EXPECT_TRUE(corvane::test::FindMessageBoxes(GetCurrentProcessId()).empty());
        // The log line is tied to the length alone: the empty text shows no box either, but is not
        // logged as invalid.
        EXPECT_EQ(c.text.size() + 2 > INFO_MESSAGE_MSG_MAX, GetLogText().find(L" Invalid message") != std::wstring::npos);
    }
    // In automation mode no box is shown.
    g_objExportAPI.m_bExportMode = 1;
    road::Dispatch(EncodeInfoText(INFO_MESSAGE, "quiet"));
    // Shows that the message was handled, so the missing box below does not merely mean that
    // nothing arrived.
    EXPECT_NE(std::wstring::npos, GetLogText().find(L"szMessage2 = quiet"));
    EXPECT_TRUE(corvane::test::FindMessageBoxes(GetCurrentProcessId()).empty());
}
