#pragma once
// File-name masks in the manner of DOS: "?" matches one character, "*" any run
// of characters; a mask ending in "." or ".*" also matches a name without a dot.

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace pellbox {

// Characters are UTF-8 code points (a byte that starts no valid sequence counts
// as one character); letters a-z are compared without case unless caseSensitive.
bool MatchesDosMask(std::string_view name, std::string_view mask, bool caseSensitive);

// The mask of a listing: "a|b" is two wildcard masks; "regex:..." (prefix in
// any case) a regular expression that names must contain a match of.
class TVFSListingMask {
public:
    // False for a mask that selects nothing or cannot be used (empty, only
    // separators, a bad expression, "expr:" forms), with the reason in error
    // (empty when the mask is simply empty).
    bool Parse(const std::string& mask, bool caseSensitive, std::string& error);

    // The wildcard masks (none when an expression is used).
    const std::vector<std::string>& Wildcards() const { return FWildcards; }
    // The expression, when the mask is one.
    const std::regex* Expression() const { return FExpression ? &*FExpression : nullptr; }
    // Whether a name matches the expression or any of the wildcard masks.
    bool Matches(std::string_view name) const;

private:
    std::vector<std::string> FWildcards;
    std::optional<std::regex> FExpression;
    bool FCaseSensitive = false;
};

}  // namespace pellbox
