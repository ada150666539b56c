// CUserInfoList is declared beside USER_INFO.
#pragma once
#include "config/user_info.h"
