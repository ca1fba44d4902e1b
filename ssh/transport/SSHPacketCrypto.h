#pragma once
// One direction's packet protection: the negotiated cipher and MAC (or AEAD tag)
// applied to whole binary packets in place. Created at SSH_MSG_NEWKEYS from the
// derived key strings; lives until the next key set. No allocation per packet.
//
// Packet layout handled here: [uint32 packet_length][byte padding_length]
// [payload][padding] followed by the MAC or tag (MacLength() bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace pellbox {

class TSymmetricCrypto;
class TAEADChaCha20Poly1305SymmetricCrypto;
class THashFunction;

class TSSHPacketCrypto {
public:
    // cipher and mac are indices of the algorithm tables; encrypt selects the
    // direction (true: packets we send). Throws ECryptoError or ESSHError when
    // the algorithms cannot be set up with the given key strings.
    TSSHPacketCrypto(int cipher, int mac, bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                     std::span<const uint8_t> macKey);
    ~TSSHPacketCrypto();
    TSSHPacketCrypto(const TSSHPacketCrypto&) = delete;
    TSSHPacketCrypto& operator=(const TSSHPacketCrypto&) = delete;

    int Cipher() const { return FCipher; }
    int Mac() const { return FMac; }
    bool IsAEAD() const { return FKind == TKind::GCM || FKind == TKind::ChaCha; }
    // Alignment unit: the larger of 8 and the cipher's block size.
    size_t Unit() const { return FUnit; }
    // Bytes of the first read of a packet: 4 for AEAD, the unit otherwise.
    size_t FirstBlockSize() const { return IsAEAD() ? 4 : FUnit; }
    // MAC or tag bytes after each packet.
    size_t MacLength() const { return FMacLength; }
    // True when packet_length + 4 must be a multiple of the unit for decryption.
    bool NeedsAlignedPackets() const { return FKind == TKind::Block; }
    // A block cipher in CBC mode (its first block decrypts to attacker-chosen
    // garbage that the length check must not reveal).
    bool IsCBC() const { return FCBC; }

    // Sending: packet holds packetLen bytes (length field included); encrypts in
    // place and writes the MAC or tag at packet + packetLen.
    void Seal(uint8_t* packet, size_t packetLen, uint32_t sequenceNumber);

    // Receiving, first step: makes the FirstBlockSize() bytes at block readable
    // (decrypts them; for GCM they are in clear).
    void OpenFirstBlock(uint8_t* block, uint32_t sequenceNumber);
    // Receiving, second step: packet holds packetLen bytes (the first block already
    // opened) followed by the MAC or tag; decrypts the rest in place and checks the
    // MAC or tag. False on a mismatch.
    bool OpenRest(uint8_t* packet, size_t packetLen, uint32_t sequenceNumber);

private:
    enum class TKind { None, Block, GCM, ChaCha };

    void ComputeMac(const uint8_t* packet, size_t packetLen, uint32_t sequenceNumber, uint8_t* out);
    void NextGcmNonce();

    int FCipher;
    int FMac;
    TKind FKind = TKind::None;
    size_t FUnit = 8;
    size_t FMacLength = 0;
    bool FUMAC = false;
    bool FCBC = false;
    std::unique_ptr<TSymmetricCrypto> FCrypto;
    std::unique_ptr<TSymmetricCrypto> FLengthCrypto;  // ChaCha20 length cipher
    TAEADChaCha20Poly1305SymmetricCrypto* FChaCha = nullptr;  // FCrypto viewed as ChaCha
    std::unique_ptr<THashFunction> FMacFunction;
    std::array<uint8_t, 12> FNonce{};       // GCM: fixed field + invocation counter; ChaCha: zeros + seq
    std::array<uint8_t, 4> FEncryptedLength{};  // ChaCha: the received length bytes as sent
    std::array<uint8_t, 64> FMacScratch{};
};

}  // namespace pellbox
