#pragma once
// An engine under test past the key exchange: the "ssh-userauth" service,
// password logins, session channels and the messages of the connection layer,
// each built and parsed here with the wire reader and writer.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SSHTransportTestUtil.h"

namespace pellbox {

struct TSessionUnderTest : TEngineUnderTest {
    static constexpr const char* kUser = "anna";
    static constexpr const char* kPassword = "secret";

    // Password logins for kUser/kPassword are accepted (the engine's mask stays
    // as given: 30 by default).
    TSessionUnderTest() {
        Server.OnAuthAttempt = [](TSSHServer&, const std::string&, int, bool& accept) { accept = true; };
        Server.OnAuthPassword = [](TSSHServer&, const std::string& user, const std::string& password, bool& accept,
                                   bool&) { accept = user == kUser && password == kPassword; };
    }

    // Handshake and service request.
    void StartAuth(const TClientOptions& options = {}) {
        ASSERT_TRUE(Handshake(options));
        RequestService("ssh-userauth");
        std::vector<uint8_t> msg;
        ASSERT_TRUE(Client.ReadMessage(msg));
        ASSERT_EQ(sshmsg::SERVICE_ACCEPT, msg[0]);
    }

    void SendPasswordRequest(const std::string& user, const std::string& password,
                             const std::string& service = "ssh-connection") {
        TWireWriter w;
        w.WriteByte(sshmsg::USERAUTH_REQUEST).WriteString(user).WriteString(service).WriteString("password");
        w.WriteBoolean(false).WriteString(password);
        Client.SendPacket(w.Data());
    }

    void SendMethodRequest(const std::string& user, const std::string& method, std::span<const uint8_t> rest = {}) {
        TWireWriter w;
        w.WriteByte(sshmsg::USERAUTH_REQUEST).WriteString(user).WriteString("ssh-connection").WriteString(method);
        w.WriteBytes(rest);
        Client.SendPacket(w.Data());
    }

    // The next message (IGNORE and DEBUG skipped); fails the test when none came.
    std::vector<uint8_t> Next() {
        std::vector<uint8_t> msg;
        EXPECT_TRUE(Client.ReadMessage(msg)) << "no message from the server; " << Client.Error;
        return msg;
    }
    bool NothingPending() {
        std::vector<uint8_t> msg;
        return !Client.ReadMessage(msg);
    }

    // Reads a USERAUTH_FAILURE: the method list, partial success.
    std::pair<std::string, bool> ExpectFailure() {
        auto msg = Next();
        if (msg.empty() || msg[0] != sshmsg::USERAUTH_FAILURE) {
            ADD_FAILURE() << "expected USERAUTH_FAILURE, got " << (msg.empty() ? -1 : int(msg[0]));
            return {};
        }
        TWireReader r(msg);
        r.ReadByte();
        std::string list = r.ReadString();
        const bool partial = r.ReadBoolean();
        return {list, partial};
    }

    // Logs in as kUser (the banner, if any, is skipped).
    void Login(const TClientOptions& options = {}) {
        StartAuth(options);
        SendPasswordRequest(kUser, kPassword);
        for (;;) {
            auto msg = Next();
            ASSERT_FALSE(msg.empty());
            if (msg[0] == sshmsg::USERAUTH_BANNER) continue;
            ASSERT_EQ(sshmsg::USERAUTH_SUCCESS, msg[0]);
            break;
        }
        ASSERT_TRUE(Server.AuthenticationPassed());
    }

    // Opens a channel of the type; returns the confirmation (or failure) message.
    std::vector<uint8_t> OpenChannel(uint32_t senderChannel, const std::string& type = "session",
                                     uint32_t window = 1 << 20, uint32_t maxPacket = 32768,
                                     std::span<const uint8_t> extra = {}) {
        TWireWriter w;
        w.WriteByte(sshmsg::CHANNEL_OPEN).WriteString(type).WriteUInt32(senderChannel).WriteUInt32(window).WriteUInt32(
            maxPacket);
        w.WriteBytes(extra);
        Client.SendPacket(w.Data());
        return Next();
    }

    // Opens a session channel and returns the server's channel number.
    uint32_t OpenSession(uint32_t senderChannel = 7, uint32_t window = 1 << 20, uint32_t maxPacket = 32768) {
        auto msg = OpenChannel(senderChannel, "session", window, maxPacket);
        EXPECT_EQ(sshmsg::CHANNEL_OPEN_CONFIRMATION, msg.empty() ? 0 : msg[0]);
        if (msg.size() < 9) return 0xFFFFFFFFu;
        TWireReader r(msg);
        r.ReadByte();
        EXPECT_EQ(senderChannel, r.ReadUInt32());
        return r.ReadUInt32();
    }

    void ChannelRequest(uint32_t channel, const std::string& type, bool wantReply, std::span<const uint8_t> extra = {}) {
        TWireWriter w;
        w.WriteByte(sshmsg::CHANNEL_REQUEST).WriteUInt32(channel).WriteString(type).WriteBoolean(wantReply);
        w.WriteBytes(extra);
        Client.SendPacket(w.Data());
    }

    void ChannelMessage(uint8_t message, uint32_t channel) {
        TWireWriter w;
        w.WriteByte(message).WriteUInt32(channel);
        Client.SendPacket(w.Data());
    }

    void ChannelData(uint32_t channel, std::span<const uint8_t> data) {
        TWireWriter w;
        w.WriteByte(sshmsg::CHANNEL_DATA).WriteUInt32(channel).WriteString(data);
        Client.SendPacket(w.Data());
    }

    void WindowAdjust(uint32_t channel, uint32_t add) {
        TWireWriter w;
        w.WriteByte(sshmsg::CHANNEL_WINDOW_ADJUST).WriteUInt32(channel).WriteUInt32(add);
        Client.SendPacket(w.Data());
    }

    void GlobalRequest(const std::string& name, bool wantReply, std::span<const uint8_t> extra = {}) {
        TWireWriter w;
        w.WriteByte(sshmsg::GLOBAL_REQUEST).WriteString(name).WriteBoolean(wantReply);
        w.WriteBytes(extra);
        Client.SendPacket(w.Data());
    }
};

inline std::vector<uint8_t> Strings(std::initializer_list<std::string> items) {
    TWireWriter w;
    for (const auto& s : items) w.WriteString(s);
    return w.Take();
}

}  // namespace pellbox
