// limits@openssh.com and the READ and WRITE lengths it announces: what the
// reply says, that the engine serves what it says, and that a client of any
// version that never asks sees the engine as before (but for longer READs).

#include <gtest/gtest.h>

#include "SftpTestHarness.h"

namespace pellbox::sftptest {
namespace {

struct TLimits {
    uint64_t Packet = 0, Read = 0, Write = 0, Handles = 0;
};

TLimits AskLimits(TSftpHarness& h) {
    TReply r = h.Client.Extended("limits@openssh.com", {});
    EXPECT_EQ(r.Type, pkt::ExtendedReply);
    TWireReader data(r.Data);
    TLimits l;
    l.Packet = data.ReadUInt64();
    l.Read = data.ReadUInt64();
    l.Write = data.ReadUInt64();
    l.Handles = data.ReadUInt64();
    EXPECT_TRUE(data.AtEnd());
    return l;
}

// The lengths are OpenSSH's own server's (so its client's buffer sizes fit);
// the handles are what is left of the table, or of the owner's budget when
// that is smaller.
TEST(SftpLimits, ReplyGivesTheLengthsAndTheHandlesLeft) {
    struct TCase {
        const char* Name;
        int OpenFiles;
        int64_t Budget;  // < 0: no OnRequestHandleLimit
        uint64_t Handles;
    };
    const TCase cases[] = {
        {"fresh session", 0, -1, 128},
        {"three open", 3, -1, 125},
        {"owner's budget smaller", 3, 5, 5},
        {"owner's budget larger", 3, 1000, 125},
        {"owner's budget spent", 0, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSftpHarness h;
        h.Init(3);
        if (c.Budget >= 0) h.Server.OnRequestHandleLimit = [&](TSFTPServer&, uint64_t& n) { n = uint64_t(c.Budget); };
        for (int i = 0; i < c.OpenFiles; ++i) ASSERT_EQ(h.OpenFile("/f" + std::to_string(i)).Type, pkt::Handle);
        const TLimits l = AskLimits(h);
        EXPECT_EQ(l.Packet, 262144u);
        EXPECT_EQ(l.Read, 261120u);
        EXPECT_EQ(l.Write, 261120u);
        EXPECT_EQ(l.Handles, c.Handles);
    }
}

// A READ is answered with up to the announced read length in one DATA reply;
// a longer one is cut to it. A WRITE of the announced write length is one
// request whose data reaches the owner whole.
TEST(SftpLimits, ReadAndWriteOfTheAnnouncedLengths) {
    struct TCase {
        uint32_t Asked;
        size_t Served;
    };
    for (int version : {3, 6}) {
        SCOPED_TRACE("version " + std::to_string(version));
        TSftpHarness h;
        h.FileSize = 1 << 20;
        h.Init(uint32_t(version));
        auto fh = h.OpenFile("/f").Handle;
        const TLimits l = AskLimits(h);
        for (TCase c : {TCase{32768, 32768}, TCase{32769, 32769}, TCase{200000, 200000}, TCase{261120, 261120},
                        TCase{262144, 261120}, TCase{0xFFFFFFFFu, 261120}}) {
            TReply r = h.Client.Read(fh, 5, c.Asked);
            ASSERT_EQ(r.Type, pkt::Data) << c.Asked;
            ASSERT_EQ(r.Data.size(), c.Served) << c.Asked;
            EXPECT_LE(r.Body.size(), l.Packet);
            for (size_t i = 0; i < r.Data.size(); i += 997) ASSERT_EQ(r.Data[i], uint8_t(5 + i)) << i;
        }
        std::vector<uint8_t> data(size_t(l.Write), 0xA5);
        EXPECT_TRUE(h.Client.Write(fh, 0, data).Ok());
        EXPECT_EQ(h.LastWrite, data);
    }
}

// A client that never asks for the limits: the same replies as ever up to
// 32 KiB reads, every reply but DATA within the old 128 KiB bound, and the
// buffers stay at their old size until a long READ or WRITE comes.
TEST(SftpLimits, ClientsThatDoNotAskSeeTheEngineAsBefore) {
    for (int version : {3, 4, 5, 6}) {
        SCOPED_TRACE("version " + std::to_string(version));
        TSftpHarness h;
        h.Init(uint32_t(version));
        ASSERT_NE(h.Client.FindExtension("limits@openssh.com"), nullptr);
        auto fh = h.OpenFile("/f").Handle;
        TReply r = h.Client.Read(fh, 0, 32768);
        ASSERT_EQ(r.Type, pkt::Data);
        EXPECT_EQ(r.Data.size(), 32768u);
        EXPECT_EQ(r.Body.size(), 32768u + 9);
        EXPECT_TRUE(h.Client.Write(fh, 0, std::vector<uint8_t>(32768, 1)).Ok());
        EXPECT_EQ(h.Server.ReceiveBufferSize(), sftplimits::kBufferSize);
        // A listing of long names is still cut into replies of the old size.
        h.Listing.clear();
        for (int i = 0; i < 64; ++i) h.Listing.push_back(std::string(4000, char('a' + i % 26)) + std::to_string(i));
        auto dir = h.Client.OpenDir("/d");
        ASSERT_EQ(dir.Type, pkt::Handle);
        size_t entries = 0;
        for (int guard = 0; guard < 100; ++guard) {
            TReply batch = h.Client.ReadDir(dir.Handle);
            if (batch.Type != pkt::Name) break;
            EXPECT_LE(batch.Body.size(), sftplimits::kReplyBody);
            entries += batch.Names.size();
        }
        EXPECT_EQ(entries, 64u);
    }
}

}  // namespace
}  // namespace pellbox::sftptest
