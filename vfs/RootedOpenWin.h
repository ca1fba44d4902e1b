#pragma once
// Opening below a root folder on Windows without leaving it. Client names are
// checked as text first: a ':' (drive or alternate data stream), a device name
// (CON, NUL, COM1, LPT1, ... with or without an extension), a character
// Windows does not allow in names, or a trailing dot or space is refused. The
// names are then joined below the root's final path ("\\?\C:\data\...", so
// Windows takes them literally) and opened; what was opened is checked by its
// own final path, so that a symbolic link or junction below the root that
// leads outside, or one swapped in meanwhile, is refused. A file or folder
// that a refused open created outside is removed again at once.

#include <string>
#include <utility>
#include <vector>

#include "wire/WindowsApi.h"

namespace pellbox {

// The error of an open that led outside the root (an application-defined
// number, bit 29 set, so it never meets a system one).
constexpr DWORD kErrorOutsideRoot = 0x20000001;

// A HANDLE closed at scope end.
class TWinHandle {
public:
    TWinHandle() = default;
    explicit TWinHandle(HANDLE handle) : FHandle(handle) {}
    ~TWinHandle() { Reset(); }
    TWinHandle(TWinHandle&& other) noexcept : FHandle(other.Release()) {}
    TWinHandle& operator=(TWinHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    TWinHandle(const TWinHandle&) = delete;
    TWinHandle& operator=(const TWinHandle&) = delete;

    HANDLE Get() const { return FHandle; }
    bool Valid() const { return FHandle != INVALID_HANDLE_VALUE && FHandle != nullptr; }
    HANDLE Release() { return std::exchange(FHandle, INVALID_HANDLE_VALUE); }
    void Reset(HANDLE handle = INVALID_HANDLE_VALUE);

private:
    HANDLE FHandle = INVALID_HANDLE_VALUE;
};

// Whether one name may stand below the root: 0, or ERROR_INVALID_NAME.
DWORD CheckWindowsName(const std::string& name);

// The root folder, as its final path says ("\\?\C:\data", "\\?\UNC\srv\share").
struct TWinRoot {
    std::wstring Final;
};

// Opens the root (an empty base is the process's current folder) and reads
// its final path. 0 or the system's error.
DWORD OpenWinRoot(const std::string& base, TWinRoot& root);

// The root's final path followed by the names (each checked as above). 0,
// ERROR_INVALID_NAME, or ERROR_FILENAME_EXCED_RANGE for a name longer than
// 255 UTF-16 units.
DWORD RootedWidePath(const TWinRoot& root, const std::vector<std::string>& names, std::wstring& out);

// The final path of what a handle stands for. 0 or the system's error.
DWORD FinalPathOf(HANDLE handle, std::wstring& out);

// Whether a final path is the root's or one below it, compared without case
// as Windows compares names.
bool IsWithinRoot(const TWinRoot& root, const std::wstring& finalPath);

// CreateFileW, then the check of what was opened: outside the root the handle
// is closed, a file or folder this call created is removed, and the answer is
// kErrorOutsideRoot. created (when given) tells whether the call made the file.
DWORD OpenWithinRoot(const TWinRoot& root, const std::wstring& path, DWORD access, DWORD share,
                     DWORD disposition, DWORD flags, TWinHandle& out, bool* created = nullptr);

// The last name of a wide path, as UTF-8 (for the root's own entry).
std::string LastNameOfWide(const std::wstring& path);

}  // namespace pellbox
