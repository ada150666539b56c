#include "platform/log.h"
#include "platform/registry.h"
#include "res/resource.h"
#include "tests/support/driver.h"
#include "tests/ui_info/dialog_support.h"
#include "ui/log_dialogs.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using corvane::test::GetLogText;

using namespace uitest;

namespace {

// CreateDialogParamW returns after the dialog has handled its initialisation, so the controls can
// be read at once. No modal loop runs, and the caller must destroy the window.
HWND OpenDialog(UINT uTemplate, DLGPROC pfnProc) {
    UseOwnResources();
    return CreateDialogParamW(g_hResInstance, MAKEINTRESOURCEW(uTemplate), nullptr, pfnProc, 0);
}

// Sent rather than posted: the dialog has handled the button when this returns.
void Command(HWND hDlg, WORD wId) { SendMessageW(hDlg, WM_COMMAND, MAKEWPARAM(wId, BN_CLICKED), 0); }

// ---- Log ---------------------------------------------------------------------------------

TEST(LogDialog, ShowsTheInMemoryLogAndClearEmptiesIt) {
    // The log belongs to the process and may hold lines of earlier tests, which would spoil the
    // exact comparisons below.
    ClearLogLines();
    WriteLog(LOG_INFO, L"log window line %d\n", 1);
    WriteLog(LOG_ERR, L"log window line %d\n", 2);
    HWND hDlg = OpenDialog(IDD_LOG, LogDlgProc);
    ASSERT_NE(hDlg, nullptr);
    EXPECT_EQ(TextOf(hDlg), StringOf(IDS_TITLE_LOG));  // how the main window finds it

    std::wstring shown = ItemText(hDlg, IDC_LOG_TEXT);
    EXPECT_EQ(shown, GetLogText());
    EXPECT_NE(shown.find(L"log window line 1"), std::wstring::npos);
    EXPECT_NE(shown.find(L"log window line 2"), std::wstring::npos);

    Command(hDlg, IDC_LOG_CLEAR);
    // The button must empty both the control and the log behind it. If only the control were
    // emptied, the next refresh would bring the old lines back.
    EXPECT_EQ(ItemText(hDlg, IDC_LOG_TEXT), L"");
    EXPECT_EQ(GetLogText(), L"");

    WriteLog(LOG_INFO, L"after the clear\n");
    EXPECT_EQ(RefreshLogView(hDlg), 0);
    shown = ItemText(hDlg, IDC_LOG_TEXT);
    EXPECT_NE(shown.find(L"after the clear"), std::wstring::npos);
    EXPECT_EQ(shown.find(L"log window line"), std::wstring::npos);
    DestroyWindow(hDlg);
}

TEST(LogDialog, RefreshesItselfOnItsTimer) {
    ClearLogLines();
    HWND hDlg = OpenDialog(IDD_LOG, LogDlgProc);
    ASSERT_NE(hDlg, nullptr);
    WriteLog(LOG_INFO, L"written while the window is open\n");
    // No message has been dispatched since the line was written, so the timer had no chance to run
    // and the view must still be old.
    EXPECT_EQ(ItemText(hDlg, IDC_LOG_TEXT).find(L"written while"), std::wstring::npos);
    // Dispatches messages long enough for the dialog's timer to refresh the view; nothing here
    // calls RefreshLogView.
    Pump(1500, hDlg);
    EXPECT_NE(ItemText(hDlg, IDC_LOG_TEXT).find(L"written while"), std::wstring::npos);
    DestroyWindow(hDlg);
}

TEST(LogDialog, RefreshKeepsAnUnchangedViewAndTakesALongLog) {
    ClearLogLines();
    std::wstring line(900, L'x');
    // 120 lines of more than 900 characters make over 108,000, well past the 64,000 checked below.
    for (int i = 0; i < 120; ++i) WriteLog(LOG_DEBUG, L"%d %s\n", i, line.c_str());  // > 64000 characters
    HWND hDlg = OpenDialog(IDD_LOG, LogDlgProc);
    ASSERT_NE(hDlg, nullptr);
    std::wstring log = GetLogText();
    ASSERT_GT(log.size(), 64000u);
    EXPECT_EQ(ItemText(hDlg, IDC_LOG_TEXT), log);
    // A view that already begins with the log is left alone (no reset of the scroll position).
    HWND hEdit = GetDlgItem(hDlg, IDC_LOG_TEXT);
    // The caret serves as a marker. Setting the text of an edit control anew would move it back to
    // 0, so finding it still at 5 shows that the refresh left the text alone.
    SendMessageW(hEdit, EM_SETSEL, 5, 5);
    RefreshLogView(hDlg);
    DWORD dwStart = 0;
    SendMessageW(hEdit, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), 0);
    EXPECT_EQ(dwStart, 5u);
    DestroyWindow(hDlg);
    // Keeps the long log out of the tests that follow.
    ClearLogLines();
}

// The shell may take its time over Notepad: a thread that logs meanwhile does not wait for it.
TEST(LogDialog, DetailOpensTheLogFileWithoutHoldingTheLog) {
    static int s_nOtherThreadLocked = -1;
    static std::wstring s_parameter;
    s_nOtherThreadLocked = -1;
    WriteLog(LOG_INFO, L"the log folder exists\n");
    PFN_OPEN_LOG_FILE pfnOld = SetLogFileOpener([](const wchar_t* pszParameter) {
        s_parameter = pszParameter;
        std::thread other([] {
            const bool bEntered = TryEnterCriticalSection(&g_csLog) != FALSE;
            if (bEntered) LeaveCriticalSection(&g_csLog);
            s_nOtherThreadLocked = bEntered ? 0 : 1;
        });
        other.join();
    });
    HWND hDlg = OpenDialog(IDD_LOG, LogDlgProc);
    ASSERT_NE(hDlg, nullptr);
    Command(hDlg, IDC_LOG_DETAIL);
    DestroyWindow(hDlg);
    SetLogFileOpener(pfnOld);
    wchar_t szFolder[MAX_PATH] = {};
    ASSERT_TRUE(GetLogFolder(szFolder, MAX_PATH));
    EXPECT_EQ(s_parameter, L"\"" + std::wstring(szFolder) + L"\\log.txt\"");
    EXPECT_EQ(s_nOtherThreadLocked, 0) << "the log's lock is free while the shell runs";
}

TEST(LogDialog, ViewFunctionsWithoutTheEditControl) {
    UseOwnResources();
    HWND hDlg = OpenDialog(IDD_DEBUG, DebugDlgProc);  // a dialog without control 1030
    ASSERT_NE(hDlg, nullptr);
    WriteLog(LOG_INFO, L"kept line\n");
    // Without the control the clear fails with -1 and must leave the log lines untouched, while a
    // refresh in the same dialog simply returns 0.
    EXPECT_EQ(ClearLogView(hDlg), -1);
    EXPECT_NE(GetLogText().find(L"kept line"), std::wstring::npos);
    EXPECT_EQ(RefreshLogView(hDlg), 0);
    DestroyWindow(hDlg);
}

TEST(LogDialog, AppendPutsTheTextAtTheEnd) {
    HWND hDlg = OpenDialog(IDD_LOG, LogDlgProc);
    ASSERT_NE(hDlg, nullptr);
    HWND hEdit = GetDlgItem(hDlg, IDC_LOG_TEXT);
    SetLogViewText(hEdit, L"one\r\n");
    // The caret is moved to the start on purpose; the append has to find the end by itself, or
    // "two" would land before "one".
    SendMessageW(hEdit, EM_SETSEL, 0, 0);
    AppendLogView(hEdit, L"two\r\n");
    EXPECT_EQ(TextOf(hEdit), L"one\r\ntwo\r\n");
    DestroyWindow(hDlg);
}

// ---- Debug -------------------------------------------------------------------------------

std::vector<int32_t> s_sentMasks;
// Stands in for the real sender: it keeps the mask for the test and returns 0, so no running
// tunnel is needed.
int RecordMask(int32_t nMask) {
    s_sentMasks.push_back(nMask);
    return 0;
}

// The boxes are bits that add up: basic 1, events 2, packets 4, so basic with packets gives 5. Off
// wins over the others and makes the mask 0.
TEST(DebugDialog, MaskFromTheBoxes) {
    const struct {
        bool off, basic, events, packets;
        int32_t mask;
    } cases[] = {{false, false, false, false, 0}, {false, true, false, false, 1}, {false, false, true, false, 2},
                 {false, false, false, true, 4},  {false, true, true, true, 7},    {false, true, false, true, 5},
                 {true, true, false, false, 0},   {true, true, true, true, 0}};
    for (const auto& c : cases) EXPECT_EQ(ComputeDebugMask(c.off, c.basic, c.events, c.packets), c.mask);
}

TEST(DebugDialog, OkSendsTheCheckedMaskCancelSendsNothing) {
    // The sender is process-wide, so the old one is kept here and put back at the end of the test.
    PFN_SEND_DEBUG_LEVEL pfnOld = SetDebugLevelSender(RecordMask);
    const struct {
        bool off, basic, events, packets;
        int32_t mask;
    } cases[] = {{false, true, true, true, 7}, {true, true, false, false, 0}, {false, false, true, false, 2},
                 {false, false, false, false, 0}};
    for (const auto& c : cases) {
        s_sentMasks.clear();
        HWND hDlg = OpenDialog(IDD_DEBUG, DebugDlgProc);
        ASSERT_NE(hDlg, nullptr);
        EXPECT_EQ(TextOf(hDlg), StringOf(IDS_TITLE_DEBUG));
        EXPECT_EQ(ReadDebugMask(hDlg), 0);  // nothing checked when it opens
        CheckDlgButton(hDlg, IDC_DEBUG_OFF, c.off ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(hDlg, IDC_DEBUG_BASIC, c.basic ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(hDlg, IDC_DEBUG_EVENTS, c.events ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(hDlg, IDC_DEBUG_PACKETS, c.packets ? BST_CHECKED : BST_UNCHECKED);
        Command(hDlg, IDOK);
        // Exactly one call is expected, also for a mask of 0: OK with nothing checked still sends.
        ASSERT_EQ(s_sentMasks.size(), 1u);
        EXPECT_EQ(s_sentMasks[0], c.mask);
        // Ending a dialog made this way only hides it, so the window still exists and is destroyed
        // in the next line.
        EXPECT_FALSE(IsWindowVisible(hDlg));
        DestroyWindow(hDlg);
    }
    s_sentMasks.clear();
    HWND hDlg = OpenDialog(IDD_DEBUG, DebugDlgProc);
    ASSERT_NE(hDlg, nullptr);
    // The icon is read from the window class, not from the window itself.
    EXPECT_NE(GetClassLongPtrW(hDlg, GCLP_HICON), 0);
    CheckDlgButton(hDlg, IDC_DEBUG_BASIC, BST_CHECKED);
    Command(hDlg, IDCANCEL);
    EXPECT_TRUE(s_sentMasks.empty());
    DestroyWindow(hDlg);
    SetDebugLevelSender(pfnOld);
}

// ---- About -------------------------------------------------------------------------------

// Keeps the machine's "ProductVer" and puts it back.
class ProductVersion : public ::testing::Test {
protected:
    void SetUp() override {
        // The size of the buffer goes in through n. A return of 0 means the value exists, which
        // decides in TearDown between writing it back and deleting it.
        int n = 256;
        m_bHad = ReadProductRegString(L"ProductVer", m_szSaved, &n) == 0;
    }
    // Runs after a failed assertion too, so the machine does not keep a version written by a test.
    // A value that was not there before is removed again.
    void TearDown() override {
        if (m_bHad)
            WriteProductRegString(L"ProductVer", m_szSaved);
        else
            DeleteProductRegValue(L"ProductVer");
    }
    bool m_bHad = false;
    wchar_t m_szSaved[256] = {};
};

TEST_F(ProductVersion, AboutShowsTheRegisteredVersion) {
    ASSERT_EQ(WriteProductRegString(L"ProductVer", L"2.5.0.1234"), 0);
    HWND hDlg = OpenDialog(IDD_ABOUT, AboutDlgProc);
    ASSERT_NE(hDlg, nullptr);
    EXPECT_EQ(TextOf(hDlg), StringOf(IDS_TITLE_ABOUT));
    EXPECT_EQ(ItemText(hDlg, IDC_ABOUT_VERSION), L"2.5.0.1234");
    Command(hDlg, IDOK);
    EXPECT_FALSE(IsWindowVisible(hDlg));
    DestroyWindow(hDlg);
}

TEST_F(ProductVersion, AboutFallsBackWhenTheVersionIsMissingOrEmpty) {
    // Null stands for a deleted value and "" for one that exists but is empty; both must lead to
    // the same fallback.
    for (const wchar_t* pszValue : {static_cast<const wchar_t*>(nullptr), L""}) {
        if (pszValue)
            ASSERT_EQ(WriteProductRegString(L"ProductVer", pszValue), 0);
        else
            DeleteProductRegValue(L"ProductVer");
        // Emptied in each round, so the message found below comes from this opening and not from
        // the one before.
        ClearLogLines();
        HWND hDlg = OpenDialog(IDD_ABOUT, AboutDlgProc);
        ASSERT_NE(hDlg, nullptr);
        EXPECT_EQ(ItemText(hDlg, IDC_ABOUT_VERSION), L"1.0.1.0000");
        EXPECT_NE(GetLogText().find(L"Get product version failed"), std::wstring::npos);
        DestroyWindow(hDlg);
    }
}

}  // namespace
