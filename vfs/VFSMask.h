#pragma once
// File-name masks in the manner of DOS: "?" matches one character, "*" any run
// of characters; a mask ending in "." or ".*" also matches a name without a dot.

#include <string_view>

namespace pellbox {

// Characters are UTF-8 code points (a byte that starts no valid sequence counts
// as one character); letters a-z are compared without case unless caseSensitive.
bool MatchesDosMask(std::string_view name, std::string_view mask, bool caseSensitive);

}  // namespace pellbox
