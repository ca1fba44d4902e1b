// test-platform: posix
// Listings are read from the folder as the client asks for them: OPENDIR reads
// one entry, each READDIR one batch, so an open listing costs the same whatever
// the folder holds; "." and ".." still come last.

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "server/SftpBridgeTestHarness.h"
#include "vfs/DiskFSAdapter.h"

using namespace pellbox;
using namespace pellbox::test;
namespace pkt = pellbox::sftptest::pkt;

namespace {

// A disk adapter that counts the entries its listings read from the system.
class TCountingAdapter : public TDiskFileSystemAdapter {
public:
    explicit TCountingAdapter(std::shared_ptr<std::atomic<int>> reads) : FReads(std::move(reads)) {}
    std::unique_ptr<TCustomFileSystemAdapter> Clone() const override {
        return std::make_unique<TCountingAdapter>(FReads);
    }
    int32_t OpenDirectory(const std::string& path, const std::string& mask,
                          std::unique_ptr<TVFSDirectoryReader>& reader) override {
        std::unique_ptr<TVFSDirectoryReader> inner;
        const int32_t code = TDiskFileSystemAdapter::OpenDirectory(path, mask, inner);
        if (code == vfsOK) reader = std::make_unique<TCountingReader>(std::move(inner), FReads);
        return code;
    }

private:
    class TCountingReader : public TVFSDirectoryReader {
    public:
        TCountingReader(std::unique_ptr<TVFSDirectoryReader> inner, std::shared_ptr<std::atomic<int>> reads)
            : FInner(std::move(inner)), FReads(std::move(reads)) {}
        int32_t Next(TVFSEntryInformation& entry) override {
            ++*FReads;
            return FInner->Next(entry);
        }

    private:
        std::unique_ptr<TVFSDirectoryReader> FInner;
        std::shared_ptr<std::atomic<int>> FReads;
    };
    std::shared_ptr<std::atomic<int>> FReads;
};

}  // namespace

TEST(SftpBridgeListing, EntriesAreReadAsTheClientAsksForThem) {
    TBridgeFixture f;
    constexpr int kFiles = 1000;
    std::filesystem::create_directories(f.Root() / "big");
    for (int i = 0; i < kFiles; ++i) {
        const int fd = ::open((f.Root() / "big" / ("n" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto prototype = std::make_shared<TCountingAdapter>(reads);
    f.Server.SetFileSystemAdapter(prototype);

    for (int version : {3, 6}) {
        SCOPED_TRACE(version);
        TBridgeChannel& c = f.NewChannel(version);
        *reads = 0;
        auto h = c.Client.OpenDir("/big");
        ASSERT_EQ(h.Type, pkt::Handle);
        EXPECT_EQ(reads->load(), 1) << "OPENDIR reads the first entry only";
        auto batch = c.Client.ReadDir(h.Handle);
        ASSERT_EQ(batch.Type, pkt::Name);
        EXPECT_EQ(batch.Names.size(), 64u);
        EXPECT_EQ(reads->load(), 64) << "one READDIR reads one batch";

        std::vector<std::string> names;
        for (const auto& n : batch.Names) names.push_back(n.Name);
        for (const auto& n : c.Client.ReadWholeDir(h.Handle)) names.push_back(n.Name);
        EXPECT_TRUE(c.Client.Close(h.Handle).Ok());
        ASSERT_EQ(names.size(), std::size_t(kFiles) + 2);
        EXPECT_EQ(names[kFiles], ".");
        EXPECT_EQ(names[kFiles + 1], "..");
        std::sort(names.begin(), names.begin() + kFiles);
        EXPECT_EQ(std::unique(names.begin(), names.begin() + kFiles), names.begin() + kFiles) << "each entry once";
        EXPECT_EQ(reads->load(), kFiles + 1) << "every entry read once, then the end";
        c.End();
    }
}

// An empty folder lists "." and ".."; a file or a missing folder is refused
// at OPENDIR, as before.
TEST(SftpBridgeListing, EmptyFoldersAndRefusals) {
    TBridgeFixture f;
    std::filesystem::create_directories(f.Root() / "empty");
    f.Put("file", "x");
    TBridgeChannel& c = f.NewChannel(3);
    const auto names = c.List("/empty");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].Name, ".");
    EXPECT_EQ(names[1].Name, "..");
    EXPECT_TRUE(c.Client.OpenDir("/missing").IsStatus(2));
    EXPECT_TRUE(c.Client.OpenDir("/file").IsStatus(2));
    EXPECT_EQ(c.Bridge->OpenCursorCount(), 0u);
}
