// TSSHServer: opening and closing, identification exchange, the receive loop,
// the dispatch table and the transport messages (disconnect, ignore,
// unimplemented, debug, service request). Key exchange is in SSHServerKex.cpp.

#include "ssh/SSHServer.h"

#include <cstring>
#include <string_view>

#include "ssh/transport/SSHCompression.h"
#include "ssh/transport/SSHKex.h"
#include "ssh/keys/SSHKeyStorage.h"
#include "ssh/transport/SSHObfuscation.h"
#include "ssh/transport/SSHPacketCrypto.h"
#include "wire/Wire.h"

namespace pellbox {

namespace {

constexpr size_t kIdentificationMax = 255;

// Narrows a UTF-8 text to one byte per character (the low 8 bits of each code point).
std::string NarrowToBytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const TUtf8Sequence seq = DecodeUtf8At(text, i);
        out += char(uint8_t(seq.CodePoint & 0xFF));
        i += seq.Length;
    }
    return out;
}

bool Contains(std::span<const uint8_t> data, std::string_view needle) {
    if (data.size() < needle.size()) return false;
    for (size_t i = 0; i + needle.size() <= data.size(); ++i)
        if (std::memcmp(data.data() + i, needle.data(), needle.size()) == 0) return true;
    return false;
}

}  // namespace

TUtf8Sequence DecodeUtf8At(std::string_view text, size_t pos) {
    TUtf8Sequence seq;
    const uint8_t c = uint8_t(text[pos]);
    if (c < 0x80) { seq.CodePoint = c; seq.Length = 1; }
    else if ((c & 0xE0) == 0xC0) { seq.CodePoint = c & 0x1F; seq.Length = 2; }
    else if ((c & 0xF0) == 0xE0) { seq.CodePoint = c & 0x0F; seq.Length = 3; }
    else if ((c & 0xF8) == 0xF0) { seq.CodePoint = c & 0x07; seq.Length = 4; }
    else {
        seq.CodePoint = c;
        seq.BadLead = true;
        return seq;
    }
    if (pos + seq.Length > text.size()) {
        seq.Length = text.size() - pos;
        seq.Truncated = true;
    }
    for (size_t k = 1; k < seq.Length; ++k) seq.CodePoint = (seq.CodePoint << 6) | (uint8_t(text[pos + k]) & 0x3F);
    return seq;
}

TSSHServer::TSSHServer() : FDHParams(std::make_unique<TSSHKexState>()) {
    RegisterTransportHandlers();
    FAuth = std::make_unique<TSSHUserAuthService>(*this);
    FConnection = std::make_unique<TSSHConnectionService>(*this);
}

TSSHServer::~TSSHServer() {
    if (FKeyStorage) FKeyStorage->RemoveFreeNotification(this);
}

void TSSHServer::SetKeyStorage(TSSHCustomKeyStorage* storage) {
    TLockGuard guard(*this);
    if (storage == FKeyStorage) return;
    if (FKeyStorage) FKeyStorage->RemoveFreeNotification(this);
    FKeyStorage = storage;
    FStorageProvider.reset();
    if (!storage) return;
    FStorageProvider = std::make_unique<TSSHKeyStorageHostKeyProvider>(storage);
    // A storage that goes away leaves the engine without one.
    storage->FreeNotification(this, [this] {
        TLockGuard inner(*this);
        FKeyStorage = nullptr;
        FStorageProvider.reset();
    });
}

ISSHHostKeyProvider* TSSHServer::HostKeyProvider() const {
    if (FHostKeyProvider) return FHostKeyProvider;
    return FStorageProvider.get();
}

void TSSHServer::Fail(int errorCode, uint32_t reason, const char* text) {
    if (errorCode != ssherr::NONE) ReportError(errorCode);
    Disconnect(reason, text);
}

// ---- Open / Close ------------------------------------------------------------------

void TSSHServer::ResetState() {
    TSSHClass::ResetState();
    FServerCookie.fill(0);
    FKexInitSent = false;
    FClientKexInitReceived = false;
    FIgnoreNextKexPacket = false;
    FFirstExchangeDone = false;
    FStrictKex = false;
    FExtInfoWanted = false;
    dhNMi = dhN = dhNMa = 0;
    FOldGexUsed = false;
    FGroupSelected = false;
    FKeysPending = false;
    FNegotiated = TSSH2Params{};
    FDHParams = std::make_unique<TSSHKexState>();
}

void TSSHServer::Open() {
    TLockGuard guard(*this);
    ResetState();
    FAuth->Reset();
    FConnection->Reset();
    FActive = true;
    if (FObfuscateHandshake) {
        FObfuscation = std::make_unique<TSSHObfuscation>(FObfuscationPassword);
        FInBufferIndex = 0;
        FInBufferNeeded = TSSHObfuscation::kHeaderLength;
        return;
    }
    SendIdentification();
}

void TSSHServer::Close(bool forced) {
    TLockGuard guard(*this);
    (void)forced;  // no disconnect message is sent in either case
    FConnection->CloseAllChannels();
    CloseConnection();
    FServerState = TSSHServerState::ssBefore;
}

void TSSHServer::Close(uint32_t reasonCode, const std::string& description) {
    TLockGuard guard(*this);
    if (FActive) Disconnect(reasonCode, description);
    FServerState = TSSHServerState::ssBefore;
}

void TSSHServer::NotifyChannelsClosed(TSSHCloseType closeType) { FConnection->NotifyChannelsClosed(closeType); }

void TSSHServer::ForgetPendingSecrets() { FAuth->ForgetSecrets(); }

void TSSHServer::RunQueuedAuthCheck() {
    // The answer leaves at once, in one hand-over.
    TSendBatch batch(*this);
    if (!FActive) return;
    FAuth->RunQueuedCheck();
}

void TSSHServer::OutputDrained() {
    TLockGuard guard(*this);
    if (FActive) FConnection->OutputDrained();
}

void TSSHServer::SetPathRoundTrip(uint32_t microseconds) {
    TLockGuard guard(*this);
    FConnection->SetPathRoundTrip(microseconds);
}

int64_t TSSHServer::PacingIfDue() {
    if (!FConnection->PacingHoldPossible()) return -1;
    TLockGuard guard(*this);
    if (!FActive) return -1;
    const int64_t now = NowMs();
    if (now < 0) return -1;
    return FConnection->PacingIfDue(now);
}

int TSSHServer::AuthTypePriorities(int bit) const {
    const int index = bit == 1 ? 0 : bit == 2 ? 1 : bit == 4 ? 2 : bit == 8 ? 3 : bit == 16 ? 4 : -1;
    return index < 0 ? 0 : FAuth->AuthPriorities[size_t(index)];
}

void TSSHServer::SetAuthTypePriorities(int bit, int priority) {
    const int index = bit == 1 ? 0 : bit == 2 ? 1 : bit == 4 ? 2 : bit == 8 ? 3 : bit == 16 ? 4 : -1;
    if (index >= 0) FAuth->AuthPriorities[size_t(index)] = priority;
}

void TSSHServer::AuthenticationSucceeded() {
    TLockGuard guard(*this);
    FSSH2AuthenticationPassed = true;
    FActiveService = TSSHServerProtService::spsConn;
    const bool delayed = FSSH2Params.CompAlgorithmCS == compZLibOpenSSH || FSSH2Params.CompAlgorithmSC == compZLibOpenSSH;
    // Streams already running for "zlib" in the other direction are kept: the
    // delayed direction has not used its stream yet.
    if (delayed && !FZlibInitialized) StartCompression();
    if (OnOpenConnection) OnOpenConnection(*this);
}

// ---- Identification -----------------------------------------------------------------

void TSSHServer::SendIdentification() {
    std::string name = NarrowToBytes(FSoftwareName);
    if (auto sp = name.find(' '); sp != std::string::npos) name.resize(sp);
    if (auto dash = name.find('-'); dash != std::string::npos) name.resize(dash);
    std::string line = "SSH-2.0-" + name;
    if (line.size() > 253) line.resize(253);
    FHandshakeParams.ServerVersionString = line;
    line += "\r\n";
    FServerState = TSSHServerState::ssIdentificationLineSent;
    FInBufferIndex = 0;
    FInBufferNeeded = kIdentificationMax;
    SendRaw({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
}

void TSSHServer::ProcessIdentification() {
    std::span<const uint8_t> data(FInBuffer.data(), FInBufferIndex);
    size_t lf = 0;
    while (lf < data.size() && data[lf] != '\n') ++lf;
    if (lf == data.size()) {
        if ((data.size() >= 4 && !Contains(data, "SSH-")) || data.size() >= kIdentificationMax) {
            ReportError(ssherr::INVALID_IDENTIFICATION);
            CloseConnection();
            return;
        }
        FInBufferNeeded = kIdentificationMax - data.size();
        return;
    }
    size_t end = lf;
    if (end > 0 && data[end - 1] == '\r') --end;
    std::string line(reinterpret_cast<const char*>(data.data()), end);

    int error = 0;
    if (line.size() <= 7) {
        error = ssherr::INVALID_IDENTIFICATION;
    } else {
        size_t dash = line.find('-', 4);
        if (dash == std::string::npos) {
            error = ssherr::INVALID_IDENTIFICATION;
        } else {
            std::string version = line.substr(4, dash - 4);
            std::string software = line.substr(dash + 1);
            if (version != "2.0" && version != "1.99") {
                error = ssherr::UNSUPPORTED_VERSION;
            } else {
                FClientSoftwareName =
                    Latin1ToUtf8({reinterpret_cast<const uint8_t*>(software.data()), software.size()});
                FHandshakeParams.ClientVersionString = "SSH-" + version + "-" + software;
            }
        }
    }
    FServerState = TSSHServerState::ssIdentificationLineReceived;
    if (error != 0) {
        // Nothing after a bad line is looked at: the peer is not speaking SSH-2.
        FInputStopped = true;
        FInBufferNeeded = 0;
        ReportError(error);
        return;
    }
    // Bytes after the line belong to the first binary packet.
    FInSpool.assign(data.begin() + lf + 1, data.end());
    FInSpoolPos = 0;
    WantFirstBlock();
    SendKexInit();
}

// ---- Receive loop -------------------------------------------------------------------

void TSSHServer::DataAvailable() {
    // The answers to everything read here leave together, once it is all handled.
    TSendBatch batch(*this);
    if (!FActive) return;
    // Reads on while the owner has bytes, up to a budget per call so that the
    // owner gets to write out the answers in between.
    size_t budget = kReceiveBudget;
    do {
        if (FObfuscation && FObfuscation->Failed()) {
            // A failed obfuscated handshake: read and drop input, never answer.
            uint8_t sink[16];
            ReceiveRaw(sink, sizeof(sink));
            return;
        }
        // A queued check holds the input: what follows it is read once it ran.
        if (FInputStopped || FInBufferNeeded == 0 || FAuth->CheckQueued()) return;
        if (FInBuffer.size() < FInBufferIndex + FInBufferNeeded) FInBuffer.resize(FInBufferIndex + FInBufferNeeded);
        const size_t n = ReceiveRaw(FInBuffer.data() + FInBufferIndex, FInBufferNeeded);
        if (n == 0) return;
        FInBufferIndex += n;
        FInBufferNeeded -= n;
        budget -= std::min(budget, n);
        ProcessInput();
    } while (FActive && (FInSpoolPos < FInSpool.size() || budget > 0));
}

void TSSHServer::ProcessInput() {
    if (FObfuscation && FObfuscation->HeaderWanted()) {
        if (FInBufferNeeded != 0) return;
        if (!FObfuscation->AcceptHeader({FInBuffer.data(), FInBufferIndex})) return;  // stays failed
        FInBufferIndex = 0;
        if (FObfuscation->PaddingWanted()) {
            FInBufferNeeded = FObfuscation->PaddingLength();
            return;
        }
        SendIdentification();
        return;
    }
    if (FObfuscation && FObfuscation->PaddingWanted()) {
        if (FInBufferNeeded != 0) return;
        FObfuscation->PaddingDone();
        SendIdentification();
        return;
    }
    if (FServerState == TSSHServerState::ssIdentificationLineSent) {
        ProcessIdentification();
        return;
    }
    if (FServerState == TSSHServerState::ssIdentificationLineReceived && FInBufferNeeded == 0) ProcessPacketBytes();
}

// ---- Dispatch -------------------------------------------------------------------------

void TSSHServer::RegisterHandler(uint8_t number, TSSHMessageHandler handler) {
    FHandlers[number] = std::move(handler);
}

void TSSHServer::RegisterTransportHandlers() {
    auto bind = [this](void (TSSHServer::*handler)(TWireReader&)) {
        return [this, handler](TWireReader& body) { (this->*handler)(body); };
    };
    RegisterHandler(sshmsg::DISCONNECT, bind(&TSSHServer::HandleDisconnect));
    RegisterHandler(sshmsg::IGNORE, bind(&TSSHServer::HandleSpecial));
    RegisterHandler(sshmsg::UNIMPLEMENTED, bind(&TSSHServer::HandleSpecial));
    RegisterHandler(sshmsg::DEBUG, bind(&TSSHServer::HandleDebug));
    RegisterHandler(sshmsg::SERVICE_REQUEST, bind(&TSSHServer::HandleServiceRequest));
    RegisterHandler(sshmsg::KEXINIT, bind(&TSSHServer::HandleKexInit));
    RegisterHandler(sshmsg::NEWKEYS, bind(&TSSHServer::HandleNewKeys));
    RegisterHandler(30, bind(&TSSHServer::HandleKex30));
    RegisterHandler(31, bind(&TSSHServer::HandleKex31));
    RegisterHandler(sshmsg::KEX_DH_GEX_INIT, bind(&TSSHServer::HandleGexInit));
    RegisterHandler(sshmsg::KEX_DH_GEX_REQUEST, bind(&TSSHServer::HandleGexRequest));
}

void TSSHServer::DispatchPayload(std::span<const uint8_t> payload) {
    const uint8_t msg = payload[0];
    // Strict key exchange: nothing but key-exchange messages (and a disconnect)
    // until the first SSH_MSG_NEWKEYS.
    if (FStrictKex && !FFirstExchangeDone && msg != sshmsg::DISCONNECT && msg != sshmsg::KEXINIT &&
        msg != sshmsg::NEWKEYS && (msg < 30 || msg > 49)) {
        Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    if (msg >= sshmsg::FIRST_USERAUTH && msg <= sshmsg::LAST_USERAUTH) {
        if (FActiveService == TSSHServerProtService::spsNone) {
            Fail(ssherr::PREMATURE_SERVICE, sshdisconnect::PROTOCOL_ERROR, sshtext::PREMATURE_USERAUTH);
            return;
        }
        if (FSSH2AuthenticationPassed) return;  // late authentication messages are ignored
    } else if (msg >= sshmsg::FIRST_CONNECTION && msg <= sshmsg::LAST_CONNECTION) {
        if (FActiveService != TSSHServerProtService::spsConn || !FSSH2AuthenticationPassed) {
            Fail(ssherr::PREMATURE_SERVICE, sshdisconnect::PROTOCOL_ERROR, sshtext::PREMATURE_CONNECTION);
            return;
        }
    }
    const TSSHMessageHandler& handler = FHandlers[msg];
    if (!handler) {
        Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    FCurrentPayload = payload;
    TWireReader body(payload.subspan(1));
    try {
        handler(body);
    } catch (const EWireError&) {
        Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
    }
    FCurrentPayload = {};
}

// ---- Transport messages -------------------------------------------------------------------

void TSSHServer::HandleDisconnect(TWireReader& body) {
    const uint32_t reason = body.ReadUInt32();
    const auto description = body.ReadStringBytes(kMaxFieldLength);
    body.ReadStringBytes(kMaxFieldLength);  // language tag
    body.ExpectEnd("disconnect message");
    FClientCloseReason = BytesToText(description);
    NotifyChannelsClosed(TSSHCloseType::ctError);
    int code = ssherr::PEER_DISCONNECT_BASE + 10;
    if (reason >= 1 && reason <= 15 && reason != 4 && reason != 10) code = ssherr::PEER_DISCONNECT_BASE + int(reason);
    ReportError(code);
    CloseConnection();
}

// SSH_MSG_IGNORE and SSH_MSG_UNIMPLEMENTED: any contents, handed on whole.
void TSSHServer::HandleSpecial(TWireReader& body) {
    body.ReadRest();
    if (OnSpecialMessageReceived) OnSpecialMessageReceived(*this, FCurrentPayload[0], FCurrentPayload);
}

void TSSHServer::HandleDebug(TWireReader& body) {
    body.ReadBoolean();  // always_display
    const auto message = body.ReadStringBytes(kMaxFieldLength);
    body.ReadStringBytes(kMaxFieldLength);  // language tag
    body.ExpectEnd("debug message");
    if (OnDebugData) OnDebugData(*this, message);
}

void TSSHServer::HandleServiceRequest(TWireReader& body) {
    const std::string service = body.ReadString(kMaxFieldLength);
    body.ExpectEnd("service request");
    // Authentication runs only over an encrypted connection.
    if (!Encrypted()) {
        Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    // A client may ask for "ssh-userauth" again before it has logged in (paramiko
    // does so for every attempt); anything else, or asking after the login,
    // ends the connection.
    if (service != "ssh-userauth" || FSSH2AuthenticationPassed) {
        Fail(ssherr::BAD_SERVICE, sshdisconnect::SERVICE_NOT_AVAILABLE, sshtext::BAD_SERVICE_ID);
        return;
    }
    FActiveService = TSSHServerProtService::spsAuth;
    TWireWriter w(32);
    w.WriteByte(sshmsg::SERVICE_ACCEPT).WriteString(std::string_view("ssh-userauth"));
    SendPayload(w.Data());
}

}  // namespace pellbox
