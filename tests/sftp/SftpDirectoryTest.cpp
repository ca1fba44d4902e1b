// Directory listings: batches of at most 64 entries, within the estimate and
// the reply limit in bytes, long names in version 3 only, the end-of-list flag
// in version 6, and entries that wait for the next READDIR.

#include <gtest/gtest.h>

#include "SftpTestHarness.h"

namespace pellbox::sftptest {
namespace {

struct TListingCase {
    const char* Name;
    int Version;
    size_t Entries;
    size_t NameLength;
    size_t MaxBatch;  // the largest batch expected
    bool LongNames = true;  // the owner fills long names (counted by the estimate)
};

class SftpListing : public ::testing::TestWithParam<TListingCase> {};

TEST_P(SftpListing, AllEntriesInBatchesWithinTheLimits) {
    const auto& c = GetParam();
    TSftpHarness h;
    h.Listing.clear();
    h.LongNames = c.LongNames;
    for (size_t i = 0; i < c.Entries; ++i) {
        std::string n = std::to_string(i) + "-";
        n.resize(std::max(n.size(), c.NameLength), 'x');
        h.Listing.push_back(n);
    }
    h.Reported.SetSize(1);
    h.Reported.SetPermissions(0x81A4);
    h.Reported.SetIncludedAttributes({TSftpAttribute::saSize, TSftpAttribute::saPermissions});
    h.Init(uint32_t(c.Version));
    TReply dir = h.Client.OpenDir("/big");
    ASSERT_EQ(dir.Type, pkt::Handle);

    // Every reply must fit the packet limit; the client sees each one.
    std::vector<size_t> batches;
    size_t largestPacket = 0;
    auto names = [&] {
        std::vector<TNameEntry> all;
        for (;;) {
            TReply rep = h.Client.ReadDir(dir.Handle);
            largestPacket = std::max(largestPacket, rep.Body.size());
            if (rep.Type == pkt::Status) {
                EXPECT_TRUE(rep.IsStatus(1));
                break;
            }
            EXPECT_EQ(rep.Type, pkt::Name);
            batches.push_back(rep.Names.size());
            if (c.Version == 6) {
                EXPECT_TRUE(rep.EndOfList.has_value());
            } else {
                EXPECT_FALSE(rep.EndOfList.has_value());
            }
            for (auto& e : rep.Names) {
                EXPECT_EQ(e.LongName.empty(), c.Version > 3);
                all.push_back(std::move(e));
            }
            if (rep.EndOfList.value_or(false)) {
                // After the last batch the handle reads as exhausted.
                TReply after = h.Client.ReadDir(dir.Handle);
                EXPECT_TRUE(after.IsStatus(1));
                EXPECT_EQ(after.Message, "No files");
                break;
            }
        }
        return all;
    }();
    ASSERT_EQ(names.size(), c.Entries);
    for (size_t i = 0; i < c.Entries; ++i) EXPECT_EQ(names[i].Name, h.Listing[i]);
    EXPECT_LE(largestPacket, sftplimits::kReplyBody);
    size_t maxBatch = 0;
    for (size_t b : batches) maxBatch = std::max(maxBatch, b);
    EXPECT_EQ(maxBatch, c.MaxBatch);
    EXPECT_TRUE(h.Client.Close(dir.Handle).Ok());
}

INSTANTIATE_TEST_SUITE_P(
    Listings, SftpListing,
    ::testing::Values(
        // 200 short names: batches of 64 (the scratch records).
        TListingCase{"Short200V3", 3, 200, 8, 64}, TListingCase{"Short200V4", 4, 200, 8, 64},
        TListingCase{"Short200V6", 6, 200, 8, 64},
        // Long names: the estimate of 123880 bytes ends a batch first (it counts
        // the long names also where they are not sent).
        TListingCase{"Long200V6", 6, 200, 3000, 21}, TListingCase{"Long200V5NoLongNames", 5, 200, 3000, 41, false},
        // Names long enough that the reply limit in bytes decides: the entry that
        // would not fit waits for the next READDIR.
        TListingCase{"Huge40V3", 3, 40, 30000, 2}, TListingCase{"Huge40V6", 6, 40, 30000, 3},
        TListingCase{"Huge40V6NoLongNames", 6, 40, 30000, 4, false},
        TListingCase{"Empty", 6, 0, 8, 0}, TListingCase{"One", 3, 1, 8, 1}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(SftpListingTest, EventsOfOneBatch) {
    TSftpHarness h;
    h.Listing = {"one", "two", "three"};
    h.Init(5);
    TReply dir = h.Client.OpenDir("/d");
    EXPECT_EQ(h.Events, std::vector<std::string>{"FindFirst /d"});
    h.Events.clear();
    TReply batch = h.Client.ReadDir(dir.Handle);
    ASSERT_EQ(batch.Names.size(), 3u);
    // The first entry came with OPENDIR; the fourth call reports the end.
    EXPECT_EQ(h.Events, (std::vector<std::string>{"FindNext D1", "FindNext D1", "FindNext D1"}));
    h.Events.clear();
    EXPECT_TRUE(h.Client.ReadDir(dir.Handle).IsStatus(1));
    EXPECT_TRUE(h.Events.empty());
}

TEST(SftpListingTest, AFailingNextEntryEndsTheListingWithItsStatus) {
    TSftpHarness h;
    h.Listing = {"only"};
    h.Init(3);
    TReply dir = h.Client.OpenDir("/d");
    TReply first = h.Client.ReadDir(dir.Handle);
    ASSERT_EQ(first.Names.size(), 1u);
    TSftpHarness g;
    g.Answers["FindNext"] = {4, "Listing failed"};
    g.Init(3);
    TReply d2 = g.Client.OpenDir("/d");
    TReply b = g.Client.ReadDir(d2.Handle);  // the entry from OPENDIR
    ASSERT_EQ(b.Names.size(), 1u);
    TReply fail = g.Client.ReadDir(d2.Handle);
    EXPECT_TRUE(fail.IsStatus(1));  // the failure ended the listing in the previous batch
}

TEST(SftpListingTest, AnEntryTooLargeForAnyReplyIsSkippedWithAStatus) {
    TSftpHarness h;
    h.Listing = {"small", std::string(140000, 'L'), "after"};
    h.Init(6);
    TReply dir = h.Client.OpenDir("/d");
    TReply b1 = h.Client.ReadDir(dir.Handle);
    ASSERT_EQ(b1.Type, pkt::Name);
    ASSERT_EQ(b1.Names.size(), 1u);
    EXPECT_EQ(b1.EndOfList, false);
    TReply b2 = h.Client.ReadDir(dir.Handle);
    EXPECT_TRUE(b2.IsStatus(4));
    EXPECT_EQ(b2.Message, "Directory entry too large");
    TReply b3 = h.Client.ReadDir(dir.Handle);
    ASSERT_EQ(b3.Type, pkt::Name);
    ASSERT_EQ(b3.Names.size(), 1u);
    EXPECT_EQ(b3.Names[0].Name, "after");
}

}  // namespace
}  // namespace pellbox::sftptest
