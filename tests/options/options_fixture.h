// The Options dialog opened in-process over a store in a temporary folder.
#pragma once
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>
#include "config/xml_config.h"
#include "control/startup.h"
#include "platform/log.h"
#include "res/resource.h"
#include "tests/options/options_support.h"
#include "ui/profile.h"

namespace opttest {

// SetUp() loads the store and sets the process globals but opens no dialog, so a test can first
// save connections and then call Open(). The tree and page handles are null until Open() has run,
// and the tree helpers need them.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        InitLog(m_dir.File(L"log.txt").c_str());
        // The tree view class has to be registered before a template that uses it is created;
        // otherwise CreateDialogParamW returns null.
        INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_TREEVIEW_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&icc);
        // Dialog templates and strings are taken from the running test executable itself.
        // StringOf() reads through the same handle.
        g_hResInstance = GetModuleHandleW(nullptr);
        m_taskLog = m_dir.File(L"taskwell.txt");
        // The variable belongs to the whole process and is inherited by programs started from it,
        // so TearDown() removes it again.
        SetEnvironmentVariableW(L"TASKWELL_LOG", m_taskLog.c_str());
        ASSERT_TRUE(g_objXMLConfig.Load(ConfigPath().c_str()));
        g_pProfile = CProfile::GetInstance();
        ASSERT_NE(g_pProfile, nullptr);
    }
    void TearDown() override {
        // TearDown() also runs after a failed assertion in SetUp() or Open(), when there may be no
        // dialog yet.
        if (m_hDlg) DestroyWindow(m_hDlg);
        SetEnvironmentVariableW(L"TASKWELL_LOG", nullptr);
    }
    std::wstring ConfigPath() const { return m_dir.File(L"CorvaneConfig.xml"); }

    // The dialog is modeless, so the call returns at once and the test thread goes on to drive it
    // with messages. A failed ASSERT here only leaves Open(); the calling test continues unless it
    // checks for fatal failures.
    void Open() {
        m_hDlg = CreateDialogParamW(g_hResInstance, MAKEINTRESOURCEW(IDD_OPTIONS), nullptr, OptionsDlgProc, 0);
        ASSERT_NE(m_hDlg, nullptr);
        ShowWindow(m_hDlg, SW_SHOW);
        m_hTree = GetDlgItem(m_hDlg, IDC_OPTIONS_TREE);
        m_hGeneral = g_pProfile->GetPage(0);
        m_hEditor = g_pProfile->GetPage(1);
        ASSERT_NE(m_hGeneral, nullptr);
        ASSERT_NE(m_hEditor, nullptr);
    }

    // TVGN_ROOT and TVGN_CARET ignore the item, which is why null is passed with them. A null
    // result marks the end of a sibling chain and stops the loops below.
    HTREEITEM Next(HTREEITEM h, UINT uFlag) const {
        return reinterpret_cast<HTREEITEM>(SendMessageW(m_hTree, TVM_GETNEXTITEM, uFlag, reinterpret_cast<LPARAM>(h)));
    }
    HTREEITEM Root() const { return Next(nullptr, TVGN_ROOT); }
    HTREEITEM GeneralItem() const { return Next(Root(), TVGN_CHILD); }
    // Depends on the tree order: the folder is the sibling right after General under the root.
    HTREEITEM FolderItem() const { return Next(GeneralItem(), TVGN_NEXT); }
    std::wstring ItemTextOf(HTREEITEM h) const {
        wchar_t sz[260] = {};
        TVITEMW item = {};
        item.mask = TVIF_TEXT;
        item.hItem = h;
        item.pszText = sz;
        item.cchTextMax = 260;
        SendMessageW(m_hTree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
        return sz;
    }
    // Texts of the saved-connection items, in tree order.
    std::vector<std::wstring> ConnectionItems() const {
        std::vector<std::wstring> v;
        for (HTREEITEM h = Next(FolderItem(), TVGN_CHILD); h; h = Next(h, TVGN_NEXT)) v.push_back(ItemTextOf(h));
        return v;
    }
    HTREEITEM FindItem(const std::wstring& text) const {
        for (HTREEITEM h = Next(FolderItem(), TVGN_CHILD); h; h = Next(h, TVGN_NEXT))
            if (ItemTextOf(h) == text) return h;
        return nullptr;
    }
    // Selecting the first item only focuses the tree; a later selection switches pages.
    void Select(HTREEITEM h) { SendMessageW(m_hTree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(h)); }
    void SelectConnection(const std::wstring& alias) {
        // With no caret yet, General uses up that first selection, so the next one really changes
        // the page.
        if (!Next(nullptr, TVGN_CARET)) Select(GeneralItem());
        HTREEITEM h = FindItem(alias);
        // The alias is narrowed character by character for the message, which is readable only for
        // ASCII aliases.
        ASSERT_NE(h, nullptr) << std::string(alias.begin(), alias.end());
        Select(h);
    }
    void SelectFolder() {
        if (!Next(nullptr, TVGN_CARET)) Select(GeneralItem());
        Select(FolderItem());
    }

    // The saved connection as a fresh store reads it back from the file.
    bool Reread(const wchar_t* pszAlias, USER_INFO* pOut) {
        CXMLConfig other;
        return other.Load(ConfigPath().c_str()) && other.FindUser(pszAlias, pOut);
    }
    // An empty list can mean no saved connections or a file that failed to load.
    std::vector<std::wstring> RereadAliases() {
        CXMLConfig other;
        std::vector<USER_INFO> users;
        std::vector<std::wstring> v;
        if (other.Load(ConfigPath().c_str()) && other.GetUserList(&users))
            for (const USER_INFO& u : users) v.push_back(u.szAliasId);
        return v;
    }
    std::wstring RereadNode(const wchar_t* pszPath) {
        CXMLConfig other;
        std::wstring text = L"<none>";
        // If the load fails, the marker text stays, which a test can tell from an empty node.
        if (other.Load(ConfigPath().c_str())) other.GetNodeText(pszPath, &text);
        return text;
    }

    corvane::test::TempFolder m_dir;
    std::wstring m_taskLog;
    HWND m_hDlg = nullptr;
    HWND m_hTree = nullptr;
    HWND m_hGeneral = nullptr;
    HWND m_hEditor = nullptr;
};

}  // namespace opttest
