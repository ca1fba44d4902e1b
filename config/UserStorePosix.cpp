// POSIX side of the per-user store (see UserStore.h): integer keys of the
// section [<group>] of "Quorvex.me/Pellbox.conf" in the per-user settings
// folder, an INI file that other sections (the Qt window's own) share; those
// lines are kept as they are.

#include <charconv>
#include <sstream>
#include <vector>

#include "config/AppPaths.h"
#include "config/UserStore.h"

namespace pellbox {

namespace {

std::filesystem::path StoreFile() { return PerUserConfigFolder() / "Quorvex.me" / "Pellbox.conf"; }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool IsSection(const std::string& line) { return line.size() >= 2 && line.front() == '[' && line.back() == ']'; }

}  // namespace

bool ReadUserValues(const std::string& group, TUserValues& values) {
    std::string text;
    if (ReadWholeFile(StoreFile(), text) != TFileRead::frRead) return false;
    bool inGroup = false, found = false;
    for (const std::string& line : Lines(text)) {
        if (IsSection(line)) {
            inGroup = line == "[" + group + "]";
            found = found || inGroup;
            continue;
        }
        const size_t eq = line.find('=');
        if (!inGroup || eq == std::string::npos) continue;
        int64_t value = 0;
        const char* first = line.data() + eq + 1;
        const char* last = line.data() + line.size();
        const auto [end, ec] = std::from_chars(first, last, value);
        if (ec == std::errc() && end == last && first != last) values[line.substr(0, eq)] = value;
    }
    return found;
}

bool WriteUserValues(const std::string& group, const TUserValues& values) {
    std::string text;
    if (ReadWholeFile(StoreFile(), text) == TFileRead::frFailed) return false;
    // The other sections stay; the group's lines not written here stay too.
    std::vector<std::string> out;
    bool inGroup = false, written = false;
    auto writeValues = [&] {
        for (const auto& [name, value] : values) out.push_back(name + "=" + std::to_string(value));
        written = true;
    };
    for (const std::string& line : Lines(text)) {
        if (IsSection(line)) {
            if (inGroup && !written) writeValues();
            inGroup = line == "[" + group + "]";
            out.push_back(line);
            continue;
        }
        const size_t eq = line.find('=');
        if (inGroup && eq != std::string::npos && values.count(line.substr(0, eq)) != 0) continue;
        out.push_back(line);
    }
    if (inGroup && !written) writeValues();
    if (!written) {
        if (!out.empty() && !out.back().empty()) out.emplace_back();
        out.push_back("[" + group + "]");
        writeValues();
    }
    std::string joined;
    for (const std::string& line : out) joined += line + "\n";
    if (!CreateFolderChain(StoreFile().parent_path())) return false;
    return WriteFileAtomically(StoreFile(), joined, nullptr);
}

}  // namespace pellbox
