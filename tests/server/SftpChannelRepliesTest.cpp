// The SFTP engine on a real channel of an engine under test, run by its own
// thread as in the server: how its replies are cut into channel packets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "sftp/ssh/SftpHandler.h"
#include "ssh/SSHSessionTestUtil.h"

using namespace pellbox;

namespace {

std::vector<uint8_t> SftpPacket(uint8_t type, const std::function<void(TWireWriter&)>& fields) {
    TWireWriter body;
    body.WriteByte(type);
    fields(body);
    TWireWriter packet;
    packet.WriteString(body.Data());
    return packet.Take();
}

struct TSftpChannelUnderTest : TSessionUnderTest {
    uint32_t Channel = 0;
    std::unique_ptr<TSSHSubsystemThread> Thread;
    // What arrived on the channel: the data of each CHANNEL_DATA message, and
    // all of it as one SFTP byte stream.
    std::vector<size_t> MessageSizes;
    std::vector<uint8_t> Stream;

    TSftpChannelUnderTest() {
        Server.AllowedSubsystems() = {"sftp"};
        Server.OnOpenSubsystem = [this](TSSHServer&, TSSHServerTunnelConnection* c, const std::string&) {
            auto channel = std::static_pointer_cast<TSSHTunnelConnection>(c->shared_from_this());
            auto handler = TCustomSSHSubsystemHandler::CreateDelayed<TSFTPSSHSubsystemHandler>(channel);
            TSFTPServer& sftp = handler->SFTPServer();
            sftp.OnOpenFile = [](TSFTPServer&, const std::string&, TSftpFileOpenModes, TSftpFileOpenAccess, uint32_t,
                                 TSftpFileAttributes&, TSftpData& data, int& errorCode, std::string&) {
                static int file;
                data = &file;
                errorCode = 0;
            };
            sftp.OnReadFile = [](TSFTPServer&, TSftpData, int64_t offset, std::span<uint8_t> buffer, size_t& read,
                                 int& errorCode, std::string&) {
                for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(offset + int64_t(i));
                read = buffer.size();
                errorCode = 0;
            };
            sftp.OnCloseHandle = [](TSFTPServer&, TSftpData, int& errorCode, std::string&) { errorCode = 0; };
            Thread = std::make_unique<TSSHSubsystemThread>(std::move(handler), false);
        };
        Login();
        Channel = OpenSession(7, 1 << 22, 32768);
        ChannelRequest(Channel, "subsystem", true, Strings({"sftp"}));
        EXPECT_EQ(Next()[0], sshmsg::CHANNEL_SUCCESS);
    }

    ~TSftpChannelUnderTest() { Thread.reset(); }

    // Room the server's window leaves us (it starts at 2 MiB).
    uint64_t SendWindow = TSSHTunnelConnection::kLocalWindowSize;

    // Takes what the server sent (the handler's thread sends under the
    // engine's lock): channel data and window adjustments.
    void Poll() {
        std::lock_guard lock(Server.Lock());
        std::vector<uint8_t> msg;
        while (Client.ReadMessage(msg)) {
            TWireReader r(msg);
            const uint8_t type = r.ReadByte();
            r.ReadUInt32();
            if (type == sshmsg::CHANNEL_WINDOW_ADJUST) SendWindow += r.ReadUInt32();
            if (type != sshmsg::CHANNEL_DATA) continue;
            const auto data = r.ReadStringBytes(1 << 20);
            MessageSizes.push_back(data.size());
            Stream.insert(Stream.end(), data.begin(), data.end());
        }
    }

    // Sends `bytes` as channel data of at most 32 KiB a message, within the
    // window the server grants; false when it stays shut for 20 s. Everything
    // sent on the channel goes through here, so that the window counted on
    // this side is the server's.
    bool SendWithinWindow(std::span<const uint8_t> bytes) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!bytes.empty()) {
            Poll();
            const size_t n = size_t(std::min<uint64_t>({bytes.size(), 32768, SendWindow}));
            if (n == 0) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ChannelData(Channel, bytes.first(n));
            SendWindow -= n;
            bytes = bytes.subspan(n);
        }
        return true;
    }

    // Collects channel data until the stream holds `replies` SFTP packets;
    // false after 20 s.
    bool WaitForReplies(size_t replies) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            Poll();
            if (CountPackets() >= replies) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // INIT and OPEN; the file's handle.
    std::vector<uint8_t> OpenFile() {
        std::vector<uint8_t> hello = SftpPacket(1, [](TWireWriter& w) { w.WriteUInt32(3); });
        const auto open = SftpPacket(3, [](TWireWriter& w) {
            w.WriteUInt32(1).WriteString("/f").WriteUInt32(1).WriteUInt32(0);
        });
        hello.insert(hello.end(), open.begin(), open.end());
        EXPECT_TRUE(SendWithinWindow(hello));
        EXPECT_TRUE(WaitForReplies(2)) << "no VERSION and HANDLE";
        // The handle is the last field of the second reply.
        TWireReader r(std::span<const uint8_t>(Stream).subspan(4 + (size_t(Stream[2]) << 8 | Stream[3])));
        r.ReadUInt32();
        EXPECT_EQ(r.ReadByte(), 102) << "HANDLE";
        r.ReadUInt32();
        const auto handle = r.ReadStringBytes(256);
        Stream.clear();
        MessageSizes.clear();
        return std::vector<uint8_t>(handle.begin(), handle.end());
    }

    // The SFTP packet bodies in the stream, in order.
    std::vector<std::vector<uint8_t>> Replies() const {
        std::vector<std::vector<uint8_t>> out;
        TWireReader r(Stream);
        while (!r.AtEnd()) {
            const auto body = r.ReadStringBytes(1 << 20);
            out.emplace_back(body.begin(), body.end());
        }
        return out;
    }

    size_t CountPackets() const {
        size_t count = 0;
        for (size_t pos = 0; pos + 4 <= Stream.size(); ++count) {
            const size_t len = (size_t(Stream[pos]) << 24) | (size_t(Stream[pos + 1]) << 16) |
                               (size_t(Stream[pos + 2]) << 8) | size_t(Stream[pos + 3]);
            if (pos + 4 + len > Stream.size()) break;
            pos += 4 + len;
        }
        return count;
    }
};

TEST(SftpChannelReplies, ReadRepliesFillWholeChannelPackets) {
    TSftpChannelUnderTest t;
    const auto handle = t.OpenFile();
    ASSERT_FALSE(handle.empty());

    // Sixteen READs of 32 KiB in one go, as a pipelining client sends them.
    constexpr int kReads = 16;
    std::vector<uint8_t> reads;
    for (int i = 0; i < kReads; ++i) {
        const auto read = SftpPacket(5, [&](TWireWriter& w) {
            w.WriteUInt32(uint32_t(10 + i)).WriteString(handle).WriteUInt64(uint64_t(i) * 32768).WriteUInt32(32768);
        });
        reads.insert(reads.end(), read.begin(), read.end());
    }
    ASSERT_TRUE(t.SendWithinWindow(reads));
    ASSERT_TRUE(t.WaitForReplies(kReads));

    // Each DATA reply is 32768 bytes plus 13 of header; cut one per message,
    // they would cost 32 messages. Collected, every message but the last is full.
    ASSERT_FALSE(t.MessageSizes.empty());
    for (size_t i = 0; i + 1 < t.MessageSizes.size(); ++i) EXPECT_EQ(t.MessageSizes[i], 32768u) << i;
    EXPECT_LE(t.MessageSizes.size(), size_t(kReads) + 1);
    // And the data is whole and in order.
    size_t pos = 0;
    for (int i = 0; i < kReads; ++i) {
        TWireReader reply(std::span<const uint8_t>(t.Stream).subspan(pos));
        const uint32_t len = reply.ReadUInt32();
        ASSERT_EQ(reply.ReadByte(), 103) << "DATA";
        EXPECT_EQ(reply.ReadUInt32(), uint32_t(10 + i));
        const auto data = reply.ReadStringBytes(1 << 20);
        ASSERT_EQ(data.size(), 32768u);
        for (size_t k = 0; k < data.size(); k += 4099) ASSERT_EQ(data[k], uint8_t(i * 32768 + int(k))) << i;
        pos += 4 + len;
    }
    EXPECT_EQ(pos, t.Stream.size());
}

// READs of the announced read length (and longer ones, cut to it): each DATA
// reply spans several channel packets of the client's maximum packet size,
// and the stream holds the data whole and in order.
TEST(SftpChannelReplies, LargeReadRepliesSpanSeveralChannelPackets) {
    TSftpChannelUnderTest t;
    const auto handle = t.OpenFile();
    ASSERT_FALSE(handle.empty());
    const uint32_t asked[] = {261120, 262144, 100000, 261120};
    std::vector<uint8_t> reads;
    uint64_t offset = 0;
    for (size_t i = 0; i < std::size(asked); ++i) {
        const auto read = SftpPacket(5, [&](TWireWriter& w) {
            w.WriteUInt32(uint32_t(20 + i)).WriteString(handle).WriteUInt64(offset).WriteUInt32(asked[i]);
        });
        reads.insert(reads.end(), read.begin(), read.end());
        offset += std::min<uint32_t>(asked[i], 261120);
    }
    ASSERT_TRUE(t.SendWithinWindow(reads));
    ASSERT_TRUE(t.WaitForReplies(std::size(asked)));
    for (size_t size : t.MessageSizes) EXPECT_LE(size, 32768u);
    EXPECT_GE(t.MessageSizes.size(), (t.Stream.size() + 32767) / 32768);
    const auto replies = t.Replies();
    ASSERT_EQ(replies.size(), std::size(asked));
    offset = 0;
    for (size_t i = 0; i < replies.size(); ++i) {
        TWireReader reply(replies[i]);
        ASSERT_EQ(reply.ReadByte(), 103) << "DATA";
        EXPECT_EQ(reply.ReadUInt32(), uint32_t(20 + i));
        const auto data = reply.ReadStringBytes(1 << 20);
        const size_t expected = std::min<uint32_t>(asked[i], 261120);
        ASSERT_EQ(data.size(), expected) << i;
        EXPECT_LE(replies[i].size(), 262144u);
        for (size_t k = 0; k < data.size(); k += 4093) ASSERT_EQ(data[k], uint8_t(offset + k)) << i << " " << k;
        offset += expected;
    }
}

// A WRITE longer than the engine accepts (here longer than the channel's
// whole window, so the window must be given back as the body is dropped) is
// answered with a status, and the channel serves the next request.
TEST(SftpChannelReplies, OversizedWriteIsAnsweredAndTheChannelGoesOn) {
    TSftpChannelUnderTest t;
    const auto handle = t.OpenFile();
    ASSERT_FALSE(handle.empty());
    const std::vector<uint8_t> data(3 << 20, 0x77);
    auto write = SftpPacket(6, [&](TWireWriter& w) {
        w.WriteUInt32(30).WriteString(handle).WriteUInt64(0).WriteString(data);
    });
    const auto read = SftpPacket(5, [&](TWireWriter& w) {
        w.WriteUInt32(31).WriteString(handle).WriteUInt64(0).WriteUInt32(10);
    });
    write.insert(write.end(), read.begin(), read.end());
    ASSERT_TRUE(t.SendWithinWindow(write)) << "the window stayed shut";
    ASSERT_TRUE(t.WaitForReplies(2));
    const auto replies = t.Replies();
    ASSERT_EQ(replies.size(), 2u);
    TWireReader status(replies[0]);
    EXPECT_EQ(status.ReadByte(), 101) << "STATUS";
    EXPECT_EQ(status.ReadUInt32(), 30u);
    EXPECT_EQ(status.ReadUInt32(), 5u) << "SSH_FX_BAD_MESSAGE";
    EXPECT_EQ(status.ReadString(1024), "Request too long: " + std::to_string(write.size() - read.size() - 4) +
                                           " bytes, at most 262144 accepted");
    TWireReader data10(replies[1]);
    EXPECT_EQ(data10.ReadByte(), 103) << "DATA";
    EXPECT_EQ(data10.ReadUInt32(), 31u);
    EXPECT_EQ(data10.ReadStringBytes(1024).size(), 10u);
}

}  // namespace
