// Texts the SFTP bridge builds: the long names of version 3 listings, the
// mode text of attributes and the lexical absolute form of client paths.

#include <cmath>
#include <ctime>

#include "server/SftpBridge.h"
#include "vfs/VFSDate.h"

namespace pellbox {

namespace {

// Characters of UTF-8 text (continuation bytes do not count).
size_t CharCount(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first `chars` characters of UTF-8 text.
std::string FirstChars(const std::string& s, size_t chars) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == chars) return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

std::string PadRight(std::string s, size_t width) {
    const size_t n = CharCount(s);
    if (n < width) s.append(width - n, ' ');
    return s;
}

std::string PadLeft(const std::string& s, size_t width, char fill = ' ') {
    const size_t n = CharCount(s);
    return n < width ? std::string(width - n, fill) + s : s;
}

// "Mar  5 14:07" for a date within the last 180 days, "Mar  5  2023" otherwise.
std::string LongNameDate(double days, double nowDays) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Years 1 to 9999 decode; anything else (or not a number) does not.
    if (!std::isfinite(days) || days < -693593.0 || days >= 2958466.0) return "Jan  1  1970";
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    VFSDateToUnix(days, seconds, nanoseconds);  // to the nearest microsecond
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (::gmtime_r(&t, &tm) == nullptr) return "Jan  1  1970";
    std::string text = kMonths[tm.tm_mon];
    text += ' ';
    text += PadLeft(std::to_string(tm.tm_mday), 2);
    text += ' ';
    if (days >= nowDays - 180.0 && days < nowDays + 1.0)
        text += PadLeft(std::to_string(tm.tm_hour), 2, '0') + ":" + PadLeft(std::to_string(tm.tm_min), 2, '0');
    else
        text += PadLeft(std::to_string(tm.tm_year + 1900), 5);
    return text;
}

// "rwxr-x---": the nine permission letters of mode bits.
std::string PermissionLetters(uint32_t permissions) {
    static const char kLetters[] = "rwxrwxrwx";
    std::string text(9, '-');
    for (int i = 0; i < 9; ++i)
        if (permissions & (0x100u >> i)) text[size_t(i)] = kLetters[i];
    return text;
}

}  // namespace

uint32_t SftpEntryPermissions(const TVFSEntryInformation& entry, bool readOnly) {
    const bool writable = !readOnly && (entry.Attributes & faReadOnlyAttribute) == 0;
    switch (entry.FileType) {
        case TFileType::sftDirectory: return 0x4000 | 0500 | (writable ? 0200 : 0);  // the owner enters it
        case TFileType::sftFile: return 0x8000 | 0444 | (writable ? 0222 : 0);
        default: return 0x8000 | 0444;
    }
}

std::string SftpLongName(const TVFSEntryInformation& entry, bool readOnly, const std::string& ownerName,
                         const std::string& groupName, double nowDays) {
    std::string s;
    s.reserve(64 + entry.Name.size());
    s += entry.FileType == TFileType::sftDirectory ? 'd' : '-';
    s += PermissionLetters(SftpEntryPermissions(entry, readOnly));
    s += "   1 ";
    s += PadRight(FirstChars(entry.OwnerName.empty() ? ownerName : entry.OwnerName, 8), 8);
    s += ' ';
    s += PadRight(groupName, 8);
    s += ' ';
    s += PadLeft(std::to_string(entry.Size), 8);
    s += ' ';
    s += LongNameDate(entry.DateModified, nowDays);
    s += ' ';
    s += entry.Name;
    return s;
}

std::string SftpModeText(const TSftpFileAttributes& attributes) {
    return (attributes.Directory() ? "d" : "-") + PermissionLetters(attributes.Permissions());
}

std::string SftpAbsolutePath(const std::string& path) {
    std::vector<std::string> kept;
    std::string last;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(start, i - start);
        start = i + 1;
        last = part;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(std::move(part));
    }
    std::string result = "/";
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) result += '/';
        result += kept[i];
    }
    // A path that names a folder by its form keeps saying so.
    const bool folderForm = !path.empty() && (path.back() == '/' || last == "." || last == "..");
    if (folderForm && result.back() != '/') result += '/';
    return result;
}

}  // namespace pellbox
