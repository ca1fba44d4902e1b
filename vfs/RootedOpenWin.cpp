#include "vfs/RootedOpenWin.h"

#include <array>
#include <string_view>

#include "wire/TextUTF16.h"

namespace pellbox {

namespace {

// The longest name NTFS (and most Windows file systems) keep, in UTF-16 units.
constexpr std::size_t kMaxNameLength = 255;

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (also with the superscript digits 1 to
// 3, which Windows takes as the same devices), CONIN$, CONOUT$, CLOCK$.
bool IsDeviceName(std::string_view stem) {
    static constexpr std::array<std::string_view, 7> kNames = {"CON",    "PRN",     "AUX",   "NUL",
                                                               "CONIN$", "CONOUT$", "CLOCK$"};
    for (std::string_view n : kNames)
        if (EqualNoCase(stem, n)) return true;
    if (stem.size() < 4) return false;
    const std::string_view head = stem.substr(0, 3);
    if (!EqualNoCase(head, "COM") && !EqualNoCase(head, "LPT")) return false;
    const std::string_view digit = stem.substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    // U+00B9, U+00B2, U+00B3 in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

void TWinHandle::Reset(HANDLE handle) {
    if (Valid()) ::CloseHandle(FHandle);
    FHandle = handle;
}

DWORD CheckWindowsName(const std::string& name) {
    if (name.empty()) return ERROR_INVALID_NAME;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20) return ERROR_INVALID_NAME;
        switch (c) {
            case '<':
            case '>':
            case ':':
            case '"':
            case '/':
            case '\\':
            case '|':
            case '?':
            case '*':
                return ERROR_INVALID_NAME;
            default:
                break;
        }
    }
    // Windows drops a trailing dot or space from a name, so "a." would be "a".
    if (name.back() == '.' || name.back() == ' ') return ERROR_INVALID_NAME;
    // A device name stays one with any extension and with spaces before it.
    std::string_view stem(name);
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (IsDeviceName(stem)) return ERROR_INVALID_NAME;
    return 0;
}

DWORD FinalPathOf(HANDLE handle, std::wstring& out) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return ::GetLastError();
        if (n < buffer.size()) {
            buffer.resize(n);
            out = std::move(buffer);
            return 0;
        }
        buffer.resize(n + 1);
    }
}

DWORD OpenWinRoot(const std::string& base, TWinRoot& root) {
    std::wstring wide;
    if (base.empty()) {
        wide = L".";
    } else if (!Utf8ToWide(base, wide)) {
        return ERROR_INVALID_NAME;
    }
    // "C:" (a root of a drive kept without its separator) means that drive's
    // root folder, not the drive's current folder.
    if (wide.size() == 2 && wide[1] == L':') wide += L'\\';
    TWinHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.Valid()) return ::GetLastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.Get(), &info)) return ::GetLastError();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ERROR_DIRECTORY;
    if (DWORD err = FinalPathOf(h.Get(), root.Final)) return err;
    // "\\?\C:\" keeps its separator; every other final path has none at the end.
    while (!root.Final.empty() && root.Final.back() == L'\\') root.Final.pop_back();
    return 0;
}

DWORD RootedWidePath(const TWinRoot& root, const std::vector<std::string>& names, std::wstring& out) {
    out = root.Final;
    for (const std::string& name : names) {
        if (DWORD err = CheckWindowsName(name)) return err;
        std::wstring wide;
        if (!Utf8ToWide(name, wide)) return ERROR_INVALID_NAME;
        if (wide.size() > kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
        out += L'\\';
        out += wide;
    }
    // A drive's root folder needs its separator ("\\?\C:\").
    if (names.empty() && !out.empty() && out.back() == L':') out += L'\\';
    return 0;
}

bool IsWithinRoot(const TWinRoot& root, const std::wstring& finalPath) {
    const std::size_t n = root.Final.size();
    if (finalPath.size() < n) return false;
    if (::CompareStringOrdinal(finalPath.data(), static_cast<int>(n), root.Final.data(), static_cast<int>(n),
                               TRUE) != CSTR_EQUAL)
        return false;
    if (finalPath.size() == n) return true;
    // A drive's root ("\\?\C:") is followed by its separator in every path
    // below it, as is any other root.
    return finalPath[n] == L'\\';
}

DWORD OpenWithinRoot(const TWinRoot& root, const std::wstring& path, DWORD access, DWORD share,
                     DWORD disposition, DWORD flags, TWinHandle& out, bool* created) {
    out.Reset();
    if (created != nullptr) *created = false;
    ::SetLastError(0);
    TWinHandle h(::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
    const DWORD openErr = ::GetLastError();
    if (!h.Valid()) return openErr;
    const bool made = disposition == CREATE_NEW || disposition == CREATE_ALWAYS
                          ? disposition == CREATE_NEW || openErr != ERROR_ALREADY_EXISTS
                          : disposition == OPEN_ALWAYS && openErr != ERROR_ALREADY_EXISTS;
    std::wstring final;
    if (DWORD err = FinalPathOf(h.Get(), final)) return err;
    if (!IsWithinRoot(root, final)) {
        h.Reset();
        if (made) {
            // Only what this call made is removed: it is new and empty.
            if (::DeleteFileW(final.c_str()) == 0) ::RemoveDirectoryW(final.c_str());
        }
        return kErrorOutsideRoot;
    }
    if (created != nullptr) *created = made;
    out = std::move(h);
    return 0;
}

std::string LastNameOfWide(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'\\');
    std::wstring last = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (last.empty() || last.back() == L':') last = path;
    std::string utf8;
    WideToUtf8(last, utf8);
    return utf8;
}

}  // namespace pellbox
