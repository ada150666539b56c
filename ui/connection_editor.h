// The saved-connection page (dialog 160) of the Options dialog. Its operations are members
// of CProfile (ui/profile.h); these are the helpers both halves of the dialog share.
#pragma once
#include "ui/profile.h"

// The login-mode entries of list 1076, in LOGIN_MODE order.
extern const UINT g_uLoginModeStrings[6];

// Text (cut to the capacity, always terminated) and tag of a tree item; false when the item
// cannot be read.
bool GetTreeItemInfo(HWND hTree, HTREEITEM hItem, wchar_t* pszText, int nCapacity, PROFILE_TAG** ppTag);
// The page of that template id among the two page records, or NULL.
HWND PageOf(const PROFILE_PAGE* pPages, int nPageId);
// A write of the configuration store failed: logged and told to the user.
void ShowConfigSaveFailure();
// Port text of 1 to 65535 in plain decimal digits; false otherwise.
bool ParsePort(const wchar_t* pszText, unsigned* puPort);
