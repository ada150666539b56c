// The per-user XML configuration: saved connections with their protected passwords and
// PINs, the current connection, the login switches, and per connection its peer and
// preferred servers. One store, g_objXMLConfig, owns the file for the whole run.
//
// Thread safety: every public operation takes the store's one lock (re-entrant). Records are
// handed out as copies, never as pointers into the list, so a reload on one thread cannot
// free a record that another thread is reading.
//
// Reading: element text is taken exactly, white space included. A USER without an alias, or
// with a text that does not fit its record field, is skipped (and left in the file as it is);
// of USER elements with one alias the first is used. Records keep remembered passwords and
// PINs protected until they are looked up.
//
// Writing: a record with a text that the file cannot hold (a control character, half a
// surrogate pair, a preferred server over 255 characters) is refused; a remembered password
// or PIN that cannot be protected exactly is stored as not remembered, with a log line. A
// save that fails leaves the document and the list as the file is (the change is undone);
// the current record, the session's, keeps what the login gave it.
//
// Files: a file that opened but did not parse (or is empty, or holds a DTD) is renamed aside as
// "<name>.bad", "<name>.bad1", ... before a new one is made; a file that could not be read
// is kept and never saved over for the rest of the run. Saves write UTF-8 with a utf-8
// declaration to "<name>.new" beside the file and move it over the old one in one step, only
// once the new file has loaded again.
#pragma once
#include <windows.h>
#include <string>
#include <vector>
#include "config/user_info.h"
#include "platform/raii.h"

struct IXMLDOMDocument;
struct IXMLDOMNode;
class CPeerServerList;

class CXMLConfig {
public:
    CXMLConfig();
    ~CXMLConfig();
    CXMLConfig(const CXMLConfig&) = delete;
    CXMLConfig& operator=(const CXMLConfig&) = delete;

    // ---- Loading and saving ----
    // Loads (or makes) the file and refills the list and the current record. False when the
    // document object cannot be created, or when a reload of the same file could not read it
    // (the store then keeps what it held).
    bool Load(const wchar_t* pszPath);
    // Writes the document to the path, or to the loaded file when none is given.
    bool Save(const wchar_t* pszPath = nullptr);
    bool IsLoaded();
    std::wstring GetFilePath();
    // The loaded file could not be read: saves to it are refused for the rest of the run.
    bool IsSaveBlocked();
    // Called after an operation that saved the file, once the store's lock is left; tests use
    // it to put another thread's work right behind a save.
    using SavedObserver = void (*)(void* pContext);
    void SetSavedObserver(SavedObserver pfn, void* pContext);

    // ---- Element text ----
    bool GetNodeText(const wchar_t* pszPath, std::wstring* pText);  // false: no such element
    bool SetNodeText(const wchar_t* pszPath, const wchar_t* pszText);  // does not save

    // ---- Login switches (setters save; false when the element is missing or the save fails) ----
    bool GetAutoLogin(std::wstring* pText);
    bool SetAutoLogin(const wchar_t* pszText);
    bool IsReconnect();
    bool SetReconnect(bool bReconnect);
    bool GetRemPassword(std::wstring* pText);
    bool SetRemPassword(const wchar_t* pszText);

    // ---- Current connection ----
    // Writes CURRENTUSER and saves; the current record is not touched.
    bool SetCurrentUser(const wchar_t* pszAlias);
    // Copy of the current record; false before the first load.
    bool GetCurrentUser(USER_INFO* pOut);
    // Overwrites the current record with a copy of the given one (memory only).
    bool SetCurrentUserRecord(const USER_INFO& user);
    bool GetCurrentPassword(wchar_t* pszOut, size_t nCapacity);

    // ---- Saved-connection list (memory) ----
    bool GetUserList(std::vector<USER_INFO>* pOut);  // copies, in list order
    int GetUserCount();
    bool FindUser(const wchar_t* pszAlias, USER_INFO* pOut = nullptr);
    bool FindUserByUserHostPort(const wchar_t* pszKey, USER_INFO* pOut = nullptr);
    // Adds a copy; false when the alias is empty or already in the list.
    bool AddUserToList(const USER_INFO& user);
    bool RemoveUserFromList(const wchar_t* pszAlias);
    // The list record with the same alias becomes a copy of the given one.
    bool UpdateListEntry(const USER_INFO& user);
    // The base, else base + "_1" ... "_512", whichever no saved connection has.
    bool MakeUniqueAlias(const wchar_t* pszBase, wchar_t* pszOut, size_t nCapacity);

    // ---- Saved connections in the file (each saves; false also when the save fails) ----
    // A password or PIN is written only when its remember flag is "1"; otherwise the element
    // is left empty.
    bool AddUser(const USER_INFO* pUser);
    // Check and add in one step: adds the record to the list and the file when no saved
    // connection has its alias; false when one has (nothing changed) or the save failed.
    bool AddUserIfNew(const USER_INFO& user);
    // The connection of a login that went through, in one step and one save: added when its
    // alias is new (secrets it does not remember left out), else, when bUpdateExisting,
    // rewritten with what the login carried (user, server, port, mode; a remembered secret
    // only where the login chose to remember or forget it; address and preferred servers
    // kept), the list record as the USER. Then it becomes CURRENTUSER and the current record
    // (with the secrets the login used). With an address given, it also takes that as its
    // forgotten-password address, in the same save.
    bool SaveConnectedUser(const USER_INFO& pending, bool bUpdateExisting, const wchar_t* pszForgotPwdUrl = nullptr);
    bool UpdateUser(const USER_INFO* pUser);
    bool UpdateUserField(const USER_INFO* pUser, const wchar_t* pszElement);
    // Deletes a saved connection in one step: every USER of the alias, its list record, and
    // CURRENTUSER with the current record when it is the current one; one save.
    enum class DeleteResult { Deleted, Unknown, SaveFailed };
    DeleteResult DeleteConnection(const wchar_t* pszAlias);
    // DeleteConnection of the record's alias; true when deleted.
    bool DeleteUser(const USER_INFO* pUser);
    // Replaces the PASSWORD text, saves, and reloads only when the save succeeded.
    bool SetUserPassword(const USER_INFO* pUser, const wchar_t* pszPassword);
    bool DeleteAllUsers();
    bool SetCurrentUserPassword(const wchar_t* pszPassword);
    bool ClearStoredSecrets();

    // ---- Peer servers (not saved until the next save) ----
    // 1 every announced entry read; 0 no USER or an announced entry missing.
    int GetPeerServers(const USER_INFO* pUser, CPeerServerList* pList);
    // 1 written; 0 no USER or the count cannot be written.
    int SetPeerServers(const USER_INFO* pUser, CPeerServerList* pList);

    // ---- Preferred servers of the current connection ----
    // Appends to the vector; 0, or 1 when there is no current record.
    int GetCurProxIPList(std::vector<std::wstring>* pEntries);
    // Replaces them in memory and in the file; 0, or 1 when there is no current record, no
    // list record or no USER for it, or when a save failed.
    int SetCurProxIPList(const std::vector<std::wstring>& entries);
    // The record's preferred servers as its saved connection's list (replaced); saves.
    bool SetUserProxServers(const USER_INFO* pUser);

    // ---- Routines that nothing in the program calls ----
    // Below the root, creates one new element per "/"-separated part of the path (after its
    // first character), each inside the one before, without looking for existing ones. No save.
    bool CreatePath(const wchar_t* pszPath);
    // Releases the document and ends COM on the calling thread (the constructor's CoInitializeEx).
    void UninitCom();

private:
    // Runs an operation under the store's lock; no exception reaches the caller. The saved
    // observer is told when the outermost operation that saved leaves the lock.
    template <typename R, typename F>
    R Locked(R fail, F&& op) {
        EnterCriticalSection(&m_csLock);
        ++m_nLockDepth;
        R result = fail;
        try {
            result = op();
        } catch (...) {
        }
        const bool bTell = --m_nLockDepth == 0 && m_bSavedUnderLock && m_pfnSaved;
        if (m_nLockDepth == 0) m_bSavedUnderLock = false;
        SavedObserver pfn = m_pfnSaved;
        void* pContext = m_pSavedContext;
        LeaveCriticalSection(&m_csLock);
        if (bTell) pfn(pContext);
        return result;
    }
    bool EnsureDocument();
    void ReleaseDocuments();
    bool LoadFile(const wchar_t* pszPath, bool* pbNewDocument, corvane::ComPtr<IStream>* pBytes);
    bool SaveLocked(const wchar_t* pszPath);
    // Saves a change to the loaded file; a save that fails undoes it (RollbackLocked).
    bool CommitLocked();
    // The document serialised as the copy to return to (one that no file holds).
    void TakeSnapshotLocked();
    void RollbackLocked();
    bool CreateDefaultDocument();
    bool InitLoginInfo();
    bool AddElementIfMissing(const wchar_t* pszPath, const wchar_t* pszName, IXMLDOMNode* pParent,
                             const wchar_t* pszIndent);
    // pCurrent, when given, receives the CURRENTUSER text (empty when there is none).
    bool ReadUsers(CUserInfoList* pList, std::wstring* pCurrent = nullptr);
    void ReadUser(IXMLDOMNode* pUserNode, CUserInfoList* pList);
    // The current record becomes a copy of the saved connection of that alias, when there is one.
    void LoadCurrentUser(const std::wstring& alias);
    bool FindUserNode(const USER_INFO* pUser, IXMLDOMNode** ppNode);
    bool FindUserNodes(const USER_INFO* pUser, std::vector<corvane::ComPtr<IXMLDOMNode>>* pNodes, bool bFirstOnly);
    bool AddUserLocked(const USER_INFO* pUser);
    bool UpdateUserLocked(const USER_INFO* pUser);
    bool AddUserToListLocked(const USER_INFO& user);
    bool AppendUserElement(IXMLDOMNode* pUserInfo, const USER_INFO& user);
    bool UpdateUserFieldLocked(IXMLDOMNode* pUserNode, const USER_INFO& user, const wchar_t* pszElement);
    void SetCurrentFromConnectedLocked(const USER_INFO& pending);
    void SetForgotPasswordUrlLocked(const wchar_t* pszAlias, const wchar_t* pszUrl);
    int SetChildText(IXMLDOMNode* pElement, const wchar_t* pszChild, const wchar_t* pszText);
    bool RemoveProxServer(IXMLDOMNode* pUserNode);
    bool WriteProxServer(IXMLDOMNode* pUserNode);
    bool WriteProxEntries(IXMLDOMNode* pUserNode, const std::vector<std::wstring>& entries);

    CUserInfoList* m_pUserList = nullptr;
    USER_INFO* m_pCurrentUser = nullptr;
    IXMLDOMDocument* m_pDocument = nullptr;
    IXMLDOMDocument* m_pCheckDocument = nullptr;  // reads each saved file back
    wchar_t m_szFilePath[MAX_PATH] = {};
    BYTE m_bDocumentCreated = 0;
    wchar_t m_szBlockedPath[MAX_PATH] = {};  // a file that could not be read: never saved over
    SavedObserver m_pfnSaved = nullptr;
    int m_nLockDepth = 0;
    bool m_bSavedUnderLock = false;
    void* m_pSavedContext = nullptr;
    // The bytes last loaded from or saved to the file, as a memory stream: what a failed save
    // returns to.
    corvane::ComPtr<IStream> m_savedBytes;
    CRITICAL_SECTION m_csLock;
};

extern CXMLConfig g_objXMLConfig;

// SetCurProxIPList on g_objXMLConfig.
int SetCurProxIPList(const std::vector<std::wstring>& entries);
