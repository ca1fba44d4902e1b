#pragma once
// A minimal client side of the SSH transport for tests: identification, binary
// packets with every cipher/MAC form, the four Diffie-Hellman methods with
// signature check, key derivation, NEWKEYS and compression. It talks to one
// TSSHServer in the same process through the engine's OnSend/OnReceive events.
//
// Its cryptography is its own (tests/peer/SSHPeerCrypto.h: OpenSSL, Nettle and
// zlib called directly): negotiation, the exchange hash, key derivation,
// ciphers, MACs and compression share no code with the engine, so a fault on
// the engine's side cannot be mirrored here and cancel out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/PublicKeyCrypto.h"
#include "ssh/keys/SSHHostKeyProvider.h"
#include "ssh/SSHServer.h"

namespace pellbox {

namespace peer {
class TPeerPacketCrypto;
class TPeerZlib;
}  // namespace peer

// An RSA host key served as "ssh-rsa" (signatures with SHA-1 over H) and as
// "rsa-sha2-256" / "rsa-sha2-512".
class TTestRSAHostKey : public ISSHHostKeyProvider {
public:
    explicit TTestRSAHostKey(int bits = 1024);
    explicit TTestRSAHostKey(const TRSAKeyMaterial& key) : FKey(key) {}
    // One key shared by the tests of a process (generation is slow).
    static const TRSAKeyMaterial& SharedKey();

    int FindHostKey(int publicKeyAlgorithm) const override;
    bool HostKeyBlob(int position, std::vector<uint8_t>& blob) const override;
    bool SignExchangeHash(int position, int publicKeyAlgorithm, std::span<const uint8_t> exchangeHash,
                          TSSHKexHash kexHash, bool useKexHashForInnerHash,
                          std::vector<uint8_t>& signatureBlob) const override;
    const TRSAKeyMaterial& Key() const { return FKey; }

private:
    TRSAKeyMaterial FKey;
};

struct TClientOptions {
    std::string Identification = "SSH-2.0-PellboxTestClient_1.0";
    std::string Kex = "diffie-hellman-group14-sha1";
    std::string HostKey = "ssh-rsa";
    std::string CipherCS = "aes128-ctr";
    std::string CipherSC = "aes128-ctr";
    std::string MacCS = "hmac-sha1";
    std::string MacSC = "hmac-sha1";
    std::string CompCS = "none";
    std::string CompSC = "none";
    bool FirstKexPacketFollows = false;
    // Offer strict key exchange ("kex-strict-c-v00@openssh.com").
    bool StrictKex = false;
    // List "ext-info-c" in the first KEXINIT and expect SSH_MSG_EXT_INFO right
    // after the server's first NEWKEYS (kept in TSSHTestClient::ExtInfo).
    bool ExtInfo = false;
    bool GexOld = false;
    uint32_t GexMin = 1024, GexN = 2048, GexMax = 8192;
    // The client's Diffie-Hellman exponent x (big-endian); empty: 32 random bytes.
    std::vector<uint8_t> DHSecret;
};

// Deliberate faults in one outgoing packet (all applied before encryption and MAC).
struct TPacketFaults {
    // Bytes of padding actually appended (no alignment applied); unset: the proper amount.
    std::optional<size_t> Padding;
    // Value written to the padding_length byte; unset: the number of padding bytes.
    std::optional<uint8_t> PaddingLengthByte;
    // Value written to the packet_length field; unset: the true length.
    std::optional<uint32_t> PacketLength;
    // Flip one bit of the MAC or tag after sealing.
    bool FlipMac = false;
};

class TSSHTestClient {
public:
    // In process: talks to the engine through its OnSend/OnReceive events.
    explicit TSSHTestClient(TSSHServer& server);
    // Over a connected socket (the caller closes it): sends write to it, and
    // reads wait up to ReadTimeoutMs for the bytes they need.
    explicit TSSHTestClient(int socket);
    ~TSSHTestClient();
    int ReadTimeoutMs = 10000;

    // ---- Raw bytes ----
    // Queues bytes for the engine and lets it consume them.
    void Send(std::span<const uint8_t> bytes);
    void Send(const std::string& text);
    // Calls DataAvailable until the queued bytes are consumed, the engine stops
    // or it takes nothing more (a queued check holds its input).
    void Pump();
    // Bytes the engine sent and the client has not parsed yet.
    std::vector<uint8_t>& Pending() { return FFromServer; }
    size_t QueuedForServer() const { return FToServer.size() - FToServerPos; }
    // Largest single read the engine made (OnReceive MaxSize).
    size_t ReceiveCalls() const { return FReceiveCalls; }

    // ---- Packets ----
    // Reads the server's identification line (without CR LF); empty when none.
    std::string ReadIdentification();
    // Frames a payload with the current client-to-server keys and sends it.
    void SendPacket(std::span<const uint8_t> payload);
    // Frames without sending (for tests that corrupt or split bytes); compress
    // false skips the client's compression for this packet.
    std::vector<uint8_t> BuildPacket(std::span<const uint8_t> payload, bool compress = true);
    // Frames with the faults given (compression applies as in SendPacket).
    std::vector<uint8_t> BuildPacket(std::span<const uint8_t> payload, const TPacketFaults& faults);
    // Bytes of MAC or tag after each packet the client sends now.
    size_t SendMacLength() const;
    // Next complete packet from the server; false when none is complete.
    bool ReadPacket(std::vector<uint8_t>& payload);
    // Next packet that is not IGNORE/DEBUG; false when none.
    bool ReadMessage(std::vector<uint8_t>& payload);

    // ---- Key exchange ----
    // Identification, KEXINIT exchange, DH, NEWKEYS. False with Error set.
    bool Handshake(const TClientOptions& options);
    // A client-initiated re-exchange on an encrypted connection.
    bool ReExchange(const TClientOptions& options);
    // Answers a re-exchange the server started: its KEXINIT is the next message,
    // or the one given when it was read already.
    bool AnswerReExchange(const TClientOptions& options, std::span<const uint8_t> serverKexInit = {});
    // Sends the client KEXINIT only (for tests that stop midway).
    void SendKexInit(const TClientOptions& options);
    // Enables the delayed compression after the server's USERAUTH_SUCCESS.
    void StartDelayedCompression();

    // Parses a DISCONNECT payload.
    static bool ParseDisconnect(std::span<const uint8_t> payload, uint32_t& reason, std::string& text);
    // Reads packets until a DISCONNECT; false when none arrives.
    bool ExpectDisconnect(uint32_t& reason, std::string& text);

    std::string Error;
    std::vector<uint8_t> SessionId;
    std::vector<uint8_t> LastExchangeHash;
    // The shared secret K of the last exchange (as the client computed it) and
    // the server's public value (f, or Q_S of the elliptic-curve methods).
    std::vector<uint8_t> LastSharedSecret;
    std::vector<uint8_t> LastServerPublic;
    // Host-key algorithm of the last exchange, and the SSH_MSG_EXT_INFO payload
    // that followed the first NEWKEYS (empty when none was asked for).
    std::string NegotiatedHostKey;
    std::vector<uint8_t> ExtInfo;
    std::vector<uint8_t> ServerKexInit;
    std::string ServerIdentification;
    bool StrictKex = false;  // both sides agreed on strict key exchange
    std::vector<uint8_t> LastWirePayload;  // last packet's payload as sent (before inflating)
    // Source of the client's random bytes (cookie, padding, DH exponent); empty:
    // OpenSSL's generator. Fuzzing sets a seeded one so that runs repeat.
    std::function<void(std::span<uint8_t>)> RandomSource;
    // Names the last exchange settled on: kex, host key, cipher, MAC and
    // compression client-to-server then server-to-client.
    std::string NegotiatedKex, NegotiatedCipherCS, NegotiatedCipherSC, NegotiatedMacCS, NegotiatedMacSC,
        NegotiatedCompCS, NegotiatedCompSC;

private:
    enum class TComp { None, Zlib, ZlibOpenSSH };

    enum class TExchange { First, ClientStarts, ServerStarted };
    bool RunExchange(const TClientOptions& options, TExchange kind, std::span<const uint8_t> serverKexInit = {});
    bool Fail(const std::string& text);
    // True once FFromServer holds `bytes` bytes (over a socket: read until then
    // or until ReadTimeoutMs passed).
    bool Fill(size_t bytes);
    void Random(std::span<uint8_t> out);
    std::vector<uint8_t> Frame(std::span<const uint8_t> payload, bool compress, const TPacketFaults& faults);
    void InstallKeys(const std::string& hash, const std::vector<uint8_t>& kMpint, const std::vector<uint8_t>& h);
    bool CompressingOut() const;
    bool CompressingIn() const;

    TSSHServer* FServer = nullptr;
    int FSocket = -1;
    std::vector<uint8_t> FToServer;
    size_t FToServerPos = 0;
    std::vector<uint8_t> FFromServer;
    size_t FReceiveCalls = 0;
    uint32_t FSendSeq = 0;
    uint32_t FRecvSeq = 0;
    std::string FIdentification;
    std::vector<uint8_t> FClientKexInit;
    std::unique_ptr<peer::TPeerPacketCrypto> FOut;
    std::unique_ptr<peer::TPeerPacketCrypto> FIn;
    std::unique_ptr<peer::TPeerPacketCrypto> FNextOut;
    std::unique_ptr<peer::TPeerPacketCrypto> FNextIn;
    std::unique_ptr<peer::TPeerZlib> FDeflate;
    std::unique_ptr<peer::TPeerZlib> FInflate;
    TComp FCompCS = TComp::None, FCompSC = TComp::None;
    bool FDelayedActive = false;
    TComp FNextCompCS = TComp::None, FNextCompSC = TComp::None;
};

}  // namespace pellbox
