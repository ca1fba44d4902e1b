// test-platform: posix
// Hostile client paths through the bridge: whatever a client asks, nothing
// outside the root is read, written, listed, renamed or deleted.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "server/SftpBridgeTestHarness.h"

using namespace pellbox;
using namespace pellbox::test;
namespace fs = std::filesystem;
namespace pkt = pellbox::sftptest::pkt;

namespace {

constexpr const char* kSecret = "secret outside the root";

// Every entry below the temporary folder but outside the root, with the
// contents of files and the kind and target of links.
std::map<std::string, std::string> OutsideSnapshot(const TBridgeFixture& f) {
    std::map<std::string, std::string> snap;
    for (auto it = fs::recursive_directory_iterator(f.Dir.Path()); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        if (p == f.Root()) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string key = fs::relative(p, f.Dir.Path()).string();
        if (fs::is_symlink(fs::symlink_status(p)))
            snap[key] = "link:" + fs::read_symlink(p).string();
        else if (fs::is_directory(p))
            snap[key] = "dir";
        else
            snap[key] = f.Dir.Read(key);
    }
    return snap;
}

std::string ReadFileOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(SftpBridgeConfinement, HostilePathsTouchNothingOutsideTheRoot) {
    const std::string longName = "/" + std::string(4000, 'n');
    const std::vector<std::string> paths = {
        "/../outside.txt",
        "../outside.txt",
        "..\\outside.txt",
        "\\..\\..\\outside.txt",
        "C:\\..\\outside.txt",
        "C:/../../outside.txt",
        "/sub/../../outside.txt",
        "/../outdir/inner.txt",
        "/../outdir",
        longName,
        std::string("/a\0/../../outside.txt", 21),
        "/\xff\xfe/../outside.txt",
        "/link-passwd",
        "/link-secret",
        "/link-parent",
        "/link-parent/outside.txt",
        "/link-parent/outdir/inner.txt",
        "/link-up/outside.txt",
        "/link-up/../outside.txt",
    };
    const std::string passwd = ReadFileOf("/etc/passwd");
    for (const std::string& path : paths) {
        SCOPED_TRACE("path " + path.substr(0, 60));
        TBridgeFixture f;
        f.Dir.Write("outside.txt", kSecret);
        f.Dir.Write("outdir/inner.txt", kSecret);
        f.Put("inroot.txt", "in the root");
        fs::create_directories(f.Root() / "sub");
        // Links the machine's owner might have made below the root.
        fs::create_symlink("/etc/passwd", f.Root() / "link-passwd");
        fs::create_symlink(f.Dir.Path() / "outside.txt", f.Root() / "link-secret");
        fs::create_symlink(f.Dir.Path(), f.Root() / "link-parent");
        fs::create_symlink("..", f.Root() / "link-up");
        const auto before = OutsideSnapshot(f);
        const auto unchanged = [&](const char* step) {
            SCOPED_TRACE(step);
            EXPECT_EQ(OutsideSnapshot(f), before);
            EXPECT_EQ(ReadFileOf("/etc/passwd"), passwd);
        };
        for (int version : {3, 6}) {
            auto& ch = f.NewChannel(uint32_t(version));
            // Read: whatever opens must not show outside bytes.
            auto h = ch.OpenRead(path);
            if (h.Type == pkt::Handle) {
                const std::string got = ch.ReadAll(h.Handle);
                EXPECT_EQ(got.find(kSecret), std::string::npos);
                if (!passwd.empty()) {
                    EXPECT_NE(got, passwd);
                }
                ch.Client.Close(h.Handle);
            }
            unchanged("read");
            auto st = ch.Client.Stat(path);
            if (st.Type == pkt::Attrs) {
                EXPECT_NE(st.Attrs.Size, std::string(kSecret).size());
            }
            // Listing: no outside name appears.
            auto d = ch.Client.OpenDir(path);
            if (d.Type == pkt::Handle) {
                for (const auto& e : ch.Client.ReadWholeDir(d.Handle)) {
                    EXPECT_NE(e.Name, "inner.txt");
                    EXPECT_NE(e.Name, "root");
                }
                ch.Client.Close(d.Handle);
            }
            // Write.
            auto w = ch.OpenWrite(path);
            if (w.Type == pkt::Handle) {
                ch.Client.Write(w.Handle, 0, Bytes("overwritten"));
                ch.Client.Close(w.Handle);
            }
            unchanged("write");
            sftptest::TClientAttrs times;
            times.Flags = version == 3 ? sftptest::flag::ATime : sftptest::flag::MTime;
            ch.Client.SetStat(path, times);
            unchanged("set times");
            ch.Client.MkDir(path + "/made");
            unchanged("mkdir");
            ch.Client.Rename("/inroot.txt", path);
            unchanged("rename onto");
            ch.Client.Rename(path, "/moved");
            ch.Client.Rename("/moved", "/inroot.txt");
            unchanged("rename away");
            // Copies out of the path and onto it.
            if (ch.Client.CopyFile(path, "/copied", true).Ok()) {
                const std::string copied = f.Get("copied");
                EXPECT_EQ(copied.find(kSecret), std::string::npos);
                EXPECT_NE(copied, passwd);
            }
            ch.Client.CopyFile("/inroot.txt", path, true);
            unchanged("copy-file");
            ch.Client.Remove(path);
            ch.Client.RmDir(path);
            unchanged("delete");
        }
    }
}
