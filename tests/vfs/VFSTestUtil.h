#pragma once
// Helpers of the file-system adapter tests: a disk adapter rooted in a fresh
// folder, a do-nothing adapter for the base class's own rules, and small
// readers and writers through an adapter.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "vfs/DiskFSAdapter.h"

namespace pellbox::test {

// A disk adapter whose root is <temp>/root; <temp> itself is outside the root.
class DiskFSFixture : public ::testing::Test {
protected:
    DiskFSFixture() {
        std::filesystem::create_directories(Root());
        adapter.SetBasePath(Root().string());
    }
    std::filesystem::path Root() const { return dir.Path() / "root"; }
    void Put(const std::string& relative, const std::string& bytes) const { dir.Write("root/" + relative, bytes); }
    std::string Get(const std::string& relative) const { return dir.Read("root/" + relative); }
    bool OnDisk(const std::string& relative) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(Root() / relative, ec));
    }

    TempDir dir;
    TDiskFileSystemAdapter adapter;
};

// The names (or full names) of a listing, in its order.
inline std::vector<std::string> Names(const TVFSEntryInformationList& list, bool full = false) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.Count(); ++i)
        out.push_back(full ? list.GetItem(i).FullName : list.GetItem(i).Name);
    return out;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A root with files, a folder two deep and an empty folder, listed by mask.
class DiskFSListing : public DiskFSFixture {
protected:
    DiskFSListing() {
        Put("a.txt", "aa");
        Put("b.TXT", "b");
        Put("c", "");
        Put("d.dat", "dddd");
        Put("s/x.txt", "x");
        Put("s/deeper/y.txt", "y");
        std::filesystem::create_directories(Root() / "empty");
    }
    std::vector<std::string> List(const std::string& mask, bool recursive = false, const std::string& path = "/") {
        std::unique_ptr<TVFSEntryInformationList> list;
        const int32_t code = adapter.EnumDirectoryEntries(path, mask, recursive, list);
        EXPECT_EQ(code, vfsOK) << mask;
        if (code != vfsOK) return {};
        EXPECT_NE(list, nullptr);
        return Names(*list, true);
    }
};

// Reads a whole file through an adapter; the code of the first failure, or 0.
inline int32_t ReadAll(TCustomFileSystemAdapter& a, const std::string& path, std::string& out,
                       TFileShareMode share = TFileShareMode::ssmDenyWrite) {
    out.clear();
    TVFSFileHandle* h = nullptr;
    int32_t code = a.FileOpen(path, vomRead, h, share);
    if (code != vfsOK) return code;
    uint8_t buf[32768];
    for (;;) {
        int32_t err = vfsOK;
        const int64_t n = a.FileRead(h, buf, err);
        if (err != vfsOK) {
            code = err;
            break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    const int32_t closeCode = a.FileClose(h);
    return code != vfsOK ? code : closeCode;
}

// Opens with the mode, writes the bytes at the start position, closes.
inline int32_t WriteWith(TCustomFileSystemAdapter& a, const std::string& path, TVFSOpenMode mode,
                         const std::string& bytes) {
    TVFSFileHandle* h = nullptr;
    int32_t code = a.FileOpen(path, mode, h, TFileShareMode::ssmDenyWrite);
    if (code != vfsOK) return code;
    int32_t err = vfsOK;
    const int64_t n =
        a.FileWrite(h, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), err);
    if (err == vfsOK && n != static_cast<int64_t>(bytes.size())) err = vfsErrWriteFailed;
    const int32_t closeCode = a.FileClose(h);
    return err != vfsOK ? err : closeCode;
}

inline std::span<const uint8_t> Bytes(const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace pellbox::test
