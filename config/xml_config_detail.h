// Pieces shared by the two halves of CXMLConfig (xml_config.cpp, xml_config_users.cpp):
// element paths of the store and the lock-and-catch wrapper of every public operation.
#pragma once
#include <windows.h>
#include <string>
#include "config/user_info.h"
#include "platform/raii.h"

struct IXMLDOMNode;

namespace corvane {
namespace xmlconfig {

constexpr wchar_t kUserInfoPath[] = L"/CORVANECONFIG/LOGININFO/USERINFO";
constexpr wchar_t kCurrentUserPath[] = L"/CORVANECONFIG/LOGININFO/CURRENTUSER";
constexpr wchar_t kUserPath[] = L"/CORVANECONFIG/LOGININFO/USERINFO/USER";

// Longest preferred-server entry kept for a connection.
constexpr size_t kProxEntryMax = 255;

// A USER with a text that does not fit its record field is left alone: read cut, it would be
// saved as another connection, name another server or another user, or end in half a
// character. The reader and the writers skip it alike.
bool UserElementFits(IXMLDOMNode* pUserNode);

}  // namespace xmlconfig
}  // namespace corvane
