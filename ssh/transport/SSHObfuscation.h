#pragma once
// The optional obfuscated handshake: before the identification line the client
// sends a 16-byte seed and an encrypted header (magic value and padding length);
// from then on both directions run through RC4 streams keyed from the seed and a
// shared password, until the first SSH_MSG_NEWKEYS has been handled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pellbox {

class TSymmetricCrypto;

class TSSHObfuscation {
public:
    static constexpr size_t kSeedLength = 16;
    static constexpr size_t kHeaderLength = 24;  // seed, magic, padding length
    static constexpr uint32_t kMagic = 0x0BF5CA7E;
    static constexpr uint32_t kMaxPadding = 8192;
    static constexpr int kHashIterations = 6000;

    explicit TSSHObfuscation(std::string password);
    ~TSSHObfuscation();

    // States of the handshake.
    bool HeaderWanted() const { return FState == TState::Header; }
    bool PaddingWanted() const { return FState == TState::Padding; }
    bool Failed() const { return FState == TState::Failed; }
    bool ReceiveActive() const { return FState == TState::Padding || FState == TState::Running; }
    bool SendActive() const { return FState == TState::Running; }
    uint32_t PaddingLength() const { return FPadding; }

    // Takes the 24 header bytes (raw); false when the header is invalid (the
    // mode then stays failed).
    bool AcceptHeader(std::span<const uint8_t> header);
    // The padding has been read (and discarded): the streams run in both directions.
    void PaddingDone() { FState = TState::Running; }

    void EncryptOutgoing(std::span<uint8_t> bytes);
    void DecryptIncoming(std::span<uint8_t> bytes);

    // Derives one direction's 16-byte key (exposed for tests and the test peer).
    static void DeriveKey(std::span<const uint8_t> seed, const std::string& password, const char* label,
                          uint8_t key[16]);

private:
    enum class TState { Header, Padding, Running, Failed };
    TState FState = TState::Header;
    std::string FPassword;
    uint32_t FPadding = 0;
    std::unique_ptr<TSymmetricCrypto> FReceive;
    std::unique_ptr<TSymmetricCrypto> FSend;
};

}  // namespace pellbox
