#pragma once
// TSSHClass: what an SSH engine does whatever its side: identification strings,
// binary packets with their encryption, MAC and compression per direction,
// sequence numbers, byte counters, the algorithm enable flags and the engine's
// events. TSSHServer (ssh/SSHServer.h) builds the server on top of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CryptoCommon.h"
#include "ssh/SSHCommon.h"
#include "ssh/transport/SSHAlgorithms.h"

namespace pellbox {

class TSSHClass;
class TSSHPacketCrypto;       // one direction's cipher and MAC (ssh/transport/SSHPacketCrypto.h)
class TZlibContext;           // one deflate or inflate stream (ssh/transport/SSHCompression.h)
class TSSHObfuscation;        // obfuscated handshake streams (ssh/transport/SSHObfuscation.h)

// One UTF-8 sequence of `text` starting at `pos` (pos < text.size()). A byte
// that cannot start a sequence gives its own value, 1 byte long, with BadLead
// set; a sequence cut off by the end of the text gives the bits that are
// there, as long as what is left, with Truncated set.
struct TUtf8Sequence {
    uint32_t CodePoint = 0;
    size_t Length = 1;
    bool BadLead = false;
    bool Truncated = false;
};
TUtf8Sequence DecodeUtf8At(std::string_view text, size_t pos);

// ---- Event types --------------------------------------------------------------

// Ask for up to buffer.size() bytes; store them at the start of buffer and set
// written (0 = nothing available now).
using TSSHReceiveEvent = std::function<void(TSSHClass& sender, std::span<uint8_t> buffer, size_t& written)>;
// Transmit all bytes, in order, before returning.
using TSSHSendEvent = std::function<void(TSSHClass& sender, std::span<const uint8_t> buffer)>;
using TSSHErrorEvent = std::function<void(TSSHClass& sender, int errorCode)>;
using TSSHNotifyEvent = std::function<void(TSSHClass& sender)>;
using TSSHDataEvent = std::function<void(TSSHClass& sender, std::span<const uint8_t> buffer)>;
using TSSHSpecialMessageEvent = std::function<void(TSSHClass& sender, int code, std::span<const uint8_t> payload)>;
// kexLines: exactly ten entries, the client's name-lists in KEXINIT order.
using TSSHKexInitReceivedEvent = std::function<void(TSSHClass& sender, const std::vector<std::string>& kexLines)>;

struct THandshakeParams {
    std::string ClientVersionString;   // without CR LF
    std::string ServerVersionString;   // without CR LF
    std::vector<uint8_t> ClientKexInit;  // whole payload, message number included
    std::vector<uint8_t> ServerKexInit;
    std::vector<uint8_t> PubHostKey;     // K_S of the current exchange
};

struct TSSH2Params {
    int KexAlgorithm = -1;
    int ServerHostKeyAlgorithm = -1;
    int EncryptionAlgorithmCS = -1;
    int EncryptionAlgorithmSC = -1;
    int MacAlgorithmCS = -1;
    int MacAlgorithmSC = -1;
    int CompAlgorithmCS = -1;   // -1: no compression name matched (none)
    int CompAlgorithmSC = -1;
    int EncCSBlockSize = 0;
    int EncSCBlockSize = 0;
    TSSHKexHash HashAlgorithm = TSSHKexHash::khSHA1;
    std::vector<uint8_t> SessionID;
};

// The six derived key strings of an exchange, held until SSH_MSG_NEWKEYS.
struct TSSHPendingKeys {
    TSecureBytes IVCS, IVSC, EKCS, EKSC, IKCS, IKSC;
};

struct TSSHServerAdditionalSettings {
    int OperationStatusCode = -1;
    std::string OperationStatusString;
    bool UseKexHashAlgorithmForInnerHash = false;
};

// ---- TSSHClass ------------------------------------------------------------------

class TSSHClass {
public:
    // Limits of the packet buffers. Both grow on demand up to these sizes, so an
    // engine costs little until its client sends large packets.
    static constexpr size_t kOutBufferSize = 132072;        // largest packet sent, MAC included
    static constexpr size_t kMaxPacketRemainder = 263167;   // bytes still wanted after the first block
    static constexpr size_t kMaxFieldLength = 32768;        // bound of strings/mpints in transport messages
    static constexpr size_t kMaxDecompressedPayload = 256 * 1024;
    static constexpr size_t kOutPayloadOffset = 5;          // payload starts here in the output buffer
    // Largest payload SendPayload takes (room for the largest padding and MAC).
    static constexpr size_t kMaxOutPayload = kOutBufferSize - kOutPayloadOffset - (16 + 3) - 64;
    // A packet whose length cannot be right, received under a CBC cipher, is
    // read up to this many bytes before the connection ends with a MAC error, so
    // that the time to the answer does not tell which check failed.
    static constexpr size_t kCorruptPacketDiscard = 256 * 1024;

    TSSHClass();
    virtual ~TSSHClass();
    TSSHClass(const TSSHClass&) = delete;
    TSSHClass& operator=(const TSSHClass&) = delete;

    // Events.
    TSSHReceiveEvent OnReceive;
    TSSHSendEvent OnSend;
    TSSHNotifyEvent OnCloseConnection;
    TSSHNotifyEvent OnOpenConnection;
    TSSHErrorEvent OnError;
    TSSHDataEvent OnDebugData;
    TSSHSpecialMessageEvent OnSpecialMessageReceived;
    TSSHKexInitReceivedEvent OnKexInitReceived;
    TSSHNotifyEvent OnCiphersNegotiated;
    // Asks the owner how many bytes it still has to write to the socket (what
    // OnSend handed over that the socket has not taken yet).
    std::function<void(TSSHClass& sender, size_t& bytes)> OnQueryPendingOutput;
    // The owner's clock: a monotonic time in milliseconds (the engine reads no
    // clock of its own). Without it, time starts no re-exchange.
    std::function<void(TSSHClass& sender, int64_t& milliseconds)> OnQueryTime;

    // Properties.
    const std::string& SoftwareName() const { return FSoftwareName; }
    void SetSoftwareName(const std::string& name) { FSoftwareName = name; }
    const std::string& ClientSoftwareName() const { return FClientSoftwareName; }
    const std::string& ClientCloseReason() const { return FClientCloseReason; }
    uint64_t TotalBytesSent() const { return FTotalBytesSent; }
    uint64_t TotalBytesReceived() const { return FTotalBytesReceived; }
    bool ThreadSafe() const { return FThreadSafe; }
    void SetThreadSafe(bool on) { FThreadSafe = on; }
    bool ObfuscateHandshake() const { return FObfuscateHandshake; }
    void SetObfuscateHandshake(bool on) { FObfuscateHandshake = on; }
    const std::string& ObfuscationPassword() const { return FObfuscationPassword; }
    void SetObfuscationPassword(const std::string& password) { FObfuscationPassword = password; }
    bool UseUTF8() const { return FUseUTF8; }
    void SetUseUTF8(bool on) { FUseUTF8 = on; }
    // Character set of human-readable wire texts: the Latin-1 names ("iso-8859-1",
    // "latin1", "windows-1252", ...) convert through ISO 8859-1, any other name is
    // taken as UTF-8; empty follows UseUTF8 (off: ISO 8859-1).
    const std::string& RemoteCharset() const { return FRemoteCharset; }
    void SetRemoteCharset(const std::string& charset) { FRemoteCharset = charset; }
    int CompressionLevel() const { return FCompressionLevel; }
    void SetCompressionLevel(int level) { FCompressionLevel = (level < 1 || level > 9) ? 6 : level; }
    bool ForceCompression() const { return FForceCompression; }
    void SetForceCompression(bool on) { FForceCompression = on; }
    // The "none" cipher and "none" MAC stay in the tables but are offered and
    // accepted only while this is on (off by default: they would carry the
    // password in clear).
    bool AllowNoneEncryption() const { return FAllowNoneEncryption; }
    void SetAllowNoneEncryption(bool on) { FAllowNoneEncryption = on; }
    // Re-exchange started by this side (RFC 4253 section 9): once this many
    // bytes went in either direction, or this many seconds passed (through
    // OnQueryTime), since the last exchange completed, a new one begins, so
    // that no key is used for long even with a client that never asks. 0 turns
    // a limit off.
    static constexpr uint64_t kDefaultRekeyBytes = uint64_t(1) << 30;
    static constexpr uint32_t kDefaultRekeySeconds = 3600;
    uint64_t RekeyBytes() const { return FRekeyBytes; }
    void SetRekeyBytes(uint64_t bytes) { FRekeyBytes = bytes; }
    uint32_t RekeySeconds() const { return FRekeySeconds; }
    void SetRekeySeconds(uint32_t seconds) { FRekeySeconds = seconds; }
    // Starts the re-exchange when a limit is reached (the owner calls it now and
    // then: an idle connection sends no packet that would). Answers the
    // milliseconds until the time limit falls due, -1 when none is pending.
    int64_t RekeyIfDue();
    // The bytes still missing of a packet that has begun to arrive; 0 between
    // packets. A peer whose system holds back a packet's small rest until the
    // first part is acknowledged (Nagle's algorithm) waits for the delayed
    // acknowledgement of this side unless the owner acknowledges at once.
    size_t MissingPacketBytes() const { return FInBufferIndex > 0 && !FDiscarding ? FInBufferNeeded : 0; }
    int LastError() const { return FLastError; }
    bool Active() const { return FActive; }
    // Handed on to nothing yet: this program's engines use the built-in
    // implementations (a null manager).
    TCustomCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
    void SetCryptoProviderManager(TCustomCryptoProviderManager* manager) { FCryptoProviderManager = manager; }

    // Per-family enable flags, indexed by the algorithm tables' indices.
    bool KexAlgorithms(int index) const;
    void SetKexAlgorithms(int index, bool enabled);
    bool PublicKeyAlgorithms(int index) const;
    void SetPublicKeyAlgorithms(int index, bool enabled);
    bool EncryptionAlgorithms(int index) const;
    void SetEncryptionAlgorithms(int index, bool enabled);
    bool MacAlgorithms(int index) const;
    void SetMacAlgorithms(int index, bool enabled);
    bool CompressionAlgorithms(int index) const;
    void SetCompressionAlgorithms(int index, bool enabled);

    // Negotiated algorithms (indices; -1 before the first exchange).
    int KexAlgorithm() const { return FSSH2Params.KexAlgorithm; }
    int PublicKeyAlgorithm() const { return FSSH2Params.ServerHostKeyAlgorithm; }
    int EncryptionAlgorithmClientToServer() const { return FSSH2Params.EncryptionAlgorithmCS; }
    int EncryptionAlgorithmServerToClient() const { return FSSH2Params.EncryptionAlgorithmSC; }
    int MacAlgorithmClientToServer() const { return FSSH2Params.MacAlgorithmCS; }
    int MacAlgorithmServerToClient() const { return FSSH2Params.MacAlgorithmSC; }
    int CompressionAlgorithmClientToServer() const { return FSSH2Params.CompAlgorithmCS; }
    int CompressionAlgorithmServerToClient() const { return FSSH2Params.CompAlgorithmSC; }
    const std::vector<uint8_t>& SessionID() const { return FSSH2Params.SessionID; }
    TSSHServerAdditionalSettings& AdditionalSettings() { return FAdditionalSettings; }

    // The engine's lock (re-entrant). Channel-layer senders on other threads take it.
    std::recursive_mutex& Lock() { return FLock; }

    // ---- Operations offered to the key exchange and the upper layers ----------

    // Sends one message (message number first, at most kMaxOutPayload bytes):
    // compresses, pads, encrypts, MACs and hands the packet to OnSend. Takes the
    // engine's lock, so any thread may call it. False when the engine is closed
    // (or closed meanwhile because compression failed). The message may come in
    // two parts (a header and the data behind it), which saves the caller from
    // copying the data into one buffer first.
    bool SendPayload(std::span<const uint8_t> payload, std::span<const uint8_t> tail = {});

    // While one is alive (on this thread, under the engine's lock, which it
    // takes), sealed packets collect and reach OnSend together when the
    // outermost one ends, or earlier when kSendBatchLimit bytes wait: a run of
    // packets costs one hand-over to the socket instead of one per packet.
    class TSendBatch {
    public:
        explicit TSendBatch(TSSHClass& owner);
        ~TSendBatch();
        TSendBatch(const TSendBatch&) = delete;
        TSendBatch& operator=(const TSendBatch&) = delete;

    private:
        TSSHClass& FOwner;
        std::unique_lock<std::recursive_mutex> FLock;
    };
    static constexpr size_t kSendBatchLimit = 256 * 1024;
    // Hands what an open send batch has collected to OnSend now (for an answer
    // that must be out before an event runs).
    void FlushSendBatch();
    // Sends SSH_MSG_DISCONNECT, notifies the channels and closes.
    void Disconnect(uint32_t reasonCode, const std::string& description);
    // Sets LastError and raises OnError.
    void ReportError(int errorCode);
    // Human-readable texts to and from wire bytes by the text conversion rule.
    std::vector<uint8_t> TextToBytes(const std::string& text) const;
    std::string BytesToText(std::span<const uint8_t> bytes) const;

    bool Encrypted() const { return FSSH2State == TSSH1State::stEncrypted; }
    bool NegotiationInProgress() const { return FNegotiationInProgress; }
    // Bytes handed to OnSend that the owner has not written out yet (0 without
    // an OnQueryPendingOutput handler).
    size_t PendingOutput();

protected:
    // Scoped engine lock honouring ThreadSafe.
    class TLockGuard {
    public:
        explicit TLockGuard(TSSHClass& owner);
        ~TLockGuard();
        TLockGuard(const TLockGuard&) = delete;
        TLockGuard& operator=(const TLockGuard&) = delete;

    private:
        TSSHClass& FOwner;
        bool FLocked;
    };

    // Resets every per-connection field (Open).
    virtual void ResetState();
    // Ends the connection: frees ciphers, clears Active, raises OnCloseConnection.
    void CloseConnection();
    // Sends bytes as they are: inside a send batch they join it, otherwise
    // they are handed over at once.
    void SendRaw(std::span<const uint8_t> bytes);
    // Hands bytes to OnSend (through the obfuscation stream when active) and counts them.
    void HandOver(std::span<const uint8_t> bytes);
    // Pulls at most `want` bytes: from the spool first, otherwise one OnReceive call.
    size_t ReceiveRaw(uint8_t* dest, size_t want);

    // Binary packet reception: called when the wanted bytes have arrived.
    void ProcessPacketBytes();
    void CompletePacket();
    void WantFirstBlock();
    // A packet whose length or alignment cannot be right.
    void RejectPacketLength();
    void ContinueDiscard();
    // Disconnect: raise every channel's close event with the given close type
    // (the connection layer overrides this).
    virtual void NotifyChannelsClosed(TSSHCloseType /*closeType*/) {}
    // The connection closes: secrets of requests still unanswered are dropped.
    virtual void ForgetPendingSecrets() {}
    // Sends a KEXINIT of this side when no exchange runs (the server overrides
    // this); false when none was sent.
    virtual bool StartReExchange() { return false; }
    // An exchange completed: the re-exchange limits count from now.
    void RestartRekeyCounts();
    // After a packet: starts a re-exchange when the bytes since the last one
    // reached the limit.
    void CheckRekeyBytes();
    // The owner's clock (OnQueryTime); -1 without one.
    int64_t NowMs();
    // Delivered payload of one complete packet (already decrypted, verified, inflated).
    virtual void DispatchPayload(std::span<const uint8_t> payload) = 0;

    // The enabled ciphers and MACs less "none" unless AllowNoneEncryption is on,
    // and never a MAC row under the stand-in name: what the KEXINIT offers and
    // what negotiation may pick.
    TSSHEncryptionFlags OfferedEncryption() const;
    TSSHMacFlags OfferedMacs() const;

    // Installs the pending keys for both directions (at SSH_MSG_NEWKEYS).
    void InstallPendingKeys();
    // Messages of the upper layers held while a key exchange runs (RFC 4253
    // section 7.1: nothing but key-exchange messages between a party's KEXINIT
    // and its NEWKEYS), sent in order once the new keys are in force.
    void SendHeldMessages();
    void StartCompression();
    void EndCompression();
    bool CompressionActiveCS() const;
    bool CompressionActiveSC() const;

    // Random helpers (padding bytes and cookies are random values 0..254, each
    // a 32-bit random number reduced modulo 255). Drawn from a pool that is
    // refilled from the process-wide generator, so a packet costs no lock.
    void RandomBytesBelow255(uint8_t* dest, size_t n);

    // ---- State -----------------------------------------------------------------
    std::recursive_mutex FLock;
    bool FThreadSafe = true;
    bool FActive = false;

    TSSHServerState FServerState = TSSHServerState::ssBefore;
    TSSHReceiveState FReceiveState = TSSHReceiveState::rsRecordHeaderWanted;
    TSSH1State FSSH2State = TSSH1State::stNotEncrypted;
    TSSHServerProtService FActiveService = TSSHServerProtService::spsNone;
    bool FSSH2AuthenticationPassed = false;

    // Received bytes (decrypted in place) and what the receive machine wants next.
    TSecureBytes FInBuffer;
    size_t FInBufferIndex = 0;
    size_t FInBufferNeeded = 0;
    uint32_t FInPacketLength = 0;
    uint8_t FPaddingSize = 0;
    std::vector<uint8_t> FInSpool;
    size_t FInSpoolPos = 0;
    // Bytes of a corrupt packet still to be read and dropped (see kCorruptPacketDiscard).
    size_t FDiscardRemaining = 0;
    bool FDiscarding = false;
    // Set after a bad identification line: nothing more is read or processed.
    bool FInputStopped = false;

    // Packets being built and, inside a send batch, sealed packets that wait
    // for the batch's end: the first FOutUsed bytes.
    TSecureBytes FOutBuffer;
    size_t FOutUsed = 0;
    int FSendBatchDepth = 0;
    std::array<uint32_t, 512> FRandomPool{};
    size_t FRandomPoolPos = 512;  // pool empty
    TSecureBytes FCompressBuffer;       // deflate staging, reused
    TSecureBytes FDecompressionBuffer;  // inflated payload, reused

    uint32_t FSSH2ClientSequenceNumber = 0;
    uint32_t FSSH2ServerSequenceNumber = 0;
    uint8_t FSSH2ClientLastMessage = 0;
    uint8_t FSSH2ServerLastMessage = 0;
    int FLastError = 0;

    TSSH2Params FSSH2Params;
    TSSHPendingKeys FPendingKeys;
    THandshakeParams FHandshakeParams;
    std::unique_ptr<TSSHPacketCrypto> FInCrypto;   // client to server
    std::unique_ptr<TSSHPacketCrypto> FOutCrypto;  // server to client
    std::unique_ptr<TZlibContext> FSSH2CompressionCtx;
    std::unique_ptr<TZlibContext> FSSH2DecompressionCtx;
    bool FZlibInitialized = false;
    bool FNegotiationInProgress = false;
    std::vector<std::vector<uint8_t>> FHeldMessages;

    std::string FSoftwareName = "Quorvex_me_Pellbox-2.0";
    std::string FClientSoftwareName;
    std::string FClientCloseReason;
    uint64_t FTotalBytesSent = 0;
    uint64_t FTotalBytesReceived = 0;
    uint64_t FRekeyBytes = kDefaultRekeyBytes;
    uint32_t FRekeySeconds = kDefaultRekeySeconds;
    // The byte counters and the time (-1: unknown) when the last exchange completed.
    uint64_t FSentAtExchange = 0;
    uint64_t FReceivedAtExchange = 0;
    int64_t FExchangedAtMs = -1;
    bool FUseUTF8 = false;
    std::string FRemoteCharset;
    int FCompressionLevel = 6;
    bool FForceCompression = false;
    bool FAllowNoneEncryption = false;
    TSSHServerAdditionalSettings FAdditionalSettings;
    TCustomCryptoProviderManager* FCryptoProviderManager = nullptr;

    bool FObfuscateHandshake = false;
    std::string FObfuscationPassword;
    std::unique_ptr<TSSHObfuscation> FObfuscation;

    TSSHKexFlags FKexEnabled{};
    TSSHPublicKeyFlags FPublicKeyEnabled{};
    TSSHEncryptionFlags FEncryptionEnabled{};
    TSSHMacFlags FMacEnabled{};
    TSSHCompressionFlags FCompressionEnabled{};
};

}  // namespace pellbox
