// Framing: packets split over many reads and merged into one, the length
// limits, what happens after a framing error, and the controls a subsystem
// handler uses (pending bytes, whole packets waiting, packets per call).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "SftpTestHarness.h"

namespace pellbox::sftptest {
namespace {

std::vector<uint8_t> Packet(uint8_t type, uint32_t id, std::span<const uint8_t> fields) {
    TWireWriter w;
    w.WriteUInt32(uint32_t(1 + 4 + fields.size())).WriteByte(type).WriteUInt32(id).WriteBytes(fields);
    return w.Take();
}

std::vector<uint8_t> PathField(std::string_view path) {
    TWireWriter w;
    w.WriteString(path);
    return w.Take();
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SftpFraming, MergedAndSplitPacketsAreEachHandledOnce) {
    struct TCase {
        const char* Name;
        size_t Chunk;
    };
    for (const TCase& c : {TCase{"one read", 0}, TCase{"three reads per packet", 7}, TCase{"byte by byte", 1}}) {
        SCOPED_TRACE(c.Name);
        TSftpHarness h;
        h.Init(3);
        h.ChunkSize = c.Chunk;
        const auto bytes = Concat({Packet(pkt::Remove, 1, PathField("/one")), Packet(pkt::Remove, 2, PathField("/two"))});
        h.Client.SendBytes(bytes);
        EXPECT_EQ(h.Events, (std::vector<std::string>{"Remove /one", "Remove /two"}));
        auto r1 = h.Client.ReadReply();
        auto r2 = h.Client.ReadReply();
        ASSERT_TRUE(r1 && r2);
        EXPECT_EQ(r1->Id, 1u);
        EXPECT_EQ(r2->Id, 2u);
        EXPECT_TRUE(h.NothingSent());
        EXPECT_EQ(h.Server.PendingInputBytes(), 0u);
    }
}

TEST(SftpFraming, APartialPacketWaitsForTheRest) {
    TSftpHarness h;
    h.Init(3);
    const auto p = Packet(pkt::Remove, 9, PathField("/slow"));
    h.Client.SendBytes(std::span<const uint8_t>(p).first(3));
    EXPECT_EQ(h.Server.PendingInputBytes(), 3u);
    EXPECT_FALSE(h.Server.HasCompletePacket());
    h.Client.SendBytes(std::span<const uint8_t>(p).subspan(3, 8));
    EXPECT_EQ(h.Server.PendingInputBytes(), 11u);
    EXPECT_TRUE(h.Events.empty());
    h.Client.SendBytes(std::span<const uint8_t>(p).subspan(11));
    EXPECT_EQ(h.Events, std::vector<std::string>{"Remove /slow"});
    EXPECT_EQ(h.Server.PendingInputBytes(), 0u);
}

// Three REMOVE requests (of /a, /b and /c) for the engine's next receive, which
// the test drives itself (DataAvailable is not pumped).
void QueueThreeRemoves(TSftpHarness& h) {
    const auto bytes = Concat({Packet(pkt::Remove, 1, PathField("/a")), Packet(pkt::Remove, 2, PathField("/b")),
                               Packet(pkt::Remove, 3, PathField("/c"))});
    h.Server.OnReceive = [bytes, sent = false](TSFTPServer&, std::span<uint8_t> buf, size_t& written) mutable {
        written = 0;
        if (sent) return;
        std::copy(bytes.begin(), bytes.end(), buf.begin());
        written = bytes.size();
        sent = true;
    };
}

TEST(SftpFraming, OnePacketPerCallWhenAsked) {
    TSftpHarness h;
    h.Init(3);
    h.Server.SetMaxPacketsPerCall(1);
    QueueThreeRemoves(h);
    h.Server.DataAvailable();
    EXPECT_EQ(h.Events.size(), 1u);
    EXPECT_TRUE(h.Server.HasCompletePacket());
    h.Server.DataAvailable();
    EXPECT_EQ(h.Events.size(), 2u);
    h.Server.DataAvailable();
    EXPECT_EQ(h.Events.size(), 3u);
    EXPECT_FALSE(h.Server.HasCompletePacket());
    EXPECT_EQ(h.Server.PendingInputBytes(), 0u);
}

// Once the owner's stop check says so, a call handles no further request.
TEST(SftpFraming, StopCheckEndsTheCallAfterTheRequestInProgress) {
    TSftpHarness h;
    h.Init(3);
    bool stop = false;
    h.Server.SetStopCheck([&] { return stop; });
    h.Server.OnRemove = [&](TSFTPServer&, const std::string& path, TSftpRemoveKind, int& code, std::string&) {
        h.Events.push_back("Remove " + path);
        stop = path == "/b";
        code = 0;
    };
    QueueThreeRemoves(h);
    h.Server.DataAvailable();
    EXPECT_EQ(h.Events, (std::vector<std::string>{"Remove /a", "Remove /b"}));
    EXPECT_TRUE(h.Server.HasCompletePacket());
}

TEST(SftpFraming, LargestBodyIsAcceptedAndWriteDataIsNotLimitedLikeAString) {
    TSftpHarness h;
    h.Init(3);
    auto fh = h.OpenFile("/f").Handle;
    h.Events.clear();
    // A WRITE whose body is exactly the largest accepted (256 KiB).
    const size_t dataLength = sftplimits::kMaxBody - (1 + 4 + 8 + 8 + 4);
    std::vector<uint8_t> data(dataLength, 0x5A);
    TReply r = h.Client.Write(fh, 0, data);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(h.Events, std::vector<std::string>{"WriteFile D1 0 " + std::to_string(dataLength)});
    EXPECT_EQ(h.LastWrite, data);
}

struct TBadLength {
    const char* Name;
    uint32_t Length;
};

class SftpBadLength : public ::testing::TestWithParam<TBadLength> {};

TEST_P(SftpBadLength, EndsTheSessionAndDropsWhatFollows) {
    TSftpHarness h;
    h.Init(6);
    h.OpenFile("/f");
    h.Events.clear();
    // A length out of range, followed by bytes that would make a valid REMOVE:
    // after the framing error nothing of the stream is taken as a packet.
    TWireWriter w;
    w.WriteUInt32(GetParam().Length);
    const auto tail = Concat({w.Data(), Packet(pkt::Remove, 5, PathField("/victim"))});
    h.Client.SendBytes(tail);
    EXPECT_EQ(h.Events, (std::vector<std::string>{"Error 101 Invalid packet size", "CloseHandle D1", "Close"}));
    EXPECT_TRUE(h.NothingSent());
    EXPECT_FALSE(h.Server.Active());
    h.Client.SendBytes(Packet(pkt::Remove, 6, PathField("/victim2")));
    EXPECT_EQ(h.Events.size(), 3u);
    EXPECT_EQ(h.Server.PendingInputBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SftpBadLength,
                         ::testing::Values(TBadLength{"Zero", 0}, TBadLength{"OverTheLimit", uint32_t(sftplimits::kMaxSkippedBody + 1)},
                                           TBadLength{"Negative", 0x80000000}, TBadLength{"Max", 0xFFFFFFFF}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A request longer than the engine accepts is answered with a status to its
// id; its body is dropped as it streams in (the receive buffer does not grow
// for it), the data it carries is never read as requests, and the session
// goes on with the next request.
TEST(SftpFraming, AnOversizedRequestGetsAStatusAndItsBodyIsDropped) {
    for (size_t chunk : {size_t(0), size_t(4099), size_t(1)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        TSftpHarness h;
        h.Init(3);
        auto fh = h.OpenFile("/f").Handle;
        h.Events.clear();
        h.ChunkSize = chunk;
        const auto hidden = Packet(pkt::Remove, 77, PathField("/important"));
        // Placed where a reader of 128 KiB or of 256 KiB buffers would look
        // for the next packet (after the 29 bytes of length, type, id, handle,
        // offset and data length).
        std::vector<uint8_t> data(300000, 0);
        for (size_t at : {size_t(132072 - 29), size_t(sftplimits::kMaxBuffer - 29)})
            std::copy(hidden.begin(), hidden.end(), data.begin() + ptrdiff_t(at));
        TWireWriter w;
        w.WriteByte(pkt::Write).WriteUInt32(41).WriteString(fh).WriteUInt64(0).WriteString(data);
        const std::string text =
            "Request too long: " + std::to_string(w.Data().size()) + " bytes, at most 262144 accepted";
        if (chunk == 1) {
            // Byte by byte: the status goes out once the id is in, long before the body.
            TWireWriter len;
            len.WriteUInt32(uint32_t(w.Data().size()));
            h.Client.SendBytes(len.Data());
            h.Client.SendBytes(std::span<const uint8_t>(w.Data()).first(4));
            EXPECT_TRUE(h.NothingSent());
            h.Client.SendBytes(std::span<const uint8_t>(w.Data()).subspan(4, 1000));
            EXPECT_FALSE(h.NothingSent());
            h.Client.SendBytes(std::span<const uint8_t>(w.Data()).subspan(1004));
        } else {
            h.Client.SendPacket(w.Data());
        }
        auto status = h.Client.ReadReply();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->Id, 41u);
        EXPECT_TRUE(status->IsStatus(5)) << status->Code;  // SSH_FX_BAD_MESSAGE
        EXPECT_EQ(status->Message, text);
        EXPECT_EQ(h.Events, std::vector<std::string>{"Error 101 " + text});
        EXPECT_TRUE(h.Server.Active());
        EXPECT_EQ(h.Server.PendingInputBytes(), 0u);
        EXPECT_EQ(h.Server.ReceiveBufferSize(), sftplimits::kBufferSize);
        // The next request is a request again.
        EXPECT_TRUE(h.Client.Remove("/next").Ok());
        EXPECT_EQ(h.LastEvent(), "Remove /next");
    }
}

// Where an oversized length cannot be a request (an INIT or a VERSION is a
// few bytes), the stream is not SFTP: the session ends with the reason.
TEST(SftpFraming, AnOversizedInitEndsTheSession) {
    for (uint8_t type : {pkt::Init, pkt::Version}) {
        TSftpHarness h;
        h.Init(3);
        TWireWriter w;
        w.WriteUInt32(300000).WriteByte(type).WriteUInt32(3);
        h.Client.SendBytes(w.Data());
        ASSERT_FALSE(h.Events.empty());
        EXPECT_EQ(h.Events.front(), "Error 101 Request too long: 300000 bytes, at most 262144 accepted");
        EXPECT_EQ(h.LastEvent(), "Close");
        EXPECT_TRUE(h.NothingSent());
        EXPECT_FALSE(h.Server.Active());
    }
}

TEST(SftpFraming, EveryReplyIsOneSendOfAWholePacket) {
    TSftpHarness h;
    h.Init(4);
    const size_t before = h.Packets;
    h.Client.SendBytes(Concat({Packet(pkt::Stat, 1, Concat({PathField("/a"), {0, 0, 0, 0}})),
                               Packet(pkt::RealPath, 2, PathField(".")), Packet(99, 3, {})}));
    EXPECT_EQ(h.Packets - before, 3u);
    for (uint32_t id = 1; id <= 3; ++id) {
        auto r = h.Client.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Id, id);
    }
}

TEST(SftpFraming, RequestsBeforeInitUseVersion3Layouts) {
    TSftpHarness h;
    h.Reported.SetSize(8);
    h.Reported.Include(TSftpAttribute::saSize);
    h.Reported.SetUID(5);
    h.Reported.Include(TSftpAttribute::saUID);
    EXPECT_EQ(h.Server.ServerVersion(), 0);
    TReply r = h.Client.Stat("/early");
    ASSERT_EQ(r.Type, pkt::Attrs);
    EXPECT_EQ(r.Attrs.Flags, flag::Size | flag::UidGid);
    EXPECT_EQ(r.Attrs.Uid, 5u);
}

TEST(SftpFraming, InputBeforeOpenIsDropped) {
    TSftpHarness h;
    h.Server.Close();
    h.Events.clear();
    h.Client.SendBytes(Packet(pkt::Remove, 1, PathField("/x")));
    EXPECT_TRUE(h.Events.empty());
    EXPECT_TRUE(h.NothingSent());
}

}  // namespace
}  // namespace pellbox::sftptest

namespace pellbox::sftptest {
namespace {

// Every event runs under the engine's lock: a Close from another thread waits
// until the request in progress has been answered.
TEST(SftpLock, CloseFromAnotherThreadWaitsForTheRequestInProgress) {
    TSftpHarness h;
    h.Init(3);
    std::atomic<bool> inEvent{false};
    std::atomic<bool> closeSawEvent{true};
    std::thread closer;
    h.Server.OnClose = [&](TSFTPServer&) { closeSawEvent = inEvent.load(); };
    h.Server.OnRemove = [&](TSFTPServer&, const std::string&, TSftpRemoveKind, int&, std::string&) {
        inEvent = true;
        closer = std::thread([&] { h.Server.Close(); });
        // Give the other thread every chance to run; with the lock it cannot
        // get into Close before this event returns.
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inEvent = false;
    };
    EXPECT_TRUE(h.Client.Remove("/x").Ok());
    closer.join();
    EXPECT_FALSE(closeSawEvent.load());
    EXPECT_FALSE(h.Server.Active());
}

}  // namespace
}  // namespace pellbox::sftptest

namespace pellbox::sftptest {
namespace {

// READ data is produced in the reply packet itself and WRITE data is handed
// over where it lies in the received bytes: the engine copies neither.
TEST(SftpDataPath, ReadAndWriteDataAreNotCopied) {
    TSftpHarness h;
    h.Init(3);
    auto fh = h.OpenFile("/f").Handle;
    const uint8_t* readAt = nullptr;
    const uint8_t* sentAt = nullptr;
    const uint8_t* receiveAt = nullptr;
    const uint8_t* writeAt = nullptr;
    auto receive = h.Server.OnReceive;
    h.Server.OnReceive = [&](TSFTPServer& s, std::span<uint8_t> buf, size_t& written) {
        receive(s, buf, written);
        if (written) receiveAt = buf.data();
    };
    auto send = h.Server.OnSend;
    h.Server.OnSend = [&](TSFTPServer& s, std::span<const uint8_t> b) {
        sentAt = b.data();
        send(s, b);
    };
    h.Server.OnReadFile = [&](TSFTPServer&, TSftpData, int64_t, std::span<uint8_t> buf, size_t& read, int&,
                              std::string&) {
        readAt = buf.data();
        std::fill(buf.begin(), buf.end(), uint8_t(7));
        read = buf.size();
    };
    h.Server.OnWriteFile = [&](TSFTPServer&, TSftpData, int64_t, std::span<const uint8_t> buf, int&, std::string&) {
        writeAt = buf.data();
    };
    TReply r = h.Client.Read(fh, 0, 1000);
    ASSERT_EQ(r.Data, std::vector<uint8_t>(1000, 7));
    EXPECT_EQ(readAt, sentAt + 13);  // length, type, id, data length, then the data
    EXPECT_TRUE(h.Client.Write(fh, 0, std::vector<uint8_t>(1000, 9)).Ok());
    // The write request starts where this read of input put it: its data
    // follows length, type, id, handle, offset and data length (29 bytes).
    EXPECT_EQ(writeAt, receiveAt + 29);
}

}  // namespace
}  // namespace pellbox::sftptest
