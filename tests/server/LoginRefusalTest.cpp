// Refused logins on the wire, through the server component and a socket:
// password requests sent together are checked one per refusal hold, a wrong
// user name costs, counts and waits like a wrong password, and the gate of
// password checks is waited for outside the engine's lock, ends with the login
// deadline and notices a client that left.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ServerTestUtil.h"
#include "server/SimpleSFTPServerEx.h"
#include "ssh/SSHServer.h"
#include "ssh/SSHTestClient.h"
#include "ssh/keys/SSHKeys.h"

using namespace pellbox;
using namespace pellbox::test;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

constexpr auto kHold = std::chrono::milliseconds(TSimpleSSHServerSessionThread::kRefusedPasswordDelayMs);

std::vector<uint8_t> PasswordRequest(const std::string& user, const std::string& password) {
    TWireWriter w;
    w.WriteByte(sshmsg::USERAUTH_REQUEST).WriteString(user).WriteString("ssh-connection").WriteString("password");
    w.WriteBoolean(false).WriteString(password);
    return w.Take();
}

// A client on a socket, through the key exchange and the service request.
struct TWireClient {
    int Fd;
    TSSHTestClient Client;

    explicit TWireClient(int fd) : Fd(fd), Client(fd) {}
    ~TWireClient() {
        if (Fd >= 0) ::close(Fd);
    }
    bool StartAuth() {
        if (Fd < 0 || !Client.Handshake({})) return false;
        TWireWriter w;
        w.WriteByte(sshmsg::SERVICE_REQUEST).WriteString("ssh-userauth");
        Client.SendPacket(w.Data());
        std::vector<uint8_t> msg;
        return Client.ReadMessage(msg) && msg[0] == sshmsg::SERVICE_ACCEPT;
    }
    void Leave() {
        ::close(Fd);
        Fd = -1;
    }
};

class LoginRefusals : public ::testing::Test {
protected:
    struct TCheck {
        std::string What;  // user/password, "not allowed " in front for a refused user
        std::string Address;
        TClock::time_point Start, End;
    };

    void SetUp() override {
        Server = std::make_unique<TSimpleSFTPServerEx>();
        Server->SetHost("127.0.0.1");
        Server->SetPort(0);
        Server->SetKeyStorage(&SharedHostKeys());
        using S = TSimpleSSHServer::TSession;
        // "anna" may try; her password is "secret".
        Server->OnAuthAttempt = [this](S& s, const std::string& user, int type, bool& accept) {
            accept = type == sshauth::PASSWORD && user == "anna";
            const std::string address = s.RemoteAddress();
            std::lock_guard lock(Lock);
            Sessions.emplace_back(address, &s);
        };
        Server->OnAuthPassword = [this](S& s, const std::string& user, const std::string& password, bool& accept,
                                        bool&) {
            const auto start = TClock::now();
            if (password == "wait") WaitForRelease();
            accept = password == "secret";
            Record(user + "/" + password, s.RemoteAddress(), start);
        };
        Server->OnAuthPasswordNotAllowed = [this](S& s, const std::string& user, const std::string& password) {
            Record("not allowed " + user + "/" + password, s.RemoteAddress(), TClock::now());
        };
        Server->OnCloseConnection = [this](S& s) {
            std::lock_guard lock(Lock);
            Closed.push_back(s.RemoteAddress());
        };
        TConnectionLimitSettings limits;
        limits.SilentGraceMs = 3600 * 1000;
        Server->SetConnectionLimits(limits);
    }
    void TearDown() override {
        Release();
        Server.reset();
    }
    int StartListening() {
        Server->SetActive(true);
        EXPECT_TRUE(Eventually([&] { return Server->ListeningPort() > 0; }));
        return Server->ListeningPort();
    }
    void Record(const std::string& what, const std::string& address, TClock::time_point start) {
        std::lock_guard lock(Lock);
        Checks.push_back({what, address, start, TClock::now()});
    }
    std::vector<TCheck> ChecksFrom(const std::string& address) {
        std::lock_guard lock(Lock);
        std::vector<TCheck> out;
        for (const auto& c : Checks)
            if (c.Address == address) out.push_back(c);
        return out;
    }
    bool ClosedFrom(const std::string& address) {
        std::lock_guard lock(Lock);
        return std::find(Closed.begin(), Closed.end(), address) != Closed.end();
    }
    // The session of a connection still open.
    TSimpleSSHServer::TSession* SessionFrom(const std::string& address) {
        std::lock_guard lock(Lock);
        for (const auto& [from, session] : Sessions)
            if (from == address) return session;
        return nullptr;
    }
    // A check with the password "wait" blocks until Release.
    void WaitForRelease() {
        std::unique_lock lock(Lock);
        ++Blocked;
        Changed.notify_all();
        Changed.wait(lock, [this] { return Released; });
    }
    void Release() {
        std::lock_guard lock(Lock);
        Released = true;
        Changed.notify_all();
    }
    bool OneBlocked() {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, 10s, [this] { return Blocked > 0; });
    }

    std::unique_ptr<TSimpleSFTPServerEx> Server;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<TCheck> Checks;
    std::vector<std::string> Closed;
    std::vector<std::pair<std::string, TSimpleSSHServer::TSession*>> Sessions;
    int Blocked = 0;
    bool Released = false;
};

}  // namespace

// Six password requests in one write, for the right user with wrong passwords
// and for a wrong user: each is checked only after the refusal before it has
// been held, each refusal leaves only after its own hold, the sixth ends the
// connection, and every one of them is a full offence of the address.
TEST_F(LoginRefusals, RequestsSentTogetherAreCheckedOnePerHold) {
    const int port = StartListening();
    struct Row {
        const char* Name;
        const char* Source;
        const char* User;
        const char* Checked;
    } rows[] = {
        {"wrong passwords", "127.0.0.2", "anna", "anna/guess"},
        {"wrong user name", "127.0.0.3", "bob", "not allowed bob/guess"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TWireClient c(ConnectFrom(port, row.Source));
        ASSERT_TRUE(c.StartAuth()) << c.Client.Error;
        std::vector<uint8_t> together;
        for (int i = 0; i < 6; ++i) {
            const auto packet = c.Client.BuildPacket(PasswordRequest(row.User, "guess" + std::to_string(i)));
            together.insert(together.end(), packet.begin(), packet.end());
        }
        c.Client.Send(together);
        std::vector<TClock::time_point> answered;
        std::vector<uint8_t> msg;
        for (int i = 0; i < 6 && c.Client.ReadMessage(msg); ++i) {
            answered.push_back(TClock::now());
            EXPECT_EQ(msg[0], i < 5 ? sshmsg::USERAUTH_FAILURE : sshmsg::DISCONNECT) << i;
        }
        uint32_t reason = 0;
        std::string text;
        ASSERT_TRUE(TSSHTestClient::ParseDisconnect(msg, reason, text));
        EXPECT_EQ(reason, sshdisconnect::NO_MORE_AUTH_METHODS_AVAILABLE);
        ASSERT_TRUE(Eventually([&] { return ClosedFrom(row.Source); }));

        const auto checks = ChecksFrom(row.Source);
        ASSERT_EQ(checks.size(), 6u);
        ASSERT_EQ(answered.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(checks[i].What, row.Checked + std::to_string(i));
            EXPECT_GE(answered[i] - checks[i].End, kHold) << "the answer left before its hold ended";
            if (i > 0) {
                EXPECT_GE(checks[i].Start - checks[i - 1].End, kHold) << "checked while the one before was held";
            }
        }
        EXPECT_EQ(Server->Limits().OffenceWeight(row.Source, TLimitClock::now()), 6 * TConnectionLimits::kOffenceWeight);
    }
}

// The gate of password checks (one slot here, taken by a check that blocks):
// a connection that waits for it holds no engine lock, a client that leaves
// meanwhile ends its session at once, and one that waits past the login
// deadline is disconnected; neither is checked.
TEST_F(LoginRefusals, TheCheckGateIsWaitedForOutsideTheEngineLock) {
    Server->SetMaxConcurrentAuthChecks(1);
    Server->SetLoginTimeoutMs(4000);
    const int port = StartListening();

    TWireClient holder(ConnectFrom(port, "127.0.0.2"));
    ASSERT_TRUE(holder.StartAuth()) << holder.Client.Error;
    holder.Client.SendPacket(PasswordRequest("anna", "wait"));
    ASSERT_TRUE(OneBlocked()) << "the first check holds the only slot";

    // A waiter that leaves.
    {
        TWireClient waiter(ConnectFrom(port, "127.0.0.3"));
        ASSERT_TRUE(waiter.StartAuth()) << waiter.Client.Error;
        waiter.Client.SendPacket(PasswordRequest("anna", "secret"));
        TSimpleSSHServer::TSession* session = nullptr;
        ASSERT_TRUE(Eventually([&] { return (session = SessionFrom("127.0.0.3")) != nullptr; }));
        // Its engine is free while it waits: the session thread does not hold its lock.
        EXPECT_TRUE(Eventually([&] {
            std::unique_lock engine(session->SSHServer()->Lock(), std::try_to_lock);
            return engine.owns_lock() && session->SSHServer()->AuthCheckQueued();
        })) << "the check waits for the gate under the engine's lock";
        waiter.Leave();
        EXPECT_TRUE(Eventually([&] { return ClosedFrom("127.0.0.3"); }))
            << "a client that left is noticed while its check waits";
    }

    // A waiter that outlives the login deadline.
    TWireClient late(ConnectFrom(port, "127.0.0.4"));
    ASSERT_TRUE(late.StartAuth()) << late.Client.Error;
    late.Client.SendPacket(PasswordRequest("anna", "secret"));
    uint32_t reason = 0;
    std::string text;
    late.Client.ReadTimeoutMs = 30000;
    ASSERT_TRUE(late.Client.ExpectDisconnect(reason, text)) << "the wait ends with the login deadline";
    EXPECT_EQ(reason, sshdisconnect::BY_APPLICATION);
    EXPECT_EQ(text, sshtext::AUTHENTICATION_TIMEOUT);
    EXPECT_TRUE(Eventually([&] { return ClosedFrom("127.0.0.4"); }));

    Release();
    std::vector<uint8_t> msg;
    while (holder.Client.ReadMessage(msg) && msg[0] == sshmsg::USERAUTH_BANNER) {
    }
    EXPECT_FALSE(msg.empty());
    EXPECT_TRUE(ChecksFrom("127.0.0.3").empty());
    EXPECT_TRUE(ChecksFrom("127.0.0.4").empty());
}

// ---- public keys ----------------------------------------------------------------------------

namespace {

struct TPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// An Ed25519 client key with OpenSSL alone: its blob and signed requests.
struct TEd25519ClientKey {
    std::unique_ptr<EVP_PKEY, TPkeyFree> Key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};
    std::vector<uint8_t> Blob;

    TEd25519ClientKey() {
        std::vector<uint8_t> raw(32);
        size_t len = raw.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(Key.get(), raw.data(), &len), 1);
        TWireWriter w;
        w.WriteString("ssh-ed25519").WriteString(raw);
        Blob = w.Take();
    }
    // A "publickey" request for this key; signed by `signer` when given.
    std::vector<uint8_t> Request(const std::string& user, const std::vector<uint8_t>& sessionId,
                                 const TEd25519ClientKey* signer) const {
        TWireWriter w;
        w.WriteByte(sshmsg::USERAUTH_REQUEST).WriteString(user).WriteString("ssh-connection").WriteString("publickey");
        w.WriteBoolean(signer != nullptr).WriteString("ssh-ed25519").WriteString(Blob);
        if (signer == nullptr) return w.Take();
        TWireWriter data;
        data.WriteString(sessionId).WriteBytes(w.Data());
        std::vector<uint8_t> sig(64);
        size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, signer->Key.get()), 1);
        EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, data.Data().data(), data.Data().size()), 1);
        EVP_MD_CTX_free(ctx);
        TWireWriter signature;
        signature.WriteString("ssh-ed25519").WriteString(sig);
        w.WriteString(signature.Data());
        return w.Take();
    }
};

}  // namespace

// With public-key login on, the failures offer "publickey,password"; a signed
// request with a key that is not accepted, or with a wrong signature, is a
// full offence of the address and its answer is held like a wrong password's;
// questions without a signature cost nothing; the right signature logs in.
TEST_F(LoginRefusals, RefusedKeysAreOffencesQuestionsAreNot) {
    const TEd25519ClientKey accepted, stranger;
    Server->SetPublicKeyLogin(true);
    Server->SetSSHAuthOrder(TSSHServerAuthOrder::aoKbdIntLast);  // as the program has it
    using S = TSimpleSSHServer::TSession;
    Server->OnAuthAttempt = [](S&, const std::string& user, int, bool& accept) { accept = user == "anna"; };
    Server->OnAuthPublicKey = [&](S&, const std::string&, const TSSHKey& key, bool& accept) {
        accept = key.PublicKeyBlob() == accepted.Blob;
    };
    const int port = StartListening();
    struct Row {
        const char* Name;
        const char* Source;
        const TEd25519ClientKey* Key;
        const TEd25519ClientKey* Signer;
        int64_t Offences;
    } rows[] = {
        {"questions for a key not accepted", "127.0.0.4", &stranger, nullptr, 0},
        {"signed by a key not accepted", "127.0.0.5", &stranger, &stranger, 3},
        {"the accepted key, a wrong signature", "127.0.0.6", &accepted, &stranger, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TWireClient c(ConnectFrom(port, row.Source));
        ASSERT_TRUE(c.StartAuth()) << c.Client.Error;
        for (int i = 0; i < 3; ++i) {
            const auto sent = TClock::now();
            c.Client.SendPacket(row.Key->Request("anna", c.Client.SessionId, row.Signer));
            std::vector<uint8_t> msg;
            ASSERT_TRUE(c.Client.ReadMessage(msg)) << c.Client.Error;
            ASSERT_EQ(msg[0], sshmsg::USERAUTH_FAILURE);
            TWireReader r(msg);
            r.ReadByte();
            EXPECT_EQ(r.ReadString(), "publickey,password");
            if (row.Offences > 0) {
                EXPECT_GE(TClock::now() - sent, kHold) << "a refused key's answer is held";
            }
        }
        EXPECT_EQ(Server->Limits().OffenceWeight(row.Source, TLimitClock::now()),
                  row.Offences * TConnectionLimits::kOffenceWeight);
    }
    TWireClient c(ConnectFrom(port, "127.0.0.7"));
    ASSERT_TRUE(c.StartAuth()) << c.Client.Error;
    c.Client.SendPacket(accepted.Request("anna", c.Client.SessionId, &accepted));
    std::vector<uint8_t> msg;
    while (c.Client.ReadMessage(msg) && msg[0] == sshmsg::USERAUTH_BANNER) {
    }
    EXPECT_EQ(msg[0], sshmsg::USERAUTH_SUCCESS);
    EXPECT_EQ(Server->Limits().OffenceWeight("127.0.0.7", TLimitClock::now()), 0);
}
