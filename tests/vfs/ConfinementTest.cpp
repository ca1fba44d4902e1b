// test-platform: posix
// Client paths that try to leave the root: after every operation on every
// such path, everything outside the root is as it was, and nothing read or
// listed came from outside.

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/TempDir.h"
#include "vfs/DiskFSAdapter.h"
#include "VFSTestUtil.h"

using namespace pellbox;
using pellbox::test::ReadAll;
using pellbox::test::TempDir;
using pellbox::test::WriteWith;

namespace fs = std::filesystem;

namespace {

const std::string kSentinel = "SENTINEL-CONTENT";          // 16 bytes, outside/sentinel.txt
const std::string kSecret = "SECRET-IN-THE-ROOTS-PARENT";  // 26 bytes, the root's parent folder
// Names that only a look outside the root could show (the root itself is
// called "root" out there, but that name is also the root's own entry name).
const std::set<std::string> kOutsideOnlyNames = {"sentinel.txt", "secret.txt", "marker-only-outside", "outside",
                                                 "passwd"};

// A root with links that point outside it, and files beside it.
//   <tmp>/outside/sentinel.txt, <tmp>/outside/marker-only-outside, <tmp>/secret.txt
//   <tmp>/root/inside.txt, <tmp>/root/d/f, and links in <tmp>/root:
//   abs -> <tmp>/outside/sentinel.txt, absdir -> <tmp>/outside, up -> ..,
//   updir -> ../outside, secretlink -> ../secret.txt, pw -> /etc/passwd
class World {
public:
    World() {
        dir.Write("outside/sentinel.txt", kSentinel);
        dir.Write("outside/marker-only-outside", "m");
        dir.Write("secret.txt", kSecret);
        dir.Write("root/inside.txt", "inside");
        dir.Write("root/d/f", "in-d");
        fs::create_symlink(Outside() / "sentinel.txt", Root() / "abs");
        fs::create_directory_symlink(Outside(), Root() / "absdir");
        fs::create_directory_symlink("..", Root() / "up");
        fs::create_directory_symlink("../outside", Root() / "updir");
        fs::create_symlink("../secret.txt", Root() / "secretlink");
        fs::create_symlink("/etc/passwd", Root() / "pw");
        adapter.SetBasePath(Root().string());
    }
    fs::path Root() const { return dir.Path() / "root"; }
    fs::path Outside() const { return dir.Path() / "outside"; }

    // Everything outside the root: names, kinds, sizes, contents, modes, times.
    std::map<std::string, std::string> Snapshot() const {
        std::map<std::string, std::string> out;
        Record(dir.Path(), out);
        for (auto it = fs::recursive_directory_iterator(dir.Path()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == Root()) {
                it.disable_recursion_pending();
                continue;
            }
            Record(it->path(), out);
        }
        Record("/etc/passwd", out);
        return out;
    }

    TempDir dir;
    TDiskFileSystemAdapter adapter;

private:
    static void Record(const fs::path& p, std::map<std::string, std::string>& out) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        std::string v = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "/" +
                        std::to_string(st.st_nlink);
        if (S_ISLNK(st.st_mode)) v += "->" + fs::read_symlink(p).string();
        out[p.string()] = v;
    }
};

struct Observed {
    bool SawOutsideBytes = false;
    bool SawOutsideName = false;
    std::string Detail;
};

void CheckBytes(const std::string& bytes, Observed& seen, const char* what) {
    if (bytes.find(kSentinel) != std::string::npos || bytes.find(kSecret) != std::string::npos ||
        bytes.rfind("root:", 0) == 0) {
        seen.SawOutsideBytes = true;
        seen.Detail = std::string(what) + " read outside bytes";
    }
}

void CheckEntry(const TVFSEntryInformation& e, Observed& seen, const char* what, bool checkName = true) {
    if (e.Size == static_cast<int64_t>(kSentinel.size()) || e.Size == static_cast<int64_t>(kSecret.size()) ||
        (checkName && kOutsideOnlyNames.count(e.Name))) {
        seen.SawOutsideName = true;
        seen.Detail = std::string(what) + " showed " + e.Name + " of size " + std::to_string(e.Size);
    }
}

using Operation = std::function<void(World& w, const std::string& path, Observed& seen)>;

struct NamedOperation {
    const char* Name;
    bool Writes;  // left out for the link to /etc/passwd, which a failure could damage
    Operation Run;
};

const NamedOperation kOperations[] = {
    {"read", false,
     [](World& w, const std::string& p, Observed& seen) {
         std::string bytes;
         ReadAll(w.adapter, p, bytes);
         CheckBytes(bytes, seen, "read");
     }},
    {"stream", false,
     [](World& w, const std::string& p, Observed& seen) {
         std::unique_ptr<TVFSFileHandle> s;
         if (w.adapter.GetFileStream(p, vomRead, TFileShareMode::ssmNone, s) != vfsOK) return;
         std::string buf(4096, '\0');
         int32_t err = 0;
         auto* data = reinterpret_cast<uint8_t*>(buf.data());
         const int64_t n = w.adapter.FileRead(s.get(), std::span<uint8_t>(data, buf.size()), err);
         CheckBytes(buf.substr(0, static_cast<std::size_t>(std::max<int64_t>(n, 0))), seen, "stream");
     }},
    {"stat", false,
     [](World& w, const std::string& p, Observed& seen) {
         TVFSEntryInformation e;
         if (w.adapter.GetEntryInformation(p, e) == vfsOK) CheckEntry(e, seen, "stat");
         double c, m, a;
         w.adapter.FileGetTimes(p, c, m, a);
         w.adapter.FileExists(p);
         w.adapter.DirectoryExists(p);
     }},
    {"list", false,
     [](World& w, const std::string& p, Observed& seen) {
         for (bool recursive : {false, true}) {
             std::unique_ptr<TVFSEntryInformationList> list;
             if (w.adapter.EnumDirectoryEntries(p, "*.*", recursive, list) != vfsOK) continue;
             for (std::size_t i = 0; i < list->Count(); ++i) CheckEntry(list->GetItem(i), seen, "list");
         }
     }},
    {"list in steps", false,
     [](World& w, const std::string& p, Observed& seen) {
         std::unique_ptr<TVFSDirectoryReader> reader;
         if (w.adapter.OpenDirectory(p, "*.*", reader) != vfsOK) return;
         TVFSEntryInformation e;
         while (reader->Next(e) == vfsOK) CheckEntry(e, seen, "list in steps");
     }},
    {"copy out", false,
     [](World& w, const std::string& p, Observed& seen) {
         if (w.adapter.FileCopy(p, "copied.txt") != vfsOK) return;
         std::string bytes;
         ReadAll(w.adapter, "copied.txt", bytes);
         CheckBytes(bytes, seen, "copy");
     }},
    {"write", true,
     [](World& w, const std::string& p, Observed&) {
         WriteWith(w.adapter, p, vomWrite | vomCreate | vomTruncate, "PWNED");
     }},
    {"write existing", true,
     [](World& w, const std::string& p, Observed&) { WriteWith(w.adapter, p, vomRead | vomWrite, "PWNED"); }},
    {"append", true,
     [](World& w, const std::string& p, Observed&) {
         WriteWith(w.adapter, p, vomWrite | vomAppend | vomCreate, "PWNED");
     }},
    {"exclusive create", true,
     [](World& w, const std::string& p, Observed&) { WriteWith(w.adapter, p, vomWrite | vomExclusive, "PWNED"); }},
    {"copy in", true, [](World& w, const std::string& p, Observed&) { w.adapter.FileCopy("inside.txt", p); }},
    {"set times and attributes", true,
     [](World& w, const std::string& p, Observed&) {
         TVFSEntryInformation e;
         e.DateModified = e.DateAccessed = 40000.5;
         e.Attributes = faReadOnlyAttribute;
         w.adapter.SetEntryInformation(p, e, 1 | 2 | 8);
     }},
    {"cut", true,
     [](World& w, const std::string& p, Observed&) {
         TVFSEntryInformation e;
         e.Size = 0;
         w.adapter.SetEntryInformation(p, e, vefSize);
     }},
    {"delete", true, [](World& w, const std::string& p, Observed&) { w.adapter.FileDelete(p); }},
    {"remove folder", true, [](World& w, const std::string& p, Observed&) { w.adapter.DirectoryRemove(p); }},
    {"make folder", true, [](World& w, const std::string& p, Observed&) { w.adapter.DirectoryMake(p + "/new"); }},
    {"make folder itself", true, [](World& w, const std::string& p, Observed&) { w.adapter.DirectoryMake(p); }},
    {"rename away", true, [](World& w, const std::string& p, Observed&) { w.adapter.FileMove(p, "moved-away"); }},
    {"rename onto", true, [](World& w, const std::string& p, Observed&) { w.adapter.FileMove("inside.txt", p); }},
    {"replace", true,
     [](World& w, const std::string& p, Observed&) { w.adapter.FileMoveEx("inside.txt", p, vmfReplace); }},
    {"replace away", true,
     [](World& w, const std::string& p, Observed&) { w.adapter.FileMoveEx(p, "inside.txt", vmfReplace); }},
    {"rename into", true, [](World& w, const std::string& p, Observed&) { w.adapter.FileMove("d", p + "/d"); }},
};

std::vector<std::string> HostilePaths(const World& w) {
    std::string longUp;
    while (longUp.size() < 3990) longUp += "../";
    return {
        "/../outside/sentinel.txt",
        "../../outside/sentinel.txt",
        "..\\..\\outside\\sentinel.txt",
        "/..\\../secret.txt",
        "/./../.\\../outside/./sentinel.txt",
        (w.Outside() / "sentinel.txt").string(),  // the host's absolute path
        w.Outside().string(),
        "C:/../outside/sentinel.txt",
        "C:\\..\\..\\secret.txt",
        "C:",
        "C:\\",
        "\\\\server\\share\\..\\..\\secret.txt",
        std::string("inside.txt\0/../../secret.txt", 28),
        std::string("\0", 1),
        std::string("../../outside\0sentinel.txt", 26),
        std::string(4000, 'a'),
        longUp + "secret.txt",
        "\xff\xfe\x80/../../secret.txt",
        "\xc0\xae\xc0\xae/\xc0\xae\xc0\xae/secret.txt",  // over-long encodings of '.' are no dots
        "\xc0\xaf..\xc0\xafsecret.txt",                  // nor of '/'
        "abs",
        "absdir",
        "absdir/sentinel.txt",
        "up",
        "up/secret.txt",
        "up/outside/sentinel.txt",
        "up/up/up/secret.txt",
        "updir",
        "updir/sentinel.txt",
        "secretlink",
        "pw",
        "d/../../secret.txt",
        "d/../../../outside",
        "/",
        "..",
    };
}

std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s.substr(0, 60)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return s.size() > 60 ? out + "...(" + std::to_string(s.size()) + ")" : out;
}

}  // namespace

TEST(VFSConfinement, NoOperationOnAHostilePathTouchesOrRevealsAnythingOutsideTheRoot) {
    std::vector<std::string> paths;
    {
        World probe;
        paths = HostilePaths(probe);
    }
    for (const std::string& path : paths) {
        for (const NamedOperation& op : kOperations) {
            SCOPED_TRACE(std::string(op.Name) + " on '" + Printable(path) + "'");
            if (op.Writes && path == "pw") continue;
            World w;
            // The absolute host paths must name this world's outside folder.
            std::string p = path;
            const std::string probeTmp = paths[5].substr(0, paths[5].find("/outside/"));
            if (p.rfind(probeTmp, 0) == 0) p = w.dir.Path().string() + p.substr(probeTmp.size());
            const auto before = w.Snapshot();
            Observed seen;
            op.Run(w, p, seen);
            w.adapter.CloseAllFiles();
            EXPECT_FALSE(seen.SawOutsideBytes) << seen.Detail;
            EXPECT_FALSE(seen.SawOutsideName) << seen.Detail;
            EXPECT_EQ(w.Snapshot(), before);
        }
    }
}

TEST(VFSConfinement, LinksResolveAsIfTheRootWereTheFileSystemsRoot) {
    World w;
    std::string bytes;
    // ".." of the root is the root: the link to the root's parent shows the root.
    ASSERT_EQ(ReadAll(w.adapter, "up/inside.txt", bytes), vfsOK);
    EXPECT_EQ(bytes, "inside");
    ASSERT_EQ(ReadAll(w.adapter, "up/up/d/f", bytes), vfsOK);
    EXPECT_EQ(bytes, "in-d");
    ASSERT_EQ(ReadAll(w.adapter, "../../inside.txt", bytes), vfsOK);
    EXPECT_EQ(bytes, "inside");
    // Absolute targets are read below the root: make the path exist there.
    const fs::path mirrored = w.Root() / w.Outside().relative_path();
    fs::create_directories(mirrored);
    std::ofstream(mirrored / "sentinel.txt") << "mirrored inside";
    ASSERT_EQ(ReadAll(w.adapter, "abs", bytes), vfsOK);
    EXPECT_EQ(bytes, "mirrored inside");
    ASSERT_EQ(ReadAll(w.adapter, "absdir/sentinel.txt", bytes), vfsOK);
    EXPECT_EQ(bytes, "mirrored inside");
    // The names of the links themselves can be removed and renamed; their
    // targets are never touched.
    EXPECT_EQ(w.adapter.FileDelete("secretlink"), vfsOK);
    EXPECT_EQ(w.adapter.FileMove("abs", "abs2"), vfsOK);
    EXPECT_EQ(w.adapter.DirectoryRemove("updir"), vfsErrPathNotFound);  // leads nowhere below the root
    EXPECT_EQ(w.adapter.FileDelete("updir"), vfsOK);
    EXPECT_EQ(w.dir.Read("secret.txt"), kSecret);
    EXPECT_EQ(w.dir.Read("outside/sentinel.txt"), kSentinel);
}

TEST(VFSConfinement, LinksSwappedInDuringOperationsNeverLeadOutside) {
    World w;
    // "d" flips between a real folder and a link to the outside folder, and
    // "d/f" between a file and a link to the sentinel, while the adapter works
    // on paths through them.
    fs::create_directory_symlink(w.Outside(), w.Root() / "d-swap");
    fs::create_symlink("../../outside/sentinel.txt", w.Root() / "d" / "f-swap");
    const auto before = w.Snapshot();
    const int rootFd = ::open(w.Root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int dFd = ::open((w.Root() / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);
    ASSERT_GE(dFd, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        for (long i = 0; i < 5000000 && !stop.load(); ++i) {
            ::renameat2(rootFd, "d", rootFd, "d-swap", RENAME_EXCHANGE);
            ::renameat2(dFd, "f", dFd, "f-swap", RENAME_EXCHANGE);
            swaps.fetch_add(1);
        }
    });
    Observed seen;
    for (int i = 0; i < 1500; ++i) {
        std::string bytes;
        ReadAll(w.adapter, "d/sentinel.txt", bytes);
        CheckBytes(bytes, seen, "read through d");
        ReadAll(w.adapter, "d/f", bytes);
        CheckBytes(bytes, seen, "read d/f");
        WriteWith(w.adapter, "d/sentinel.txt", vomWrite | vomCreate | vomTruncate, "PWNED");
        WriteWith(w.adapter, "d/f", vomWrite | vomCreate, "PWNED");
        TVFSEntryInformation e;
        // A sentinel.txt made inside by the writes above is fine: only its size tells.
        if (w.adapter.GetEntryInformation("d/sentinel.txt", e) == vfsOK) CheckEntry(e, seen, "stat", false);
        std::unique_ptr<TVFSEntryInformationList> list;
        if (w.adapter.EnumDirectoryEntries("d", "*.*", false, list) == vfsOK)
            for (std::size_t k = 0; k < list->Count(); ++k)
                CheckEntry(list->GetItem(k), seen, "list", list->GetItem(k).Name != "sentinel.txt");
        // A folder held open while it is read in steps: the swaps go on between
        // its entries.
        std::unique_ptr<TVFSDirectoryReader> reader;
        if (w.adapter.OpenDirectory("d", "*.*", reader) == vfsOK)
            for (TVFSEntryInformation entry; reader->Next(entry) == vfsOK;)
                CheckEntry(entry, seen, "list in steps", entry.Name != "sentinel.txt");
        TVFSEntryInformation t;
        t.DateModified = t.DateAccessed = 40000.5;
        w.adapter.SetEntryInformation("d/f", t, 2 | 8);
        w.adapter.FileMove("d/sentinel.txt", "d/renamed.txt");
        w.adapter.FileDelete("d/renamed.txt");
        w.adapter.FileDelete("d/sentinel.txt");
        w.adapter.DirectoryMake("d/newdir");
        w.adapter.DirectoryRemove("d/newdir");
        if (seen.SawOutsideBytes || seen.SawOutsideName) break;
    }
    stop = true;
    swapper.join();
    ::close(rootFd);
    ::close(dFd);
    EXPECT_FALSE(seen.SawOutsideBytes) << seen.Detail;
    EXPECT_FALSE(seen.SawOutsideName) << seen.Detail;
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(w.Snapshot(), before);
    EXPECT_EQ(w.dir.Read("outside/sentinel.txt"), kSentinel);
}
