// POSIX side of the application paths (see AppPaths.h).

#include "config/AppPaths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/CryptoCommon.h"

namespace pellbox {

namespace {

std::string EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string UserHomeFolder() {
    std::string home = EnvText("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string DefaultRootFolder() { return UserHomeFolder(); }

std::filesystem::path PerUserConfigFolder() {
    // Relative values are ignored, as the XDG base-directory rules say.
    std::string xdg = EnvText("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') return std::filesystem::path(xdg);
    return std::filesystem::path(UserHomeFolder()) / ".config";
}

bool CreateFolderChain(const std::filesystem::path& folder, std::string* errorText) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (partial.empty() || partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            if (errorText) *errorText = "cannot create the folder " + partial.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    // Something of that name is in the way (a file), or cannot be looked at.
    if (errorText)
        *errorText = "cannot create the folder " + folder.string() + ": " +
                     (ec ? ec.message() : std::string(std::strerror(EEXIST)));
    return false;
}

bool WriteFileAtomically(const std::filesystem::path& file, const std::string& bytes, std::string* errorText) {
    auto fail = [&](const std::string& what, int err) {
        if (errorText) *errorText = what + ": " + std::strerror(err);
        return false;
    };
    std::string tmpl = file.string() + ".tmp.XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail("cannot create a temporary file next to " + file.string(), errno);
    ::fchmod(fd, 0600);
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(tmpl.c_str());
            return fail("cannot write " + tmpl, err);
        }
        p += n;
        left -= size_t(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail("cannot flush " + tmpl, err);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail("cannot close " + tmpl, err);
    }
    if (::rename(tmpl.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return fail("cannot replace " + file.string(), err);
    }
    // Make the rename itself durable.
    int dfd = ::open(file.parent_path().empty() ? "." : file.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

TFileRead ReadWholeFile(const std::filesystem::path& file, std::string& bytes, std::string* errorText) {
    auto failed = [&](const std::string& reason) {
        if (errorText) *errorText = reason;
        return TFileRead::frFailed;
    };
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return TFileRead::frMissing;
        return failed(std::strerror(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return failed(S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file");
    }
    std::string data;
    // One buffer of the file's size: reading does not leave copies of the
    // contents behind in buffers given up while growing.
    data.reserve(static_cast<size_t>(st.st_size) + 1);
    char chunk[4096];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return failed(std::strerror(err));
        }
        if (n == 0) break;
        data.append(chunk, size_t(n));
    }
    SecureZero(chunk, sizeof chunk);
    ::close(fd);
    bytes = std::move(data);
    return TFileRead::frRead;
}

}  // namespace pellbox
