// TSSHClass: buffers, binary packet framing, encryption and MAC per direction,
// compression glue, byte counters and the text conversion rule.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "crypto/RandomGenerator.h"
#include "ssh/transport/SSHCompression.h"
#include "ssh/transport/SSHObfuscation.h"
#include "ssh/transport/SSHPacketCrypto.h"
#include "ssh/transport/SSHClass.h"
#include "wire/Wire.h"

namespace pellbox {

namespace {

// One algorithm's enable flag; indexes out of range read as off and are
// not written.
template <size_t N>
bool FlagAt(const std::array<bool, N>& flags, int index) {
    return index >= 0 && size_t(index) < N && flags[size_t(index)];
}
template <size_t N>
void SetFlagAt(std::array<bool, N>& flags, int index, bool enabled) {
    if (index >= 0 && size_t(index) < N) flags[size_t(index)] = enabled;
}

bool IsLatin1Charset(const std::string& name) {
    std::string n;
    for (char c : name) n += char(std::tolower(static_cast<unsigned char>(c)));
    return n == "iso-8859-1" || n == "latin1" || n == "latin-1" || n == "iso8859-1" || n == "windows-1252" ||
           n == "cp1252";
}

std::vector<uint8_t> Utf8ToLatin1(const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const TUtf8Sequence seq = DecodeUtf8At(text, i);
        if (seq.BadLead) { out.push_back('?'); ++i; continue; }
        if (seq.Truncated) { out.push_back('?'); break; }
        out.push_back(seq.CodePoint < 0x100 ? uint8_t(seq.CodePoint) : uint8_t('?'));
        i += seq.Length;
    }
    return out;
}

}  // namespace

std::string Latin1ToUtf8(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) {
        if (b < 0x80) {
            out += char(b);
        } else {
            out += char(0xC0 | (b >> 6));
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// ---- Lock -----------------------------------------------------------------------

TSSHClass::TLockGuard::TLockGuard(TSSHClass& owner) : FOwner(owner), FLocked(owner.FThreadSafe) {
    if (FLocked) FOwner.FLock.lock();
}

TSSHClass::TLockGuard::~TLockGuard() {
    if (FLocked) FOwner.FLock.unlock();
}

// ---- Construction and properties ------------------------------------------------

TSSHClass::TSSHClass()
    : FKexEnabled(DefaultKexFlags()),
      FPublicKeyEnabled(DefaultPublicKeyFlags()),
      FEncryptionEnabled(DefaultEncryptionFlags()),
      FMacEnabled(DefaultMacFlags()),
      FCompressionEnabled(DefaultCompressionFlags()) {}

TSSHClass::~TSSHClass() {
    EndCompression();
}

bool TSSHClass::KexAlgorithms(int index) const { return FlagAt(FKexEnabled, index); }
void TSSHClass::SetKexAlgorithms(int index, bool enabled) { SetFlagAt(FKexEnabled, index, enabled); }
bool TSSHClass::PublicKeyAlgorithms(int index) const { return FlagAt(FPublicKeyEnabled, index); }
void TSSHClass::SetPublicKeyAlgorithms(int index, bool enabled) { SetFlagAt(FPublicKeyEnabled, index, enabled); }
bool TSSHClass::EncryptionAlgorithms(int index) const { return FlagAt(FEncryptionEnabled, index); }
void TSSHClass::SetEncryptionAlgorithms(int index, bool enabled) { SetFlagAt(FEncryptionEnabled, index, enabled); }
bool TSSHClass::MacAlgorithms(int index) const { return FlagAt(FMacEnabled, index); }
void TSSHClass::SetMacAlgorithms(int index, bool enabled) { SetFlagAt(FMacEnabled, index, enabled); }
bool TSSHClass::CompressionAlgorithms(int index) const { return FlagAt(FCompressionEnabled, index); }
void TSSHClass::SetCompressionAlgorithms(int index, bool enabled) { SetFlagAt(FCompressionEnabled, index, enabled); }

TSSHEncryptionFlags TSSHClass::OfferedEncryption() const {
    TSSHEncryptionFlags flags = FEncryptionEnabled;
    if (!FAllowNoneEncryption) flags[encNone] = false;
    return flags;
}

TSSHMacFlags TSSHClass::OfferedMacs() const {
    TSSHMacFlags flags = FMacEnabled;
    if (!FAllowNoneEncryption) flags[macNone] = false;
    for (size_t i = 0; i < flags.size(); ++i)
        if (IsStandInMac(int(i))) flags[i] = false;
    return flags;
}

// ---- Reset and close ------------------------------------------------------------

void TSSHClass::ResetState() {
    EndCompression();
    FInBufferIndex = 0;
    FInBufferNeeded = 255;
    FInPacketLength = 0;
    FDiscardRemaining = 0;
    FDiscarding = false;
    FInputStopped = false;
    FPaddingSize = 0;
    FInSpool.clear();
    FInSpoolPos = 0;
    FServerState = TSSHServerState::ssBefore;
    FReceiveState = TSSHReceiveState::rsRecordHeaderWanted;
    FSSH2State = TSSH1State::stNotEncrypted;
    FActiveService = TSSHServerProtService::spsNone;
    FSSH2AuthenticationPassed = false;
    FClientSoftwareName.clear();
    FClientCloseReason.clear();
    FLastError = 0;
    FSSH2ClientSequenceNumber = 0;
    FSSH2ServerSequenceNumber = 0;
    FSSH2ClientLastMessage = 0;
    FSSH2ServerLastMessage = 0;
    FSSH2Params = TSSH2Params{};
    FPendingKeys = TSSHPendingKeys{};
    FHandshakeParams = THandshakeParams{};
    FInCrypto.reset();
    FOutCrypto.reset();
    FNegotiationInProgress = false;
    FHeldMessages.clear();
    FOutUsed = 0;
    FTotalBytesSent = 0;
    FTotalBytesReceived = 0;
    FSentAtExchange = 0;
    FReceivedAtExchange = 0;
    FExchangedAtMs = -1;
    FObfuscation.reset();
}

void TSSHClass::CloseConnection() {
    if (!FActive) return;
    // Packets of an open send batch (a DISCONNECT, say) leave before the
    // ciphers and the obfuscation stream go.
    FlushSendBatch();
    FActive = false;
    FServerState = TSSHServerState::ssBefore;
    ForgetPendingSecrets();
    FInCrypto.reset();
    FOutCrypto.reset();
    EndCompression();
    FObfuscation.reset();
    if (OnCloseConnection) OnCloseConnection(*this);
}

// ---- Re-exchange limits ------------------------------------------------------------

int64_t TSSHClass::NowMs() {
    int64_t now = -1;
    if (OnQueryTime) OnQueryTime(*this, now);
    return now;
}

void TSSHClass::RestartRekeyCounts() {
    FSentAtExchange = FTotalBytesSent;
    FReceivedAtExchange = FTotalBytesReceived;
    FExchangedAtMs = NowMs();
}

void TSSHClass::CheckRekeyBytes() {
    if (FRekeyBytes == 0 || !FActive || !Encrypted() || FNegotiationInProgress) return;
    if (FTotalBytesSent - FSentAtExchange >= FRekeyBytes || FTotalBytesReceived - FReceivedAtExchange >= FRekeyBytes)
        StartReExchange();
}

int64_t TSSHClass::RekeyIfDue() {
    TLockGuard guard(*this);
    CheckRekeyBytes();
    if (FRekeySeconds == 0 || !FActive || !Encrypted() || FNegotiationInProgress || FExchangedAtMs < 0) return -1;
    const int64_t now = NowMs();
    if (now < 0) return -1;
    const int64_t left = FExchangedAtMs + int64_t(FRekeySeconds) * 1000 - now;
    if (left > 0) return left;
    StartReExchange();
    return -1;
}

void TSSHClass::ReportError(int errorCode) {
    FLastError = errorCode;
    if (OnError) OnError(*this, errorCode);
}

// ---- Raw bytes --------------------------------------------------------------------

TSSHClass::TSendBatch::TSendBatch(TSSHClass& owner) : FOwner(owner) {
    if (owner.FThreadSafe) FLock = std::unique_lock(owner.FLock);
    ++owner.FSendBatchDepth;
}

TSSHClass::TSendBatch::~TSendBatch() {
    if (--FOwner.FSendBatchDepth > 0) return;
    try {
        FOwner.FlushSendBatch();
    } catch (...) {
        // The owner's send path reports a broken socket itself; nothing may
        // escape a destructor.
    }
}

void TSSHClass::FlushSendBatch() {
    if (FOutUsed == 0) return;
    const size_t used = FOutUsed;
    FOutUsed = 0;
    HandOver({FOutBuffer.data(), used});
}

void TSSHClass::SendRaw(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (FSendBatchDepth == 0) {
        HandOver(bytes);
        return;
    }
    // Behind the batch's packets, in the order sent.
    if (FOutBuffer.size() < FOutUsed + bytes.size()) FOutBuffer.resize(FOutUsed + bytes.size());
    std::memcpy(FOutBuffer.data() + FOutUsed, bytes.data(), bytes.size());
    FOutUsed += bytes.size();
}

void TSSHClass::HandOver(std::span<const uint8_t> bytes) {
    FTotalBytesSent += bytes.size();
    if (FObfuscation && FObfuscation->SendActive()) {
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        FObfuscation->EncryptOutgoing(copy);
        if (OnSend) OnSend(*this, copy);
        return;
    }
    if (OnSend) OnSend(*this, bytes);
}

size_t TSSHClass::ReceiveRaw(uint8_t* dest, size_t want) {
    if (want == 0) return 0;
    if (FInSpoolPos < FInSpool.size()) {
        size_t n = std::min(want, FInSpool.size() - FInSpoolPos);
        std::memcpy(dest, FInSpool.data() + FInSpoolPos, n);
        FInSpoolPos += n;
        if (FInSpoolPos == FInSpool.size()) {
            FInSpool.clear();
            FInSpoolPos = 0;
        }
        return n;
    }
    size_t written = 0;
    if (OnReceive) OnReceive(*this, std::span<uint8_t>(dest, want), written);
    if (written > want) written = want;
    FTotalBytesReceived += written;
    if (written && FObfuscation && FObfuscation->ReceiveActive()) FObfuscation->DecryptIncoming({dest, written});
    return written;
}

// ---- Sending a packet ---------------------------------------------------------------

void TSSHClass::RandomBytesBelow255(uint8_t* dest, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (FRandomPoolPos == FRandomPool.size()) {
            RandomFill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(FRandomPool.data()),
                                          FRandomPool.size() * sizeof(uint32_t)));
            FRandomPoolPos = 0;
        }
        const uint32_t value = FRandomPool[FRandomPoolPos];
        FRandomPool[FRandomPoolPos++] = 0;  // each value is used once
        dest[i] = uint8_t(value % 255);
    }
}

size_t TSSHClass::PendingOutput() {
    size_t bytes = 0;
    if (OnQueryPendingOutput) OnQueryPendingOutput(*this, bytes);
    return bytes;
}

void TSSHClass::SendHeldMessages() {
    std::vector<std::vector<uint8_t>> held;
    held.swap(FHeldMessages);
    for (const auto& message : held)
        if (!SendPayload(message)) return;
}

bool TSSHClass::SendPayload(std::span<const uint8_t> payload, std::span<const uint8_t> tail) {
    TLockGuard guard(*this);
    if (!FActive) return false;
    if (payload.empty() || payload.size() + tail.size() > kMaxOutPayload)
        throw ESSHError(ssherr::INTERNAL_ERROR, "Invalid message length");
    // A message of the upper layers past a limit waits for fresh keys.
    if (payload[0] >= sshmsg::FIRST_USERAUTH) CheckRekeyBytes();
    if (FNegotiationInProgress && payload[0] >= sshmsg::FIRST_USERAUTH) {
        auto& held = FHeldMessages.emplace_back(payload.begin(), payload.end());
        held.insert(held.end(), tail.begin(), tail.end());
        return true;
    }
    FSSH2ServerLastMessage = payload[0];

    if (CompressionActiveSC()) {
        std::vector<uint8_t> joined;
        if (!tail.empty()) {
            joined.reserve(payload.size() + tail.size());
            joined.assign(payload.begin(), payload.end());
            joined.insert(joined.end(), tail.begin(), tail.end());
            payload = joined;
            tail = {};
        }
        std::string error;
        bool ok = FSSH2CompressionCtx->Compress(payload, FCompressBuffer, error);
        if (ok && FCompressBuffer.size() > kMaxOutPayload) {
            ok = false;
            error = "Compression failed, output too large";
        }
        if (!ok) {
            // The disconnect below must travel uncompressed.
            FSSH2CompressionCtx.reset();
            FSSH2DecompressionCtx.reset();
            FZlibInitialized = false;
            ReportError(ssherr::COMPRESSION_FAILED);
            Disconnect(sshdisconnect::COMPRESSION_ERROR, error);
            return false;
        }
        payload = FCompressBuffer;
    }
    const size_t payloadLength = payload.size() + tail.size();

    const bool encrypted = FOutCrypto != nullptr;
    const bool aead = encrypted && FOutCrypto->IsAEAD();
    const size_t unit = encrypted ? FOutCrypto->Unit() : 8;
    const size_t b = aead ? payloadLength + 1 : payloadLength + 5;
    size_t padding = unit - (b % unit);
    if (padding < 4) padding += unit;
    const size_t packetLen = kOutPayloadOffset + payloadLength + padding;
    const size_t macLen = encrypted ? FOutCrypto->MacLength() : 0;
    // Inside a batch the packet is sealed right behind the ones before it.
    if (FOutUsed > 0 && FOutUsed + packetLen + macLen > kSendBatchLimit) FlushSendBatch();
    if (FOutBuffer.size() < FOutUsed + packetLen + macLen) FOutBuffer.resize(FOutUsed + packetLen + macLen);

    uint8_t* out = FOutBuffer.data() + FOutUsed;
    PutUInt32BE(out, uint32_t(payloadLength + padding + 1));
    out[4] = uint8_t(padding);
    std::memcpy(out + kOutPayloadOffset, payload.data(), payload.size());
    if (!tail.empty()) std::memcpy(out + kOutPayloadOffset + payload.size(), tail.data(), tail.size());
    uint8_t* pad = out + kOutPayloadOffset + payloadLength;
    if (encrypted)
        RandomBytesBelow255(pad, padding);
    else
        std::memset(pad, 0, padding);

    if (encrypted) FOutCrypto->Seal(out, packetLen, FSSH2ServerSequenceNumber);
    ++FSSH2ServerSequenceNumber;
    if (FSendBatchDepth > 0)
        FOutUsed += packetLen + macLen;
    else
        HandOver({out, packetLen + macLen});
    return true;
}

void TSSHClass::Disconnect(uint32_t reasonCode, const std::string& description) {
    if (!FActive) return;
    std::vector<uint8_t> text = TextToBytes(description);
    if (text.size() > 1024) text.resize(1024);
    TWireWriter w(16 + text.size());
    w.WriteByte(sshmsg::DISCONNECT).WriteUInt32(reasonCode).WriteString(text).WriteString(std::string_view());
    SendPayload(w.Data());
    NotifyChannelsClosed(TSSHCloseType::ctError);
    CloseConnection();
}

// ---- Receiving a packet ------------------------------------------------------------

void TSSHClass::WantFirstBlock() {
    FReceiveState = TSSHReceiveState::rsRecordHeaderWanted;
    FInBufferIndex = 0;
    FInBufferNeeded = FInCrypto ? FInCrypto->FirstBlockSize() : 8;
}

void TSSHClass::ProcessPacketBytes() {
    if (FDiscarding) {
        ContinueDiscard();
        return;
    }
    if (FReceiveState == TSSHReceiveState::rsRecordHeaderWanted) {
        const size_t first = FInCrypto ? FInCrypto->FirstBlockSize() : 8;
        const size_t macLen = FInCrypto ? FInCrypto->MacLength() : 0;
        if (FInCrypto) FInCrypto->OpenFirstBlock(FInBuffer.data(), FSSH2ClientSequenceNumber);
        FInPacketLength = GetUInt32BE(FInBuffer.data());
        const int64_t packetBytes = int64_t(FInPacketLength) + 4;
        const int64_t rest = packetBytes - int64_t(first) + int64_t(macLen);
        // The smallest packet is the length, the padding length and 4 bytes of
        // padding (the payload may be empty).
        bool bad = rest > int64_t(kMaxPacketRemainder) || packetBytes < int64_t(first) || FInPacketLength < 5;
        if (!bad && FInCrypto && FInCrypto->NeedsAlignedPackets() && packetBytes % int64_t(FInCrypto->Unit()) != 0)
            bad = true;
        if (bad) {
            RejectPacketLength();
            return;
        }
        const size_t total = first + size_t(rest);
        if (FInBuffer.size() < total) FInBuffer.resize(total);
        FInBufferNeeded = size_t(rest);
        if (rest > 0) {
            FReceiveState = TSSHReceiveState::rsRecordWanted;
            return;
        }
    }
    CompletePacket();
}

// A length that cannot be right. Under a CBC cipher the length field is the
// first decrypted block of whatever the attacker sent, and answering at once
// would tell which check failed (the 2008 plaintext-recovery attack on SSH in
// CBC mode): the connection then reads and drops a fixed amount of input, as if
// the packet were that long, and fails the MAC. Everywhere else the length is
// either in clear or its check tells nothing, so the answer comes at once.
void TSSHClass::RejectPacketLength() {
    if (FInCrypto && FInCrypto->IsCBC()) {
        FDiscarding = true;
        FDiscardRemaining = kCorruptPacketDiscard - FInBufferIndex;
        FReceiveState = TSSHReceiveState::rsRecordWanted;
        FInBufferIndex = 0;
        constexpr size_t kDiscardChunk = 16384;
        if (FInBuffer.size() < kDiscardChunk) FInBuffer.resize(kDiscardChunk);
        FInBufferNeeded = std::min(FDiscardRemaining, FInBuffer.size());
        return;
    }
    ReportError(ssherr::INVALID_PACKET_SIZE);
    Disconnect(sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET_SIZE);
}

void TSSHClass::ContinueDiscard() {
    FDiscardRemaining -= FInBufferIndex;
    FInBufferIndex = 0;
    if (FDiscardRemaining > 0) {
        FInBufferNeeded = std::min(FDiscardRemaining, FInBuffer.size());
        return;
    }
    FDiscarding = false;
    ReportError(ssherr::INVALID_MAC);
    Disconnect(sshdisconnect::MAC_ERROR, sshtext::INVALID_MAC);
}

void TSSHClass::CompletePacket() {
    const size_t packetLen = size_t(FInPacketLength) + 4;
    const uint32_t seq = FSSH2ClientSequenceNumber;
    if (FInCrypto && !FInCrypto->OpenRest(FInBuffer.data(), packetLen, seq)) {
        ReportError(ssherr::INVALID_MAC);
        Disconnect(sshdisconnect::MAC_ERROR, sshtext::INVALID_MAC);
        return;
    }
    FPaddingSize = FInBuffer[4];
    // The padding is at least 4 bytes and leaves room for the padding-length
    // byte (RFC 4253 section 6); checked only now that the packet is authentic.
    if (FPaddingSize < 4 || size_t(FPaddingSize) + 1 > FInPacketLength) {
        ReportError(ssherr::INVALID_PACKET_SIZE);
        Disconnect(sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PADDING);
        return;
    }
    // Every packet counts, so the next packet's MAC is checked with the right number
    // even when this one is dropped below.
    ++FSSH2ClientSequenceNumber;
    const size_t payloadLen = packetLen - 5 - FPaddingSize;
    if (payloadLen == 0) {
        WantFirstBlock();
        return;
    }
    std::span<const uint8_t> payload(FInBuffer.data() + 5, payloadLen);
    if (CompressionActiveCS()) {
        std::string error;
        if (!FSSH2DecompressionCtx->Decompress(payload, FDecompressionBuffer, kMaxDecompressedPayload, error)) {
            ReportError(ssherr::COMPRESSION_FAILED);
            Disconnect(sshdisconnect::COMPRESSION_ERROR, error);
            return;
        }
        payload = FDecompressionBuffer;
        if (payload.empty()) {
            WantFirstBlock();
            return;
        }
    }
    const uint8_t message = payload[0];
    FSSH2ClientLastMessage = message;
    // The next packet's first block is wanted with the keys in force after this
    // message (SSH_MSG_NEWKEYS switches them), so the state is set afterwards.
    DispatchPayload(payload);
    // Messages below the connection layer carry the login's secrets (a
    // password, keyboard-interactive answers): once handled, their decrypted
    // bytes do not stay in the buffer until a later packet overwrites them.
    if (message < sshmsg::FIRST_CONNECTION) {
        SecureZero(FInBuffer.data(), std::min(packetLen, FInBuffer.size()));
        if (!FDecompressionBuffer.empty()) SecureZero(FDecompressionBuffer.data(), FDecompressionBuffer.size());
    }
    if (!FActive) return;
    WantFirstBlock();
    CheckRekeyBytes();
}

// ---- Keys and compression ---------------------------------------------------------------

void TSSHClass::InstallPendingKeys() {
    const TSSH2Params& p = FSSH2Params;
    FInCrypto = std::make_unique<TSSHPacketCrypto>(p.EncryptionAlgorithmCS, p.MacAlgorithmCS, false, FPendingKeys.EKCS,
                                                   FPendingKeys.IVCS, FPendingKeys.IKCS);
    FOutCrypto = std::make_unique<TSSHPacketCrypto>(p.EncryptionAlgorithmSC, p.MacAlgorithmSC, true, FPendingKeys.EKSC,
                                                    FPendingKeys.IVSC, FPendingKeys.IKSC);
    FSSH2Params.EncCSBlockSize = int(CipherIVSize(p.EncryptionAlgorithmCS));
    FSSH2Params.EncSCBlockSize = int(CipherIVSize(p.EncryptionAlgorithmSC));
    FPendingKeys = TSSHPendingKeys{};
}

void TSSHClass::StartCompression() {
    EndCompression();
    FSSH2CompressionCtx = std::make_unique<TZlibContext>(TZlibContext::TDirection::zdDeflate, FCompressionLevel);
    FSSH2DecompressionCtx = std::make_unique<TZlibContext>(TZlibContext::TDirection::zdInflate, FCompressionLevel);
    FZlibInitialized = true;
}

void TSSHClass::EndCompression() {
    if (FSSH2CompressionCtx) FSSH2CompressionCtx->Finish();
    FSSH2CompressionCtx.reset();
    FSSH2DecompressionCtx.reset();
    FZlibInitialized = false;
}

bool TSSHClass::CompressionActiveCS() const {
    const int a = FSSH2Params.CompAlgorithmCS;
    return Encrypted() && FZlibInitialized && FSSH2DecompressionCtx &&
           (a == compZLib || (a == compZLibOpenSSH && FSSH2AuthenticationPassed));
}

bool TSSHClass::CompressionActiveSC() const {
    const int a = FSSH2Params.CompAlgorithmSC;
    return Encrypted() && FZlibInitialized && FSSH2CompressionCtx &&
           (a == compZLib || (a == compZLibOpenSSH && FSSH2AuthenticationPassed));
}

// ---- Text conversion -----------------------------------------------------------------

std::vector<uint8_t> TSSHClass::TextToBytes(const std::string& text) const {
    const bool latin1 = FRemoteCharset.empty() ? !FUseUTF8 : IsLatin1Charset(FRemoteCharset);
    if (latin1) return Utf8ToLatin1(text);
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string TSSHClass::BytesToText(std::span<const uint8_t> bytes) const {
    const bool latin1 = FRemoteCharset.empty() ? !FUseUTF8 : IsLatin1Charset(FRemoteCharset);
    if (latin1) return Latin1ToUtf8(bytes);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace pellbox
