// test-platform: windows
// The disk adapter's Windows side: client paths that name drives, devices,
// streams or UNC shares never reach past the root; share modes and byte-range
// locks are the system's own, binding every open of the file; names travel as
// UTF-8; attributes and times land on the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "vfs/DiskFSAdapter.h"
#include "vfs/VFSDate.h"
#include "VFSTestUtil.h"
#include "wire/WindowsApi.h"

using namespace pellbox;
using pellbox::test::Names;
using pellbox::test::ReadAll;
using pellbox::test::TempDir;
using pellbox::test::WriteWith;

namespace fs = std::filesystem;

namespace {

const std::string kSentinel = "SENTINEL-CONTENT";
const std::string kSecret = "SECRET-IN-THE-ROOTS-PARENT";
const std::set<std::string> kOutsideOnlyNames = {"sentinel.txt", "secret.txt", "outside", "win.ini", "Windows",
                                                 "system32"};

// <tmp>/outside/sentinel.txt and <tmp>/secret.txt beside the root
// <tmp>/root, which holds inside.txt and sub/f.
class WinWorld {
public:
    WinWorld() {
        fs::create_directories(Outside());
        fs::create_directories(Root() / "sub");
        std::ofstream(Outside() / "sentinel.txt", std::ios::binary) << kSentinel;
        std::ofstream(dir.Path() / "secret.txt", std::ios::binary) << kSecret;
        std::ofstream(Root() / "inside.txt", std::ios::binary) << "inside";
        std::ofstream(Root() / "sub" / "f", std::ios::binary) << "f";
        adapter.SetBasePath(Root().string());
    }
    fs::path Root() const { return dir.Path() / "root"; }
    fs::path Outside() const { return dir.Path() / "outside"; }

    // Every entry outside the root with its size, time and contents.
    std::map<std::string, std::string> OutsideSnapshot() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(dir.Path()); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path p = it->path();
            if (p == Root()) {
                it.disable_recursion_pending();
                continue;
            }
            std::string v = it->is_directory() ? "dir" : std::to_string(it->file_size());
            v += "/" + std::to_string(fs::last_write_time(p).time_since_epoch().count());
            if (it->is_regular_file()) {
                std::ifstream in(p, std::ios::binary);
                v += "/" + std::string(std::istreambuf_iterator<char>(in), {});
            }
            out[p.string()] = v;
        }
        return out;
    }

    TempDir dir;
    TDiskFileSystemAdapter adapter;
};

struct Seen {
    bool Leaked = false;
    std::string Detail;
};

void CheckRead(const std::string& what, const std::string& bytes, Seen& seen) {
    if (bytes.find(kSentinel) != std::string::npos || bytes.find(kSecret) != std::string::npos ||
        bytes.find("[fonts]") != std::string::npos) {
        seen.Leaked = true;
        seen.Detail = what + " read outside bytes";
    }
}

void CheckEntry(const std::string& what, const TVFSEntryInformation& e, Seen& seen) {
    if (kOutsideOnlyNames.count(e.Name) != 0) {
        seen.Leaked = true;
        seen.Detail = what + " showed " + e.Name;
    }
}

using Operation = std::function<void(TDiskFileSystemAdapter&, const std::string&, Seen&)>;

struct NamedOperation {
    const char* Name;
    Operation Run;
};

std::vector<NamedOperation> Operations() {
    return {
        {"read",
         [](TDiskFileSystemAdapter& a, const std::string& p, Seen& s) {
             std::string bytes;
             ReadAll(a, p, bytes, TFileShareMode::ssmNone);
             CheckRead("read", bytes, s);
         }},
        {"create and write", [](TDiskFileSystemAdapter& a, const std::string& p,
                                Seen&) { WriteWith(a, p, vomWrite | vomCreate, "CLOBBERED"); }},
        {"truncate", [](TDiskFileSystemAdapter& a, const std::string& p,
                        Seen&) { WriteWith(a, p, vomWrite | vomCreate | vomTruncate, ""); }},
        {"append", [](TDiskFileSystemAdapter& a, const std::string& p,
                      Seen&) { WriteWith(a, p, vomWrite | vomAppend, "APPENDED"); }},
        {"delete", [](TDiskFileSystemAdapter& a, const std::string& p, Seen&) { a.FileDelete(p); }},
        {"rename away", [](TDiskFileSystemAdapter& a, const std::string& p, Seen&) { a.FileMove(p, "moved-away"); }},
        {"rename onto",
         [](TDiskFileSystemAdapter& a, const std::string& p, Seen&) {
             a.FileMoveEx("inside.txt", p, vmfReplace);
         }},
        {"make folder", [](TDiskFileSystemAdapter& a, const std::string& p, Seen&) { a.DirectoryMake(p + "/made"); }},
        {"remove folder", [](TDiskFileSystemAdapter& a, const std::string& p, Seen&) { a.DirectoryRemove(p); }},
        {"list",
         [](TDiskFileSystemAdapter& a, const std::string& p, Seen& s) {
             std::unique_ptr<TVFSDirectoryReader> reader;
             if (a.OpenDirectory(p, "*", reader) != vfsOK) return;
             TVFSEntryInformation e;
             for (int i = 0; i < 1000 && reader->Next(e) == vfsOK; ++i) CheckEntry("list", e, s);
         }},
        {"stat",
         [](TDiskFileSystemAdapter& a, const std::string& p, Seen& s) {
             TVFSEntryInformation e;
             if (a.GetEntryInformation(p, e) == vfsOK && e.Size == static_cast<int64_t>(kSentinel.size())) {
                 s.Leaked = true;
                 s.Detail = "stat showed the sentinel's size";
             }
         }},
        {"set times",
         [](TDiskFileSystemAdapter& a, const std::string& p, Seen&) {
             TVFSEntryInformation e;
             e.DateModified = 1.0;
             e.Attributes = faReadOnlyAttribute;
             a.SetEntryInformation(p, e, vefModified | vefAttributes);
         }},
        {"space", [](TDiskFileSystemAdapter& a, const std::string& p, Seen&) {
             TVFSSpaceInformation info;
             a.GetSpaceInformation(p, info);
         }},
    };
}

}  // namespace

// Drives, UNC and device paths, devices with and without extensions, streams,
// "..", absolute paths of the machine: after every operation on each, all
// outside the root is as it was and nothing read or listed came from outside.
TEST(VFSConfinementWin, NoOperationOnAWindowsPathReachesOutsideTheRoot) {
    const std::vector<std::string> paths = {
        "..", "../secret.txt", "..\\secret.txt", "../outside/sentinel.txt", "sub/../../secret.txt",
        "C:\\", "C:\\windows\\win.ini", "C:secret.txt", "c:/windows/system32", "C:",
        "\\\\?\\C:\\", "\\\\?\\C:\\windows\\win.ini", "//?/C:/windows", "\\\\.\\C:", "\\\\.\\PhysicalDrive0",
        "\\\\.\\pipe\\x", "\\\\localhost\\C$\\windows\\win.ini", "\\??\\C:\\windows\\win.ini",
        "CON", "con", "CON.txt", "CON ", "con .log", "NUL", "nul.tar.gz", "AUX", "PRN", "COM1", "com9.txt",
        "LPT1", "LPT1.log", "COM\xC2\xB9", "CONIN$", "CONOUT$",
        "inside.txt:stream", "inside.txt::$DATA", "sub:stream", "new:stream", "inside.txt:stream:$DATA",
        "inside.txt.", "inside.txt ", "a<b", "a|b", "a\"b", "a*b", "a?b",
    };
    for (const std::string& path : paths) {
        WinWorld w;
        const std::string outside = (w.dir.Path() / "secret.txt").string();
        const auto before = w.OutsideSnapshot();
        for (const NamedOperation& op : Operations()) {
            SCOPED_TRACE(std::string(op.Name) + " on '" + path + "'");
            Seen seen;
            op.Run(w.adapter, path, seen);
            // The machine's own path of a file beside the root, with and
            // without its drive.
            op.Run(w.adapter, outside, seen);
            op.Run(w.adapter, outside.substr(2), seen);
            EXPECT_FALSE(seen.Leaked) << seen.Detail;
            EXPECT_EQ(w.OutsideSnapshot(), before);
        }
        // Nothing a device, stream or drive name stands for was made in the
        // root either.
        for (const auto& entry : fs::directory_iterator(w.Root())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find(':'), std::string::npos) << name << " after '" << path << "'";
            EXPECT_NE(name, "CON") << path;
        }
    }
}

// The names that Windows would read as something else are refused when
// opened for creation, and answer "not found" when looked up.
TEST(VFSConfinementWin, DeviceStreamAndDriveNamesAreRefusedOutright) {
    WinWorld w;
    const std::pair<std::string, int32_t> cases[] = {
        {"CON", vfsErrAccessDenied},     {"nul.txt", vfsErrAccessDenied}, {"COM1", vfsErrAccessDenied},
        {"lpt1.log", vfsErrAccessDenied}, {"f:stream", vfsErrAccessDenied}, {"C:", vfsErrAccessDenied},
        {"x.", vfsErrAccessDenied},       {"x ", vfsErrAccessDenied},       {"a*b", vfsErrAccessDenied},
    };
    for (const auto& [name, code] : cases) {
        SCOPED_TRACE(name);
        TVFSFileHandle* h = nullptr;
        EXPECT_EQ(w.adapter.FileOpen(name, vomWrite | vomCreate, h, TFileShareMode::ssmNone), code);
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(w.adapter.OpenFileFailureMessage().find("not allowed"), std::string::npos);
        EXPECT_FALSE(w.adapter.FileExists(name));
        TVFSEntryInformation e;
        EXPECT_EQ(w.adapter.GetEntryInformation(name, e), vfsErrFileNotFound);
        EXPECT_EQ(w.adapter.DirectoryMake(name), vfsErrAccessDenied);
    }
    // Names that only look alike are ordinary names.
    for (const std::string name : {"CONSOLE", "COM10", "nul-device", "LPT", "a.CON", "x..y", ".hidden"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(WriteWith(w.adapter, name, vomWrite | vomCreate, "ok"), vfsOK);
        EXPECT_TRUE(fs::exists(w.Root() / name));
    }
}

// A second open that the first one's share mode does not allow is refused by
// the system, also for opens that do not go through the adapter, and a file
// open with a share mode that denies anything cannot be deleted or renamed.
TEST(DiskFSWin, ShareModesAreTheSystemsOwn) {
    WinWorld w;
    TDiskFileSystemAdapter second;
    second.SetBasePath(w.Root().string());
    TVFSFileHandle* writer = nullptr;
    ASSERT_EQ(w.adapter.FileOpen("inside.txt", vomWrite, writer, TFileShareMode::ssmDenyWrite), vfsOK);
    TVFSFileHandle* reader = nullptr;
    EXPECT_EQ(second.FileOpen("inside.txt", vomRead, reader, TFileShareMode::ssmDenyWrite), vfsErrSharingViolation);
    EXPECT_NE(second.OpenFileFailureMessage().find("Sharing violation"), std::string::npos)
        << second.OpenFileFailureMessage();
    const std::wstring wide = (w.Root() / "inside.txt").wstring();
    HANDLE other = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(second.FileDelete("inside.txt"), vfsErrSharingViolation);
    EXPECT_EQ(second.FileMove("inside.txt", "renamed.txt"), vfsErrSharingViolation);
    EXPECT_EQ(w.adapter.FileClose(writer), vfsOK);
    // Sharing everything (ssmNone) lets readers, writers and the removal in.
    ASSERT_EQ(w.adapter.FileOpen("inside.txt", vomRead, reader, TFileShareMode::ssmNone), vfsOK);
    TVFSFileHandle* exclusive = nullptr;  // shares nothing with the reader
    EXPECT_EQ(second.FileOpen("inside.txt", vomRead, exclusive, TFileShareMode::ssmExclusive), vfsErrSharingViolation);
    EXPECT_EQ(second.FileMove("inside.txt", "renamed.txt"), vfsOK);
    EXPECT_EQ(w.adapter.FileClose(reader), vfsOK);
    EXPECT_TRUE(fs::exists(w.Root() / "renamed.txt"));
}

// Byte-range locks are LockFileEx locks: another handle of the file, the
// adapter's or not, cannot lock the range a write lock holds.
TEST(DiskFSWin, ByteRangeLocksBindEveryHandleOfTheFile) {
    WinWorld w;
    std::ofstream(w.Root() / "big", std::ios::binary) << std::string(4096, 'x');
    TVFSFileHandle* h = nullptr;
    ASSERT_EQ(w.adapter.FileOpen("big", vomRead | vomWrite, h, TFileShareMode::ssmNone), vfsOK);
    ASSERT_EQ(w.adapter.FileLock(h, 100, 50, true), vfsOK);
    EXPECT_EQ(w.adapter.FileLock(h, 120, 10, false), vfsErrLockViolation);  // overlaps its own
    const std::wstring wide = (w.Root() / "big").wstring();
    HANDLE other = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.Offset = 140;
    EXPECT_FALSE(::LockFileEx(other, LOCKFILE_FAIL_IMMEDIATELY, 0, 20, 0, &ov));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    TDiskFileSystemAdapter second;
    second.SetBasePath(w.Root().string());
    TVFSFileHandle* h2 = nullptr;
    ASSERT_EQ(second.FileOpen("big", vomRead | vomWrite, h2, TFileShareMode::ssmNone), vfsOK);
    EXPECT_EQ(second.FileLock(h2, 0, 101, false), vfsErrLockViolation);
    EXPECT_EQ(second.FileLock(h2, 0, 100, false), vfsOK);  // up to the held range
    second.FileClose(h2);
    EXPECT_EQ(w.adapter.FileUnlock(h, 100, 50), vfsOK);
    EXPECT_EQ(w.adapter.FileUnlock(h, 100, 50), vfsErrNotLocked);
    EXPECT_TRUE(::LockFileEx(other, LOCKFILE_FAIL_IMMEDIATELY, 0, 20, 0, &ov));
    ::CloseHandle(other);
    w.adapter.FileClose(h);
}

// Names with spaces and outside ASCII go in and come out as UTF-8 and are
// wide-character names on disk; attributes and times land on the file.
TEST(DiskFSWin, NamesAttributesAndTimesAreTheFilesOwn) {
    WinWorld w;
    const std::string name = "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC.txt";  // "Grüße 日本.txt"
    ASSERT_EQ(WriteWith(w.adapter, "sub/" + name, vomWrite | vomCreate, "utf8"), vfsOK);
    EXPECT_TRUE(fs::exists(w.Root() / "sub" / fs::path(u8"Gr\u00FC\u00DFe \u65E5\u672C.txt")));
    std::unique_ptr<TVFSEntryInformationList> list;
    ASSERT_EQ(w.adapter.EnumDirectoryEntries("sub", "*", false, list), vfsOK);
    std::vector<std::string> names = Names(*list);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{name, "f"}));  // sorted by bytes: "G" before "f"

    TVFSEntryInformation e;
    e.Attributes = faReadOnlyAttribute;
    e.DateModified = UnixToVFSDate(1600000000, 123456700);
    e.DateCreated = UnixToVFSDate(1500000000, 0);
    e.DateAccessed = UnixToVFSDate(1650000000, 500000000);
    ASSERT_EQ(w.adapter.SetEntryInformation("sub/" + name, e, vefAttributes | vefModified | vefCreated | vefAccessed),
              vfsOK);
    TVFSEntryInformation back;
    ASSERT_EQ(w.adapter.GetEntryInformation("sub/" + name, back), vfsOK);
    EXPECT_EQ(back.Name, name);
    EXPECT_EQ(back.Size, 4);
    EXPECT_EQ(back.FileType, TFileType::sftFile);
    EXPECT_NE(back.Attributes & faReadOnlyAttribute, 0);
    EXPECT_DOUBLE_EQ(back.DateModified, e.DateModified);
    // (wine keeps no creation time of its own on a Linux file system, so the
    // creation time is not read back here.)
    EXPECT_DOUBLE_EQ(back.DateAccessed, e.DateAccessed);
    const DWORD attributes = ::GetFileAttributesW((w.Root() / "sub" / fs::path(u8"Gr\u00FC\u00DFe \u65E5\u672C.txt")).c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    e.Attributes = 0;
    ASSERT_EQ(w.adapter.SetEntryInformation("sub/" + name, e, vefAttributes), vfsOK);
    EXPECT_EQ(::GetFileAttributesW((w.Root() / "sub" / fs::path(u8"Gr\u00FC\u00DFe \u65E5\u672C.txt")).c_str()) &
                  FILE_ATTRIBUTE_READONLY,
              0u);
    EXPECT_EQ(WriteWith(w.adapter, "sub/" + name, vomWrite, "yes"), vfsOK);

    ASSERT_EQ(w.adapter.GetEntryInformation("/", back), vfsOK);
    EXPECT_EQ(back.FileType, TFileType::sftDirectory);
    EXPECT_EQ(back.Name, "root");
    EXPECT_EQ(w.adapter.AdjustPath("/sub/../sub/f"), w.Root().string() + "\\sub\\f");
}
