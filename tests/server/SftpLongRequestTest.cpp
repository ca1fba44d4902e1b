// test-platform: posix
// A check-file over a huge sparse file through the whole server on a loopback
// port, with OpenSSH's ssh as the client that carries the SFTP packets. When
// the client leaves, and when the server is told to stop, the hash ends where
// it is: the session ends (and its threads are joined) long before the file
// could have been hashed, as the count of hashed bytes shows.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/TempDir.h"
#include "server/SimpleSFTPServerEx.h"
#include "sftpclient/SftpTestClient.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"

extern char** environ;

using namespace pellbox;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "anna";
constexpr const char* kPassword = "long requests";
constexpr int64_t kHugeSize = int64_t(1) << 36;  // 64 GiB that take no room

bool HaveProgram(const char* name) {
    const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find(':', start), path.size());
        if (::access((path.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// `ssh -s sftp` to the server, its standard input and output as pipes.
class TSshSubsystem {
public:
    TSshSubsystem(const fs::path& askpass, int port) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string portText = std::to_string(port);
        std::vector<std::string> args = {"ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
                                         "-o", "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null",
                                         "-o", "PubkeyAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
                                         "-o", "BatchMode=no", "-o", "ConnectTimeout=30", "-o", "LogLevel=ERROR",
                                         "-p", portText, std::string(kUser) + "@127.0.0.1", "-s", "sftp"};
        std::vector<std::string> env = {"SSH_ASKPASS=" + askpass.string(), "SSH_ASKPASS_REQUIRE=force", "DISPLAY="};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string v = *e;
            if (v.rfind("SSH_ASKPASS", 0) != 0 && v.rfind("DISPLAY=", 0) != 0) env.push_back(v);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&FPid, "ssh", &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        FIn = in[1];
        FOut = out[0];
    }
    ~TSshSubsystem() {
        Kill();
        ::close(FIn);
        ::close(FOut);
    }
    // Ends the client at once: the server sees its connection drop.
    void Kill() {
        if (FPid <= 0) return;
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
        FPid = -1;
    }

    sftptest::TSftpTestClient Client{[this](std::span<const uint8_t> b) {
                                         for (size_t done = 0; done < b.size();) {
                                             const ssize_t n = ::write(FIn, b.data() + done, b.size() - done);
                                             if (n <= 0) return;
                                             done += size_t(n);
                                         }
                                     },
                                     [this](std::span<uint8_t> b) -> size_t {
                                         const ssize_t n = ::read(FOut, b.data(), b.size());
                                         return n > 0 ? size_t(n) : 0;
                                     }};

private:
    pid_t FPid = -1;
    int FIn = -1, FOut = -1;
};

class SftpLongRequest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(HaveProgram("ssh")) << "OpenSSH's ssh is not installed (Debian package openssh-client, "
                                           "which scripts/deps installs)";
        fs::create_directories(Dir.Path() / "root");
        {
            std::ofstream(Dir.Path() / "root" / "huge.bin");
        }
        fs::resize_file(Dir.Path() / "root" / "huge.bin", uintmax_t(kHugeSize));
        Dir.Write("askpass", std::string("#!/bin/sh\necho '") + kPassword + "'\n");
        fs::permissions(Dir.Path() / "askpass", fs::perms::owner_all);

        TSSHKey key;
        ASSERT_EQ(key.Generate(0, 1024), 0);
        Keys.Add(&key);
        Server = std::make_unique<TSimpleSFTPServerEx>();
        Server->SetHost("127.0.0.1");
        Server->SetPort(0);
        Server->SetKeyStorage(&Keys);
        Server->SetSFTPBaseDir((Dir.Path() / "root").string());
        Server->SetMaxHashLength(kHugeSize);
        Server->OnAuthPassword = [](TSimpleSSHServer::TSession&, const std::string& user, const std::string& password,
                                    bool& accept, bool&) { accept = user == kUser && password == kPassword; };
        Server->OnBeforeOpenSubsystem = [](TSimpleSSHServer::TSession&, const std::string& name,
                                           TSSHServerTunnelConnection*, bool& accept) { accept = name == "sftp"; };
        Server->OnSFTPRequestFileHashPost = [this](TSftpSessionBridge& sender, int, const std::string& msg, int32_t) {
            std::lock_guard lock(Lock);
            Posted.push_back(msg);
            HashedAtPost = sender.SFTPServer().HashedBytes();
        };
        Server->SetActive(true);
        for (int i = 0; i < 500 && Server->ListeningPort() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GT(Server->ListeningPort(), 0);
    }
    void TearDown() override { Server.reset(); }

    // Logs in, sends a check-file-name over the whole huge file and waits
    // until the server has started hashing it.
    void StartHash(TSshSubsystem& ssh) {
        ASSERT_TRUE(ssh.Client.Init(3)) << "no SFTP session: the login or the subsystem failed";
        TWireWriter w;
        w.WriteString("check-file-name").WriteString("/huge.bin").WriteString("md5").WriteUInt64(0).WriteUInt64(0);
        w.WriteUInt32(0);
        ssh.Client.SendRequest(sftptest::pkt::Extended, w.Data());
        // Liveness only: the hash has begun once bytes are counted.
        for (int i = 0; i < 6000 && Server->HashedBytes() == 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GT(Server->HashedBytes(), 0u);
    }
    std::vector<std::string> TakePosted() {
        std::lock_guard lock(Lock);
        return std::exchange(Posted, {});
    }

    pellbox::test::TempDir Dir;
    TSSHMemoryKeyStorage Keys;
    std::unique_ptr<TSimpleSFTPServerEx> Server;
    std::mutex Lock;
    std::vector<std::string> Posted;
    std::atomic<uint64_t> HashedAtPost{0};
};

}  // namespace

TEST_F(SftpLongRequest, HashEndsWhenTheClientLeaves) {
    TSshSubsystem ssh(Dir.Path() / "askpass", Server->ListeningPort());
    StartHash(ssh);
    ssh.Kill();
    // The session ends once its subsystem thread has ended (no deadline here:
    // a hash that went on would keep it for minutes, and the test's timeout
    // would end it).
    while (Server->ConnectionCount() != 0) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(TakePosted(), std::vector<std::string>{"Stopped: the session is ending"});
    EXPECT_LT(Server->HashedBytes(), uint64_t(kHugeSize));
    RecordProperty("HashedBytes", std::to_string(Server->HashedBytes()));
}

TEST_F(SftpLongRequest, HashEndsWhenTheServerStops) {
    TSshSubsystem ssh(Dir.Path() / "askpass", Server->ListeningPort());
    StartHash(ssh);
    // Stopping the server ends every session and joins its threads.
    Server->SetActive(false);
    Server.reset();
    EXPECT_EQ(TakePosted(), std::vector<std::string>{"Stopped: the session is ending"});
    EXPECT_GT(HashedAtPost.load(), 0u);
    EXPECT_LT(HashedAtPost.load(), uint64_t(kHugeSize));
    RecordProperty("HashedBytes", std::to_string(HashedAtPost.load()));
}
