// Pieces shared by the two halves of CXMLConfig (xml_config.cpp, xml_config_users.cpp):
// element paths of the store and the lock-and-catch wrapper of every public operation.
#pragma once
#include <windows.h>
#include <string>
#include "config/user_info.h"
#include "platform/raii.h"

namespace corvane {
namespace xmlconfig {

constexpr wchar_t kUserInfoPath[] = L"/CORVANECONFIG/LOGININFO/USERINFO";
constexpr wchar_t kCurrentUserPath[] = L"/CORVANECONFIG/LOGININFO/CURRENTUSER";
constexpr wchar_t kUserPath[] = L"/CORVANECONFIG/LOGININFO/USERINFO/USER";

// A USER whose alias or host does not fit a record is left alone: read cut, it would be
// saved as another connection or name another server.
inline bool FitsUserKey(const std::wstring& alias, const std::wstring& host) {
    return alias.size() < USER_ALIAS_LEN && host.size() < USER_HOST_LEN;
}

// Runs an operation under the store's lock; no exception reaches the caller.
template <typename R, typename F>
R Guarded(CRITICAL_SECTION& cs, R fail, F&& op) {
    CritSecLock lock(cs);
    try {
        return op();
    } catch (...) {
        return fail;
    }
}

}  // namespace xmlconfig
}  // namespace corvane
