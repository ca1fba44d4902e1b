#include "vfs/VFSMask.h"

#include <cstdint>

namespace pellbox {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 1 when it is not a valid one.
std::size_t CharLength(std::string_view s, std::size_t i) {
    const auto b = static_cast<uint8_t>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (len == 1 || i + len > s.size()) return 1;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return 1;
    return len;
}

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameChar(std::string_view a, std::string_view b, bool caseSensitive) {
    if (a.size() != b.size()) return false;
    if (a.size() == 1 && !caseSensitive) return FoldAscii(a[0]) == FoldAscii(b[0]);
    return a == b;
}

// Wildcard match with backtracking to the last "*" only, which is enough
// because a "*" can absorb any run.
bool WildcardMatch(std::string_view name, std::string_view mask, bool caseSensitive) {
    std::size_t n = 0, m = 0;
    std::size_t starMask = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = ++m;
            starName = n;
            continue;
        }
        if (m < mask.size()) {
            const std::size_t nl = CharLength(name, n);
            const std::size_t ml = CharLength(mask, m);
            if (mask[m] == '?' || SameChar(name.substr(n, nl), mask.substr(m, ml), caseSensitive)) {
                n += nl;
                m += mask[m] == '?' ? 1 : ml;
                continue;
            }
        }
        if (starMask == std::string_view::npos) return false;
        // Let the last "*" take one more character and retry after it.
        starName += CharLength(name, starName);
        n = starName;
        m = starMask;
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    return m == mask.size();
}

}  // namespace

bool MatchesDosMask(std::string_view name, std::string_view mask, bool caseSensitive) {
    if (WildcardMatch(name, mask, caseSensitive)) return true;
    if (name.find('.') != std::string_view::npos) return false;
    if (mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*")
        return WildcardMatch(name, mask.substr(0, mask.size() - 2), caseSensitive);
    if (!mask.empty() && mask.back() == '.')
        return WildcardMatch(name, mask.substr(0, mask.size() - 1), caseSensitive);
    return false;
}

namespace {

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (FoldAscii(text[i]) != prefix[i]) return false;
    return true;
}

}  // namespace

bool TVFSListingMask::Parse(const std::string& mask, bool caseSensitive, std::string& error) {
    FWildcards.clear();
    FExpression.reset();
    FCaseSensitive = caseSensitive;
    error.clear();
    if (StartsWithNoCase(mask, "regex:")) {
        auto flags = std::regex::ECMAScript;
        if (!caseSensitive) flags |= std::regex::icase;
        try {
            FExpression.emplace(mask.substr(6), flags);
        } catch (const std::regex_error&) {
            error = "Invalid regular expression in the mask";
            return false;
        }
        return true;
    }
    if (StartsWithNoCase(mask, "expr:")) {
        error = "Expression masks are not supported";
        return false;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= mask.size(); ++i) {
        if (i == mask.size() || mask[i] == '|') {
            if (i > start) FWildcards.push_back(mask.substr(start, i - start));
            start = i + 1;
        }
    }
    return !FWildcards.empty();
}

bool TVFSListingMask::Matches(std::string_view name) const {
    if (FExpression) return std::regex_search(name.begin(), name.end(), *FExpression);
    for (const std::string& w : FWildcards)
        if (MatchesDosMask(name, w, FCaseSensitive)) return true;
    return false;
}

}  // namespace pellbox
