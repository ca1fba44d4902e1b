// A server component for tests of logins and channels with real clients. It
// listens on 127.0.0.1 at a free port (printed as "port N" on stdout), lets the
// user "tester" in with the password "secret", refuses shells and commands,
// and serves three test subsystems on session channels:
//   "echo"  sends back whatever arrives, in order;
//   "sink"  never reads what arrives;
//   "flood" sends data without end whether the client reads or not.
// It serves "sftp" too, below the folder given with --root (the current one
// by default). Every component event is written to stdout, one line each, so
// a test can follow what the server decided; a client's KEXINIT is
// "kexinit ADDRESS:PORT", which counts the re-exchanges of a connection. The
// first lines name the port ("port N") and the host key's MD5 fingerprint
// ("hostkey aa:bb:..."). It stops on SIGTERM or when stdin closes.
// Usage: channel_test_server [--output-limit BYTES] [--root DIR]
//                            [--rekey-bytes BYTES] [--rekey-seconds SECONDS]

#include <poll.h>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "server/SimpleSFTPServerEx.h"
#include "ssh/SSHHandlers.h"
#include "ssh/connection/SSHChannel.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

using namespace pellbox;

namespace {

std::mutex gOut;
void Say(const std::string& line) {
    std::lock_guard lock(gOut);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

class TTestHandler : public TCustomSSHSubsystemHandler {
public:
    TTestHandler(std::shared_ptr<TSSHTunnelConnection> connection, std::string kind)
        : TCustomSSHSubsystemHandler(std::move(connection)), FKind(std::move(kind)) {}
    TSSHSubsystemHandlerType HandlerType() const override { return TSSHSubsystemHandlerType::shtSynchronous; }

protected:
    void RunLoop() override {
        std::vector<uint8_t> buffer(65536);
        if (FKind == "flood") {
            for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 7);
            while (!IsTerminated() && Connected()) {
                if (SendBacklogged()) {
                    WaitForSendSpace(1000);
                    continue;
                }
                SendToChannel(buffer);
            }
            return;
        }
        while (!IsTerminated() && Connected()) {
            if (FKind == "sink" || SendBacklogged()) {
                WaitForInputData(1000);
                continue;
            }
            const size_t n = ReceiveFromSpool(buffer.data(), buffer.size());
            if (n > 0) {
                SendToChannel({buffer.data(), n});
                continue;
            }
            if (EOFReceived()) break;
            WaitForInputData(1000);
        }
    }

private:
    std::string FKind;
};

class TTestSession : public TSimpleSFTPServerExSessionThread {
public:
    void SetupSSHServer() override {
        TSimpleSFTPServerExSessionThread::SetupSSHServer();
        for (const char* name : {"echo", "sink", "flood"}) FEngineSettings.AllowedSubsystems.push_back(name);
    }

protected:
    std::unique_ptr<TSSHSubsystemThread> CreateSubsystemThread(
        const std::string& name, const std::shared_ptr<TSSHServerTunnelConnection>& connection) override {
        if (name != "echo" && name != "sink" && name != "flood")
            return TSimpleSFTPServerExSessionThread::CreateSubsystemThread(name, connection);
        Say("subsystem thread " + name);
        return std::make_unique<TSSHSubsystemThread>(
            TCustomSSHSubsystemHandler::CreateDelayed<TTestHandler>(std::shared_ptr<TSSHTunnelConnection>(connection),
                                                                    std::string(name)),
            true);
    }
};

class TTestServer : public TSimpleSFTPServerEx {
public:
    ~TTestServer() override { Shutdown(); }

protected:
    std::unique_ptr<TSimpleSSHServerSessionThread> CreateSessionThread() override {
        return std::make_unique<TTestSession>();
    }
};

}  // namespace

int main(int argc, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    TSSHMemoryKeyStorage keys;
    TSSHKey key;
    if (key.Generate(kSSHKeyAlgorithmRSA, 2048) != 0) return 1;
    keys.Add(&key);

    TTestServer server;
    server.SetSFTPBaseDir(".");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--output-limit") server.SetOutputLimit(std::stoul(value));
        if (option == "--root") server.SetSFTPBaseDir(value);
        if (option == "--rekey-bytes") server.SetRekeyBytes(std::stoull(value));
        if (option == "--rekey-seconds") server.SetRekeySeconds(uint32_t(std::stoul(value)));
    }
    server.SetHost("127.0.0.1");
    server.SetPort(0);
    server.SetKeyStorage(&keys);
    server.SetUseUTF8(true);
    server.Users().Add({"tester", "secret", ""});
    using S = TSimpleSSHServer::TSession;
    server.OnAuthAttempt = [](S&, const std::string& user, int type, bool& accept) {
        Say("attempt " + user + " " + std::to_string(type) + (accept ? " accepted" : " refused"));
    };
    server.OnAuthPassword = [](S&, const std::string& user, const std::string&, bool& accept, bool&) {
        Say("password " + user + (accept ? " accepted" : " refused"));
    };
    server.OnAuthBanner = [](S&, const std::string&, int, std::string& banner, std::string&) { banner = "Test banner"; };
    server.OnBeforeOpenShell = [](S&, TSSHServerTunnelConnection*, bool& accept) {
        Say(std::string("shell ") + (accept ? "accepted" : "refused"));
    };
    server.OnBeforeOpenCommand = [](S&, TSSHServerTunnelConnection*, const std::string& command, bool& accept) {
        Say("exec " + command + (accept ? " accepted" : " refused"));
    };
    server.OnBeforeOpenSubsystem = [](S&, const std::string& name, TSSHServerTunnelConnection*, bool& accept) {
        Say("subsystem " + name + (accept ? " accepted" : " refused"));
    };
    server.OnBeforeOpenClientForwarding = [](S&, const std::string& host, int port, const std::string&, int,
                                             bool& accept) {
        Say("direct-tcpip " + host + ":" + std::to_string(port) + (accept ? " accepted" : " refused"));
    };
    server.OnServerForwardingRequest = [](S&, const std::string& address, int port, bool& accept, int&) {
        Say("tcpip-forward " + address + ":" + std::to_string(port) + (accept ? " accepted" : " refused"));
    };
    server.OnError = [](S&, int code) { Say("error " + std::to_string(code)); };
    server.OnCloseConnection = [](S&) { Say("closed"); };
    server.OnKexInitReceived = [](S& s, const std::vector<std::string>&) {
        Say("kexinit " + s.RemoteAddress() + ":" + std::to_string(s.Socket()->RemotePort()));
    };
    server.SetActive(true);
    while (server.ListeningPort() == 0) usleep(10000);
    Say("port " + std::to_string(server.ListeningPort()));
    Say("hostkey " + key.FingerprintMD5String());

    // Until SIGTERM or the end of stdin.
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        timespec tick{0, 100 * 1000 * 1000};
        const int got = sigtimedwait(&stop, nullptr, &tick);
        if (got > 0) break;
        if (::poll(&in, 1, 0) > 0) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0) break;
        }
    }
    server.SetActive(false);
    return 0;
}
