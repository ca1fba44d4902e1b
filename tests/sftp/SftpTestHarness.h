#pragma once
// An SFTP engine wired to the test client through two in-memory byte queues,
// with a recording owner: every engine event appends one line to Events and
// answers with the status set for its name in Answers (0 and empty otherwise).
// Data handles are small numbers handed out by OnOpenFile and OnFindFirst.

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sftp/SftpServer.h"
#include "sftpclient/SftpTestClient.h"

namespace pellbox::sftptest {

inline std::string Hex(uint32_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<uint8_t> HandleBytes(uint32_t index) {
    std::vector<uint8_t> h(4);
    PutUInt32BE(h.data(), index);
    return h;
}

class TSftpHarness {
public:
    TSFTPServer Server;
    TSftpTestClient Client{[this](std::span<const uint8_t> b) { Deliver(b); },
                           [this](std::span<uint8_t> b) { return Take(b); }};
    std::vector<std::string> Events;
    std::map<std::string, std::pair<int, std::string>> Answers;
    // Bytes handed over per OnReceive call (0: as many as fit).
    size_t ChunkSize = 0;
    size_t ReceiveCalls = 0;
    // Directory listing served to every OnFindFirst/OnFindNext.
    std::vector<std::string> Listing{"a.txt", "b.txt"};
    bool LongNames = true;
    // What reads return: this many bytes of the pattern (offset + i) & 0xFF.
    size_t FileSize = 100000;
    // Filled into every attribute record the owner reports.
    TSftpFileAttributes Reported;
    // The attributes of the last request that carried some.
    TSftpFileAttributes LastAttrs;
    std::vector<uint8_t> LastWrite;
    std::string HomeDir = "./";
    std::string AbsolutePath;  // empty: leave the engine's preset

    explicit TSftpHarness(bool attach = true) {
        Server.OnReceive = [this](TSFTPServer&, std::span<uint8_t> buf, size_t& written) {
            ++ReceiveCalls;
            size_t n = std::min(buf.size(), FToServer.size());
            if (ChunkSize) n = std::min(n, ChunkSize);
            std::copy_n(FToServer.begin(), n, buf.begin());
            FToServer.erase(FToServer.begin(), FToServer.begin() + std::ptrdiff_t(n));
            written = n;
        };
        Server.OnSend = [this](TSFTPServer&, std::span<const uint8_t> b) {
            FFromServer.insert(FFromServer.end(), b.begin(), b.end());
            ++Packets;
        };
        Server.OnOpen = [this](TSFTPServer&) { Events.push_back("Open"); };
        Server.OnClose = [this](TSFTPServer&) { Events.push_back("Close"); };
        Server.OnError = [this](TSFTPServer&, int code, const std::string& c) {
            Events.push_back("Error " + std::to_string(code) + " " + c);
        };
        Server.OnVersionChange = [this](TSFTPServer&, TSftpVersion v) {
            Events.push_back("VersionChange " + std::to_string(int(v)));
        };
        if (attach) AttachAll();
        Server.Open();
    }

    size_t Packets = 0;

    // Attaches a recording handler to every request and extension event.
    void AttachAll();

    // Line for a data handle.
    static std::string D(TSftpData d) { return "D" + std::to_string(reinterpret_cast<uintptr_t>(d)); }

    bool Answer(const std::string& event, int& code, std::string& comment) {
        auto it = Answers.find(event);
        if (it == Answers.end()) return false;
        code = it->second.first;
        comment = it->second.second;
        return true;
    }

    // Hands the queued bytes to the engine until it has taken them all.
    void Pump() {
        for (int guard = 0; guard < 1000000; ++guard) {
            if (FToServer.empty() && !Server.HasCompletePacket()) return;
            Server.DataAvailable();
        }
    }
    // Every byte the client sent, in order (the fuzz corpus is made of these).
    std::vector<uint8_t> Recorded;
    void Deliver(std::span<const uint8_t> b) {
        Recorded.insert(Recorded.end(), b.begin(), b.end());
        FToServer.insert(FToServer.end(), b.begin(), b.end());
        Pump();
    }
    size_t Take(std::span<uint8_t> b) {
        const size_t n = std::min(b.size(), FFromServer.size());
        std::copy_n(FFromServer.begin(), n, b.begin());
        FFromServer.erase(FFromServer.begin(), FFromServer.begin() + std::ptrdiff_t(n));
        return n;
    }
    bool NothingSent() const { return FFromServer.empty(); }
    std::vector<uint8_t> TakeAllSent() {
        std::vector<uint8_t> all(FFromServer.begin(), FFromServer.end());
        FFromServer.clear();
        return all;
    }
    // INIT with `version` and the client's version set to the answer.
    void Init(uint32_t version) {
        Client.Init(version);
        Events.clear();
    }
    // OPEN for reading in the layout of the client's version.
    TReply OpenFile(const std::string& path) {
        return Client.Version >= 5 ? Client.OpenV5(path, 1, 2) : Client.OpenV3(path, 1);
    }
    std::string LastEvent() const { return Events.empty() ? std::string() : Events.back(); }

private:
    std::deque<uint8_t> FToServer;
    std::deque<uint8_t> FFromServer;
    uintptr_t FNextData = 1;
    std::map<uintptr_t, size_t> FCursors;
};

}  // namespace pellbox::sftptest
