// The user-authentication service on the wire: method lists, the attempt and
// failure events, passwords, password changes, further authentication, the
// banner, keyboard-interactive, public keys with signatures made by OpenSSL
// directly, the refused-request limit, and the gates and malformed messages.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <map>
#include <memory>

#include "SSHSessionTestUtil.h"
#include "ssh/keys/SSHKeys.h"

using namespace pellbox;

namespace {

struct TEvents {
    std::vector<std::pair<std::string, int>> Attempts;
    std::vector<int> Failed;
};

void Record(TSessionUnderTest& t, TEvents& e, bool acceptAttempts = true) {
    t.Server.OnAuthAttempt = [&e, acceptAttempts](TSSHServer&, const std::string& user, int type, bool& accept) {
        e.Attempts.emplace_back(user, type);
        accept = acceptAttempts;
    };
    t.Server.OnAuthFailed = [&e](TSSHServer&, int type) { e.Failed.push_back(type); };
}

}  // namespace

TEST(SSHUserAuth, NoneAndDisallowedMethodsRaiseNothingAndListTheMask) {
    TSessionUnderTest t;
    TEvents e;
    Record(t, e);
    t.Server.SetAuthenticationTypes(sshauth::PASSWORD);
    t.Server.SetSSHAuthOrder(TSSHAuthOrder::aoKbdIntLast);
    t.StartAuth();
    t.SendMethodRequest("anna", "none");
    EXPECT_EQ(t.ExpectFailure(), (std::pair<std::string, bool>{"password", false}));
    const auto pk = [] {
        TWireWriter w;
        w.WriteBoolean(false).WriteString("ssh-rsa").WriteString("blob");
        return w.Take();
    }();
    t.SendMethodRequest("anna", "publickey", pk);
    EXPECT_EQ(t.ExpectFailure().first, "password");
    EXPECT_TRUE(e.Attempts.empty());
    EXPECT_TRUE(e.Failed.empty());
    EXPECT_TRUE(t.Errors.empty());
}

TEST(SSHUserAuth, MethodListOrders) {
    struct Row {
        TSSHAuthOrder Order;
        int Mask;
        std::array<int, 5> Priorities;
        std::string Want;
    } rows[] = {
        {TSSHAuthOrder::aoDefault, 30, {}, "password,publickey,keyboard-interactive,hostbased"},
        {TSSHAuthOrder::aoKbdIntLast, 30, {}, "publickey,password,hostbased,keyboard-interactive"},
        {TSSHAuthOrder::aoKbdIntLast, 4, {}, "password"},
        {TSSHAuthOrder::aoCustom, 30, {0, 1, 1, 0, 5}, "keyboard-interactive,publickey,password,hostbased"},
        {TSSHAuthOrder::aoDefault, 1, {}, ""},
    };
    for (const auto& row : rows) {
        TSessionUnderTest t;
        t.Server.SetSSHAuthOrder(row.Order);
        t.Server.SetAuthenticationTypes(row.Mask);
        for (int i = 0; i < 5; ++i) t.Server.SetAuthTypePriorities(1 << i, row.Priorities[size_t(i)]);
        t.StartAuth();
        t.SendMethodRequest("anna", "none");
        EXPECT_EQ(t.ExpectFailure().first, row.Want);
    }
}

TEST(SSHUserAuth, UnknownMethodRaisesAttemptAndFailureWithMinusOne) {
    TSessionUnderTest t;
    TEvents e;
    Record(t, e, false);
    t.StartAuth();
    t.SendMethodRequest("anna", "gssapi-with-mic");
    t.ExpectFailure();
    EXPECT_EQ(e.Attempts, (std::vector<std::pair<std::string, int>>{{"anna", -1}}));
    EXPECT_EQ(e.Failed, (std::vector<int>{-1}));
}

TEST(SSHUserAuth, OtherServiceIsAFailureNotADisconnect) {
    TSessionUnderTest t;
    TEvents e;
    Record(t, e);
    t.StartAuth();
    t.SendPasswordRequest("anna", "secret", "ssh-other");
    t.ExpectFailure();
    EXPECT_TRUE(e.Attempts.empty());
    EXPECT_TRUE(t.Server.Active());
    EXPECT_FALSE(t.Server.AuthenticationPassed());
}

TEST(SSHUserAuth, PasswordLoginWithBannerThenLaterRequestsAreIgnored) {
    TSessionUnderTest t;
    t.Server.OnAuthBanner = [](TSSHServer&, const std::string&, int type, std::string& banner, std::string& lang) {
        EXPECT_EQ(type, sshauth::PASSWORD);
        EXPECT_EQ(lang, "en-US");
        banner = "Welcome";
    };
    int opened = 0;
    t.Server.OnOpenConnection = [&](TSSHClass&) { ++opened; };
    t.StartAuth();
    t.SendPasswordRequest("anna", "wrong");
    t.ExpectFailure();
    t.SendPasswordRequest("anna", "secret");
    auto banner = t.Next();
    ASSERT_EQ(banner[0], sshmsg::USERAUTH_BANNER);
    TWireReader r(banner);
    r.ReadByte();
    EXPECT_EQ(r.ReadString(), "Welcome");
    EXPECT_EQ(r.ReadString(), "en-US");
    EXPECT_EQ(t.Next()[0], sshmsg::USERAUTH_SUCCESS);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(t.Server.ActiveService(), TSSHServerProtService::spsConn);
    t.SendPasswordRequest("anna", "secret");
    EXPECT_TRUE(t.NothingPending());
    EXPECT_TRUE(t.Errors.empty());
}

TEST(SSHUserAuth, BannerBeforeAuthIsSentOnNone) {
    TSessionUnderTest t;
    t.Server.SetBannerSendStage(TSSHBannerSendStage::bssBeforeAuth);
    t.Server.OnAuthBanner = [](TSSHServer&, const std::string&, int, std::string& banner, std::string&) {
        banner = "Hello";
    };
    t.StartAuth();
    t.SendMethodRequest("anna", "none");
    EXPECT_EQ(t.Next()[0], sshmsg::USERAUTH_BANNER);
    t.ExpectFailure();
}

TEST(SSHUserAuth, ForcedPasswordChangeThenChangeRequest) {
    TSessionUnderTest t;
    t.Server.SetChangePwdPrompt("Change it");
    t.Server.OnAuthPassword = [](TSSHServer&, const std::string&, const std::string&, bool& accept, bool& force) {
        accept = true;
        force = true;
    };
    std::string oldSeen, newSeen;
    t.Server.OnAuthPasswordChange = [&](TSSHServer&, const std::string&, const std::string& o, const std::string& n,
                                        bool& accept) {
        oldSeen = o;
        newSeen = n;
        accept = true;
    };
    t.StartAuth();
    t.SendPasswordRequest("anna", "old");
    auto msg = t.Next();
    ASSERT_EQ(msg[0], sshmsg::USERAUTH_PASSWD_CHANGEREQ);
    TWireReader r(msg);
    r.ReadByte();
    EXPECT_EQ(r.ReadString(), "Change it");
    TWireWriter w;
    w.WriteBoolean(true).WriteString("old").WriteString("new");
    t.SendMethodRequest("anna", "password", w.Data());
    EXPECT_EQ(t.Next()[0], sshmsg::USERAUTH_SUCCESS);
    EXPECT_EQ(oldSeen, "old");
    EXPECT_EQ(newSeen, "new");
}

TEST(SSHUserAuth, FurtherAuthenticationNeededGivesPartialSuccess) {
    TSessionUnderTest t;
    int asked = 0;
    t.Server.OnFurtherAuthNeeded = [&](TSSHServer&, const std::string&, bool& needed) { needed = asked++ == 0; };
    t.StartAuth();
    t.SendPasswordRequest("anna", "secret");
    EXPECT_EQ(t.ExpectFailure().second, true);
    t.SendPasswordRequest("anna", "secret");
    EXPECT_EQ(t.Next()[0], sshmsg::USERAUTH_SUCCESS);
}

TEST(SSHUserAuth, KeyboardInteractivePromptsAndResponses) {
    TSessionUnderTest t;
    std::vector<std::string> submethodsSeen;
    int prompts = 0;
    t.Server.OnAuthKeyboard = [&](TSSHServer&, const std::string&, const std::vector<std::string>& submethods,
                                  std::string& name, std::string&, std::vector<std::string>& requests,
                                  std::vector<bool>& echoes) {
        submethodsSeen = submethods;
        name = "Login";
        for (int i = 0; i < prompts; ++i) requests.push_back("Q" + std::to_string(i));
        if (prompts > 1) echoes = {true};
    };
    t.Server.OnAuthKeyboardResponse = [](TSSHServer&, const std::vector<std::string>& requests,
                                         const std::vector<std::string>& responses, std::string&, std::string&,
                                         std::vector<std::string>&, std::vector<bool>&, bool& accept) {
        accept = requests.size() == 2 && responses == std::vector<std::string>{"a", "b"};
    };
    t.StartAuth();
    const auto kbd = Strings({"", " pam , , skey "});
    t.SendMethodRequest("anna", "keyboard-interactive", kbd);  // no prompts: failure
    t.ExpectFailure();
    EXPECT_EQ(submethodsSeen, (std::vector<std::string>{"pam", "skey"}));

    // A response while the current method is not keyboard-interactive is ignored.
    TWireWriter early;
    early.WriteByte(sshmsg::USERAUTH_INFO_RESPONSE).WriteUInt32(0);
    t.Client.SendPacket(early.Data());
    EXPECT_TRUE(t.NothingPending());

    prompts = 2;
    t.SendMethodRequest("anna", "keyboard-interactive", kbd);
    auto msg = t.Next();
    ASSERT_EQ(msg[0], sshmsg::USERAUTH_INFO_REQUEST);
    TWireReader r(msg);
    r.ReadByte();
    EXPECT_EQ(r.ReadString(), "Login");
    r.ReadString();  // instruction
    r.ReadString();  // language
    ASSERT_EQ(r.ReadUInt32(), 2u);
    EXPECT_EQ(r.ReadString(), "Q0");
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadString(), "Q1");
    EXPECT_FALSE(r.ReadBoolean());
    TWireWriter response;
    response.WriteByte(sshmsg::USERAUTH_INFO_RESPONSE).WriteUInt32(2).WriteString("a").WriteString("b");
    t.Client.SendPacket(response.Data());
    EXPECT_EQ(t.Next()[0], sshmsg::USERAUTH_SUCCESS);
}

namespace {

// send(i) sends the i-th request: the first five are refused (their failure
// messages are returned), the sixth ends the connection.
std::vector<std::pair<std::string, bool>> ExpectTheSixthRefusalToEnd(TSessionUnderTest& t,
                                                                     const std::function<void(int)>& send) {
    std::vector<std::pair<std::string, bool>> failures;
    for (int i = 0; i < 5; ++i) {
        send(i);
        failures.push_back(t.ExpectFailure());
    }
    EXPECT_TRUE(t.Errors.empty());
    send(5);
    t.ExpectDisconnect(ssherr::TOO_MANY_AUTH_FAILURES, sshdisconnect::NO_MORE_AUTH_METHODS_AVAILABLE,
                       "Too many authentication failures");
    return failures;
}

}  // namespace

TEST(SSHUserAuth, TheSixthRefusedRequestEndsTheConnection) {
    TSessionUnderTest t;
    t.StartAuth();
    t.SendMethodRequest("anna", "none");  // free: it asks for the method list
    t.ExpectFailure();
    ExpectTheSixthRefusalToEnd(t, [&](int i) { t.SendPasswordRequest("anna", "wrong" + std::to_string(i)); });
}

// A user the attempt refuses gets exactly what a wrong password gets: the
// password is read (a malformed request is the same protocol error), handed to
// OnAuthPasswordNotAllowed (where the application spends a check's cost), the
// answer is the same failure, and it counts toward the sixth refusal.
TEST(SSHUserAuth, ARefusedUserIsAnsweredLikeAWrongPassword) {
    struct Seen {
        std::vector<std::string> Checked;     // OnAuthPassword: user/password
        std::vector<std::string> NotAllowed;  // OnAuthPasswordNotAllowed: user/password
    };
    const auto setUp = [](TSessionUnderTest& t, Seen& seen) {
        t.Server.OnAuthAttempt = [](TSSHServer&, const std::string& user, int, bool& accept) { accept = user == "anna"; };
        t.Server.OnAuthPassword = [&seen](TSSHServer&, const std::string& user, const std::string& password,
                                          bool& accept, bool&) {
            seen.Checked.push_back(user + "/" + password);
            accept = false;
        };
        t.Server.OnAuthPasswordNotAllowed = [&seen](TSSHServer&, const std::string& user,
                                                    const std::string& password) {
            seen.NotAllowed.push_back(user + "/" + password);
        };
        t.StartAuth();
    };
    std::map<std::string, std::vector<std::pair<std::string, bool>>> answers;
    for (const char* user : {"anna", "bob"}) {
        SCOPED_TRACE(user);
        const bool known = std::string(user) == "anna";
        {
            TSessionUnderTest t;
            Seen seen;
            setUp(t, seen);
            answers[user] =
                ExpectTheSixthRefusalToEnd(t, [&](int i) { t.SendPasswordRequest(user, "guess" + std::to_string(i)); });
            std::vector<std::string> six;
            for (int i = 0; i < 6; ++i) six.push_back(std::string(user) + "/guess" + std::to_string(i));
            EXPECT_EQ(known ? seen.Checked : seen.NotAllowed, six);
            EXPECT_TRUE((known ? seen.NotAllowed : seen.Checked).empty());
        }
        {
            TSessionUnderTest t;
            Seen seen;
            setUp(t, seen);
            TWireWriter w;
            w.WriteByte(sshmsg::USERAUTH_REQUEST).WriteString(user).WriteString("ssh-connection");
            w.WriteString("password").WriteBoolean(false).WriteString("pw").WriteByte(9);
            t.Client.SendPacket(w.Data());
            t.ExpectDisconnect(6, sshdisconnect::PROTOCOL_ERROR, "Invalid packet");
            EXPECT_TRUE(seen.Checked.empty() && seen.NotAllowed.empty());
        }
    }
    EXPECT_EQ(answers["anna"], answers["bob"]);
    // A change request of a refused user raises no event (a known user's
    // without a change handler is refused as plainly) but is counted.
    TSessionUnderTest t;
    Seen seen;
    setUp(t, seen);
    TWireWriter change;
    change.WriteBoolean(true).WriteString("old").WriteString("new");
    ExpectTheSixthRefusalToEnd(t, [&](int) { t.SendMethodRequest("bob", "password", change.Data()); });
    EXPECT_TRUE(seen.NotAllowed.empty());
}

// With QueueAuthChecks a password request waits for RunQueuedAuthCheck, and
// what the client sent behind it is not even read until then: requests sent
// together are checked one by one.
TEST(SSHUserAuth, QueuedChecksHoldTheInputUntilTheyRun) {
    TSessionUnderTest t;
    std::vector<std::string> checked;
    t.Server.OnAuthAttempt = [](TSSHServer&, const std::string& user, int, bool& accept) { accept = user == "anna"; };
    t.Server.OnAuthPassword = [&](TSSHServer&, const std::string& user, const std::string& password, bool& accept,
                                  bool&) {
        checked.push_back(user + "/" + password);
        accept = password == "secret";
    };
    t.Server.OnAuthPasswordNotAllowed = [&](TSSHServer&, const std::string& user, const std::string& password) {
        checked.push_back("not allowed " + user + "/" + password);
    };
    t.Server.SetQueueAuthChecks(true);
    t.StartAuth();
    const auto request = [](const std::string& user, const std::string& password) {
        TWireWriter w;
        w.WriteByte(sshmsg::USERAUTH_REQUEST).WriteString(user).WriteString("ssh-connection");
        w.WriteString("password").WriteBoolean(false).WriteString(password);
        return w.Take();
    };
    std::vector<uint8_t> together;
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
             {"anna", "one"}, {"bob", "two"}, {"anna", "secret"}}) {
        const auto packet = t.Client.BuildPacket(request(user, password));
        together.insert(together.end(), packet.begin(), packet.end());
    }
    t.Client.Send(together);
    const std::vector<std::string> order = {"anna/one", "not allowed bob/two", "anna/secret"};
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(t.Server.AuthCheckQueued());
        EXPECT_EQ(checked.size(), i) << "nothing is checked before its turn";
        EXPECT_TRUE(t.NothingPending()) << "and nothing answered";
        if (i + 1 < order.size()) {
            EXPECT_GT(t.Client.QueuedForServer(), 0u) << "the later requests are not read yet";
        }
        t.Server.RunQueuedAuthCheck();
        EXPECT_FALSE(t.Server.AuthCheckQueued());
        ASSERT_EQ(checked.size(), i + 1);
        EXPECT_EQ(checked[i], order[i]);
        EXPECT_EQ(t.Next()[0], i + 1 < order.size() ? sshmsg::USERAUTH_FAILURE : sshmsg::USERAUTH_SUCCESS);
        t.Client.Pump();  // the engine reads on up to the next check
    }
    EXPECT_TRUE(t.Server.AuthenticationPassed());
    EXPECT_TRUE(t.Errors.empty());

    // A check still queued when the connection closes is dropped.
    TSessionUnderTest u;
    int raised = 0;
    u.Server.OnAuthPassword = [&](TSSHServer&, const std::string&, const std::string&, bool&, bool&) { ++raised; };
    u.Server.SetQueueAuthChecks(true);
    u.StartAuth();
    u.SendPasswordRequest("anna", "secret");
    ASSERT_TRUE(u.Server.AuthCheckQueued());
    u.Server.Close(true);
    EXPECT_FALSE(u.Server.AuthCheckQueued());
    u.Server.RunQueuedAuthCheck();
    EXPECT_EQ(raised, 0);
}

// Once a password request is answered, its decrypted bytes are gone from the
// engine's packet buffers (with and without compression); later packets do
// not need to overwrite them.
TEST(SSHUserAuth, PasswordBytesDoNotStayInThePacketBuffers) {
    struct TInspected : TSSHServer {
        bool Holds(const std::string& secret) const {
            for (const TSecureBytes* b : {&FInBuffer, &FDecompressionBuffer})
                if (std::search(b->begin(), b->end(), secret.begin(), secret.end()) != b->end()) return true;
            return false;
        }
    };
    const std::string secret = "correct horse battery staple";
    for (const char* compression : {"none", "zlib"}) {
        SCOPED_TRACE(compression);
        TInspected server;
        TTestRSAHostKey key(TTestRSAHostKey::SharedKey());
        server.SetHostKeyProvider(&key);
        bool seen = false;
        server.OnAuthAttempt = [](TSSHServer&, const std::string&, int, bool& accept) { accept = true; };
        server.OnAuthPassword = [&](TSSHServer& s, const std::string&, const std::string& password, bool&, bool&) {
            seen = password == secret && static_cast<TInspected&>(s).Holds(secret);
        };
        TSSHTestClient client(server);
        server.Open();
        TClientOptions o;
        o.CompCS = o.CompSC = compression;
        ASSERT_TRUE(client.Handshake(o)) << client.Error;
        TWireWriter w;
        w.WriteByte(sshmsg::SERVICE_REQUEST).WriteString("ssh-userauth");
        client.SendPacket(w.Data());
        std::vector<uint8_t> msg;
        ASSERT_TRUE(client.ReadMessage(msg));
        TWireWriter request;
        request.WriteByte(sshmsg::USERAUTH_REQUEST).WriteString("anna").WriteString("ssh-connection");
        request.WriteString("password").WriteBoolean(false).WriteString(secret);
        client.SendPacket(request.Data());
        ASSERT_TRUE(client.ReadMessage(msg));
        EXPECT_EQ(msg[0], sshmsg::USERAUTH_FAILURE);
        EXPECT_TRUE(seen) << "the check saw the password in the buffer it came in";
        EXPECT_FALSE(server.Holds(secret));
    }
}

TEST(SSHUserAuth, MalformedRequestsAndGates) {
    struct Row {
        const char* Name;
        std::vector<uint8_t> Payload;
        int Error;
        const char* Text;
    };
    auto request = [](std::initializer_list<std::string> fields, std::vector<uint8_t> tail = {}) {
        TWireWriter w;
        w.WriteByte(sshmsg::USERAUTH_REQUEST);
        for (const auto& f : fields) w.WriteString(f);
        w.WriteBytes(tail);
        return w.Take();
    };
    const Row rows[] = {
        {"no method", request({"anna", "ssh-connection"}), 6, "Invalid packet"},
        {"password cut short", request({"anna", "ssh-connection", "password"}), 6, "Invalid packet"},
        {"password with trailing byte", request({"anna", "ssh-connection", "password"}, {0, 0, 0, 0, 1, 'x', 9}), 6,
         "Invalid packet"},
        {"message 52 from the client", {52}, 3, "Invalid packet"},
        {"info response too short", {61, 0, 0, 0, 5}, 6, "Invalid packet"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TSessionUnderTest t;
        t.Server.OnAuthKeyboard = [](TSSHServer&, const std::string&, const std::vector<std::string>&, std::string&,
                                     std::string&, std::vector<std::string>& requests,
                                     std::vector<bool>&) { requests = {"Q"}; };
        t.StartAuth();
        if (row.Payload[0] == sshmsg::USERAUTH_INFO_RESPONSE) {
            t.SendMethodRequest("anna", "keyboard-interactive", Strings({"", ""}));
            ASSERT_EQ(t.Next()[0], sshmsg::USERAUTH_INFO_REQUEST);
        }
        t.Client.SendPacket(row.Payload);
        t.ExpectDisconnect(row.Error, sshdisconnect::PROTOCOL_ERROR, row.Text);
    }
}

// ---- Public keys -------------------------------------------------------------------------------

namespace {

struct TPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using TPkey = std::unique_ptr<EVP_PKEY, TPkeyFree>;

std::vector<uint8_t> BnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
    std::vector<uint8_t> out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// A client key and its signatures, made with OpenSSL alone.
struct TClientKey {
    TPkey Key;
    std::string Algorithm;
    std::vector<uint8_t> Blob;

    // algorithm: "ssh-rsa", "rsa-sha2-256" or "rsa-sha2-512" (RFC 8332); the
    // blob is "ssh-rsa" for all three.
    static TClientKey Rsa(const std::string& algorithm = "ssh-rsa") {
        TClientKey k;
        k.Key.reset(EVP_RSA_gen(2048));
        k.Algorithm = algorithm;
        TWireWriter w;
        w.WriteString("ssh-rsa").WriteMPInt(BnParam(k.Key.get(), OSSL_PKEY_PARAM_RSA_E)).WriteMPInt(
            BnParam(k.Key.get(), OSSL_PKEY_PARAM_RSA_N));
        k.Blob = w.Take();
        return k;
    }
    static TClientKey Ed25519() {
        TClientKey k;
        k.Key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        k.Algorithm = "ssh-ed25519";
        std::vector<uint8_t> raw(32);
        size_t len = raw.size();
        EXPECT_EQ(EVP_PKEY_get_raw_public_key(k.Key.get(), raw.data(), &len), 1);
        TWireWriter w;
        w.WriteString(k.Algorithm).WriteString(raw);
        k.Blob = w.Take();
        return k;
    }
    static TClientKey EcdsaP256() {
        TClientKey k;
        k.Key.reset(EVP_EC_gen("P-256"));
        k.Algorithm = "ecdsa-sha2-nistp256";
        std::vector<uint8_t> point(65);
        size_t len = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(k.Key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                                  point.size(), &len),
                  1);
        point.resize(len);
        TWireWriter w;
        w.WriteString(k.Algorithm).WriteString("nistp256").WriteString(point);
        k.Blob = w.Take();
        return k;
    }

    // The signature blob; signatureName and digest replace the algorithm's own
    // (for signatures that do not match their request).
    std::vector<uint8_t> Sign(std::span<const uint8_t> data, std::string signatureName = {},
                              const EVP_MD* digest = nullptr) const {
        const bool rsa = Algorithm == "ssh-rsa" || Algorithm.rfind("rsa-sha2-", 0) == 0;
        const bool ed25519 = Algorithm == "ssh-ed25519";  // signs the data itself
        if (!digest && !ed25519)
            digest = Algorithm == "rsa-sha2-256"   ? EVP_sha256()
                     : Algorithm == "rsa-sha2-512" ? EVP_sha512()
                     : rsa                         ? EVP_sha1()
                                                   : EVP_sha256();
        if (signatureName.empty()) signatureName = Algorithm;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, digest, nullptr, Key.get()), 1);
        size_t len = 0;
        EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
        std::vector<uint8_t> sig(len);
        EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()), 1);
        sig.resize(len);
        EVP_MD_CTX_free(ctx);
        TWireWriter w;
        w.WriteString(signatureName);
        if (rsa || ed25519) {
            w.WriteString(sig);
        } else {
            // DER SEQUENCE { r, s } to the SSH form: mpint r, mpint s.
            const unsigned char* p = sig.data();
            ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, long(sig.size()));
            const BIGNUM *r = nullptr, *s = nullptr;
            ECDSA_SIG_get0(es, &r, &s);
            std::vector<uint8_t> rb(size_t(BN_num_bytes(r))), sb(size_t(BN_num_bytes(s)));
            BN_bn2bin(r, rb.data());
            BN_bn2bin(s, sb.data());
            ECDSA_SIG_free(es);
            TWireWriter inner;
            inner.WriteMPInt(rb).WriteMPInt(sb);
            w.WriteString(inner.Data());
        }
        return w.Take();
    }
};

// The signed data of RFC 4252 section 7, built independently of the engine.
std::vector<uint8_t> SignedData(const std::vector<uint8_t>& sessionId, const std::string& user,
                                const TClientKey& key) {
    TWireWriter w;
    w.WriteString(sessionId).WriteByte(sshmsg::USERAUTH_REQUEST).WriteString(user).WriteString("ssh-connection");
    w.WriteString("publickey").WriteBoolean(true).WriteString(key.Algorithm).WriteString(key.Blob);
    return w.Take();
}

}  // namespace

TEST(SSHUserAuth, PublicKeyProbeSignatureAndCache) {
    const std::function<TClientKey()> makers[] = {[] { return TClientKey::Rsa(); }, &TClientKey::EcdsaP256,
                                                   &TClientKey::Ed25519};
    for (const auto& makeKey : makers) {
        const TClientKey key = makeKey();
        SCOPED_TRACE(key.Algorithm);
        TSessionUnderTest t;
        int events = 0;
        std::vector<uint8_t> seenBlob;
        t.Server.OnAuthPublicKey = [&](TSSHServer&, const std::string& user, const TSSHKey& k, bool& accept) {
            ++events;
            seenBlob = k.PublicKeyBlob();
            accept = user == "anna";
        };
        t.StartAuth();
        // Probe without a signature: PK_OK with the algorithm and blob as sent.
        TWireWriter probe;
        probe.WriteBoolean(false).WriteString(key.Algorithm).WriteString(key.Blob);
        t.SendMethodRequest("anna", "publickey", probe.Data());
        auto ok = t.Next();
        ASSERT_EQ(ok[0], sshmsg::USERAUTH_PK_OK);
        EXPECT_EQ(seenBlob, key.Blob);

        // A signature by another key of the same kind fails.
        const TClientKey other = makeKey();
        TWireWriter bad;
        bad.WriteBoolean(true).WriteString(key.Algorithm).WriteString(key.Blob).WriteString(
            other.Sign(SignedData(t.Client.SessionId, "anna", key)));
        t.SendMethodRequest("anna", "publickey", bad.Data());
        t.ExpectFailure();

        // The right signature logs in; the key was accepted once, so no second event.
        TWireWriter good;
        good.WriteBoolean(true).WriteString(key.Algorithm).WriteString(key.Blob).WriteString(
            key.Sign(SignedData(t.Client.SessionId, "anna", key)));
        t.SendMethodRequest("anna", "publickey", good.Data());
        EXPECT_EQ(t.Next()[0], sshmsg::USERAUTH_SUCCESS);
        EXPECT_EQ(events, 1);
    }
}

// RFC 8332: "rsa-sha2-256" and "rsa-sha2-512" requests with an "ssh-rsa" blob;
// the probe answers with the request's algorithm, and the signature must carry
// that same name and hash.
TEST(SSHUserAuth, PublicKeyRsaSha2Signatures) {
    struct Row {
        const char* Algorithm;
        const char* SignatureName;  // empty: the algorithm's own
        const EVP_MD* (*Digest)();  // null: the algorithm's own
        bool Accepted;
    };
    const Row rows[] = {
        {"rsa-sha2-256", "", nullptr, true},
        {"rsa-sha2-512", "", nullptr, true},
        {"ssh-rsa", "", nullptr, true},
        {"rsa-sha2-256", "rsa-sha2-512", &EVP_sha512, false},  // name differs from the request
        {"rsa-sha2-512", "ssh-rsa", &EVP_sha1, false},
        {"ssh-rsa", "rsa-sha2-256", &EVP_sha256, false},
        {"rsa-sha2-256", "", &EVP_sha512, false},              // right name, wrong hash
        {"rsa-sha2-512", "", &EVP_sha1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.Algorithm) + " signed as " + row.SignatureName);
        const TClientKey key = TClientKey::Rsa(row.Algorithm);
        TSessionUnderTest t;
        t.Server.OnAuthPublicKey = [&](TSSHServer&, const std::string&, const TSSHKey& k, bool& accept) {
            accept = k.PublicKeyBlob() == key.Blob;
        };
        t.StartAuth();
        TWireWriter probe;
        probe.WriteBoolean(false).WriteString(key.Algorithm).WriteString(key.Blob);
        t.SendMethodRequest("anna", "publickey", probe.Data());
        auto ok = t.Next();
        ASSERT_EQ(ok[0], sshmsg::USERAUTH_PK_OK);
        TWireReader r(ok);
        r.ReadByte();
        EXPECT_EQ(r.ReadString(), row.Algorithm);
        const auto echoed = r.ReadStringBytes();
        EXPECT_EQ(std::vector<uint8_t>(echoed.begin(), echoed.end()), key.Blob);

        TWireWriter signedReq;
        signedReq.WriteBoolean(true).WriteString(key.Algorithm).WriteString(key.Blob).WriteString(
            key.Sign(SignedData(t.Client.SessionId, "anna", key), row.SignatureName,
                     row.Digest ? row.Digest() : nullptr));
        t.SendMethodRequest("anna", "publickey", signedReq.Data());
        if (row.Accepted)
            EXPECT_EQ(t.Next()[0], sshmsg::USERAUTH_SUCCESS);
        else
            t.ExpectFailure();
    }
    // A blob that calls itself "rsa-sha2-256" is not an RSA key blob.
    TClientKey key = TClientKey::Rsa("rsa-sha2-256");
    TWireWriter blob;
    blob.WriteString("rsa-sha2-256").WriteMPInt(BnParam(key.Key.get(), OSSL_PKEY_PARAM_RSA_E)).WriteMPInt(
        BnParam(key.Key.get(), OSSL_PKEY_PARAM_RSA_N));
    key.Blob = blob.Take();
    TSessionUnderTest t;
    int events = 0;
    t.Server.OnAuthPublicKey = [&](TSSHServer&, const std::string&, const TSSHKey&, bool& accept) {
        ++events;
        accept = true;
    };
    t.StartAuth();
    TWireWriter probe;
    probe.WriteBoolean(false).WriteString(key.Algorithm).WriteString(key.Blob);
    t.SendMethodRequest("anna", "publickey", probe.Data());
    t.ExpectFailure();
    EXPECT_EQ(events, 0);
}

TEST(SSHUserAuth, PublicKeyWhoseBlobNamesAnotherAlgorithmIsRefused) {
    const TClientKey key = TClientKey::Rsa();
    TSessionUnderTest t;
    int events = 0;
    t.Server.OnAuthPublicKey = [&](TSSHServer&, const std::string&, const TSSHKey&, bool& accept) {
        ++events;
        accept = true;
    };
    t.StartAuth();
    TWireWriter probe;
    probe.WriteBoolean(false).WriteString("ssh-dss").WriteString(key.Blob);
    t.SendMethodRequest("anna", "publickey", probe.Data());
    t.ExpectFailure();
    EXPECT_EQ(events, 0);
}

TEST(SSHUserAuth, UserauthServiceMayBeAskedForAgainUntilTheLogin) {
    TSessionUnderTest t;
    t.StartAuth();
    t.RequestService("ssh-userauth");  // paramiko asks again for every attempt
    EXPECT_EQ(t.Next()[0], sshmsg::SERVICE_ACCEPT);
    t.SendPasswordRequest("anna", "secret");
    EXPECT_EQ(t.Next()[0], sshmsg::USERAUTH_SUCCESS);
    t.RequestService("ssh-userauth");
    t.ExpectDisconnect(ssherr::BAD_SERVICE, sshdisconnect::SERVICE_NOT_AVAILABLE, "Bad service id");
}

namespace {

// A session that offers "publickey,password" and accepts one key for "anna"
// (OnAuthAttempt lets only her try); the verdicts are recorded.
struct TKeySession {
    TSessionUnderTest T;
    std::vector<TSSHPublicKeyResult> Results;
    std::vector<int> Failed;

    explicit TKeySession(const TClientKey& accepted) {
        T.Server.SetAuthenticationTypes(sshauth::PUBLICKEY | sshauth::PASSWORD);
        T.Server.SetSSHAuthOrder(TSSHAuthOrder::aoKbdIntLast);
        T.Server.OnAuthAttempt = [](TSSHServer&, const std::string& user, int, bool& accept) { accept = user == "anna"; };
        T.Server.OnAuthFailed = [this](TSSHServer&, int type) { Failed.push_back(type); };
        const std::vector<uint8_t> blob = accepted.Blob;
        T.Server.OnAuthPublicKey = [blob](TSSHServer&, const std::string&, const TSSHKey& k, bool& accept) {
            accept = k.PublicKeyBlob() == blob;
        };
        T.Server.OnAuthPublicKeyResult = [this](TSSHServer&, const std::string&, const std::string&, const TSSHKey* key,
                                                TSSHPublicKeyResult result) {
            EXPECT_NE(key, nullptr);
            Results.push_back(result);
        };
        T.StartAuth();
    }
    // A request for `key` (signed by `signer` when given).
    void Send(const std::string& user, const TClientKey& key, const TClientKey* signer) {
        TWireWriter w;
        w.WriteBoolean(signer != nullptr).WriteString(key.Algorithm).WriteString(key.Blob);
        if (signer != nullptr) w.WriteString(signer->Sign(SignedData(T.Client.SessionId, user, key)));
        T.SendMethodRequest(user, "publickey", w.Data());
    }
};

}  // namespace

// Key requests that fail: a signed one (a key that is not accepted, a wrong
// signature, another user's request) is a refusal like a wrong password and the
// sixth ends the connection; a question without a signature for a key that is
// not accepted is not one until more than kFreeKeyQueries were asked. Each
// verdict is reported, and the failures offer "publickey,password".
TEST(SSHUserAuth, RefusedKeysAreCountedQuestionsAreNot) {
    const TClientKey accepted = TClientKey::Ed25519();
    const TClientKey stranger = TClientKey::Ed25519();
    using R = TSSHPublicKeyResult;
    struct Row {
        const char* Name;
        std::string User;
        const TClientKey* Key;
        const TClientKey* Signer;  // null: a question
        R Result;
        int Free;  // requests answered before the counted ones
        std::vector<int> Failed;  // OnAuthFailed per request
    };
    const Row rows[] = {
        {"signed, key not accepted", "anna", &stranger, &stranger, R::pkrKeyRefused, 0, {}},
        {"accepted key, wrong signature", "anna", &accepted, &stranger, R::pkrSignatureInvalid, 0, {}},
        {"another user, signed", "bob", &accepted, &accepted, R::pkrKeyRefused, 0, {sshauth::PUBLICKEY}},
        {"questions for a key not accepted", "anna", &stranger, nullptr, R::pkrQueryRefused,
         TSSHUserAuthService::kFreeKeyQueries, {}},
        {"another user's questions", "bob", &accepted, nullptr, R::pkrQueryRefused,
         TSSHUserAuthService::kFreeKeyQueries, {sshauth::PUBLICKEY}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TKeySession s(accepted);
        for (int i = 0; i < row.Free; ++i) {
            s.Send(row.User, *row.Key, row.Signer);
            ASSERT_EQ(s.T.ExpectFailure(), (std::pair<std::string, bool>{"publickey,password", false})) << i;
        }
        const auto failures = ExpectTheSixthRefusalToEnd(s.T, [&](int) { s.Send(row.User, *row.Key, row.Signer); });
        for (const auto& f : failures) EXPECT_EQ(f, (std::pair<std::string, bool>{"publickey,password", false}));
        EXPECT_EQ(s.Results, std::vector<R>(size_t(row.Free + 6), row.Result));
        std::vector<int> failed;
        for (int i = 0; i < row.Free + 6; ++i) failed.insert(failed.end(), row.Failed.begin(), row.Failed.end());
        EXPECT_EQ(s.Failed, failed);
    }
    // The accepted key: the question is answered with PK_OK, the signature logs in.
    TKeySession s(accepted);
    s.Send("anna", accepted, nullptr);
    EXPECT_EQ(s.T.Next()[0], sshmsg::USERAUTH_PK_OK);
    s.Send("anna", accepted, &accepted);
    EXPECT_EQ(s.T.Next()[0], sshmsg::USERAUTH_SUCCESS);
    EXPECT_EQ(s.Results, (std::vector<R>{R::pkrQueryAccepted, R::pkrSignatureValid}));
}

// An Ed25519 signature must be the 64 bytes over the signed data under the name
// "ssh-ed25519": another length, another name or another message fails.
TEST(SSHUserAuth, Ed25519SignaturesAreCheckedExactly) {
    const TClientKey key = TClientKey::Ed25519();
    struct Row {
        const char* Name;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>& good, const std::vector<uint8_t>& data)> Make;
    };
    const auto blob = [](const std::string& name, std::vector<uint8_t> sig) {
        TWireWriter w;
        w.WriteString(name).WriteString(sig);
        return w.Take();
    };
    const auto body = [](const std::vector<uint8_t>& good) {
        TWireReader r(good);
        r.ReadString();
        const auto sig = r.ReadStringBytes();
        return std::vector<uint8_t>(sig.begin(), sig.end());
    };
    const Row rows[] = {
        {"one byte short", [&](auto& good, auto&) { auto sig = body(good); sig.pop_back(); return blob("ssh-ed25519", sig); }},
        {"one byte more", [&](auto& good, auto&) { auto sig = body(good); sig.push_back(0); return blob("ssh-ed25519", sig); }},
        {"a bit flipped", [&](auto& good, auto&) { auto sig = body(good); sig[10] ^= 1; return blob("ssh-ed25519", sig); }},
        {"another name", [&](auto& good, auto&) { return blob("ssh-rsa", body(good)); }},
        {"over other data", [&](auto&, auto& data) { auto other = data; other.back() ^= 1; return key.Sign(other); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        TKeySession s(key);
        const auto data = SignedData(s.T.Client.SessionId, "anna", key);
        TWireWriter w;
        w.WriteBoolean(true).WriteString(key.Algorithm).WriteString(key.Blob).WriteString(row.Make(key.Sign(data), data));
        s.T.SendMethodRequest("anna", "publickey", w.Data());
        s.T.ExpectFailure();
        EXPECT_EQ(s.Results, std::vector<TSSHPublicKeyResult>{TSSHPublicKeyResult::pkrSignatureInvalid});
    }
}
