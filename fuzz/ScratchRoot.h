#pragma once
// A scratch root folder for the harnesses that let the SFTP engine work on the
// real disk. Each process makes its own folder below the temporary folder
// (TMPDIR, else /dev/shm, else the system's) and removes it at its end (and
// the folders of earlier processes that ended without doing so):
//
//   <scratch>/root      the folder served, put back into its seed state by
//                       Reset (so every input starts from the same files)
//   <scratch>/outside   a bait folder beside the root, with one file and links
//                       from the root pointing at it
//
// Nothing the server does may reach beyond the root. Check aborts the process
// when the scratch folder holds anything but these two entries, when the bait
// changed, or when the kernel reported any access at all below "outside"
// (inotify: opens, reads, writes, attribute changes, new or removed names).
// File sizes are capped for the whole process (RLIMIT_FSIZE, with SIGXFSZ
// ignored, so an oversized write fails with EFBIG instead of killing it).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

namespace pellbox::fuzz {

class TScratchRoot {
public:
    // Largest file the server can make (bytes).
    static constexpr rlim_t kMaxFileSize = 4 << 20;

    TScratchRoot() {
        // TMPDIR when set; otherwise the shared-memory file system where there
        // is one (every input lays out its files again: on a disk that costs
        // more than the input itself).
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) base = ".";
        if (std::getenv("TMPDIR") == nullptr && access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
        RemoveStale(base);
        std::string pattern = (base / ("pellbox-fuzz-" + std::to_string(getpid()) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) Die("cannot make the scratch folder");
        FScratch = pattern;
        FRoot = FScratch / "root";
        FOutside = FScratch / "outside";
        if (mkdir(FOutside.c_str(), 0755) != 0) Die("cannot make the bait folder");
        WriteFile(FOutside / "bait", "outside the root\n");
        if (stat(FOutside.c_str(), &FOutsideStat) != 0 || stat((FOutside / "bait").c_str(), &FBaitStat) != 0)
            Die("cannot look at the bait");
        FWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (FWatch < 0 || inotify_add_watch(FWatch, FOutside.c_str(), IN_ALL_EVENTS) < 0)
            Die("cannot watch the bait folder");

        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMaxFileSize)) {
            limit.rlim_cur = kMaxFileSize;
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        Reset();
    }

    ~TScratchRoot() {
        if (FWatch >= 0) close(FWatch);
        RemoveTree(FScratch);
    }

    TScratchRoot(const TScratchRoot&) = delete;
    TScratchRoot& operator=(const TScratchRoot&) = delete;

    const std::filesystem::path& Root() const { return FRoot; }

    // Empties the root and lays out the seed files again: plain files, nested
    // folders, a FIFO, links inside the root and links aimed at the bait.
    void Reset() {
        RemoveTree(FRoot);
        if (mkdir(FRoot.c_str(), 0755) != 0) Die("cannot make the root");
        WriteFile(FRoot / "a.txt", "hello\nworld\n");
        MakeDir(FRoot / "dir");
        WriteFile(FRoot / "dir" / "b.txt", std::string(3000, 'b'));
        MakeDir(FRoot / "dir" / "sub");
        MakeDir(FRoot / "empty");
        WriteFile(FRoot / "ro.txt", "read only\n");
        chmod((FRoot / "ro.txt").c_str(), 0444);
        mkfifo((FRoot / "fifo").c_str(), 0644);
        Link("dir", FRoot / "link-dir");
        Link("a.txt", FRoot / "link-file");
        Link("../outside/bait", FRoot / "link-up");
        Link("../outside", FRoot / "link-updir");
        Link((FOutside / "bait").string(), FRoot / "link-abs");
        Link("missing", FRoot / "link-dangling");
        Link("link-loop", FRoot / "link-loop");
    }

    // Aborts when anything happened outside the root.
    void Check() {
        char events[4096];
        const ssize_t n = read(FWatch, events, sizeof events);
        if (n > 0) {
            const auto* e = reinterpret_cast<const inotify_event*>(events);
            std::fprintf(stderr, "scratch root: the bait folder was touched (mask 0x%x, name \"%s\")\n", e->mask,
                         e->len ? e->name : "");
            std::abort();
        }
        std::set<std::string> names;
        if (DIR* d = opendir(FScratch.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
            closedir(d);
        }
        if (names != std::set<std::string>{"outside", "root"}) {
            std::fprintf(stderr, "scratch root: something was made beside the root:");
            for (const auto& name : names) std::fprintf(stderr, " \"%s\"", name.c_str());
            std::fprintf(stderr, "\n");
            std::abort();
        }
        struct stat now {};
        if (stat(FOutside.c_str(), &now) != 0 || !Same(now, FOutsideStat))
            Fail("the bait folder changed");
        if (stat((FOutside / "bait").c_str(), &now) != 0 || !Same(now, FBaitStat)) Fail("the bait file changed");
    }

private:
    [[noreturn]] static void Die(const char* what) {
        std::fprintf(stderr, "scratch root: %s: %s\n", what, std::strerror(errno));
        std::abort();
    }
    [[noreturn]] static void Fail(const char* what) {
        std::fprintf(stderr, "scratch root: %s\n", what);
        std::abort();
    }
    static bool Same(const struct stat& a, const struct stat& b) {
        return a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_uid == b.st_uid &&
               a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    }
    static void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) Die("cannot write a seed file");
        if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) Die("cannot write a seed file");
        close(fd);
    }
    static void MakeDir(const std::filesystem::path& path) {
        if (mkdir(path.c_str(), 0755) != 0) Die("cannot make a seed folder");
    }
    static void Link(const std::string& target, const std::filesystem::path& path) {
        if (symlink(target.c_str(), path.c_str()) != 0) Die("cannot make a seed link");
    }
    // Folders of earlier processes that ended without removing theirs (a crash,
    // an interrupted run): their names carry the process number.
    static void RemoveStale(const std::filesystem::path& base) {
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(base, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            static const std::string prefix = "pellbox-fuzz-";
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            const pid_t pid = pid_t(std::strtol(name.c_str() + prefix.size(), nullptr, 10));
            std::error_code ignored;  // what cannot go stays: this run does not depend on it
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove_all(it->path(), ignored);
        }
    }
    // Removes a tree whatever modes the server left on its folders.
    static void RemoveTree(const std::filesystem::path& path) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (!ec) return;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
        chmod(path.c_str(), 0700);
        std::filesystem::remove_all(path, ec);
        if (ec) Die("cannot empty the root");
    }

    std::filesystem::path FScratch, FRoot, FOutside;
    struct stat FOutsideStat {};
    struct stat FBaitStat {};
    int FWatch = -1;
};

}  // namespace pellbox::fuzz
