// links: server controller config testpeer
// replay rounds: 400
// The authentication and connection layers of one connection, past the key
// exchange. The server side is the program's own: the server data module
// configures the SFTP server component and answers its events (one user with a
// password, the log, the channel policy) on a scratch root (fuzz/ScratchRoot.h);
// a session of the component (not started: the harness carries the bytes) sets
// its engine up as for a connection; granted "sftp" subsystems are made by the
// session as for a connection (handler, bridge and thread). Only the threads
// are replaced: the harness runs the session's queued password checks and the
// handler's own loop in turns between the client's messages.
//
// The harness's client (tests/ssh/SSHTestClient) completes a curve25519-sha256
// exchange with the "none" cipher and MAC (the engine's test-only switch), so
// the fuzzer spends its time on messages 50 to 127. The input is a list of
// operations that the harness turns into well-formed messages: service
// requests, logins by password (right and wrong) and by other methods, channel
// opens, channel requests (pty, env, shell, exec, subsystem, window change,
// signal, ...), data, window adjusts, end of file, close, global requests, the
// client's own replies, raw messages, key re-exchanges and the passing of the
// session's deadlines. Two macros (log in; open an SFTP channel) reach deep
// states in a few bytes.
//
// Input layout:
//   byte 0   bits 0-1 compression (none, zlib, zlib@openssh.com, none),
//            bit 2 ext-info-c, bit 3 strict key exchange
//   byte 1   bytes per engine read (0: as many as it asks for)
//   then operations: one byte picks the kind (see Step), the bytes after it
//   the fields.
//
// What must hold, or the harness aborts:
//   - every server packet opens and is well framed;
//   - no connection-layer message before USERAUTH_SUCCESS, none of the
//     authentication layer after it, and USERAUTH_SUCCESS only after the
//     data module accepted a password;
//   - the server sends no channel data beyond the window and maximum packet
//     the client announced, and nothing on a channel after its CLOSE;
//   - the server ends the connection for window overrun exactly when the
//     client sent more than the window the server announced;
//   - every SFTP reply on a channel is a whole packet within the limit;
//   - log lines carry no control characters;
//   - nothing outside the scratch root is touched.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "config/ConfObj.h"
#include "config/PasswordHash.h"
#include "controller/UConnectionCounter.h"
#include "controller/USrvDM.h"
#include "crypto/RandomGenerator.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/HostKey.h"
#include "fuzz/CheckingLogView.h"
#include "fuzz/ScratchRoot.h"
#include "server/SimpleSFTPServerEx.h"
#include "sftp/ssh/SftpHandler.h"
#include "ssh/SSHServer.h"
#include "ssh/connection/SSHChannel.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"
#include "tests/peer/SSHPeerCrypto.h"
#include "tests/ssh/SSHTestClient.cpp"

namespace {

using namespace pellbox;

constexpr const char* kUser = "anna";
constexpr const char* kPassword = "correct horse";

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "FuzzSSHConnection: %s\n", what);
    std::abort();
}

void Check(bool condition, const char* what) {
    if (!condition) Fail(what);
}

// The program's server data module, made once per process: it configures the
// component and answers its events as in the program (one user with a
// password, the log, the channel policy), with the settings applied but the
// server not started (the harness carries the bytes).
struct TWorld {
    fuzz::TScratchRoot Scratch;
    TuSrvConf Settings{"/dev/null/pellbox-fuzz/config.json"};
    TConnCounter Counter;
    fuzz::TCheckingLogView View{Fail};
    std::unique_ptr<TSrvDM> Module;
    // Set when the data module accepted a password (checked at USERAUTH_SUCCESS).
    bool PasswordAccepted = false;

    TWorld() {
        // Cheap hashes: a login is checked on most inputs.
        SetPasswordHashIterations(2);
        Settings.SetUsername(kUser);
        Settings.SetPassword(kPassword);
        Settings.SetServerKey(fuzz::kHostKey);
        Settings.SetRoot(Scratch.Root().string());
        Module = std::make_unique<TSrvDM>(Settings, Counter, &View);
        if (Module->Keys().Count() == 0) Fail("the host key does not load");
        Module->ApplySettings();
        TSimpleSFTPServerEx& srv = Srv();
        auto check = srv.OnAuthPassword;
        srv.OnAuthPassword = [this, check](TSimpleSSHServer::TSession& s, const std::string& user,
                                           const std::string& password, bool& accept, bool& forceChange) {
            check(s, user, password, accept, forceChange);
            if (accept) PasswordAccepted = true;
        };
    }

    TSimpleSFTPServerEx& Srv() { return Module->Srv(); }
};

TWorld& World() {
    static TWorld world;
    return world;
}

// The SFTP subsystem of a granted channel as the session makes it (handler,
// bridge and thread), its thread never started: the harness runs the
// handler's own loop in turns between the client's messages.
class TSteppedSubsystem {
public:
    explicit TSteppedSubsystem(std::unique_ptr<TSSHSubsystemThread> thread) : FThread(std::move(thread)) {}

    // One turn of the loop; false when it would wait or has ended.
    bool Step() {
        if (FEnded) return false;
        TSFTPSSHSubsystemHandler& handler = Handler();
        if (!FStarted) {
            FStarted = true;
            handler.BeginLoop();
        }
        const auto turn = handler.LoopTurn();
        if (turn == TSFTPSSHSubsystemHandler::TLoopTurn::ltEnded) {
            FEnded = true;
            handler.EndLoop();
            return false;
        }
        return turn == TSFTPSSHSubsystemHandler::TLoopTurn::ltWorked;
    }

    void Terminate() { FThread->Terminate(); }

private:
    TSFTPSSHSubsystemHandler& Handler() { return static_cast<TSFTPSSHSubsystemHandler&>(FThread->Handler()); }

    std::unique_ptr<TSSHSubsystemThread> FThread;
    bool FStarted = false;
    bool FEnded = false;
};

// A session of the component, as the component makes one for a connection.
class TFuzzSession : public TSimpleSFTPServerExSessionThread {
public:
    using TSimpleSFTPServerExSessionThread::ApplyEngineSettings;
    std::vector<std::unique_ptr<TSteppedSubsystem>> Handlers;
    bool Paused = false;

    // What the session's pump does between reads: a password check the engine
    // queued runs (the gate has a turn free: the harness is alone), then the
    // subsystem loops run until none has work left.
    void RunHandlers() {
        if (SSHServer()->AuthCheckQueued() && !RunQueuedAuthCheck()) Fail("the password-check gate gave no turn");
        if (Paused) return;
        for (int guard = 0; guard < 100000; ++guard) {
            bool progress = false;
            for (auto& h : Handlers) progress |= h->Step();
            if (!progress) return;
        }
        Fail("a subsystem loop did not settle");
    }

    void EndHandlers() {
        for (auto& h : Handlers) {
            h->Terminate();
            h->Step();
        }
        Handlers.clear();
    }

protected:
    void OpenSubsystem(TSSHServerTunnelConnection* connection, const std::string& subsystem) override {
        std::shared_ptr<TSSHServerTunnelConnection> channel;
        if (connection != nullptr)
            channel = std::static_pointer_cast<TSSHServerTunnelConnection>(connection->shared_from_this());
        auto thread = channel ? CreateSubsystemThread(subsystem, channel) : nullptr;
        if (!thread) {
            TSimpleSFTPServerExSessionThread::OpenSubsystem(connection, subsystem);
            return;
        }
        Handlers.push_back(std::make_unique<TSteppedSubsystem>(std::move(thread)));
    }
};

using fuzz::TInput;

// What the client knows of one channel it opened.
struct TChannel {
    uint32_t ServerId = 0;
    bool Confirmed = false;
    bool Failed = false;
    bool ClientClosed = false;
    bool ServerClosed = false;
    uint64_t ClientWindow = 0;  // bytes the server may still send us
    uint32_t MaxPacket = 0;     // our maximum packet
    uint64_t ServerWindow = 0;  // bytes we may still send
    uint32_t SftpVersion = 3;
    std::vector<uint8_t> SftpStream;  // server's SFTP bytes not framed yet
    std::vector<std::string> Handles;
};

const char* const kSubsystems[] = {"sftp", "SFTP", "publickey", "shell", "sftp\n", "sftp-server"};
const char* const kCommands[] = {"ls", "scp -t /", "internal-sftp", "rm -rf /", "echo \x1b[31mred"};
const char* const kUsers[] = {kUser, "ANNA", "root", "", "anna\r\n# forged", "user"};
const char* const kPasswords[] = {kPassword, "wrong", "", "correct horse ", "CORRECT HORSE"};
const char* const kPaths[] = {".", "/", "a.txt", "dir", "dir/b.txt", "new.txt", "link-up", "../outside/bait",
                              "link-abs", "fifo", "empty", "/../..", "link-updir/bait", "C:\\x"};

class TConnection {
public:
    ~TConnection() {
        if (!FClient) return;
        TSSHServer& engine = *FSession.SSHServer();
        // The end of a session: the engine closes (the channels learn it), the
        // subsystem loops end, and what the server sent last must still frame.
        if (engine.Active()) engine.Close(false);
        FSession.EndHandlers();
        Drain();
        FClient.reset();
    }

    bool Start(const uint8_t* header) {
        TWorld& world = World();
        world.PasswordAccepted = false;
        FSession.SetOwner(&world.Srv());
        FSession.SetupSSHServer();
        TSSHServer& engine = *FSession.SSHServer();
        // What the session thread does when it starts.
        FSession.ApplyEngineSettings();
        // The client carries the bytes instead of a socket.
        FClient = std::make_unique<TSSHTestClient>(engine);
        auto whole = engine.OnReceive;
        engine.OnReceive = [this, whole](TSSHClass& s, std::span<uint8_t> buffer, size_t& written) {
            whole(s, FSlice ? buffer.first(std::min(buffer.size(), FSlice)) : buffer, written);
        };
        auto report = engine.OnError;
        engine.OnError = [this, report](TSSHClass& s, int code) {
            FErrors.push_back(code);
            if (report) report(s, code);
        };
        // The session's grace period after the last channel closed is a clock
        // the harness runs itself (the "time passes" operation).
        engine.OnNoActiveTunnels = [this](TSSHServer&) { FIdle = true; };
        engine.SetAllowNoneEncryption(true);

        static const char* const comps[] = {"none", "zlib", "zlib@openssh.com", "none"};
        FOptions.Kex = "curve25519-sha256";
        FOptions.HostKey = "rsa-sha2-256";
        FOptions.CipherCS = FOptions.CipherSC = "none";
        FOptions.MacCS = FOptions.MacSC = "none";
        FOptions.CompCS = FOptions.CompSC = comps[header[0] & 3];
        FOptions.ExtInfo = (header[0] & 4) != 0;
        FOptions.StrictKex = (header[0] & 8) != 0;
        FSlice = header[1] & 0x80 ? 1 + size_t(header[1] & 0x7F) * 16 : 0;
        FClient->RandomSource = [state = uint64_t(0x5EED)](std::span<uint8_t> out) mutable {
            for (auto& b : out) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                b = uint8_t(state >> 56);
            }
        };
        engine.Open();
        if (!FClient->Handshake(FOptions)) Fail(("the key exchange failed: " + FClient->Error).c_str());
        return Drain();
    }

    bool Alive() { return FSession.SSHServer()->Active(); }

    bool Step(TInput& in) {
        const uint8_t op = in.Byte();
        switch (op % 24) {
            case 0: {  // service request
                static const char* const names[] = {"ssh-userauth", "ssh-connection", "ssh-userauth ", "none"};
                const std::string name = in.Text(names);
                if (name == "ssh-userauth") FServiceRequested = true;
                return SendMessage(sshmsg::SERVICE_REQUEST, [&](TWireWriter& w) { w.WriteString(name); });
            }
            case 1: {  // password login
                const std::string user = in.Text(kUsers);
                static const char* const services[] = {"ssh-connection", "ssh-userauth", "x"};
                const std::string service = in.Text(services);
                const uint8_t change = in.Byte();
                const std::string password = in.Text(kPasswords);
                return SendMessage(sshmsg::USERAUTH_REQUEST, [&](TWireWriter& w) {
                    w.WriteString(user).WriteString(service).WriteString("password").WriteBoolean(change & 1);
                    w.WriteString(password);
                    if (change & 1) w.WriteString(in.Text(kPasswords));
                });
            }
            case 2: return Login();
            case 3: return OtherAuth(in);
            case 4:
                return SendMessage(sshmsg::USERAUTH_INFO_RESPONSE, [&](TWireWriter& w) {
                    const uint8_t n = in.Byte();
                    w.WriteUInt32(n < 0xF0 ? n % 4 : in.U32());
                    for (int i = 0; i < n % 4; ++i) w.WriteString(in.Text(kPasswords));
                });
            case 5: return OpenChannel(in);
            case 6: return OpenSftp(in);
            case 7: return ChannelRequest(in);
            case 8:
            case 9: return ChannelData(in, op % 24 == 9);
            case 10: {
                const uint32_t id = ChannelRef(in);
                static const uint32_t adds[] = {0, 1, 100, 32768, 1u << 21, 0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFF0u};
                const uint32_t add = adds[in.Byte() & 7];
                if (TChannel* c = ByServerId(id)) c->ClientWindow += add;
                return SendMessage(sshmsg::CHANNEL_WINDOW_ADJUST, [&](TWireWriter& w) { w.WriteUInt32(id).WriteUInt32(add); });
            }
            case 11: {
                const uint32_t id = ChannelRef(in);
                return SendMessage(sshmsg::CHANNEL_EOF, [&](TWireWriter& w) { w.WriteUInt32(id); });
            }
            case 12: {
                const uint32_t id = ChannelRef(in);
                TChannel* c = ByServerId(id);
                const bool known = c && !c->ClientClosed;
                const bool sent = SendMessage(sshmsg::CHANNEL_CLOSE, [&](TWireWriter& w) { w.WriteUInt32(id); });
                if (known) c->ClientClosed = true;
                return sent;
            }
            case 13: return GlobalRequest(in);
            case 14: return ClientReply(in);
            case 15: {  // any message of the two layers, any body
                const uint8_t number = uint8_t(50 + in.Byte() % 78);
                if (number >= 90) FTracking = false;  // the channel bookkeeping cannot follow
                const std::string body = in.Bytes(in.Byte());
                return SendMessage(number, [&](TWireWriter& w) { w.WriteBytes(AsBytes(body)); });
            }
            case 16: {  // transport messages that may come at any time
                const uint8_t kind = in.Byte();
                if (kind % 4 == 0)
                    return SendMessage(sshmsg::IGNORE, [&](TWireWriter& w) { w.WriteString(in.Bytes(in.Byte())); });
                if (kind % 4 == 1)
                    return SendMessage(sshmsg::DEBUG, [&](TWireWriter& w) {
                        w.WriteBoolean(kind & 4).WriteString(in.Bytes(in.Byte() % 64)).WriteString("");
                    });
                if (kind % 4 == 2)
                    return SendMessage(sshmsg::UNIMPLEMENTED, [&](TWireWriter& w) { w.WriteUInt32(in.U32()); });
                return SendMessage(sshmsg::DISCONNECT, [&](TWireWriter& w) {
                    w.WriteUInt32(in.Byte() % 16).WriteString("bye").WriteString("");
                });
            }
            case 17: {  // a key re-exchange started by the client (two per input: they are costly)
                if (!Alive()) return false;
                if (++FReExchanges > 2) return Drain();
                if (!FClient->ReExchange(FOptions)) Fail(("a re-exchange failed: " + FClient->Error).c_str());
                return Drain();
            }
            case 18: return TimePasses(in.Byte());
            case 19:
                FSession.Paused = !FSession.Paused;
                return Drain();
            case 20: return SftpRequest(in);
            default: return ChannelData(in, false);
        }
    }

private:
    static std::span<const uint8_t> AsBytes(const std::string& s) {
        return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    }

    template <class TFill>
    bool SendMessage(uint8_t number, TFill&& fill) {
        if (!Alive()) return false;
        TWireWriter w;
        w.WriteByte(number);
        fill(w);
        FClient->SendPacket(w.Data());
        return Drain();
    }

    // The server side works, then the client reads everything it sent.
    bool Drain() {
        FSession.RunHandlers();
        std::vector<uint8_t> payload;
        try {
            while (FClient->ReadPacket(payload)) Inspect(payload);
        } catch (const peer::EPeerError&) {
            Fail("a server packet does not open");
        } catch (const EWireError&) {
            Fail("a server message does not parse");
        }
        if (!FClient->Error.empty()) Fail(("a server packet does not open: " + FClient->Error).c_str());
        return Alive();
    }

    // The rules every server message must keep.
    void Inspect(const std::vector<uint8_t>& payload) {
        Check(!payload.empty(), "an empty server message");
        const uint8_t m = payload[0];
        if (m >= 80 && m <= 127) Check(FAuthenticated, "a connection message before USERAUTH_SUCCESS");
        if (m >= 50 && m <= 79) Check(!FAuthenticated, "an authentication message after USERAUTH_SUCCESS");
        if (m == sshmsg::USERAUTH_SUCCESS) {
            Check(World().PasswordAccepted, "USERAUTH_SUCCESS without an accepted password");
            FAuthenticated = true;
            // "zlib@openssh.com" starts on both sides right after this message.
            FClient->StartDelayedCompression();
        }
        if (!FTracking || m < 91 || m > 100) return;
        TWireReader r(std::span<const uint8_t>(payload).subspan(1));
        const uint32_t recipient = r.ReadUInt32();
        auto it = FChannels.find(recipient);
        Check(it != FChannels.end(), "a channel message for a channel the client never opened");
        TChannel& c = it->second;
        // Requests may cross the server's CLOSE on the wire: their replies may
        // still come, nothing else may.
        if (m != sshmsg::CHANNEL_SUCCESS && m != sshmsg::CHANNEL_FAILURE)
            Check(!c.ServerClosed, "a channel message after the server's CLOSE");
        switch (m) {
            case sshmsg::CHANNEL_OPEN_CONFIRMATION:
                Check(!c.Confirmed && !c.Failed, "a second answer to a channel open");
                c.Confirmed = true;
                c.ServerId = r.ReadUInt32();
                c.ServerWindow = r.ReadUInt32();
                Check(r.ReadUInt32() > 0, "a channel confirmed with a zero maximum packet");
                break;
            case sshmsg::CHANNEL_OPEN_FAILURE:
                Check(!c.Confirmed && !c.Failed, "a second answer to a channel open");
                c.Failed = true;
                break;
            case sshmsg::CHANNEL_WINDOW_ADJUST:
                c.ServerWindow += r.ReadUInt32();
                break;
            case sshmsg::CHANNEL_DATA:
            case sshmsg::CHANNEL_EXTENDED_DATA: {
                if (m == sshmsg::CHANNEL_EXTENDED_DATA) r.ReadUInt32();
                const auto data = r.ReadStringBytes(1 << 20);
                Check(data.size() <= c.ClientWindow, "channel data beyond the client's window");
                if (m == sshmsg::CHANNEL_DATA) {
                    Check(data.size() <= c.MaxPacket, "channel data beyond the client's maximum packet");
                    c.SftpStream.insert(c.SftpStream.end(), data.begin(), data.end());
                    FrameSftp(c);
                }
                c.ClientWindow -= data.size();
                break;
            }
            case sshmsg::CHANNEL_CLOSE: c.ServerClosed = true; break;
            default: break;
        }
    }

    // SFTP replies on a channel: whole packets within the limit.
    static void FrameSftp(TChannel& c) {
        size_t at = 0;
        while (c.SftpStream.size() - at >= 4) {
            const uint32_t len = GetUInt32BE(c.SftpStream.data() + at);
            Check(len >= 1 && len <= sftplimits::kMaxBody, "an SFTP reply outside the packet limits");
            if (c.SftpStream.size() - at - 4 < len) break;
            const uint8_t type = c.SftpStream[at + 4];
            if (type == 2 && len >= 5) c.SftpVersion = GetUInt32BE(c.SftpStream.data() + at + 5);
            if (type == 102 && len >= 9) {  // HANDLE: id, then the handle
                const uint32_t hl = GetUInt32BE(c.SftpStream.data() + at + 9);
                Check(hl <= 256 && size_t(hl) + 8 <= len - 1, "an SFTP handle reply that does not frame");
                if (c.Handles.size() < 8)
                    c.Handles.emplace_back(reinterpret_cast<const char*>(c.SftpStream.data() + at + 13), hl);
            }
            at += 4 + size_t(len);
        }
        c.SftpStream.erase(c.SftpStream.begin(), c.SftpStream.begin() + std::ptrdiff_t(at));
    }

    TChannel* ByServerId(uint32_t id) {
        if (!FTracking) return nullptr;
        for (auto& [_, c] : FChannels)
            if (c.Confirmed && c.ServerId == id && !c.ClientClosed) return &c;
        return nullptr;
    }

    // The server's number of a channel: one the client opened, a small number, or any.
    uint32_t ChannelRef(TInput& in) {
        const uint8_t b = in.Byte();
        if (b >= 0xF8) return in.U32();
        std::vector<uint32_t> open;
        for (auto& [_, c] : FChannels)
            if (c.Confirmed && !c.ClientClosed) open.push_back(c.ServerId);
        if (!open.empty() && b < 0xC0) return open[b % open.size()];
        return b % 12;
    }

    bool Login() {
        if (!FServiceRequested) {
            FServiceRequested = true;
            if (!SendMessage(sshmsg::SERVICE_REQUEST, [](TWireWriter& w) { w.WriteString("ssh-userauth"); })) return false;
        }
        return SendMessage(sshmsg::USERAUTH_REQUEST, [](TWireWriter& w) {
            w.WriteString(kUser).WriteString("ssh-connection").WriteString("password").WriteBoolean(false);
            w.WriteString(kPassword);
        });
    }

    bool OtherAuth(TInput& in) {
        static const char* const methods[] = {"none", "keyboard-interactive", "publickey", "hostbased", "gssapi-with-mic", "password"};
        const std::string user = in.Text(kUsers);
        const std::string method = in.Text(methods);
        return SendMessage(sshmsg::USERAUTH_REQUEST, [&](TWireWriter& w) {
            w.WriteString(user).WriteString("ssh-connection").WriteString(method);
            if (method == "keyboard-interactive") {
                w.WriteString("").WriteString(in.Byte() & 1 ? "pam,password" : "");
            } else if (method == "publickey" || method == "hostbased") {
                const bool signature = in.Byte() & 1;
                if (method == "publickey") w.WriteBoolean(signature);
                static const char* const algorithms[] = {"ssh-rsa", "rsa-sha2-256", "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-dss"};
                const std::string algorithm = in.Text(algorithms);
                w.WriteString(algorithm);
                // The host key's public blob, or bytes of the input.
                std::vector<uint8_t> blob;
                if (in.Byte() & 1) {
                    blob = World().Module->Keys().Keys(0)->PublicKeyBlob();
                } else {
                    const std::string raw = in.Bytes(in.Byte());
                    blob.assign(raw.begin(), raw.end());
                }
                w.WriteString(blob);
                if (method == "hostbased") w.WriteString("client.example").WriteString(in.Text(kUsers));
                if (signature || method == "hostbased") {
                    TWireWriter sig;
                    sig.WriteString(algorithm).WriteString(in.Bytes(in.Byte()));
                    w.WriteString(sig.Data());
                }
            } else if (method == "password") {
                w.WriteBoolean(false).WriteString(in.Text(kPasswords));
            } else {
                w.WriteBytes(AsBytes(in.Bytes(in.Byte() % 32)));
            }
        });
    }

    bool OpenChannel(TInput& in) {
        static const char* const types[] = {"session", "direct-tcpip", "x11", "forwarded-tcpip", "auth-agent@openssh.com"};
        static const uint32_t windows[] = {0, 1, 1000, 32768, 1u << 20, 0x7FFFFFFFu, 0xFFFFFFFFu, 5};
        static const uint32_t packets[] = {0, 1, 16, 32768, 0xFFFFFFFFu, 1024, 35000, 100};
        const std::string type = in.Text(types);
        const uint8_t sizes = in.Byte();
        return Open(type, windows[sizes & 7], packets[(sizes >> 3) & 7], in);
    }

    bool Open(const std::string& type, uint32_t window, uint32_t maxPacket, TInput& in) {
        const uint32_t id = FNextClientId++;
        TChannel c;
        c.ClientWindow = window;
        c.MaxPacket = maxPacket;
        FChannels[id] = c;
        return SendMessage(sshmsg::CHANNEL_OPEN, [&](TWireWriter& w) {
            w.WriteString(type).WriteUInt32(id).WriteUInt32(window).WriteUInt32(maxPacket);
            if (type == "direct-tcpip" || type == "forwarded-tcpip")
                w.WriteString("127.0.0.1").WriteUInt32(22).WriteString("10.0.0.1").WriteUInt32(in.Byte());
            else if (type == "x11")
                w.WriteString("10.0.0.1").WriteUInt32(6000);
        });
    }

    // Log in, open a session channel, ask for "sftp" and send INIT.
    bool OpenSftp(TInput& in) {
        if (!FAuthenticated && !Login()) return false;
        const uint32_t id = FNextClientId;
        if (!Open("session", 1u << 21, 32768, in)) return false;
        const TChannel& c = FChannels[id];
        if (!c.Confirmed) return true;
        const uint32_t server = c.ServerId;
        if (!SendMessage(sshmsg::CHANNEL_REQUEST, [&](TWireWriter& w) {
                w.WriteUInt32(server).WriteString("subsystem").WriteBoolean(true).WriteString("sftp");
            }))
            return false;
        TWireWriter init;
        init.WriteUInt32(5).WriteByte(1).WriteUInt32(3 + in.Byte() % 4);
        return SendData(server, init.Data(), false);
    }

    bool ChannelRequest(TInput& in) {
        static const char* const types[] = {"pty-req", "env", "shell", "exec", "subsystem", "window-change",
                                            "signal", "x11-req", "keepalive@openssh.com", "exit-status",
                                            "auth-agent-req@openssh.com", "eow@openssh.com"};
        const uint32_t id = ChannelRef(in);
        const std::string type = in.Text(types);
        const bool wantReply = in.Byte() & 1;
        return SendMessage(sshmsg::CHANNEL_REQUEST, [&](TWireWriter& w) {
            w.WriteUInt32(id).WriteString(type).WriteBoolean(wantReply);
            if (type == "pty-req") {
                w.WriteString("xterm").WriteUInt32(80).WriteUInt32(24).WriteUInt32(640).WriteUInt32(480);
                const std::string modes = in.Bytes(in.Byte() % 32);
                w.WriteString(modes);
            } else if (type == "env") {
                w.WriteString("LANG").WriteString(in.Bytes(in.Byte() % 32));
            } else if (type == "exec") {
                w.WriteString(in.Text(kCommands));
            } else if (type == "subsystem") {
                w.WriteString(in.Text(kSubsystems));
            } else if (type == "window-change") {
                w.WriteUInt32(in.U32()).WriteUInt32(24).WriteUInt32(0).WriteUInt32(0);
            } else if (type == "signal") {
                w.WriteString("INT");
            } else if (type == "x11-req") {
                w.WriteBoolean(false).WriteString("MIT-MAGIC-COOKIE-1").WriteString("00").WriteUInt32(0);
            } else if (type == "exit-status") {
                w.WriteUInt32(0);
            }
        });
    }

    // Sends data on a channel; the window rule is checked on tracked channels.
    bool SendData(uint32_t serverId, std::span<const uint8_t> data, bool extended) {
        if (!Alive()) return false;
        TChannel* c = ByServerId(serverId);
        const bool overrun = c && data.size() > c->ServerWindow;
        if (c && !overrun) c->ServerWindow -= data.size();
        const size_t errorsBefore = FErrors.size();
        TWireWriter w;
        if (extended)
            w.WriteByte(sshmsg::CHANNEL_EXTENDED_DATA).WriteUInt32(serverId).WriteUInt32(1).WriteString(data);
        else
            w.WriteByte(sshmsg::CHANNEL_DATA).WriteUInt32(serverId).WriteString(data);
        FClient->SendPacket(w.Data());
        if (c) {
            const bool ended = std::find(FErrors.begin() + std::ptrdiff_t(errorsBefore), FErrors.end(),
                                         ssherr::CHANNEL_WINDOW_EXCEEDED) != FErrors.end();
            Check(ended == overrun, overrun ? "data beyond the announced window was taken"
                                            : "the connection ended for data within the announced window");
        }
        return Drain();
    }

    bool ChannelData(TInput& in, bool extended) {
        const uint32_t id = ChannelRef(in);
        const uint8_t n = in.Byte();
        std::string data = n < 0xF0 ? in.Bytes(n) : std::string(size_t(n - 0xEF) * 2048, char(n));
        return SendData(id, AsBytes(data), extended);
    }

    // One SFTP request on a channel, in the version the channel settled on.
    bool SftpRequest(TInput& in) {
        const uint32_t id = ChannelRef(in);
        TChannel* c = ByServerId(id);
        const uint32_t version = c ? c->SftpVersion : 3;
        const uint8_t kind = in.Byte();
        auto handle = [&]() -> std::string {
            if (c && !c->Handles.empty()) return c->Handles[in.Byte() % c->Handles.size()];
            return "none";
        };
        const std::string path = in.Text(kPaths);
        TWireWriter body;
        const uint32_t request = ++FSftpId;
        switch (kind % 10) {
            case 0: body.WriteByte(16).WriteUInt32(request).WriteString(path); break;  // REALPATH
            case 1: body.WriteByte(11).WriteUInt32(request).WriteString(path); break;  // OPENDIR
            case 2: body.WriteByte(12).WriteUInt32(request).WriteString(handle()); break;  // READDIR
            case 3:  // OPEN for reading or for writing
                body.WriteByte(3).WriteUInt32(request).WriteString(path);
                if (version >= 5)
                    body.WriteUInt32(kind & 0x10 ? 2 : 1).WriteUInt32(kind & 0x10 ? 3 : 2).WriteUInt32(0).WriteByte(1);
                else
                    body.WriteUInt32(kind & 0x10 ? 0x1A : 1).WriteUInt32(0);
                if (version >= 4 && version < 5) body.WriteByte(1);
                break;
            case 4:  // READ
                body.WriteByte(5).WriteUInt32(request).WriteString(handle()).WriteUInt64(in.Byte()).WriteUInt32(32768);
                break;
            case 5:  // WRITE
                body.WriteByte(6).WriteUInt32(request).WriteString(handle()).WriteUInt64(in.Byte() * 1000u);
                body.WriteString(std::string(size_t(in.Byte()) * 100, 'w'));
                break;
            case 6: body.WriteByte(4).WriteUInt32(request).WriteString(handle()); break;  // CLOSE
            case 7:  // STAT
                body.WriteByte(17).WriteUInt32(request).WriteString(path);
                if (version >= 4) body.WriteUInt32(0xFFFFFFFFu);
                break;
            case 8: body.WriteByte(13).WriteUInt32(request).WriteString(path); break;  // REMOVE
            default:  // RENAME
                body.WriteByte(18).WriteUInt32(request).WriteString(path).WriteString(in.Text(kPaths));
                if (version >= 5) body.WriteUInt32(0);
                break;
        }
        TWireWriter packet;
        packet.WriteUInt32(uint32_t(body.Data().size())).WriteBytes(body.Data());
        return SendData(id, packet.Data(), false);
    }

    bool GlobalRequest(TInput& in) {
        static const char* const names[] = {"tcpip-forward", "cancel-tcpip-forward", "keepalive@openssh.com",
                                            "no-more-sessions@openssh.com", "hostkeys-prove-00@openssh.com",
                                            "user@example.com"};
        const std::string name = in.Text(names);
        const bool wantReply = in.Byte() & 1;
        return SendMessage(sshmsg::GLOBAL_REQUEST, [&](TWireWriter& w) {
            w.WriteString(name).WriteBoolean(wantReply);
            if (name == "tcpip-forward" || name == "cancel-tcpip-forward") {
                static const char* const hosts[] = {"", "0.0.0.0", "localhost", "::"};
                w.WriteString(in.Text(hosts)).WriteUInt32(in.Byte() & 1 ? 0 : 8022);
            }
        });
    }

    // Answers that only the server's own requests would call for.
    bool ClientReply(TInput& in) {
        const uint8_t kind = in.Byte();
        const uint32_t id = ChannelRef(in);
        switch (kind % 6) {
            case 0: return SendMessage(sshmsg::REQUEST_SUCCESS, [](TWireWriter&) {});
            case 1: return SendMessage(sshmsg::REQUEST_FAILURE, [](TWireWriter&) {});
            case 2: return SendMessage(sshmsg::CHANNEL_SUCCESS, [&](TWireWriter& w) { w.WriteUInt32(id); });
            case 3: return SendMessage(sshmsg::CHANNEL_FAILURE, [&](TWireWriter& w) { w.WriteUInt32(id); });
            case 4:
                return SendMessage(sshmsg::CHANNEL_OPEN_CONFIRMATION, [&](TWireWriter& w) {
                    w.WriteUInt32(id).WriteUInt32(77).WriteUInt32(1000).WriteUInt32(1000);
                });
            default:
                return SendMessage(sshmsg::CHANNEL_OPEN_FAILURE, [&](TWireWriter& w) {
                    w.WriteUInt32(id).WriteUInt32(2).WriteString("no").WriteString("");
                });
        }
    }

    // The session's clocks, run by hand: the grace after the last channel
    // closed, then the login deadline.
    bool TimePasses(uint8_t which) {
        TSSHServer& engine = *FSession.SSHServer();
        if ((which & 1) && FIdle) {
            FIdle = false;
            if (engine.Connection().ChannelCount() == 0) engine.Close(true);
        } else if (!(which & 1) && !engine.AuthenticationPassed()) {
            engine.ReportError(ssherr::AUTHENTICATION_TIMEOUT);
            engine.Close(sshdisconnect::BY_APPLICATION, sshtext::AUTHENTICATION_TIMEOUT);
        }
        return Drain();
    }

    TFuzzSession FSession;
    std::unique_ptr<TSSHTestClient> FClient;
    TClientOptions FOptions;
    std::map<uint32_t, TChannel> FChannels;
    std::vector<int> FErrors;
    uint32_t FNextClientId = 100;
    uint32_t FSftpId = 0;
    int FReExchanges = 0;
    size_t FSlice = 0;
    bool FAuthenticated = false;
    bool FServiceRequested = false;
    bool FTracking = true;
    bool FIdle = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
#ifdef PELLBOX_FUZZ_DETERMINISTIC_RANDOM
    pellbox::TRandomGenerator::Instance().ReseedForFuzzing(0x5EED);
#endif
    TWorld& world = World();
    world.Scratch.Reset();
    {
        TConnection connection;
        TInput in{data, size, 2};
        if (connection.Start(data))
            for (int steps = 0; in.More() && steps < 300 && connection.Step(in); ++steps) {
            }
    }
    world.Scratch.Check();
    Check(world.Counter.TotalConnCount() == 0, "a connection stayed counted after its end");
    return 0;
}
