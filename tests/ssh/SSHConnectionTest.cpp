// The connection protocol on the wire: channel opens and their refusals,
// channel requests, global requests, flow control in both directions, data
// held during a key re-exchange, end of file and close, and the failure rows.

#include <gtest/gtest.h>

#include "SSHSessionTestUtil.h"

using namespace pellbox;

namespace {

struct TConnectionUnderTest : TSessionUnderTest {
    std::vector<std::string> Log;

    TConnectionUnderTest() {
        Server.OnBeforeOpenShell = [this](TSSHServer&, TSSHServerTunnelConnection*, bool& accept) {
            Log.push_back("shell?");
            accept = false;
        };
        Server.OnBeforeOpenCommand = [this](TSSHServer&, TSSHServerTunnelConnection*, const std::string& c,
                                            bool& accept) {
            Log.push_back("exec? " + c);
            accept = false;
        };
        Server.OnBeforeOpenSubsystem = [this](TSSHServer&, const std::string& name, TSSHServerTunnelConnection*,
                                              bool& accept) {
            Log.push_back("subsystem? " + name);
            accept = name != "publickey";
        };
        Server.OnOpenSubsystem = [this](TSSHServer&, TSSHServerTunnelConnection*, const std::string& name) {
            // The success reply is already out when the subsystem starts.
            std::vector<uint8_t> msg;
            std::vector<uint8_t> copy = Client.Pending();
            Log.push_back("open " + name + (copy.empty() ? " (no reply yet)" : ""));
        };
        Server.AllowedSubsystems() = {"sftp", "publickey"};
    }

    uint8_t ReplyTo(uint32_t channel, const std::string& type, bool wantReply = true,
                    std::span<const uint8_t> extra = {}) {
        ChannelRequest(channel, type, wantReply, extra);
        auto msg = Next();
        return msg.empty() ? 0 : msg[0];
    }
};

uint32_t U32At(const std::vector<uint8_t>& msg, size_t at) { return GetUInt32BE(msg.data() + at); }

}  // namespace

TEST(SSHConnection, SessionOpenIsConfirmedWithOurOwnWindowAndPacket) {
    TConnectionUnderTest t;
    t.Login();
    auto msg = t.OpenChannel(5, "session", 4 * 1024 * 1024, 65536);
    ASSERT_EQ(msg[0], sshmsg::CHANNEL_OPEN_CONFIRMATION);
    EXPECT_EQ(U32At(msg, 1), 5u);                                       // recipient: the client's number
    EXPECT_EQ(U32At(msg, 5), 0u);                                       // our first channel
    EXPECT_EQ(U32At(msg, 9), TSSHTunnelConnection::kLocalWindowSize);   // 2 MiB
    EXPECT_EQ(U32At(msg, 13), TSSHTunnelConnection::kLocalMaxPacket);   // 32 KiB
    EXPECT_EQ(t.Server.Connection().ChannelCount(), 1u);
}

TEST(SSHConnection, RefusedOpens) {
    struct Row {
        const char* Name;
        std::string Type;
        uint32_t MaxPacket;
        std::vector<uint8_t> Extra;
        uint32_t Reason;
        const char* Text;
    };
    TWireWriter direct;
    direct.WriteString("127.0.0.1").WriteUInt32(22).WriteString("127.0.0.1").WriteUInt32(5555);
    const Row rows[] = {
        {"unknown type", "wireless", 32768, {}, sshopen::UNKNOWN_CHANNEL_TYPE, "Unknown channel type"},
        {"direct-tcpip without a handler", "direct-tcpip", 32768, direct.Data(), sshopen::ADMINISTRATIVELY_PROHIBITED,
         "Forbidden"},
        {"maximum packet 0", "session", 0, {}, sshopen::CONNECT_FAILED, "Maximum packet size of 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TConnectionUnderTest t;
        t.Login();
        auto msg = t.OpenChannel(9, row.Type, 1 << 20, row.MaxPacket, row.Extra);
        ASSERT_EQ(msg[0], sshmsg::CHANNEL_OPEN_FAILURE);
        TWireReader r(msg);
        r.ReadByte();
        EXPECT_EQ(r.ReadUInt32(), 9u);
        EXPECT_EQ(r.ReadUInt32(), row.Reason);
        EXPECT_EQ(r.ReadString(), row.Text);
        EXPECT_EQ(t.Server.Connection().ChannelCount(), 0u);
    }
}

TEST(SSHConnection, TheEleventhChannelIsRefusedForShortage) {
    TConnectionUnderTest t;
    t.Login();
    for (uint32_t i = 0; i < 10; ++i) t.OpenSession(100 + i);
    auto msg = t.OpenChannel(200);
    ASSERT_EQ(msg[0], sshmsg::CHANNEL_OPEN_FAILURE);
    EXPECT_EQ(U32At(msg, 5), sshopen::RESOURCE_SHORTAGE);
    // Closing one makes room again.
    t.ChannelMessage(sshmsg::CHANNEL_CLOSE, 3);
    EXPECT_EQ(t.Next()[0], sshmsg::CHANNEL_CLOSE);
    EXPECT_EQ(t.OpenChannel(201)[0], sshmsg::CHANNEL_OPEN_CONFIRMATION);
}

TEST(SSHConnection, ChannelRequests) {
    TConnectionUnderTest t;
    t.Login();
    const uint32_t ch = t.OpenSession();
    const auto pty = [] {
        TWireWriter w;
        w.WriteString("xterm").WriteUInt32(80).WriteUInt32(24).WriteUInt32(0).WriteUInt32(0);
        w.WriteString(std::vector<uint8_t>{53, 0, 0, 0, 1, 0});
        return w.Take();
    }();
    EXPECT_EQ(t.ReplyTo(ch, "pty-req", true, pty), sshmsg::CHANNEL_SUCCESS);
    EXPECT_EQ(t.Server.Connection().TermInfo().TerminalType, "xterm");
    EXPECT_EQ(t.Server.Connection().TermInfo().Modes.size(), 1u);
    EXPECT_EQ(t.ReplyTo(ch, "env", true, Strings({"LANG", "C"})), sshmsg::CHANNEL_SUCCESS);
    EXPECT_EQ(t.ReplyTo(ch, "shell"), sshmsg::CHANNEL_FAILURE);
    EXPECT_EQ(t.ReplyTo(ch, "exec", true, Strings({"ls -l"})), sshmsg::CHANNEL_FAILURE);
    EXPECT_EQ(t.ReplyTo(ch, "keepalive@openssh.com"), sshmsg::CHANNEL_FAILURE);
    EXPECT_EQ(t.ReplyTo(ch, "subsystem", true, Strings({"unknown"})), sshmsg::CHANNEL_FAILURE);
    EXPECT_EQ(t.ReplyTo(ch, "subsystem", true, Strings({"publickey"})), sshmsg::CHANNEL_FAILURE);
    // Still usable: a refused request leaves the channel open.
    EXPECT_EQ(t.ReplyTo(ch, "subsystem", true, Strings({"SFTP"})), sshmsg::CHANNEL_SUCCESS);
    EXPECT_EQ(t.ReplyTo(ch, "subsystem", true, Strings({"sftp"})), sshmsg::CHANNEL_FAILURE);  // a second one
    const std::vector<std::string> want = {"shell?", "exec? ls -l", "subsystem? publickey", "subsystem? SFTP",
                                           "open SFTP"};
    EXPECT_EQ(t.Log, want);
    // Window changes never get a reply; a signal without want-reply is fine.
    TWireWriter size;
    size.WriteUInt32(100).WriteUInt32(40).WriteUInt32(0).WriteUInt32(0);
    t.ChannelRequest(ch, "window-change", true, size.Data());
    t.ChannelRequest(ch, "signal", false, Strings({"INT"}));
    EXPECT_TRUE(t.NothingPending());
    EXPECT_TRUE(t.Errors.empty());
}

TEST(SSHConnection, ConnectionLevelFailures) {
    struct Row {
        const char* Name;
        std::function<void(TConnectionUnderTest&, uint32_t)> Act;
        int Error;
        const char* Text;
    };
    const Row rows[] = {
        {"signal with want reply", [](auto& t, uint32_t ch) { t.ChannelRequest(ch, "signal", true, Strings({"INT"})); },
         6, "Invalid packet"},
        {"shell on an unknown channel", [](auto& t, uint32_t) { t.ChannelRequest(77, "shell", false); }, 0,
         "Invalid channel ID"},
        {"reply wanted for an unknown channel", [](auto& t, uint32_t) { t.ChannelRequest(77, "env", true, Strings({"A", "B"})); },
         102, "Invalid packet"},
        {"end of file for an unknown channel", [](auto& t, uint32_t) { t.ChannelMessage(sshmsg::CHANNEL_EOF, 77); }, 6,
         "Invalid packet"},
        {"close for an unknown channel", [](auto& t, uint32_t) { t.ChannelMessage(sshmsg::CHANNEL_CLOSE, 77); }, 6,
         "Invalid packet"},
        {"success for an unknown channel", [](auto& t, uint32_t) { t.ChannelMessage(sshmsg::CHANNEL_SUCCESS, 77); }, 6,
         "Invalid packet"},
        {"open confirmation for a client channel", [](auto& t, uint32_t ch) {
             TWireWriter w;
             w.WriteByte(sshmsg::CHANNEL_OPEN_CONFIRMATION).WriteUInt32(ch).WriteUInt32(1).WriteUInt32(1).WriteUInt32(1);
             t.Client.SendPacket(w.Data());
         }, 6, "Invalid packet"},
        {"data length beyond the message", [](auto& t, uint32_t ch) {
             TWireWriter w;
             w.WriteByte(sshmsg::CHANNEL_DATA).WriteUInt32(ch).WriteUInt32(100).WriteByte(1);
             t.Client.SendPacket(w.Data());
         }, 6, "Invalid packet"},
        {"more data than the window", [](auto& t, uint32_t ch) {
             const std::vector<uint8_t> chunk(32768, 1);
             for (uint32_t sent = 0; sent <= TSSHTunnelConnection::kLocalWindowSize; sent += 32768) t.ChannelData(ch, chunk);
         }, ssherr::CHANNEL_WINDOW_EXCEEDED, "Channel window exceeded"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TConnectionUnderTest t;
        t.Login();
        // The channel's data is kept (never consumed), so the window only shrinks.
        const uint32_t ch = t.OpenSession();
        t.Server.Connection().FindChannel(ch)->SetReportsConsumption(true);
        t.Server.Connection().FindChannel(ch)->OnData = [](TSSHTunnelConnection&, std::span<const uint8_t>) {};
        row.Act(t, ch);
        uint32_t reason = 0;
        std::string text;
        ASSERT_TRUE(t.Client.ExpectDisconnect(reason, text)) << t.Client.Error;
        EXPECT_EQ(reason, sshdisconnect::PROTOCOL_ERROR);
        EXPECT_EQ(text, row.Text);
        if (row.Error) {
            ASSERT_EQ(t.Errors.size(), 1u);
            EXPECT_EQ(t.Errors[0], row.Error);
        } else {
            EXPECT_TRUE(t.Errors.empty());
        }
        EXPECT_FALSE(t.Server.Active());
    }
}

TEST(SSHConnection, AnswersToOneReadLeaveInOneHandOver) {
    TConnectionUnderTest t;
    t.Login();
    // Five requests arrive in one read: their five answers reach the socket in
    // one hand-over, in order, instead of one write per answer.
    std::vector<uint8_t> wire;
    for (int i = 0; i < 5; ++i) {
        TWireWriter w;
        w.WriteByte(sshmsg::GLOBAL_REQUEST).WriteString("keepalive@openssh.com").WriteBoolean(true);
        const auto packet = t.Client.BuildPacket(w.Data());
        wire.insert(wire.end(), packet.begin(), packet.end());
    }
    int handOvers = 0;
    auto deliver = t.Server.OnSend;
    t.Server.OnSend = [&](TSSHClass& s, std::span<const uint8_t> bytes) {
        ++handOvers;
        deliver(s, bytes);
    };
    t.Client.Send(wire);
    EXPECT_EQ(1, handOvers);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.Next()[0], sshmsg::REQUEST_FAILURE) << i;
    EXPECT_TRUE(t.NothingPending());
}

TEST(SSHConnection, GlobalRequests) {
    TConnectionUnderTest t;
    t.Login();
    t.GlobalRequest("keepalive@openssh.com", true);
    EXPECT_EQ(t.Next()[0], sshmsg::REQUEST_FAILURE);
    t.GlobalRequest("no-such-request@example.org", true);
    EXPECT_EQ(t.Next()[0], sshmsg::REQUEST_FAILURE);
    t.GlobalRequest("no-such-request@example.org", false);
    EXPECT_TRUE(t.NothingPending());
    // The stand-in name of a lost vendor request is refused like any other.
    t.GlobalRequest("user@example.com", true);
    EXPECT_EQ(t.Next()[0], sshmsg::REQUEST_FAILURE);
    t.GlobalRequest("user@example.com", false);
    EXPECT_TRUE(t.NothingPending());
    TWireWriter fwd;
    fwd.WriteString("127.0.0.1").WriteUInt32(0);
    t.GlobalRequest("tcpip-forward", true, fwd.Data());
    EXPECT_EQ(t.Next()[0], sshmsg::REQUEST_FAILURE) << "a refused forwarding that wants a reply gets one";
    int realPort = 0;
    t.Server.OnServerForwardingRequest = [&](TSSHServer&, const std::string&, int, bool& accept, int& port) {
        accept = true;
        port = realPort = 40001;
    };
    t.GlobalRequest("tcpip-forward", true, fwd.Data());
    auto ok = t.Next();
    ASSERT_EQ(ok[0], sshmsg::REQUEST_SUCCESS);
    EXPECT_EQ(U32At(ok, 1), 40001u);
}

TEST(SSHConnection, OurWindowGrowsAsTheReceiverConsumes) {
    TConnectionUnderTest t;
    t.Login();
    const uint32_t ch = t.OpenSession();
    auto channel = t.Server.Connection().FindChannel(ch);
    size_t held = 0;
    channel->SetReportsConsumption(true);
    channel->OnData = [&](TSSHTunnelConnection&, std::span<const uint8_t> data) { held += data.size(); };
    const std::vector<uint8_t> chunk(32768, 7);
    for (int i = 0; i < 16; ++i) t.ChannelData(ch, chunk);  // 512 KiB, nothing consumed yet
    EXPECT_TRUE(t.NothingPending()) << "no adjust before anything is consumed";
    EXPECT_EQ(channel->LocalWindowSize(), TSSHTunnelConnection::kLocalWindowSize - 16 * 32768);
    channel->Consumed(100 * 1024);
    EXPECT_TRUE(t.NothingPending()) << "below one step";
    channel->Consumed(held - 100 * 1024);
    auto adjust = t.Next();
    ASSERT_EQ(adjust[0], sshmsg::CHANNEL_WINDOW_ADJUST);
    EXPECT_EQ(U32At(adjust, 5), 16u * 32768);
    EXPECT_EQ(channel->LocalWindowSize(), TSSHTunnelConnection::kLocalWindowSize);

    // Without a receiver that keeps the data, what arrives counts as consumed.
    channel->SetReportsConsumption(false);
    for (int i = 0; i < 8; ++i) t.ChannelData(ch, chunk);
    EXPECT_EQ(t.Next()[0], sshmsg::CHANNEL_WINDOW_ADJUST);
}

TEST(SSHConnection, SendDataWaitsForThePeersWindow) {
    TConnectionUnderTest t;
    t.Login();
    const uint32_t ch = t.OpenSession(7, /*window*/ 1000, /*maxPacket*/ 400);
    auto channel = t.Server.Connection().FindChannel(ch);
    const std::vector<uint8_t> data(2500, 'x');
    channel->SendData(data);
    size_t got = 0;
    auto drain = [&] {
        std::vector<uint8_t> msg;
        while (t.Client.ReadMessage(msg)) {
            ASSERT_EQ(msg[0], sshmsg::CHANNEL_DATA);
            TWireReader r(msg);
            r.ReadByte();
            EXPECT_EQ(r.ReadUInt32(), 7u);
            const auto part = r.ReadStringBytes();
            EXPECT_LE(part.size(), 400u);
            got += part.size();
        }
    };
    drain();
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(channel->GetWindowBufferLength(), 1500u);
    t.WindowAdjust(ch, 5000);
    drain();
    EXPECT_EQ(got, 2500u);
    EXPECT_EQ(channel->GetWindowBufferLength(), 0u);
}

// Pacing: on a short path a channel keeps at most InFlightLimit() bytes that
// the peer has not given back as window; a long or unknown path gets the
// whole window; a peer left waiting by the pace ends it for its channel.
namespace {

struct TPacedChannel {
    TConnectionUnderTest t;
    int64_t NowMs = 1000;
    int Holds = 0;
    uint32_t ch = 0;
    std::shared_ptr<TSSHServerTunnelConnection> channel;

    explicit TPacedChannel(uint32_t roundTripUs, uint32_t window = 4 * 1024 * 1024) {
        t.Server.OnQueryTime = [this](TSSHClass&, int64_t& ms) { ms = NowMs; };
        t.Server.OnPacingHold = [this](TSSHServer&) { ++Holds; };
        t.Login();
        ch = t.OpenSession(7, window, 32768);
        channel = t.Server.Connection().FindChannel(ch);
        t.Server.SetPathRoundTrip(roundTripUs);
    }
    // Data bytes the client received since the last call.
    size_t Received() {
        size_t got = 0;
        std::vector<uint8_t> msg;
        while (t.Client.ReadMessage(msg)) {
            EXPECT_EQ(msg[0], sshmsg::CHANNEL_DATA);
            TWireReader r(msg);
            r.ReadByte();
            r.ReadUInt32();
            got += r.ReadStringBytes().size();
        }
        return got;
    }
};

constexpr size_t kKiB = 1024;

}  // namespace

TEST(SSHConnectionPacing, ShortPathsKeepTheLimitInFlightOthersTheWholeWindow) {
    struct Row {
        const char* Name;
        uint32_t RoundTripUs;
        size_t FirstSend;
    };
    const Row rows[] = {
        {"loopback (20 us): the minimum", 20, TSSHConnectionService::kPacedInFlightMinimum},
        {"local network (200 us): what 4 GB/s needs", 200, 200 * TSSHConnectionService::kPacedBytesPerMicrosecond},
        {"long path (5 ms): the whole window", 5000, 4 * 1024 * kKiB},
        {"round trip not known: the whole window", 0, 4 * 1024 * kKiB},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TPacedChannel p(row.RoundTripUs);
        p.channel->SendData(std::vector<uint8_t>(6 * 1024 * kKiB, 'x'));
        EXPECT_EQ(p.Received(), row.FirstSend);
        EXPECT_EQ(p.channel->GetWindowBufferLength(), 6 * 1024 * kKiB - row.FirstSend);
        EXPECT_EQ(p.Holds, row.FirstSend < 4 * 1024 * kKiB ? 1 : 0);
    }
}

TEST(SSHConnectionPacing, TheWindowStillBoundsAndReturnedWindowLetsAsMuchMoreGo) {
    TPacedChannel p(20, /*window*/ 256 * kKiB);
    p.channel->SendData(std::vector<uint8_t>(2048 * kKiB, 'x'));
    EXPECT_EQ(p.Received(), 256 * kKiB);  // the window, below the pace
    p.t.WindowAdjust(p.ch, 64 * kKiB);
    EXPECT_EQ(p.Received(), 64 * kKiB);
    EXPECT_EQ(p.Holds, 0);
    // A peer that grows its window beyond what it took: now the pace bounds.
    p.t.WindowAdjust(p.ch, 1024 * kKiB);
    EXPECT_EQ(p.Received(), 512 * kKiB);
    EXPECT_EQ(p.Holds, 1);
    p.t.WindowAdjust(p.ch, 96 * kKiB);
    EXPECT_EQ(p.Received(), 96 * kKiB);
    EXPECT_EQ(p.channel->WindowSize(), 512 * kKiB);
}

TEST(SSHConnectionPacing, APeerLeftWaitingEndsThePaceOfItsChannel) {
    TPacedChannel p(20);
    p.channel->SendData(std::vector<uint8_t>(6 * 1024 * kKiB, 'x'));
    EXPECT_EQ(p.Received(), 512 * kKiB);
    // Window coming back restarts the wait.
    p.NowMs += 40;
    p.t.WindowAdjust(p.ch, 64 * kKiB);
    EXPECT_EQ(p.Received(), 64 * kKiB);
    p.NowMs += 49;
    EXPECT_EQ(p.t.Server.PacingIfDue(), 1);
    EXPECT_EQ(p.Received(), 0u);
    // 50 ms without window: the rest of the window goes, and no pace holds again.
    p.NowMs += 1;
    EXPECT_EQ(p.t.Server.PacingIfDue(), -1);
    EXPECT_EQ(p.Received(), 4 * 1024 * kKiB + 64 * kKiB - 576 * kKiB);
    p.t.WindowAdjust(p.ch, 1024 * kKiB);
    EXPECT_EQ(p.Received(), 1024 * kKiB);
    EXPECT_EQ(p.t.Server.PacingIfDue(), -1);
}

TEST(SSHConnectionPacing, AKeyExchangeDoesNotCountAsWaiting) {
    TPacedChannel p(20);
    p.channel->SendData(std::vector<uint8_t>(1024 * kKiB, 'x'));
    EXPECT_EQ(p.Received(), 512 * kKiB);
    p.t.Server.RenegotiateCiphers();
    p.NowMs += 500;  // a slow exchange: no window can come back meanwhile
    EXPECT_EQ(p.t.Server.PacingIfDue(), TSSHConnectionService::kPacingStallMs);
    ASSERT_TRUE(p.t.Client.ReExchange(TClientOptions{})) << p.t.Client.Error;
    EXPECT_EQ(p.Received(), 0u);
    p.NowMs += 10;
    p.t.WindowAdjust(p.ch, 512 * kKiB);
    EXPECT_EQ(p.Received(), 512 * kKiB);
}

TEST(SSHConnection, ChannelDataWaitsWhileKeysAreExchanged) {
    TConnectionUnderTest t;
    t.Login();
    const uint32_t ch = t.OpenSession();
    auto channel = t.Server.Connection().FindChannel(ch);
    channel->SetReportsConsumption(true);
    channel->OnData = [](TSSHTunnelConnection&, std::span<const uint8_t>) {};
    t.ChannelData(ch, std::vector<uint8_t>(TSSHTunnelConnection::kWindowAdjustStep, 1));
    t.Server.RenegotiateCiphers();  // the server's KEXINIT is out: the exchange runs
    channel->SendData(std::vector<uint8_t>(100, 'a'));
    channel->Consumed(TSSHTunnelConnection::kWindowAdjustStep);  // would send an adjust
    // The client's side of the exchange fails on any message that is not part
    // of it, so its success shows nothing else came before NEWKEYS.
    ASSERT_TRUE(t.Client.ReExchange(TClientOptions{})) << t.Client.Error;
    std::vector<uint8_t> msg;
    bool data = false, adjust = false;
    while (t.Client.ReadMessage(msg)) {
        data = data || msg[0] == sshmsg::CHANNEL_DATA;
        adjust = adjust || msg[0] == sshmsg::CHANNEL_WINDOW_ADJUST;
    }
    EXPECT_TRUE(data);
    EXPECT_TRUE(adjust);
}

TEST(SSHConnection, EndOfFileAndCloseOrder) {
    TConnectionUnderTest t;
    t.Login();
    t.Server.SetCloseIfNoActiveTunnels(true);
    const uint32_t a = t.OpenSession(1);
    const uint32_t b = t.OpenSession(2);
    auto channelA = t.Server.Connection().FindChannel(a);
    std::vector<std::string> events;
    channelA->OnEOF = [&](TSSHTunnelConnection&, bool& close) {
        events.push_back("eof");
        close = true;
    };
    channelA->OnClose = [&](TSSHTunnelConnection&, TSSHCloseType) { events.push_back("close"); };
    t.ChannelMessage(sshmsg::CHANNEL_EOF, a);
    auto msg = t.Next();
    ASSERT_EQ(msg[0], sshmsg::CHANNEL_CLOSE);  // the handler asked to close
    EXPECT_EQ(U32At(msg, 1), 1u);
    t.ChannelMessage(sshmsg::CHANNEL_CLOSE, a);
    EXPECT_TRUE(t.NothingPending()) << "this side closed already";
    EXPECT_EQ(events, (std::vector<std::string>{"eof", "close"}));
    EXPECT_EQ(t.Server.Connection().ChannelCount(), 1u);
    EXPECT_EQ(channelA->Parent(), nullptr) << "a removed channel no longer reaches the engine";
    channelA->SendData(std::vector<uint8_t>(10, 'z'));  // dropped, harmless
    EXPECT_TRUE(t.NothingPending());

    // Closing the last channel ends the connection without a disconnect.
    t.ChannelMessage(sshmsg::CHANNEL_CLOSE, b);
    msg = t.Next();
    ASSERT_EQ(msg[0], sshmsg::CHANNEL_CLOSE);
    EXPECT_TRUE(t.NothingPending());
    EXPECT_FALSE(t.Server.Active());
    EXPECT_EQ(t.Closed, 1);
    EXPECT_TRUE(t.Errors.empty());
}

TEST(SSHConnection, CloseFromThisSideWaitsForQueuedDataAndReportsExitStatus) {
    TConnectionUnderTest t;
    t.Login();
    const uint32_t ch = t.OpenSession(4, 100, 100);
    auto channel = t.Server.Connection().FindChannel(ch);
    channel->SendData(std::vector<uint8_t>(250, 'q'));
    channel->Close(0u, true);  // exit status 0, after the data
    std::vector<uint8_t> msg;
    std::vector<uint8_t> kinds;
    while (t.Client.ReadMessage(msg)) kinds.push_back(msg[0]);
    EXPECT_EQ(kinds, (std::vector<uint8_t>{sshmsg::CHANNEL_DATA}));
    t.WindowAdjust(ch, 1000);
    kinds.clear();
    while (t.Client.ReadMessage(msg)) kinds.push_back(msg[0]);
    EXPECT_EQ(kinds, (std::vector<uint8_t>{sshmsg::CHANNEL_DATA, sshmsg::CHANNEL_DATA, sshmsg::CHANNEL_REQUEST,
                                           sshmsg::CHANNEL_EOF, sshmsg::CHANNEL_CLOSE}));
}

TEST(SSHConnection, DisconnectTellsEveryChannel) {
    TConnectionUnderTest t;
    t.Login();
    auto channel = t.Server.Connection().FindChannel(t.OpenSession());
    TSSHCloseType seen = TSSHCloseType::ctReturn;
    channel->OnClose = [&](TSSHTunnelConnection&, TSSHCloseType type) { seen = type; };
    t.Server.Close(sshdisconnect::BY_APPLICATION, "bye");
    EXPECT_EQ(seen, TSSHCloseType::ctError);
}

TEST(SSHConnection, DataForAnUnknownChannelIsIgnored) {
    TConnectionUnderTest t;
    t.Login();
    t.ChannelData(55, std::vector<uint8_t>(10, 1));
    t.WindowAdjust(55, 10);
    EXPECT_TRUE(t.NothingPending());
    EXPECT_TRUE(t.Server.Active());
}
