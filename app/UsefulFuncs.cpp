#include "app/UsefulFuncs.h"

#include <charconv>

namespace pellbox {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool NonEmpty(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::string ShortVersion(const std::string& fileVersion) {
    std::string text;
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        unsigned number = 0;
        if (pos <= fileVersion.size()) {
            size_t end = fileVersion.find('.', pos);
            if (end == std::string::npos) end = fileVersion.size();
            const char* first = fileVersion.data() + pos;
            const char* last = fileVersion.data() + end;
            const auto [stop, ec] = std::from_chars(first, last, number);
            if (ec != std::errc() || stop != last) number = 0;
            pos = end + 1;
        }
        if (i > 0) text += '.';
        text += std::to_string(number);
    }
    return text;
}

bool IsStartSwitch(const std::string& arg) {
    if (arg.size() != 6 || (arg[0] != '-' && arg[0] != '/')) return false;
    static const char word[] = "start";
    for (size_t i = 0; i < 5; ++i) {
        char c = arg[i + 1];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

std::string LogLineText(const std::string& line) {
    size_t end = line.size();
    while (end > 0 && IsSpace(line[end - 1])) --end;
    std::string text;
    text.reserve(end);
    for (size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        // Control characters never reach the pane or a terminal: they could
        // break the line or start escape sequences.
        text += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
    }
    return text;
}

int32_t PortFromText(const std::string& text) {
    int32_t port = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;  // "+22" is a valid integer text too
    const auto [stop, ec] = std::from_chars(first, last, port);
    if (first == last || ec != std::errc() || stop != last) return 22;
    return port;
}

std::optional<std::string> VersionFromAnswer(int httpStatus, const std::string& body) {
    if (httpStatus != 200 || body.size() > kUpdateBodyLimit) return std::nullopt;
    const std::string text = Trimmed(body);
    int numbers = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (!IsDigit(text[i])) return std::nullopt;
        while (i < text.size() && IsDigit(text[i])) ++i;
        if (++numbers > 4) return std::nullopt;
        if (i < text.size()) {
            if (text[i] != '.' || i + 1 == text.size()) return std::nullopt;
            ++i;
        }
    }
    if (numbers == 0) return std::nullopt;
    return text;
}

bool IsUpdate(const std::string& received, const std::string& ownShortVersion) {
    return received != ownShortVersion && received != "0.0.0.0";
}

bool DisplayAvailable(const std::function<const char*(const char*)>& getEnv) {
    const bool x11 = NonEmpty(getEnv("DISPLAY"));
    const bool wayland = NonEmpty(getEnv("WAYLAND_DISPLAY"));
    const char* platform = getEnv("QT_QPA_PLATFORM");
    if (NonEmpty(platform)) {
        const std::string name(platform);
        if (name.rfind("xcb", 0) == 0) return x11;
        if (name.rfind("wayland", 0) == 0) return wayland;
        // offscreen, vnc, eglfs, linuxfb...: the person running it chose it.
        return true;
    }
    return x11 || wayland;
}

}  // namespace pellbox
