#include "vfs/VFSPath.h"

namespace pellbox {

namespace {

bool IsSeparator(char c, const TVFSPathRules& rules) {
    return c == rules.Separator || (rules.Separator2 != 0 && c == rules.Separator2);
}

void AppendTokens(std::string_view path, const TVFSPathRules& rules, std::vector<std::string>& tokens) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || IsSeparator(path[i], rules)) {
            if (i > start) tokens.emplace_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
}

bool IsUncStart(std::string_view s) { return s.size() >= 3 && s[0] == '\\' && s[1] == '\\'; }

// Removes "." and ".." tokens in order; a ".." also removes the token before
// it when that token's index is at least `keep` and it is not a drive token
// (drive tokens count only with IsWindows).
void ApplyDots(std::vector<std::string>& tokens, std::size_t keep, bool isWindows) {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (std::string& t : tokens) {
        if (t == ".") continue;
        if (t == "..") {
            if (!out.empty() && out.size() - 1 >= keep && !(isWindows && IsDriveToken(out.back()))) out.pop_back();
            continue;
        }
        out.push_back(std::move(t));
    }
    tokens = std::move(out);
}

}  // namespace

std::vector<std::string> SplitPathTokens(std::string_view path, const TVFSPathRules& rules) {
    std::vector<std::string> tokens;
    AppendTokens(path, rules, tokens);
    return tokens;
}

bool IsDriveToken(std::string_view token) {
    return token.size() == 2 && token[1] == ':' &&
           ((token[0] >= 'A' && token[0] <= 'Z') || (token[0] >= 'a' && token[0] <= 'z'));
}

std::string JoinAndConfinePath(std::string_view base, std::string_view path, const TVFSPathRules& rules,
                               bool confine) {
    std::vector<std::string> tokens;
    AppendTokens(base, rules, tokens);
    const std::size_t baseCount = confine ? tokens.size() : 0;
    AppendTokens(path, rules, tokens);
    // Deleting the first "." or ".." again and again is the same as one pass
    // from the left that keeps what survives.
    ApplyDots(tokens, baseCount, rules.IsWindows);

    std::string result;
    if (rules.IsWindows && (IsUncStart(base) || IsUncStart(path)))
        result = "\\\\";
    else if (tokens.empty() || !(rules.IsWindows && IsDriveToken(tokens.front())))
        result.assign(1, rules.Separator);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) result += rules.Separator;
        result += tokens[i];
    }
    if (rules.IsWindows && IsDriveToken(result)) result += rules.Separator;
    return result;
}

std::vector<std::string> ConfinedClientTokens(std::string_view path, const TVFSPathRules& rules) {
    std::vector<std::string> tokens;
    AppendTokens(path, rules, tokens);
    ApplyDots(tokens, 0, rules.IsWindows);
    return tokens;
}

}  // namespace pellbox
