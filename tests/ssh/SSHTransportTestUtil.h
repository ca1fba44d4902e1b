#pragma once
// A server engine wired to the in-process test client, recording errors and
// the end of the connection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SSHTestClient.h"
#include "ssh/SSHServer.h"
#include "wire/Wire.h"

namespace pellbox {

struct TEngineUnderTest {
    TSSHServer Server;
    TTestRSAHostKey Key{TTestRSAHostKey::SharedKey()};
    std::vector<int> Errors;
    int Closed = 0;
    TSSHTestClient Client{Server};

    TEngineUnderTest() {
        Server.SetHostKeyProvider(&Key);
        Server.SetUseUTF8(true);
        // The tests speak every cipher and MAC of the tables, "none" included.
        Server.SetAllowNoneEncryption(true);
        Server.OnError = [this](TSSHClass&, int code) { Errors.push_back(code); };
        Server.OnCloseConnection = [this](TSSHClass&) { ++Closed; };
        Server.Open();
    }

    // Exchanges identification lines only: the engine then waits for packets.
    void ExchangeIdentification() {
        Client.ReadIdentification();
        Client.Send(std::string("SSH-2.0-C\r\n"));
    }

    bool Handshake(const TClientOptions& options = {}) {
        bool ok = Client.Handshake(options);
        if (!ok) ADD_FAILURE() << "handshake: " << Client.Error;
        return ok;
    }

    // Sends one payload as a packet.
    void SendPayload(std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> v(bytes);
        Client.SendPacket(v);
    }

    void RequestService(const std::string& name) {
        TWireWriter w;
        w.WriteByte(sshmsg::SERVICE_REQUEST).WriteString(name);
        Client.SendPacket(w.Data());
    }

    // Expects exactly one error, a DISCONNECT with reason and text, and the close.
    void ExpectDisconnect(int error, uint32_t reason, const std::string& textPrefix) {
        uint32_t gotReason = 0;
        std::string gotText;
        ASSERT_TRUE(Client.ExpectDisconnect(gotReason, gotText)) << "no DISCONNECT; " << Client.Error;
        EXPECT_EQ(reason, gotReason);
        EXPECT_EQ(0u, gotText.rfind(textPrefix, 0)) << gotText;
        ASSERT_EQ(1u, Errors.size());
        EXPECT_EQ(error, Errors[0]);
        EXPECT_EQ(1, Closed);
        EXPECT_FALSE(Server.Active());
        EXPECT_EQ(error, Server.LastError());
    }
};

}  // namespace pellbox
