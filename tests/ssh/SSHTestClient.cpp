#include "SSHTestClient.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/LoopbackClient.h"
#include "crypto/HashFunction.h"
#include "tests/peer/SSHPeerCrypto.h"
#include "wire/Wire.h"

namespace pellbox {

namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The eight algorithm name-lists of a KEXINIT payload (after number and cookie).
std::array<std::string, 8> KexInitLists(std::span<const uint8_t> kexInit) {
    peer::TPeerReader r(kexInit);
    r.ReadByte();
    r.ReadBytes(16);
    std::array<std::string, 8> lists;
    for (auto& l : lists) l = r.ReadText();
    return lists;
}

}  // namespace

// ---- Host key -------------------------------------------------------------------------

TTestRSAHostKey::TTestRSAHostKey(int bits) : FKey(TRSAKeyMaterial::Generate(bits)) {}

const TRSAKeyMaterial& TTestRSAHostKey::SharedKey() {
    static const TRSAKeyMaterial key = TRSAKeyMaterial::Generate(1024);
    return key;
}

int TTestRSAHostKey::FindHostKey(int publicKeyAlgorithm) const {
    return publicKeyAlgorithm == pkRSA || publicKeyAlgorithm == pkRSASHA256 || publicKeyAlgorithm == pkRSASHA512 ? 0
                                                                                                                : -1;
}

bool TTestRSAHostKey::HostKeyBlob(int position, std::vector<uint8_t>& blob) const {
    if (position != 0) return false;
    TWireWriter w;
    w.WriteString(std::string_view("ssh-rsa")).WriteMPInt(FKey.E).WriteMPInt(FKey.N);
    blob = w.Take();
    return true;
}

bool TTestRSAHostKey::SignExchangeHash(int position, int publicKeyAlgorithm, std::span<const uint8_t> exchangeHash,
                                       TSSHKexHash kexHash, bool useKexHashForInnerHash,
                                       std::vector<uint8_t>& signatureBlob) const {
    if (position != 0) return false;
    THashAlgorithm alg = THashAlgorithm::haSHA1;
    std::string_view name = "ssh-rsa";
    if (useKexHashForInnerHash && kexHash == TSSHKexHash::khSHA256) alg = THashAlgorithm::haSHA256;
    if (publicKeyAlgorithm == pkRSASHA256) alg = THashAlgorithm::haSHA256, name = "rsa-sha2-256";
    if (publicKeyAlgorithm == pkRSASHA512) alg = THashAlgorithm::haSHA512, name = "rsa-sha2-512";
    TRSAPublicKeyCrypto rsa;
    rsa.SetKeyMaterial(FKey);
    rsa.SetInputIsHash(true);
    rsa.SetHashAlgorithm(alg);
    const auto sig = rsa.SignDetached(THashFunction::Hash(alg, exchangeHash));
    TWireWriter w;
    w.WriteString(name).WriteString(sig);
    signatureBlob = w.Take();
    return true;
}

// ---- Client ------------------------------------------------------------------------------

TSSHTestClient::TSSHTestClient(TSSHServer& server) : FServer(&server) {
    FServer->OnSend = [this](TSSHClass&, std::span<const uint8_t> bytes) {
        FFromServer.insert(FFromServer.end(), bytes.begin(), bytes.end());
    };
    FServer->OnReceive = [this](TSSHClass&, std::span<uint8_t> buffer, size_t& written) {
        ++FReceiveCalls;
        const size_t n = std::min(buffer.size(), FToServer.size() - FToServerPos);
        std::memcpy(buffer.data(), FToServer.data() + FToServerPos, n);
        FToServerPos += n;
        if (FToServerPos == FToServer.size()) {
            FToServer.clear();
            FToServerPos = 0;
        }
        written = n;
    };
}

TSSHTestClient::TSSHTestClient(int socket) : FSocket(socket) {}

TSSHTestClient::~TSSHTestClient() {
    if (FServer == nullptr) return;
    FServer->OnSend = nullptr;
    FServer->OnReceive = nullptr;
}

bool TSSHTestClient::Fill(size_t bytes) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ReadTimeoutMs);
    while (FFromServer.size() < bytes && FSocket >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) break;
        uint8_t buffer[65536];
        const long got = testtools::ReceiveWithin(FSocket, buffer, sizeof buffer, int(left));
        if (got <= 0) break;
        FFromServer.insert(FFromServer.end(), buffer, buffer + got);
    }
    return FFromServer.size() >= bytes;
}

bool TSSHTestClient::Fail(const std::string& text) {
    if (Error.empty()) Error = text;
    return false;
}

void TSSHTestClient::Random(std::span<uint8_t> out) {
    if (RandomSource)
        RandomSource(out);
    else
        peer::RandomBytes(out);
}

void TSSHTestClient::Send(std::span<const uint8_t> bytes) {
    if (FServer == nullptr) {
        // All in one write, as far as the socket takes it.
        for (size_t sent = 0; sent < bytes.size();) {
            const long n = testtools::SendSome(FSocket, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) {
                Fail("send to the server failed");
                return;
            }
            sent += size_t(n);
        }
        return;
    }
    FToServer.insert(FToServer.end(), bytes.begin(), bytes.end());
    Pump();
}

void TSSHTestClient::Send(const std::string& text) { Send(Bytes(text)); }

void TSSHTestClient::Pump() {
    // Stop when nothing is queued, the engine ended or it took nothing.
    while (FServer != nullptr && QueuedForServer() > 0 && FServer->Active()) {
        const size_t before = QueuedForServer();
        FServer->DataAvailable();
        if (QueuedForServer() == before) break;
    }
}

std::string TSSHTestClient::ReadIdentification() {
    for (size_t i = 0;; ++i) {
        if (i == FFromServer.size() && !Fill(i + 1)) break;
        if (FFromServer[i] == '\n') {
            size_t end = i;
            if (end > 0 && FFromServer[end - 1] == '\r') --end;
            std::string line(FFromServer.begin(), FFromServer.begin() + long(end));
            FFromServer.erase(FFromServer.begin(), FFromServer.begin() + long(i + 1));
            return line;
        }
    }
    return {};
}

bool TSSHTestClient::CompressingOut() const {
    return FDeflate && (FCompCS == TComp::Zlib || (FCompCS == TComp::ZlibOpenSSH && FDelayedActive));
}

bool TSSHTestClient::CompressingIn() const {
    return FInflate && (FCompSC == TComp::Zlib || (FCompSC == TComp::ZlibOpenSSH && FDelayedActive));
}

size_t TSSHTestClient::SendMacLength() const { return FOut ? FOut->MacLength() : 0; }

std::vector<uint8_t> TSSHTestClient::Frame(std::span<const uint8_t> payload, bool compress,
                                           const TPacketFaults& faults) {
    std::vector<uint8_t> body(payload.begin(), payload.end());
    if (compress && CompressingOut()) body = FDeflate->Compress(body);
    const bool aead = FOut && FOut->IsAEAD();
    const size_t unit = FOut ? FOut->Unit() : 8;
    // RFC 4253 section 6: 4 to unit + 3 bytes of padding; AEAD leaves the length outside the alignment.
    const size_t b = aead ? body.size() + 1 : body.size() + 5;
    size_t padding = unit - b % unit;
    if (padding < 4) padding += unit;
    if (faults.Padding) padding = *faults.Padding;
    const size_t macLen = FOut ? FOut->MacLength() : 0;
    std::vector<uint8_t> packet(5 + body.size() + padding + macLen);
    peer::StoreUInt32(packet.data(), faults.PacketLength ? *faults.PacketLength : uint32_t(body.size() + padding + 1));
    packet[4] = faults.PaddingLengthByte ? *faults.PaddingLengthByte : uint8_t(padding);
    if (!body.empty()) std::memcpy(packet.data() + 5, body.data(), body.size());
    // Zero padding before encryption starts, random bytes afterwards.
    if (FOut) Random(std::span<uint8_t>(packet.data() + 5 + body.size(), padding));
    if (FOut) FOut->Seal(packet.data(), 5 + body.size() + padding, FSendSeq);
    if (faults.FlipMac && macLen > 0) packet.back() ^= 0x01;
    ++FSendSeq;
    return packet;
}

std::vector<uint8_t> TSSHTestClient::BuildPacket(std::span<const uint8_t> payload, bool compress) {
    return Frame(payload, compress, {});
}

std::vector<uint8_t> TSSHTestClient::BuildPacket(std::span<const uint8_t> payload, const TPacketFaults& faults) {
    return Frame(payload, true, faults);
}

void TSSHTestClient::SendPacket(std::span<const uint8_t> payload) { Send(BuildPacket(payload)); }

bool TSSHTestClient::ReadPacket(std::vector<uint8_t>& payload) {
    const size_t first = FIn ? FIn->FirstBlockSize() : 8;
    if (!Fill(first)) return false;
    // The engine hands over whole packets, so a complete first block means a
    // complete packet (checked below before the rest is touched).
    if (FIn) FIn->OpenFirstBlock(FFromServer.data(), FRecvSeq);
    const uint32_t len = peer::LoadUInt32(FFromServer.data());
    const size_t macLen = FIn ? FIn->MacLength() : 0;
    const size_t total = size_t(len) + 4 + macLen;
    if (len > 300000 || !Fill(total)) {
        Fail("incomplete or oversized packet from server");
        return false;
    }
    if (FIn && !FIn->OpenRest(FFromServer.data(), size_t(len) + 4, FRecvSeq)) {
        Fail("bad MAC from server");
        return false;
    }
    ++FRecvSeq;
    const uint8_t pad = FFromServer[4];
    if (pad < 4 || size_t(pad) + 1 > len) {
        Fail("bad padding from server");
        return false;
    }
    const size_t unit = FIn ? FIn->Unit() : 8;
    if ((FIn && FIn->IsAEAD() ? len : len + 4) % unit != 0) {
        Fail("server packet not aligned to the cipher's block size");
        return false;
    }
    if (!FIn) {
        for (size_t i = 0; i < pad; ++i)
            if (FFromServer[4 + len - pad + i] != 0) {
                Fail("non-zero padding before encryption");
                return false;
            }
    } else {
        for (size_t i = 0; i < pad; ++i)
            if (FFromServer[4 + len - pad + i] == 0xFF) {
                Fail("padding byte 0xFF");
                return false;
            }
    }
    payload.assign(FFromServer.begin() + 5, FFromServer.begin() + long(4 + len - pad));
    LastWirePayload = payload;
    FFromServer.erase(FFromServer.begin(), FFromServer.begin() + long(total));
    if (CompressingIn()) {
        std::string error;
        std::vector<uint8_t> out;
        if (!FInflate->Decompress(payload, out, 1 << 20, error)) {
            Fail("inflate: " + error);
            return false;
        }
        payload = out;
    }
    return true;
}

bool TSSHTestClient::ReadMessage(std::vector<uint8_t>& payload) {
    while (ReadPacket(payload)) {
        if (!payload.empty() && payload[0] != sshmsg::IGNORE && payload[0] != sshmsg::DEBUG) return true;
    }
    return false;
}

bool TSSHTestClient::ParseDisconnect(std::span<const uint8_t> payload, uint32_t& reason, std::string& text) {
    try {
        peer::TPeerReader r(payload);
        if (r.ReadByte() != sshmsg::DISCONNECT) return false;
        reason = r.ReadUInt32();
        text = r.ReadText();
        r.ReadString();
        return true;
    } catch (const peer::EPeerError&) {
        return false;
    }
}

bool TSSHTestClient::ExpectDisconnect(uint32_t& reason, std::string& text) {
    std::vector<uint8_t> payload;
    while (ReadPacket(payload))
        if (ParseDisconnect(payload, reason, text)) return true;
    return false;
}

void TSSHTestClient::SendKexInit(const TClientOptions& o) {
    std::vector<uint8_t> w;
    peer::AppendByte(w, sshmsg::KEXINIT);
    uint8_t cookie[16];
    Random(cookie);
    w.insert(w.end(), cookie, cookie + 16);
    std::string kexText = o.StrictKex && SessionId.empty() ? o.Kex + ",kex-strict-c-v00@openssh.com" : o.Kex;
    if (o.ExtInfo) kexText += ",ext-info-c";
    const std::string& kex = kexText;
    for (const std::string* s : {&kex, &o.HostKey, &o.CipherCS, &o.CipherSC, &o.MacCS, &o.MacSC, &o.CompCS,
                                 &o.CompSC})
        peer::AppendString(w, *s);
    peer::AppendString(w, std::string_view());
    peer::AppendString(w, std::string_view());
    peer::AppendBoolean(w, o.FirstKexPacketFollows);
    peer::AppendUInt32(w, 0);
    FClientKexInit = w;
    SendPacket(FClientKexInit);
}

bool TSSHTestClient::Handshake(const TClientOptions& options) {
    ServerIdentification = ReadIdentification();
    if (ServerIdentification.empty()) return Fail("no server identification");
    FIdentification = options.Identification;
    Send(FIdentification + "\r\n");
    return RunExchange(options, TExchange::First);
}

bool TSSHTestClient::ReExchange(const TClientOptions& options) { return RunExchange(options, TExchange::ClientStarts); }

bool TSSHTestClient::AnswerReExchange(const TClientOptions& options, std::span<const uint8_t> serverKexInit) {
    return RunExchange(options, TExchange::ServerStarted, serverKexInit);
}

bool TSSHTestClient::RunExchange(const TClientOptions& o, TExchange kind, std::span<const uint8_t> serverKexInit) {
    const bool first = kind == TExchange::First;
    try {
        std::vector<uint8_t> msg(serverKexInit.begin(), serverKexInit.end());
        if (kind != TExchange::ClientStarts) {
            if (msg.empty() && !ReadMessage(msg)) return Fail("no server KEXINIT");
            if (msg[0] != sshmsg::KEXINIT) return Fail("no server KEXINIT");
            ServerKexInit = msg;
            SendKexInit(o);
            if (first && o.StrictKex)
                for (const auto& name : peer::SplitNames(KexInitLists(ServerKexInit)[0]))
                    if (name == "kex-strict-s-v00@openssh.com") StrictKex = true;
        } else {
            SendKexInit(o);
            if (!ReadMessage(msg) || msg[0] != sshmsg::KEXINIT) return Fail("no server KEXINIT in re-exchange");
            ServerKexInit = msg;
        }
        peer::TPeerChoice choice;
        std::string error;
        if (!peer::NegotiatePeer(KexInitLists(FClientKexInit), KexInitLists(ServerKexInit), choice, error))
            return Fail(error);
        const peer::TPeerKexInfo* kex = peer::FindPeerKex(choice.Kex);
        if (!kex) return Fail("unsupported kex " + choice.Kex);
        if (choice.HostKey != "ssh-rsa" && choice.HostKey != "rsa-sha2-256" && choice.HostKey != "rsa-sha2-512")
            return Fail("host key not RSA");

        std::vector<uint8_t> kS, sigBlob, k, h;
        // Every exchange hash starts with both identifications, both KEXINITs and the host key.
        const auto hashPrefix = [&] {
            std::vector<uint8_t> hin;
            peer::AppendString(hin, FIdentification);
            peer::AppendString(hin, ServerIdentification);
            peer::AppendString(hin, FClientKexInit);
            peer::AppendString(hin, ServerKexInit);
            peer::AppendString(hin, kS);
            return hin;
        };
        const std::string hash(kex->Hash);
        if (!kex->Curve.empty()) {
            // RFC 5656 section 4 / RFC 8731: Q_C and Q_S as strings, K as mpint.
            peer::TPeerECDH ours(kex->Curve);
            std::vector<uint8_t> init;
            peer::AppendByte(init, 30);
            peer::AppendString(init, ours.Public());
            SendPacket(init);
            if (!ReadMessage(msg) || msg[0] != 31) return Fail("no ECDH reply");
            peer::TPeerReader r(msg);
            r.ReadByte();
            kS = r.ReadString();
            const auto qS = r.ReadString();
            sigBlob = r.ReadString();
            if (!r.AtEnd()) return Fail("trailing bytes in ECDH reply");
            k = ours.Agree(qS);
            LastServerPublic = qS;
            std::vector<uint8_t> hin = hashPrefix();
            peer::AppendString(hin, ours.Public());
            peer::AppendString(hin, qS);
            peer::AppendMPInt(hin, k);
            h = peer::Digest(hash, hin);
        } else {
        std::vector<uint8_t> p, g;
        if (kex->GroupExchange) {
            std::vector<uint8_t> req;
            if (o.GexOld) {
                peer::AppendByte(req, sshmsg::KEX_DH_GEX_REQUEST_OLD);
                peer::AppendUInt32(req, o.GexN);
            } else {
                peer::AppendByte(req, sshmsg::KEX_DH_GEX_REQUEST);
                peer::AppendUInt32(req, o.GexMin);
                peer::AppendUInt32(req, o.GexN);
                peer::AppendUInt32(req, o.GexMax);
            }
            SendPacket(req);
            if (!ReadMessage(msg) || msg[0] != sshmsg::KEX_DH_GEX_GROUP) return Fail("no GEX_GROUP");
            peer::TPeerReader r(msg);
            r.ReadByte();
            p = r.ReadMPInt();
            g = r.ReadMPInt();
            if (!r.AtEnd()) return Fail("trailing bytes in GEX_GROUP");
        } else {
            peer::FixedGroup(choice.Kex, p, g);
        }
        std::vector<uint8_t> x = o.DHSecret;
        if (x.empty()) {
            x.resize(32);
            Random(x);
        }
        const std::vector<uint8_t> e = peer::ModPow(g, x, p);
        {
            std::vector<uint8_t> w;
            peer::AppendByte(w, kex->GroupExchange ? sshmsg::KEX_DH_GEX_INIT : sshmsg::KEXDH_INIT);
            peer::AppendMPInt(w, e);
            SendPacket(w);
        }
        if (!ReadMessage(msg) || msg[0] != (kex->GroupExchange ? sshmsg::KEX_DH_GEX_REPLY : sshmsg::KEXDH_REPLY))
            return Fail("no DH reply");
        peer::TPeerReader r(msg);
        r.ReadByte();
        kS = r.ReadString();
        const auto f = r.ReadMPInt();
        sigBlob = r.ReadString();
        if (!r.AtEnd()) return Fail("trailing bytes in DH reply");
        k = peer::ModPow(f, x, p);
        LastServerPublic = f;

        // RFC 4253 section 8 / RFC 4419 section 3: the exchange hash.
        std::vector<uint8_t> hin = hashPrefix();
        if (kex->GroupExchange) {
            if (o.GexOld) {
                peer::AppendUInt32(hin, o.GexN);
            } else {
                peer::AppendUInt32(hin, o.GexMin);
                peer::AppendUInt32(hin, o.GexN);
                peer::AppendUInt32(hin, o.GexMax);
            }
            peer::AppendMPInt(hin, p);
            peer::AppendMPInt(hin, g);
        }
        peer::AppendMPInt(hin, e);
        peer::AppendMPInt(hin, f);
        peer::AppendMPInt(hin, k);
        h = peer::Digest(hash, hin);
        }
        LastExchangeHash = h;
        LastSharedSecret = k;
        NegotiatedHostKey = choice.HostKey;
        // RSASSA-PKCS1-v1_5 over H with the hash the signature name says.
        if (!peer::VerifySSHRSA(kS, sigBlob, h, choice.HostKey)) return Fail("host key signature does not verify");
        if (first) SessionId = h;

        NegotiatedKex = choice.Kex;
        NegotiatedCipherCS = choice.CipherCS;
        NegotiatedCipherSC = choice.CipherSC;
        NegotiatedMacCS = choice.MacCS;
        NegotiatedMacSC = choice.MacSC;
        NegotiatedCompCS = choice.CompCS;
        NegotiatedCompSC = choice.CompSC;
        std::vector<uint8_t> kMpint;
        peer::AppendMPInt(kMpint, k);
        InstallKeys(hash, kMpint, h);

        const uint8_t newKeys = sshmsg::NEWKEYS;
        SendPacket({&newKeys, 1});
        FOut = std::move(FNextOut);
        if (StrictKex) FSendSeq = 0;
        if (!ReadMessage(msg) || msg[0] != sshmsg::NEWKEYS) return Fail("no NEWKEYS");
        if (msg.size() != 1) return Fail("trailing bytes in NEWKEYS");
        FIn = std::move(FNextIn);
        if (StrictKex) FRecvSeq = 0;
        FCompCS = FNextCompCS;
        FCompSC = FNextCompSC;
        const bool zlibNow = FCompCS == TComp::Zlib || FCompSC == TComp::Zlib ||
                             (FDelayedActive && (FCompCS == TComp::ZlibOpenSSH || FCompSC == TComp::ZlibOpenSSH));
        FDeflate.reset();
        FInflate.reset();
        if (zlibNow) {
            FDeflate = std::make_unique<peer::TPeerZlib>(true);
            FInflate = std::make_unique<peer::TPeerZlib>(false);
        }
        if (first && o.ExtInfo) {
            // RFC 8308: the server's EXT_INFO is the packet right after its NEWKEYS.
            std::vector<uint8_t> info;
            if (!ReadPacket(info) || info.empty() || info[0] != sshmsg::EXT_INFO)
                return Fail("no EXT_INFO after NEWKEYS");
            ExtInfo = info;
        }
        return true;
    } catch (const peer::EPeerError& e) {
        return Fail(e.what());
    }
}

void TSSHTestClient::StartDelayedCompression() {
    FDelayedActive = true;
    if (!FDeflate) {
        FDeflate = std::make_unique<peer::TPeerZlib>(true);
        FInflate = std::make_unique<peer::TPeerZlib>(false);
    }
}

void TSSHTestClient::InstallKeys(const std::string& hash, const std::vector<uint8_t>& kMpint,
                                 const std::vector<uint8_t>& h) {
    auto derive = [&](char letter, size_t length) { return peer::DeriveKey(hash, kMpint, h, letter, SessionId, length); };
    const peer::TPeerCipherInfo* cCS = peer::FindPeerCipher(NegotiatedCipherCS);
    const peer::TPeerCipherInfo* cSC = peer::FindPeerCipher(NegotiatedCipherSC);
    const peer::TPeerMacInfo* mCS = peer::FindPeerMac(NegotiatedMacCS);
    const peer::TPeerMacInfo* mSC = peer::FindPeerMac(NegotiatedMacSC);
    if (!cCS || !cSC || !mCS || !mSC) throw peer::EPeerError("negotiated an algorithm the client cannot run");
    // RFC 4253 section 7.2: A/B initial IVs, C/D keys, E/F MAC keys (client to server first).
    const auto ivCS = derive('A', cCS->IVSize), ivSC = derive('B', cSC->IVSize);
    const auto ekCS = derive('C', cCS->KeySize), ekSC = derive('D', cSC->KeySize);
    const auto ikCS = derive('E', mCS->KeySize), ikSC = derive('F', mSC->KeySize);
    FNextOut = std::make_unique<peer::TPeerPacketCrypto>(NegotiatedCipherCS, NegotiatedMacCS, ekCS, ivCS, ikCS);
    FNextIn = std::make_unique<peer::TPeerPacketCrypto>(NegotiatedCipherSC, NegotiatedMacSC, ekSC, ivSC, ikSC);
    auto comp = [](const std::string& name) {
        return name == "zlib" ? TComp::Zlib : name == "zlib@openssh.com" ? TComp::ZlibOpenSSH : TComp::None;
    };
    FNextCompCS = comp(NegotiatedCompCS);
    FNextCompSC = comp(NegotiatedCompSC);
}

}  // namespace pellbox
