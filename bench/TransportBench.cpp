// links: crypto ssh testpeer
// Throughput of the SSH engine's packet paths: 1 GiB of 32 KiB payloads sent
// by the engine (compress-free framing, padding, encryption, MAC or tag) and
// received by it (first-block decryption, rest, MAC or tag check, dispatch),
// next to the raw rate of the same cipher and MAC on the same buffers.
// Counter "allocs" is the number of heap allocations per packet in the timed
// section (the engine's hot path should make none).

#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <new>

// The in-process test peer (handshake and framing on the client side).
#include "tests/ssh/SSHTestClient.cpp"

#include "crypto/HashFunction.h"
#include "crypto/SymmetricCrypto.h"

#include "bench/AllocationCounter.h"

namespace pellbox {
namespace {

constexpr size_t kPayload = 32 * 1024;

double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
constexpr int64_t kPackets = (int64_t(1) << 30) / int64_t(kPayload);  // 1 GiB

struct TAlgorithm {
    const char* Cipher;
    const char* Mac;
};

const TAlgorithm kAlgorithms[] = {
    {"aes128-gcm@openssh.com", "hmac-sha1"},
    {"chacha20-poly1305@openssh.com", "hmac-sha1"},
    {"aes128-ctr", "umac-64@openssh.com"},
};

struct TSetup {
    TSSHServer Server;
    TTestRSAHostKey Key{TTestRSAHostKey::SharedKey()};
    TSSHTestClient Client{Server};

    explicit TSetup(const TAlgorithm& a) {
        Server.SetHostKeyProvider(&Key);
        Server.Open();
        TClientOptions o;
        o.CipherCS = o.CipherSC = a.Cipher;
        o.MacCS = o.MacSC = a.Mac;
        if (!Client.Handshake(o)) throw std::runtime_error("handshake failed: " + Client.Error);
    }
};

// Feeds the engine client packets built in batches of 64 outside the timed
// section, through OnReceive exactly as a socket would deliver them.
struct TPacketFeed {
    static constexpr int kBatch = 64;
    std::vector<uint8_t> Batch;
    size_t Pos = 0;
    uint64_t Received = 0;
    int InBatch = kBatch;

    void Attach(TSSHServer& server) {
        server.OnReceive = [this](TSSHClass&, std::span<uint8_t> buf, size_t& written) {
            const size_t n = std::min(buf.size(), Batch.size() - Pos);
            std::memcpy(buf.data(), Batch.data() + Pos, n);
            Pos += n;
            written = n;
        };
        server.OnSpecialMessageReceived = [this](TSSHClass&, int, std::span<const uint8_t> p) {
            Received += p.size();
        };
    }
    // Builds the next batch when the last one is used up.
    void Refill(TSSHTestClient& client, const std::vector<uint8_t>& payload) {
        if (InBatch < kBatch) return;
        Batch.clear();
        Pos = 0;
        for (int i = 0; i < kBatch; ++i) {
            auto p = client.BuildPacket(payload);
            Batch.insert(Batch.end(), p.begin(), p.end());
        }
        InBatch = 0;
    }
    // Lets the engine read and dispatch one packet of the batch.
    void ReceiveOne(TSSHServer& server) {
        const uint64_t target = Received + kPayload;
        while (Received < target && server.Active()) server.DataAvailable();
        ++InBatch;
    }
};

std::string AlgorithmLabel(const TAlgorithm& a) {
    std::string label = a.Cipher;
    if (label.find("ctr") != std::string::npos) label += std::string("+") + a.Mac;
    return label;
}

void BM_EngineSend(benchmark::State& state) {
    const TAlgorithm& a = kAlgorithms[state.range(0)];
    TSetup s(a);
    uint64_t wire = 0;
    s.Server.OnSend = [&wire](TSSHClass&, std::span<const uint8_t> bytes) { wire += bytes.size(); };
    std::vector<uint8_t> out(kPayload, 0x5A);
    out[0] = sshmsg::IGNORE;
    uint64_t allocs = 0;
    for (auto _ : state) {
        const uint64_t before = gAllocations.load(std::memory_order_relaxed);
        if (!s.Server.SendPayload(out)) state.SkipWithError("engine closed");
        allocs += gAllocations.load(std::memory_order_relaxed) - before;
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kPayload));
    state.counters["allocs"] = benchmark::Counter(double(allocs) / double(state.iterations()));
    state.counters["wire_overhead"] = benchmark::Counter(double(wire) / double(state.iterations()) - double(kPayload));
    state.SetLabel(AlgorithmLabel(a));
}

void BM_EngineReceive(benchmark::State& state) {
    const TAlgorithm& a = kAlgorithms[state.range(0)];
    TSetup s(a);
    std::vector<uint8_t> payload(kPayload, 0x33);
    payload[0] = sshmsg::IGNORE;
    TPacketFeed feed;
    feed.Attach(s.Server);
    uint64_t allocs = 0;
    for (auto _ : state) {
        feed.Refill(s.Client, payload);
        // Thread CPU time: the machine may be shared, wall time would count others.
        const double start = ThreadSeconds();
        const uint64_t before = gAllocations.load(std::memory_order_relaxed);
        feed.ReceiveOne(s.Server);
        allocs += gAllocations.load(std::memory_order_relaxed) - before;
        state.SetIterationTime(ThreadSeconds() - start);
        if (!s.Server.Active()) state.SkipWithError("engine closed");
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kPayload));
    state.counters["allocs"] = benchmark::Counter(double(allocs) / double(state.iterations()));
    state.SetLabel(a.Cipher);
}

// The same cipher (and MAC) applied to a 32 KiB buffer without any framing:
// what the engine's paths are measured against.
class TRawCipher {
public:
    explicit TRawCipher(const TAlgorithm& a) : FBuf(kPayload + 64, 0x11), FKey(64, 7), FIv(16, 9) {
        const std::string cipher = a.Cipher;
        if (cipher.find("gcm") != std::string::npos) {
            FKind = 0;
            FCipher = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM);
            FCipher->SetKeyMaterial(TSymmetricKeyMaterial(std::span(FKey).first(16), std::span(FIv).first(12)));
            FCipher->InitializeEncryption();
        } else if (cipher.find("chacha") != std::string::npos) {
            FKind = 1;
            FChaCha.SetPoly1305Mode(TPoly1305Mode::pmOpenSSH);
            FChaCha.SetKeyMaterial(TSymmetricKeyMaterial(std::span(FKey).first(32)));
            FChaCha.InitializeEncryption();
        } else {
            FKind = 2;
            FCipher = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmCTR);
            FCipher->SetKeyMaterial(TSymmetricKeyMaterial(std::span(FKey).first(16), FIv));
            FCipher->InitializeEncryption();
            FMac = std::make_unique<THashFunction>(TMACAlgorithm::maUMAC64,
                                                   THMACKeyMaterial(std::span(FKey).first(16)));
        }
    }

    void Run() {
        std::span<uint8_t> buf(FBuf);
        switch (FKind) {
            case 0:
                FCipher->SetNonce(std::span(FIv).first(12));
                FCipher->EncryptAEAD(buf.first(4), buf.subspan(4, kPayload), buf.subspan(4, kPayload + 16));
                break;
            case 1:
                FChaCha.SetNonce(std::span(FIv).first(12));
                FChaCha.SetAssociatedData(buf.first(4));
                FChaCha.EncryptUpdate(buf.subspan(4, kPayload), buf.subspan(4, kPayload));
                break;
            default: {
                uint8_t nonce[8] = {};
                uint8_t tag[16];
                FMac->SetNonce(nonce);
                FMac->Update(buf.first(kPayload));
                FMac->Finish(tag);
                FCipher->EncryptUpdate(buf.first(kPayload), buf.first(kPayload));
                break;
            }
        }
        benchmark::DoNotOptimize(FBuf.data());
    }

private:
    int FKind = 0;
    std::vector<uint8_t> FBuf, FKey, FIv;
    std::unique_ptr<TSymmetricCrypto> FCipher;
    TAEADChaCha20Poly1305SymmetricCrypto FChaCha;
    std::unique_ptr<THashFunction> FMac;
};

void BM_RawCipher(benchmark::State& state) {
    const TAlgorithm& a = kAlgorithms[state.range(0)];
    TRawCipher raw(a);
    for (auto _ : state) raw.Run();
    state.SetBytesProcessed(state.iterations() * int64_t(kPayload));
    state.SetLabel(a.Cipher);
}

// Raw cipher, engine send and engine receive interleaved packet by packet, so
// that a busy machine slows all three alike; the counters are GB/s of thread
// CPU time and the engine's share of the raw rate.
void BM_Interleaved(benchmark::State& state) {
    const TAlgorithm& a = kAlgorithms[state.range(0)];
    TSetup s(a);
    TRawCipher raw(a);
    s.Server.OnSend = [](TSSHClass&, std::span<const uint8_t> bytes) { benchmark::DoNotOptimize(bytes.data()); };
    std::vector<uint8_t> payload(kPayload, 0x33);
    payload[0] = sshmsg::IGNORE;
    TPacketFeed feed;
    feed.Attach(s.Server);
    std::vector<uint8_t> out(kPayload, 0x5A);
    out[0] = sshmsg::IGNORE;
    double tRaw = 0, tSend = 0, tReceive = 0, tCopy = 0;
    std::vector<uint8_t> sink(kPayload + 64);
    for (auto _ : state) {
        feed.Refill(s.Client, payload);
        const double t0 = ThreadSeconds();
        raw.Run();
        const double t1 = ThreadSeconds();
        s.Server.SendPayload(out);
        const double t2 = ThreadSeconds();
        feed.ReceiveOne(s.Server);
        const double t3 = ThreadSeconds();
        // What a socket read costs by itself: the same bytes copied once more.
        std::memcpy(sink.data(), feed.Batch.data() + feed.Pos - (kPayload + 64 < feed.Pos ? kPayload : 0), kPayload);
        benchmark::DoNotOptimize(sink.data());
        const double t4 = ThreadSeconds();
        tCopy += t4 - t3;
        tRaw += t1 - t0;
        tSend += t2 - t1;
        tReceive += t3 - t2;
        state.SetIterationTime(t3 - t1);
        if (!s.Server.Active()) state.SkipWithError("engine closed");
    }
    const double bytes = double(state.iterations()) * double(kPayload);
    state.SetBytesProcessed(state.iterations() * int64_t(2 * kPayload));
    state.counters["raw_GBps"] = bytes / tRaw / 1e9;
    state.counters["send_GBps"] = bytes / tSend / 1e9;
    state.counters["recv_GBps"] = bytes / tReceive / 1e9;
    state.counters["send_pct_raw"] = 100.0 * tRaw / tSend;
    state.counters["recv_pct_raw"] = 100.0 * tRaw / tReceive;
    // Receive without the copy that stands in for the socket read.
    state.counters["recv_nocopy_pct_raw"] = 100.0 * tRaw / (tReceive - tCopy);
    state.SetLabel(AlgorithmLabel(a));
}

BENCHMARK(BM_RawCipher)->DenseRange(0, 2)->Iterations(kPackets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineSend)->DenseRange(0, 2)->Iterations(kPackets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineReceive)->DenseRange(0, 2)->Iterations(kPackets)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Interleaved)->DenseRange(0, 2)->Iterations(kPackets)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pellbox

BENCHMARK_MAIN();
