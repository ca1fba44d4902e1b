// Windows side of the application paths (see AppPaths.h): the roaming
// application-data folder, folders and files through the wide Win32 calls.
// New folders and files inherit the access list of the user's profile, which
// gives the user (and the system's administrators) access and no one else.

#include "wire/WindowsApi.h"
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "config/AppPaths.h"
#include "crypto/CryptoCommon.h"

namespace pellbox {

namespace {

// The words of the POSIX build for the failures a settings file can meet, so
// that both builds log the same text.
std::string Win32ErrorText(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return "Permission denied";
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return "File exists";
        case ERROR_DIRECTORY:
            return "Not a directory";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        case ERROR_WRITE_PROTECT:
            return "Read-only file system";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return "Device or resource busy";
        case ERROR_FILENAME_EXCED_RANGE:
            return "File name too long";
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return "Invalid argument";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return "Cannot allocate memory";
        default:
            return "System error " + std::to_string(code);
    }
}

// An environment variable; empty when unset.
std::wstring EnvWide(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
    if (got == 0 || got >= size) return {};
    value.resize(got);
    return value;
}

bool IsFolder(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A known folder of the user, or an empty path.
std::filesystem::path KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR text = nullptr;
    std::filesystem::path folder;
    if (::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &text) == S_OK && text != nullptr)
        folder = std::filesystem::path(text);
    ::CoTaskMemFree(text);
    return folder;
}

// The environment's value when it is an absolute path, else the known folder.
std::filesystem::path EnvOrKnownFolder(const wchar_t* variable, REFKNOWNFOLDERID id) {
    const std::filesystem::path fromEnvironment(EnvWide(variable));
    if (fromEnvironment.is_absolute()) return fromEnvironment;
    return KnownFolder(id);
}

// Closes a file handle when it goes out of scope.
class THandle {
public:
    explicit THandle(HANDLE h) : FHandle(h) {}
    ~THandle() { Close(); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    bool Valid() const { return FHandle != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return FHandle; }
    // False (with the error in GetLastError) when closing failed.
    bool Close() {
        if (FHandle == INVALID_HANDLE_VALUE) return true;
        const bool ok = ::CloseHandle(FHandle) != 0;
        FHandle = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE FHandle;
};

}  // namespace

std::string UserHomeFolder() {
    std::filesystem::path home = EnvOrKnownFolder(L"USERPROFILE", FOLDERID_Profile);
    if (home.empty()) home = "C:\\";
    return PathToUtf8(home);
}

std::string DefaultRootFolder() { return "C:\\"; }

std::filesystem::path PerUserConfigFolder() { return EnvOrKnownFolder(L"APPDATA", FOLDERID_RoamingAppData); }

bool CreateFolderChain(const std::filesystem::path& folder, std::string* errorText) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path() || partial == partial.root_name()) continue;
        if (!::CreateDirectoryW(partial.c_str(), nullptr)) {
            const DWORD err = ::GetLastError();
            // A level that exists is fine, also where it may not be created
            // (a share's root, a folder of someone else's above the profile).
            if (err == ERROR_ALREADY_EXISTS || IsFolder(partial)) continue;
            if (errorText) *errorText = "cannot create the folder " + PathToUtf8(partial) + ": " + Win32ErrorText(err);
            return false;
        }
    }
    if (IsFolder(folder)) return true;
    // Something of that name is in the way (a file), or cannot be looked at.
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (errorText)
        *errorText = "cannot create the folder " + PathToUtf8(folder) + ": " +
                     Win32ErrorText(attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_ALREADY_EXISTS);
    return false;
}

bool WriteFileAtomically(const std::filesystem::path& file, const std::string& bytes, std::string* errorText) {
    auto fail = [&](const std::string& what, DWORD err) {
        if (errorText) *errorText = what + ": " + Win32ErrorText(err);
        return false;
    };
    // A name of its own for each attempt: process, counter, tick count.
    static std::atomic<unsigned> counter{0};
    std::wstring tmp;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && created == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = file.native() + L".tmp." + std::to_wstring(::GetCurrentProcessId()) + L"." +
              std::to_wstring(counter++) + L"." + std::to_wstring(::GetTickCount64());
        created = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (created == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (created == INVALID_HANDLE_VALUE)
        return fail("cannot create a temporary file next to " + PathToUtf8(file), ::GetLastError());
    THandle handle(created);
    const std::string tmpText = PathToUtf8(std::filesystem::path(tmp));
    auto discard = [&](const std::string& what, DWORD err) {
        handle.Close();
        ::DeleteFileW(tmp.c_str());
        return fail(what, err);
    };
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle.Get(), p, chunk, &written, nullptr) || written == 0)
            return discard("cannot write " + tmpText, ::GetLastError());
        p += written;
        left -= written;
    }
    if (!::FlushFileBuffers(handle.Get())) return discard("cannot flush " + tmpText, ::GetLastError());
    if (!handle.Close()) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        return fail("cannot close " + tmpText, err);
    }
    if (!::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        return fail("cannot replace " + PathToUtf8(file), err);
    }
    return true;
}

TFileRead ReadWholeFile(const std::filesystem::path& file, std::string& bytes, std::string* errorText) {
    auto failed = [&](const std::string& reason) {
        if (errorText) *errorText = reason;
        return TFileRead::frFailed;
    };
    THandle handle(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.Valid()) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return TFileRead::frMissing;
        return failed(Win32ErrorText(err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.Get(), &info)) return failed(Win32ErrorText(::GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return failed("it is a folder");
    if (::GetFileType(handle.Get()) != FILE_TYPE_DISK) return failed("it is not a regular file");
    std::string data;
    // One buffer of the file's size: reading does not leave copies of the
    // contents behind in buffers given up while growing.
    data.reserve((static_cast<size_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow) + 1);
    char chunk[4096];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(handle.Get(), chunk, sizeof chunk, &got, nullptr)) {
            const DWORD err = ::GetLastError();
            SecureZero(chunk, sizeof chunk);
            return failed(Win32ErrorText(err));
        }
        if (got == 0) break;
        data.append(chunk, got);
    }
    SecureZero(chunk, sizeof chunk);
    bytes = std::move(data);
    return TFileRead::frRead;
}

}  // namespace pellbox
