// links: ssh testpeer
// replay rounds: 2000
// A whole session from the client's side, past the key exchange. Each input
// picks the algorithms (first six bytes), then the harness's own client
// (tests/ssh/SSHTestClient, whose ciphers, MACs, key derivation and zlib are
// written against OpenSSL, Nettle and zlib directly) completes the key exchange
// with a fixed DH secret against a server whose randomness is seeded in fuzz
// builds, and the rest of the input is a list of records: payloads the client
// encrypts and MACs correctly, packets with a flipped MAC bit, a false length
// or false padding, raw bytes, re-exchanges (strict key exchange counters
// included), a lone KEXINIT, a server-side send, the delayed compression
// switch and the read size of the engine. So decryption, MAC and tag checks,
// inflate, re-keying and the strict sequence rules are all reached.
//
// Input layout:
//   byte 0, 1  cipher client-to-server, server-to-client (index into the table)
//   byte 2, 3  MAC client-to-server, server-to-client
//   byte 4     bits 0-1 compression c2s, 2-3 compression s2c (none, zlib,
//              zlib@openssh.com, "zlib,none"), 4-5 key exchange (group1,
//              group14, gex-sha1, gex-sha256), 6 strict kex, 7 allow "none"
//   byte 5     bits 0-1 group size (1024, 1536, 2048, 1024), 2 old GEX request,
//              3-7 bytes per engine read (0: as many as it asks for)
//   then records: op, length (one byte; two big-endian bytes when op bit 7 is
//   set), data. op bits 0-2: 0-2 packet, 3 packet with flipped MAC, 4 packet
//   whose length field is the data's first four bytes, 5 packet with false
//   padding (data[0] bit 0: padding_length byte = data[1], else data[1] % 64
//   bytes of padding), 6 raw bytes, 7 control by bits 3-6: 0 re-exchange,
//   1 re-exchange with ciphers, MACs and flags from data[0..4], 2 client KEXINIT
//   alone, 3 service request, USERAUTH_SUCCESS and delayed compression on,
//   4 read size data[0] % 32, 5 server sends data as a message, other values
//   re-exchange.
//
// While the conversation is clean (no fault and no key-exchange message of
// the fuzzer's own), three things must hold or the harness aborts: every
// server packet opens under the client's keys, an IGNORE the client sent
// reaches the engine's event unchanged, and a message the server sent arrives
// unchanged.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/RandomGenerator.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/HostKey.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/keys/SSHKeys.h"
#include "ssh/SSHServer.h"
#include "tests/peer/SSHPeerCrypto.h"
#include "tests/ssh/SSHTestClient.cpp"

namespace {

using namespace pellbox;

TSSHMemoryKeyStorage& HostKeys() {
    static auto storage = [] {
        auto s = std::make_unique<TSSHMemoryKeyStorage>();
        TSSHKey key;
        if (key.LoadPrivateKeyText(fuzz::kHostKey) != 0) std::abort();
        s->Add(key);
        return s;
    }();
    return *storage;
}

const char* const kComps[] = {"none", "zlib", "zlib@openssh.com", "zlib,none"};
const char* const kKex[] = {"diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1",
                            "diffie-hellman-group-exchange-sha1", "diffie-hellman-group-exchange-sha256"};
const uint32_t kGexSizes[] = {1024, 1536, 2048, 1024};

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "FuzzSSHSession: %s\n", what);
        std::abort();
    }
}

using fuzz::TInput;

// Algorithms and flags from five bytes (ciphers, MACs, flags).
void ChooseAlgorithms(const uint8_t* b, TClientOptions& o, bool& allowNone) {
    const auto ciphers = peer::PeerCiphers();
    const auto macs = peer::PeerMacs();
    o.CipherCS = std::string(ciphers[b[0] % ciphers.size()].Name);
    o.CipherSC = std::string(ciphers[b[1] % ciphers.size()].Name);
    o.MacCS = std::string(macs[b[2] % macs.size()].Name);
    o.MacSC = std::string(macs[b[3] % macs.size()].Name);
    o.CompCS = kComps[b[4] & 3];
    o.CompSC = kComps[(b[4] >> 2) & 3];
    o.Kex = kKex[(b[4] >> 4) & 3];
    o.StrictKex = (b[4] & 0x40) != 0;
    allowNone = (b[4] & 0x80) != 0;
}

// The client's random bytes: SplitMix64 from a fixed start.
struct TClientRandom {
    uint64_t State = 0x5EED5EED5EED5EEDull;
    void operator()(std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); ++i) {
            if (i % 8 == 0) {
                uint64_t z = (State += 0x9E3779B97F4A7C15ull);
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
                Word = z ^ (z >> 31);
            }
            out[i] = uint8_t(Word >> (8 * (i % 8)));
        }
    }
    uint64_t Word = 0;
};

class TSession {
public:
    TSession() : FClient(FServer) {
        FServer.SetUseUTF8(true);
        FServer.SetKeyStorage(&HostKeys());
        FServer.OnError = [this](TSSHClass&, int) { ++FErrors; };
        FServer.OnSpecialMessageReceived = [this](TSSHClass&, int, std::span<const uint8_t> payload) {
            FLastIgnore.assign(payload.begin(), payload.end());
        };
        auto random = std::make_shared<TClientRandom>();
        FClient.RandomSource = [random](std::span<uint8_t> out) { (*random)(out); };
        // Reads of at most FSlice bytes, so packets arrive cut at odd places.
        auto whole = FServer.OnReceive;
        FServer.OnReceive = [this, whole](TSSHClass& s, std::span<uint8_t> buffer, size_t& written) {
            whole(s, FSlice ? buffer.first(std::min(buffer.size(), FSlice)) : buffer, written);
        };
    }

    bool Start(const uint8_t* header) {
        bool allowNone = false;
        ChooseAlgorithms(header, FOptions, allowNone);
        FServer.SetAllowNoneEncryption(allowNone);
        FOptions.GexN = kGexSizes[header[5] & 3];
        FOptions.GexOld = (header[5] & 4) != 0;
        FOptions.DHSecret.assign(32, 0);
        for (size_t i = 0; i < 32; ++i) FOptions.DHSecret[i] = uint8_t(0xA5 ^ (i * 29));
        FSlice = header[5] >> 3;
        FServer.Open();
        return FClient.Handshake(FOptions) && Alive();
    }

    bool Alive() const { return FServer.Active() && FErrors == 0; }

    // Reads everything the server sent. In a clean conversation every packet
    // must open; otherwise a packet that does not ends the run.
    bool Drain() {
        std::vector<uint8_t> payload;
        try {
            while (FClient.ReadPacket(payload)) {
            }
        } catch (const peer::EPeerError&) {
            FClient.Error = "peer error";
        }
        if (!FClient.Error.empty()) {
            Check(!FClean, "a server packet did not open under the client's keys");
            return false;
        }
        return Alive();
    }

    bool SendPacket(const std::vector<uint8_t>& payload, const TPacketFaults& faults, bool faulty) {
        if (faulty) FClean = false;
        if (!payload.empty() && payload[0] >= 20 && payload[0] < 50) FClean = false;
        std::vector<uint8_t> packet;
        try {
            packet = FClient.BuildPacket(payload, faults);
        } catch (const peer::EPeerError&) {
            return true;  // a fault the client's cipher cannot frame (CBC needs whole blocks)
        }
        FLastIgnore.clear();
        FClient.Send(packet);
        if (FClean && Alive() && !payload.empty() && payload[0] == sshmsg::IGNORE)
            Check(FLastIgnore == payload, "an IGNORE reached the engine changed");
        return Drain();
    }

    bool SendRaw(const std::vector<uint8_t>& bytes) {
        FClean = false;
        FClient.Send(bytes);
        return Drain();
    }

    bool Control(uint8_t sub, const std::vector<uint8_t>& data) {
        switch (sub) {
            case 1:
                if (data.size() >= 5) {
                    bool allowNone = false;
                    ChooseAlgorithms(data.data(), FOptions, allowNone);  // the server's setting stays
                }
                [[fallthrough]];
            case 0:
                return ReExchange();
            case 2:
                FClean = false;
                FClient.SendKexInit(FOptions);
                return Drain();
            case 3: {
                if (!FClean || FDelayed) return true;
                TWireWriter w;
                w.WriteByte(sshmsg::SERVICE_REQUEST).WriteString(std::string_view("ssh-userauth"));
                FClient.SendPacket(w.Data());
                std::vector<uint8_t> accept;
                if (!FClient.ReadMessage(accept) || accept.empty() || accept[0] != sshmsg::SERVICE_ACCEPT)
                    return Drain();
                // What the authentication layer does on success: the message, then the switch.
                const uint8_t success = sshmsg::USERAUTH_SUCCESS;
                if (!FServer.SendPayload({&success, 1})) return false;
                FServer.AuthenticationSucceeded();
                std::vector<uint8_t> got;
                Check(FClient.ReadPacket(got) && got == std::vector<uint8_t>{success},
                      "USERAUTH_SUCCESS did not arrive unchanged");
                FClient.StartDelayedCompression();
                FDelayed = true;
                return Drain();
            }
            case 4:
                FSlice = data.empty() ? 0 : data[0] % 32;
                return true;
            case 5: {
                if (data.empty()) return true;
                const bool sent = FServer.SendPayload(data);
                if (!sent || !FClean) return Drain();
                std::vector<uint8_t> got;
                try {
                    Check(FClient.ReadPacket(got), "a message the server sent did not open");
                } catch (const peer::EPeerError&) {
                    Check(false, "a message the server sent did not open");
                }
                Check(got == data, "a message the server sent arrived changed");
                return Drain();
            }
            default:
                return ReExchange();
        }
    }

    TSSHServer& Server() { return FServer; }

private:
    bool ReExchange() {
        if (!FClean) return false;  // the client cannot follow an exchange the fuzzer disturbed
        if (!FClient.ReExchange(FOptions)) {
            // The server may refuse algorithms the client offered; anything else is a fault.
            return false;
        }
        return Drain();
    }

    TSSHServer FServer;
    TSSHTestClient FClient;
    TClientOptions FOptions;
    std::vector<uint8_t> FLastIgnore;
    size_t FSlice = 0;
    int FErrors = 0;
    bool FClean = true;
    bool FDelayed = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
#ifdef PELLBOX_FUZZ_DETERMINISTIC_RANDOM
    pellbox::TRandomGenerator::Instance().ReseedForFuzzing(0x5EED);
#endif
    TSession session;
    if (!session.Start(data)) return 0;
    TInput in{data, size, 6};
    while (in.More()) {
        const uint8_t op = in.Byte();
        size_t length = in.Byte();
        if (op & 0x80) length = length << 8 | in.Byte();
        std::vector<uint8_t> body = in.Take(length);
        TPacketFaults faults;
        bool ok = true;
        switch (op & 7) {
            case 0:
            case 1:
            case 2: ok = session.SendPacket(body, faults, false); break;
            case 3:
                faults.FlipMac = true;
                ok = session.SendPacket(body, faults, true);
                break;
            case 4:
                if (body.size() >= 4) {
                    faults.PacketLength = peer::LoadUInt32(body.data());
                    body.erase(body.begin(), body.begin() + 4);
                }
                ok = session.SendPacket(body, faults, true);
                break;
            case 5:
                if (body.size() >= 2) {
                    if (body[0] & 1)
                        faults.PaddingLengthByte = body[1];
                    else
                        faults.Padding = body[1] % 64;
                    body.erase(body.begin(), body.begin() + 2);
                }
                ok = session.SendPacket(body, faults, true);
                break;
            case 6: ok = session.SendRaw(body); break;
            default: ok = session.Control(uint8_t((op >> 3) & 15), body); break;
        }
        if (!ok) break;
    }
    return 0;
}
