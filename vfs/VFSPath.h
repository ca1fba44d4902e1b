#pragma once
// Lexical path rules shared by the adapters: splitting at either separator and
// the join-and-confine rule that places a client path below a base folder.

#include <string>
#include <string_view>
#include <vector>

namespace pellbox {

struct TVFSPathRules {
    char Separator = '\\';   // main separator, used when building paths
    char Separator2 = '/';   // second separator; 0 means none
    bool IsWindows = true;   // drive tokens ("C:") and "\\server" prefixes are recognised
};

// Tokens between separators of either kind; empty tokens are dropped, quotes
// and spaces stay part of the tokens.
std::vector<std::string> SplitPathTokens(std::string_view path, const TVFSPathRules& rules);

// Exactly two characters: a letter A-Z or a-z and a colon.
bool IsDriveToken(std::string_view token);

// Joins base and client path: the tokens of both, "." dropped, ".." removing
// the token before it unless that is a drive token (with IsWindows) or, when
// confine is set, a token of the base. The result starts with the separator
// (or "\\" for a UNC base or path, or nothing before a drive token), has no
// separator at the end, and is a lone separator for an empty list.
std::string JoinAndConfinePath(std::string_view base, std::string_view path, const TVFSPathRules& rules,
                               bool confine);

// The tokens of a client path confined at its top: "." dropped, ".." removes
// the token before it and is dropped at the top. With IsWindows false a drive
// token is an ordinary name.
std::vector<std::string> ConfinedClientTokens(std::string_view path, const TVFSPathRules& rules);

}  // namespace pellbox
