#pragma once
// A real SFTP engine with the session bridge attached, a disk adapter rooted in
// a fresh temporary folder, and the test client, joined by two in-memory byte
// queues. The session thread is made as the component makes it, but never
// started: nothing here needs a socket.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "server/SimpleSFTPServerEx.h"
#include "sftp/SftpServer.h"
#include "sftpclient/SftpTestClient.h"

namespace pellbox::test {

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
inline std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Open flags of versions 3 and 4, and access bits and dispositions of 5 and 6.
namespace open3 {
constexpr uint32_t Read = 0x1, Write = 0x2, Append = 0x4, Creat = 0x8, Trunc = 0x10, Excl = 0x20;
}
namespace open5 {
constexpr uint32_t ReadData = 0x1, WriteData = 0x2, AppendData = 0x4;
constexpr uint32_t CreateNew = 0, CreateTruncate = 1, OpenExisting = 2, OpenOrCreate = 3, TruncateExisting = 4,
                   AppendFlag = 0x8, BlockRead = 0x40, BlockWrite = 0x80;
}  // namespace open5

// One SFTP channel: an engine bridged by a session of `server`.
class TBridgeChannel {
public:
    TBridgeChannel(TSimpleSFTPServerEx& server, TSimpleSFTPServerExSessionThread& session)
        : Bridge(&session.AttachSftpBridge(Engine)), FSession(session) {
        Engine.OnReceive = [this](TSFTPServer&, std::span<uint8_t> buf, size_t& written) {
            const size_t n = std::min(buf.size(), FToServer.size());
            std::copy_n(FToServer.begin(), n, buf.begin());
            FToServer.erase(FToServer.begin(), FToServer.begin() + std::ptrdiff_t(n));
            written = n;
        };
        Engine.OnSend = [this](TSFTPServer&, std::span<const uint8_t> b) {
            FFromServer.insert(FFromServer.end(), b.begin(), b.end());
        };
        (void)server;
        Engine.Open();
    }
    ~TBridgeChannel() { End(); }

    // Closes the engine (its open handles are closed through the bridge) and
    // detaches the bridge.
    void End() {
        if (FEnded) return;
        FEnded = true;
        Engine.Close();
        FSession.DetachSftpBridge(Engine);
    }

    bool Init(uint32_t version) { return Client.Init(version); }

    TSFTPServer Engine;
    TSftpSessionBridge* Bridge;
    sftptest::TSftpTestClient Client{[this](std::span<const uint8_t> b) { Deliver(b); },
                                     [this](std::span<uint8_t> b) { return Take(b); }};

    // OPEN for reading in the layout of the client's version.
    sftptest::TReply OpenRead(const std::string& path) {
        return Client.Version >= 5 ? Client.OpenV5(path, open5::ReadData, open5::OpenExisting)
                                   : Client.OpenV3(path, open3::Read);
    }
    // OPEN for writing, creating the file, emptying an existing one.
    sftptest::TReply OpenWrite(const std::string& path) {
        return Client.Version >= 5
                   ? Client.OpenV5(path, open5::WriteData, open5::CreateTruncate)
                   : Client.OpenV3(path, open3::Write | open3::Creat | open3::Trunc);
    }
    // A whole file read in requests of `chunk` bytes; status of the end.
    std::string ReadAll(const std::vector<uint8_t>& handle, uint32_t chunk = 32768, uint32_t* endCode = nullptr) {
        std::string out;
        for (;;) {
            auto r = Client.Read(handle, out.size(), chunk);
            if (r.Type != sftptest::pkt::Data) {
                if (endCode) *endCode = r.Code;
                return out;
            }
            out.append(r.Data.begin(), r.Data.end());
        }
    }
    std::vector<sftptest::TNameEntry> List(const std::string& path) {
        auto h = Client.OpenDir(path);
        if (h.Type != sftptest::pkt::Handle) return {};
        auto names = Client.ReadWholeDir(h.Handle);
        Client.Close(h.Handle);
        return names;
    }

private:
    void Deliver(std::span<const uint8_t> b) {
        FToServer.insert(FToServer.end(), b.begin(), b.end());
        for (int guard = 0; guard < 1000000; ++guard) {
            if (FToServer.empty() && !Engine.HasCompletePacket()) return;
            Engine.DataAvailable();
        }
    }
    size_t Take(std::span<uint8_t> b) {
        const size_t n = std::min(b.size(), FFromServer.size());
        std::copy_n(FFromServer.begin(), n, b.begin());
        FFromServer.erase(FFromServer.begin(), FFromServer.begin() + std::ptrdiff_t(n));
        return n;
    }

    TSimpleSFTPServerExSessionThread& FSession;
    std::deque<uint8_t> FToServer;
    std::deque<uint8_t> FFromServer;
    bool FEnded = false;
};

// A component whose SFTP root is <temp>/root, one session of it, and a channel.
class TBridgeFixture {
public:
    explicit TBridgeFixture(TSimpleSFTPServerEx* server = nullptr)
        : FOwnServer(server ? nullptr : std::make_unique<TSimpleSFTPServerEx>()),
          Server(server ? *server : *FOwnServer) {
        std::filesystem::create_directories(Root());
        Server.SetSFTPBaseDir(Root().string());
        Session = std::make_unique<TSimpleSFTPServerExSessionThread>();
        Session->SetOwner(&Server);
    }
    ~TBridgeFixture() {
        Channels.clear();
        Session.reset();
    }

    TBridgeChannel& NewChannel(uint32_t version = 3) {
        Channels.push_back(std::make_unique<TBridgeChannel>(Server, *Session));
        if (version != 0) Channels.back()->Init(version);
        return *Channels.back();
    }

    std::filesystem::path Root() const { return Dir.Path() / "root"; }
    void Put(const std::string& relative, const std::string& bytes) const { Dir.Write("root/" + relative, bytes); }
    std::string Get(const std::string& relative) const { return Dir.Read("root/" + relative); }
    bool Exists(const std::string& relative) const {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(Root() / relative, ec));
    }

    TempDir Dir;

private:
    std::unique_ptr<TSimpleSFTPServerEx> FOwnServer;

public:
    TSimpleSFTPServerEx& Server;
    std::unique_ptr<TSimpleSFTPServerExSessionThread> Session;
    std::vector<std::unique_ptr<TBridgeChannel>> Channels;
};

}  // namespace pellbox::test
