// links: sftp
// Throughput of the SFTP engine's data path: READ and WRITE requests of 32 KiB
// pushed through OnReceive/DataAvailable/OnSend with an in-memory owner (a
// 4 MiB file in memory; READ copies from it straight into the reply packet,
// WRITE copies the request's data span into it). The input arrives the way a
// channel delivers it: batches of requests built outside the timed section.
// Counters: requests per second, bytes per second (file data), and "allocs",
// the heap allocations per request in the timed section (the engine's data
// path should make none).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "sftp/SftpServer.h"
#include "wire/Wire.h"

#include "bench/AllocationCounter.h"

namespace pellbox {
namespace {

constexpr uint32_t kChunk = 32 * 1024;
constexpr size_t kFileSize = 4u << 20;
constexpr int kBatch = 64;

struct TSetup {
    TSFTPServer Server;
    std::vector<uint8_t> File = std::vector<uint8_t>(kFileSize, 0x5A);
    std::vector<uint8_t> Input;
    size_t InputPos = 0;
    uint64_t SentBytes = 0;
    uint64_t Replies = 0;
    std::vector<uint8_t> LastReply;
    bool KeepReply = true;

    TSetup() {
        Server.OnReceive = [this](TSFTPServer&, std::span<uint8_t> buf, size_t& written) {
            written = std::min(buf.size(), Input.size() - InputPos);
            std::memcpy(buf.data(), Input.data() + InputPos, written);
            InputPos += written;
        };
        Server.OnSend = [this](TSFTPServer&, std::span<const uint8_t> b) {
            SentBytes += b.size();
            ++Replies;
            if (KeepReply) LastReply.assign(b.begin(), b.end());
        };
        Server.OnOpenFile = [](TSFTPServer&, const std::string&, TSftpFileOpenModes, TSftpFileOpenAccess, uint32_t,
                               TSftpFileAttributes&, TSftpData& data, int&, std::string&) {
            data = reinterpret_cast<TSftpData>(uintptr_t(1));
        };
        Server.OnReadFile = [this](TSFTPServer&, TSftpData, int64_t offset, std::span<uint8_t> buffer, size_t& read,
                                   int& code, std::string&) {
            if (offset < 0 || size_t(offset) >= File.size()) {
                code = 1;
                return;
            }
            read = std::min(buffer.size(), File.size() - size_t(offset));
            std::memcpy(buffer.data(), File.data() + offset, read);
        };
        Server.OnWriteFile = [this](TSFTPServer&, TSftpData, int64_t offset, std::span<const uint8_t> data, int& code,
                                    std::string&) {
            if (offset < 0 || size_t(offset) + data.size() > File.size()) {
                code = 4;
                return;
            }
            std::memcpy(File.data() + offset, data.data(), data.size());
        };
        Server.Open();
        TWireWriter w;
        w.WriteUInt32(5).WriteByte(1).WriteUInt32(3);  // INIT version 3
        w.WriteUInt32(1 + 4 + 4 + 5 + 4 + 4).WriteByte(3).WriteUInt32(1).WriteString(std::string_view("/file"));
        w.WriteUInt32(0x3).WriteUInt32(0);  // OPEN read+write, no attributes
        Feed(w.Data());
        if (LastReply.size() != 4 + 1 + 4 + 4 + 4 || LastReply[4] != 102) throw std::runtime_error("OPEN failed");
        KeepReply = false;
    }

    void Feed(std::span<const uint8_t> bytes) {
        Input.assign(bytes.begin(), bytes.end());
        InputPos = 0;
        while (InputPos < Input.size() || Server.HasCompletePacket()) Server.DataAvailable();
    }
};

std::vector<uint8_t> ReadBatch() {
    TWireWriter w;
    for (int i = 0; i < kBatch; ++i) {
        w.WriteUInt32(1 + 4 + 8 + 8 + 4).WriteByte(5).WriteUInt32(100 + i);
        w.WriteString(std::vector<uint8_t>{0, 0, 0, 0}).WriteUInt64(uint64_t(i) * kChunk).WriteUInt32(kChunk);
    }
    return w.Take();
}

std::vector<uint8_t> WriteBatch() {
    TWireWriter w;
    const std::vector<uint8_t> data(kChunk, 0xC3);
    for (int i = 0; i < kBatch; ++i) {
        w.WriteUInt32(1 + 4 + 8 + 8 + 4 + kChunk).WriteByte(6).WriteUInt32(100 + i);
        w.WriteString(std::vector<uint8_t>{0, 0, 0, 0}).WriteUInt64(uint64_t(i) * kChunk).WriteString(data);
    }
    return w.Take();
}

void Run(benchmark::State& state, const std::vector<uint8_t>& batch, size_t expectedReplyBytes) {
    TSetup s;
    // Room for the batch once, so the feed itself does not allocate.
    s.Input.reserve(batch.size());
    uint64_t requests = 0;
    const uint64_t allocsBefore = gAllocations.load();
    for (auto _ : state) {
        const uint64_t sentBefore = s.SentBytes;
        s.Feed(batch);
        if (s.SentBytes - sentBefore != expectedReplyBytes * kBatch) {
            state.SkipWithError("unexpected replies");
            break;
        }
        requests += kBatch;
    }
    const uint64_t allocs = gAllocations.load() - allocsBefore;
    state.SetItemsProcessed(int64_t(requests));
    state.SetBytesProcessed(int64_t(requests * kChunk));
    state.counters["requests/s"] = benchmark::Counter(double(requests), benchmark::Counter::kIsRate);
    state.counters["allocs"] = requests ? double(allocs) / double(requests) : 0.0;
}

void BM_SftpRead32K(benchmark::State& state) {
    // DATA reply: length, type, id, data length, 32 KiB.
    Run(state, ReadBatch(), 4 + 1 + 4 + 4 + kChunk);
}

void BM_SftpWrite32K(benchmark::State& state) {
    // STATUS reply: length, type, id, code, empty message, empty language.
    Run(state, WriteBatch(), 4 + 1 + 4 + 4 + 4 + 4);
}

BENCHMARK(BM_SftpRead32K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SftpWrite32K)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pellbox

BENCHMARK_MAIN();
