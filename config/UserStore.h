#pragma once
// Small per-user values kept between runs outside the settings file: the
// window's placement. A platform layer: on Windows (UserStoreWin.cpp) the
// values of the per-user registry key "Software\Quorvex.me\Pellbox\<group>";
// elsewhere (UserStorePosix.cpp) the section [<group>] of the per-user
// "Quorvex.me/Pellbox.conf" below the settings folder, the file the Qt window
// keeps its own placement in.

#include <cstdint>
#include <map>
#include <string>

namespace pellbox {

// The registry key below HKEY_CURRENT_USER.
inline constexpr const wchar_t* kUserStoreKey = L"Software\\Quorvex.me\\Pellbox";

using TUserValues = std::map<std::string, int64_t>;

// The group's integer values that exist (others are left out); false when the
// group does not exist or cannot be read.
bool ReadUserValues(const std::string& group, TUserValues& values);

// Stores the values in the group (other values of the group stay); false on
// failure, which the callers do not report.
bool WriteUserValues(const std::string& group, const TUserValues& values);

}  // namespace pellbox
