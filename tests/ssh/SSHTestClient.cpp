#include "SSHTestClient.h"

#include <cstring>

#include "crypto/BigInteger.h"
#include "crypto/HashFunction.h"
#include "crypto/RandomGenerator.h"
#include "ssh/transport/SSHAlgorithms.h"
#include "ssh/transport/SSHCompression.h"
#include "ssh/transport/SSHGexPrimes.h"
#include "ssh/transport/SSHPacketCrypto.h"
#include "wire/Wire.h"

namespace pellbox {

namespace {

THashAlgorithm HashOf(TSSHHashAlgorithm h) {
    switch (h) {
        case TSSHHashAlgorithm::SHA256: return THashAlgorithm::haSHA256;
        case TSSHHashAlgorithm::SHA384: return THashAlgorithm::haSHA384;
        case TSSHHashAlgorithm::SHA512: return THashAlgorithm::haSHA512;
        default: return THashAlgorithm::haSHA1;
    }
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int PseudoMacCipher(int mac) {
    if (mac == macAES128GCM) return encAES128GCM;
    if (mac == macAES256GCM) return encAES256GCM;
    if (mac == macChaCha20Poly1305) return encChaCha20Poly1305;
    return -1;
}

int CipherPseudoMac(int cipher) {
    if (cipher == encAES128GCM || cipher == encAES128GCMOpenSSH) return macAES128GCM;
    if (cipher == encAES256GCM || cipher == encAES256GCMOpenSSH) return macAES256GCM;
    if (cipher == encChaCha20Poly1305 || cipher == encChaCha20Poly1305OpenSSH) return macChaCha20Poly1305;
    return -1;
}

// The first name of a client list that the tables know (what the server will pick
// when every algorithm is enabled).
template <typename Find>
std::string FirstKnown(const std::string& list, Find find) {
    for (auto name : SplitNameList(list)) {
        while (!name.empty() && name.front() == ' ') name.erase(name.begin());
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (find(name)) return name;
    }
    return {};
}

}  // namespace

// ---- Host key -------------------------------------------------------------------------

TTestRSAHostKey::TTestRSAHostKey(int bits) : FKey(TRSAKeyMaterial::Generate(bits)) {}

const TRSAKeyMaterial& TTestRSAHostKey::SharedKey() {
    static const TRSAKeyMaterial key = TRSAKeyMaterial::Generate(1024);
    return key;
}

int TTestRSAHostKey::FindHostKey(int publicKeyAlgorithm) const {
    return publicKeyAlgorithm == pkRSA ? 0 : -1;
}

bool TTestRSAHostKey::HostKeyBlob(int position, std::vector<uint8_t>& blob) const {
    if (position != 0) return false;
    TWireWriter w;
    w.WriteString(std::string_view("ssh-rsa")).WriteMPInt(FKey.E).WriteMPInt(FKey.N);
    blob = w.Take();
    return true;
}

bool TTestRSAHostKey::SignExchangeHash(int position, std::span<const uint8_t> exchangeHash, TSSHKexHash kexHash,
                                       bool useKexHashForInnerHash, std::vector<uint8_t>& signatureBlob) const {
    if (position != 0) return false;
    THashAlgorithm alg = THashAlgorithm::haSHA1;
    if (useKexHashForInnerHash && kexHash == TSSHKexHash::khSHA256) alg = THashAlgorithm::haSHA256;
    TRSAPublicKeyCrypto rsa;
    rsa.SetKeyMaterial(FKey);
    rsa.SetInputIsHash(true);
    rsa.SetHashAlgorithm(alg);
    const auto sig = rsa.SignDetached(THashFunction::Hash(alg, exchangeHash));
    TWireWriter w;
    w.WriteString(std::string_view("ssh-rsa")).WriteString(sig);
    signatureBlob = w.Take();
    return true;
}

// ---- Client ------------------------------------------------------------------------------

TSSHTestClient::TSSHTestClient(TSSHServer& server) : FServer(server) {
    FServer.OnSend = [this](TSSHClass&, std::span<const uint8_t> bytes) {
        FFromServer.insert(FFromServer.end(), bytes.begin(), bytes.end());
    };
    FServer.OnReceive = [this](TSSHClass&, std::span<uint8_t> buffer, size_t& written) {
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

TSSHTestClient::~TSSHTestClient() {
    FServer.OnSend = nullptr;
    FServer.OnReceive = nullptr;
}

bool TSSHTestClient::Fail(const std::string& text) {
    if (Error.empty()) Error = text;
    return false;
}

void TSSHTestClient::Send(std::span<const uint8_t> bytes) {
    FToServer.insert(FToServer.end(), bytes.begin(), bytes.end());
    Pump();
}

void TSSHTestClient::Send(const std::string& text) { Send(Bytes(text)); }

void TSSHTestClient::Pump() {
    // Each call reads at most once; stop when nothing is queued or the engine ended.
    for (int guard = 0; guard < 1000000 && QueuedForServer() > 0 && FServer.Active(); ++guard) FServer.DataAvailable();
}

std::string TSSHTestClient::ReadIdentification() {
    for (size_t i = 0; i < FFromServer.size(); ++i) {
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

std::vector<uint8_t> TSSHTestClient::BuildPacket(std::span<const uint8_t> payload, bool compress) {
    std::vector<uint8_t> body(payload.begin(), payload.end());
    if (compress && FDeflate && (FCompCS == compZLib || (FCompCS == compZLibOpenSSH && FDelayedActive))) {
        std::string error;
        std::vector<uint8_t> out;
        if (!FDeflate->Compress(body, out, error)) throw std::runtime_error(error);
        body = out;
    }
    const bool aead = FOut && FOut->IsAEAD();
    const size_t unit = FOut ? FOut->Unit() : 8;
    const size_t b = aead ? body.size() + 1 : body.size() + 5;
    size_t padding = unit - b % unit;
    if (padding < 4) padding += unit;
    const size_t macLen = FOut ? FOut->MacLength() : 0;
    std::vector<uint8_t> packet(5 + body.size() + padding + macLen);
    PutUInt32BE(packet.data(), uint32_t(body.size() + padding + 1));
    packet[4] = uint8_t(padding);
    std::memcpy(packet.data() + 5, body.data(), body.size());
    RandomFill(std::span<uint8_t>(packet.data() + 5 + body.size(), padding));
    if (FOut) FOut->Seal(packet.data(), 5 + body.size() + padding, FSendSeq);
    ++FSendSeq;
    return packet;
}

void TSSHTestClient::SendPacket(std::span<const uint8_t> payload) { Send(BuildPacket(payload)); }

bool TSSHTestClient::ReadPacket(std::vector<uint8_t>& payload) {
    const size_t first = FIn ? FIn->FirstBlockSize() : 8;
    if (FFromServer.size() < first) return false;
    // The engine hands over whole packets, so a complete first block means a
    // complete packet (checked below before the rest is touched).
    if (FIn) FIn->OpenFirstBlock(FFromServer.data(), FRecvSeq);
    const uint32_t len = GetUInt32BE(FFromServer.data());
    const size_t macLen = FIn ? FIn->MacLength() : 0;
    const size_t total = size_t(len) + 4 + macLen;
    if (len > 300000 || FFromServer.size() < total) {
        Fail("incomplete or oversized packet from server");
        return false;
    }
    if (FIn && !FIn->OpenRest(FFromServer.data(), size_t(len) + 4, FRecvSeq)) {
        Fail("bad MAC from server");
        return false;
    }
    ++FRecvSeq;
    const uint8_t pad = FFromServer[4];
    if (size_t(pad) + 1 > len) {
        Fail("bad padding from server");
        return false;
    }
    if (!FIn && pad > 0) {
        for (size_t i = 0; i < pad; ++i)
            if (FFromServer[4 + len - pad + i] != 0) {
                Fail("non-zero padding before encryption");
                return false;
            }
    }
    if (FIn) {
        for (size_t i = 0; i < pad; ++i)
            if (FFromServer[4 + len - pad + i] == 0xFF) {
                Fail("padding byte 0xFF");
                return false;
            }
    }
    payload.assign(FFromServer.begin() + 5, FFromServer.begin() + long(4 + len - pad));
    LastWirePayload = payload;
    FFromServer.erase(FFromServer.begin(), FFromServer.begin() + long(total));
    if (FInflate && (FCompSC == compZLib || (FCompSC == compZLibOpenSSH && FDelayedActive))) {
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
        TWireReader r(payload);
        if (r.ReadByte() != sshmsg::DISCONNECT) return false;
        reason = r.ReadUInt32();
        text = r.ReadString();
        r.ReadString();
        return true;
    } catch (const EWireError&) {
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
    TWireWriter w;
    w.WriteByte(sshmsg::KEXINIT);
    std::vector<uint8_t> cookie(16);
    RandomFill(cookie);
    w.WriteBytes(cookie);
    const std::string kex = o.StrictKex && SessionId.empty() ? o.Kex + ",kex-strict-c-v00@openssh.com" : o.Kex;
    for (const std::string* s : {&kex, &o.HostKey, &o.CipherCS, &o.CipherSC, &o.MacCS, &o.MacSC, &o.CompCS,
                                 &o.CompSC})
        w.WriteString(*s);
    w.WriteString(std::string_view()).WriteString(std::string_view());
    w.WriteBoolean(o.FirstKexPacketFollows).WriteUInt32(0);
    FClientKexInit = w.Data();
    SendPacket(FClientKexInit);
}

bool TSSHTestClient::Handshake(const TClientOptions& options) {
    ServerIdentification = ReadIdentification();
    if (ServerIdentification.empty()) return Fail("no server identification");
    FIdentification = options.Identification;
    Send(FIdentification + "\r\n");
    return RunExchange(options, true);
}

bool TSSHTestClient::ReExchange(const TClientOptions& options) { return RunExchange(options, false); }

bool TSSHTestClient::RunExchange(const TClientOptions& o, bool first) {
    std::vector<uint8_t> msg;
    if (first) {
        if (!ReadMessage(msg) || msg[0] != sshmsg::KEXINIT) return Fail("no server KEXINIT");
        ServerKexInit = msg;
        SendKexInit(o);
        TWireReader kr(ServerKexInit);
        kr.ReadBytes(17);
        for (const auto& name : SplitNameList(kr.ReadString()))
            if (name == "kex-strict-s-v00@openssh.com" && o.StrictKex) StrictKex = true;
    } else {
        SendKexInit(o);
        if (!ReadMessage(msg) || msg[0] != sshmsg::KEXINIT) return Fail("no server KEXINIT in re-exchange");
        ServerKexInit = msg;
    }
    std::optional<TSSHKexAlgorithm> kexIndex;
    for (const auto& name : SplitNameList(o.Kex)) {
        auto k = FindKexAlgorithm(name);
        if (k && int(*k) <= 3) {
            kexIndex = k;
            break;
        }
    }
    if (!kexIndex) return Fail("unknown kex");
    const TSSHKexInfo& kex = kSSHKexAlgorithms[size_t(*kexIndex)];
    const bool gex = kex.Method == TSSHKexMethod::DHGroupExchange;
    TBigInteger p, g;
    if (gex) {
        TWireWriter req;
        if (o.GexOld)
            req.WriteByte(sshmsg::KEX_DH_GEX_REQUEST_OLD).WriteUInt32(o.GexN);
        else
            req.WriteByte(sshmsg::KEX_DH_GEX_REQUEST).WriteUInt32(o.GexMin).WriteUInt32(o.GexN).WriteUInt32(o.GexMax);
        SendPacket(req.Data());
        if (!ReadMessage(msg) || msg[0] != sshmsg::KEX_DH_GEX_GROUP) return Fail("no GEX_GROUP");
        TWireReader r(msg);
        r.ReadByte();
        p = TBigInteger::FromBytes(r.ReadMPInt(2000));
        g = TBigInteger::FromBytes(r.ReadMPInt(2000));
    } else {
        p = TBigInteger::FromHex(FixedGroupPrimeHex(kex.Group));
        g = TBigInteger(2);
    }
    std::vector<uint8_t> xRaw(32);
    RandomFill(xRaw);
    const TBigInteger x = TBigInteger::FromBytes(xRaw);
    const TBigInteger e = g.ModPow(x, p);
    {
        TWireWriter w;
        w.WriteByte(gex ? sshmsg::KEX_DH_GEX_INIT : sshmsg::KEXDH_INIT).WriteMPInt(e.ToBytes());
        SendPacket(w.Data());
    }
    if (!ReadMessage(msg) || msg[0] != (gex ? sshmsg::KEX_DH_GEX_REPLY : sshmsg::KEXDH_REPLY))
        return Fail("no DH reply");
    TWireReader r(msg);
    r.ReadByte();
    const auto kS = r.ReadStringBytes();
    const auto fBytes = r.ReadMPInt(2000);
    const auto sigBlob = r.ReadStringBytes();
    const TBigInteger f = TBigInteger::FromBytes(fBytes);
    const TBigInteger k = f.ModPow(x, p);

    TWireWriter hin;
    hin.WriteString(FIdentification)
        .WriteString(ServerIdentification)
        .WriteString(FClientKexInit)
        .WriteString(ServerKexInit)
        .WriteString(kS);
    if (gex) {
        if (o.GexOld)
            hin.WriteUInt32(o.GexN);
        else
            hin.WriteUInt32(o.GexMin).WriteUInt32(o.GexN).WriteUInt32(o.GexMax);
        hin.WriteMPInt(p.ToBytes()).WriteMPInt(g.ToBytes());
    }
    hin.WriteMPInt(e.ToBytes()).WriteMPInt(fBytes).WriteMPInt(k.ToBytes());
    const auto h = THashFunction::Hash(HashOf(kex.Hash), hin.Data());
    LastExchangeHash = h;

    // Check the host-key signature ("ssh-rsa": RSASSA-PKCS1-v1_5 with SHA-1 over H).
    {
        TWireReader kr(kS);
        if (kr.ReadString() != "ssh-rsa") return Fail("host key not ssh-rsa");
        TRSAKeyMaterial pub;
        pub.E = kr.ReadMPInt(2000);
        pub.N = kr.ReadMPInt(2000);
        TWireReader sr(sigBlob);
        if (sr.ReadString() != "ssh-rsa") return Fail("signature not ssh-rsa");
        const auto sig = sr.ReadStringBytes();
        TRSAPublicKeyCrypto rsa;
        rsa.SetKeyMaterial(pub);
        rsa.SetInputIsHash(true);
        rsa.SetHashAlgorithm(THashAlgorithm::haSHA1);
        if (!rsa.VerifyDetached(THashFunction::Hash(THashAlgorithm::haSHA1, h), sig))
            return Fail("host key signature does not verify");
    }
    if (first) SessionId = h;

    TWireWriter kw;
    kw.WriteMPInt(k.ToBytes());
    InstallKeys(o, *kexIndex, kw.Data(), h);

    const uint8_t newKeys = sshmsg::NEWKEYS;
    SendPacket({&newKeys, 1});
    FOut = std::move(FNextOut);
    if (StrictKex) FSendSeq = 0;
    if (!ReadMessage(msg) || msg[0] != sshmsg::NEWKEYS) return Fail("no NEWKEYS");
    FIn = std::move(FNextIn);
    if (StrictKex) FRecvSeq = 0;
    FCompCS = FNextCompCS;
    FCompSC = FNextCompSC;
    const bool zlibNow = FCompCS == compZLib || FCompSC == compZLib ||
                         (FDelayedActive && (FCompCS == compZLibOpenSSH || FCompSC == compZLibOpenSSH));
    FDeflate.reset();
    FInflate.reset();
    if (zlibNow) {
        FDeflate = std::make_unique<TZlibContext>(TZlibContext::TDirection::zdDeflate, 6);
        FInflate = std::make_unique<TZlibContext>(TZlibContext::TDirection::zdInflate, 6);
    }
    return true;
}

void TSSHTestClient::StartDelayedCompression() {
    FDelayedActive = true;
    if (!FDeflate) {
        FDeflate = std::make_unique<TZlibContext>(TZlibContext::TDirection::zdDeflate, 6);
        FInflate = std::make_unique<TZlibContext>(TZlibContext::TDirection::zdInflate, 6);
    }
}

void TSSHTestClient::InstallKeys(const TClientOptions& o, int kexIndex, const std::vector<uint8_t>& kMpint,
                                 const std::vector<uint8_t>& h) {
    const THashAlgorithm alg = HashOf(kSSHKexAlgorithms[size_t(kexIndex)].Hash);
    auto derive = [&](char letter, size_t length) {
        std::vector<uint8_t> key;
        if (length == 0) return key;
        TWireWriter in;
        in.WriteBytes(kMpint).WriteBytes(h).WriteByte(uint8_t(letter)).WriteBytes(SessionId);
        key = THashFunction::Hash(alg, in.Data());
        while (key.size() < length) {
            TWireWriter more;
            more.WriteBytes(kMpint).WriteBytes(h).WriteBytes(key);
            auto d = THashFunction::Hash(alg, more.Data());
            key.insert(key.end(), d.begin(), d.end());
        }
        key.resize(length);
        return key;
    };
    int cipherCS = *FindEncryptionAlgorithm(FirstKnown(o.CipherCS, FindEncryptionAlgorithm));
    int cipherSC = *FindEncryptionAlgorithm(FirstKnown(o.CipherSC, FindEncryptionAlgorithm));
    int macCS, macSC;
    auto pickMac = [](int& cipher, const std::string& macName) {
        int pseudo = CipherPseudoMac(cipher);
        if (pseudo >= 0) return pseudo;
        int mac = *FindMacAlgorithm(FirstKnown(macName, FindMacAlgorithm));
        int aead = PseudoMacCipher(mac);
        if (aead >= 0) cipher = aead;
        return mac;
    };
    macCS = pickMac(cipherCS, o.MacCS);
    macSC = pickMac(cipherSC, o.MacSC);
    const auto ivCS = derive('A', CipherIVSize(cipherCS)), ivSC = derive('B', CipherIVSize(cipherSC));
    const auto ekCS = derive('C', CipherKeySize(cipherCS)), ekSC = derive('D', CipherKeySize(cipherSC));
    const auto ikCS = derive('E', MacKeySize(macCS)), ikSC = derive('F', MacKeySize(macSC));
    FNextOut = std::make_unique<TSSHPacketCrypto>(cipherCS, macCS, true, ekCS, ivCS, ikCS);
    FNextIn = std::make_unique<TSSHPacketCrypto>(cipherSC, macSC, false, ekSC, ivSC, ikSC);
    auto comp = [](const std::string& name) {
        auto c = FindCompressionAlgorithm(FirstKnown(name, FindCompressionAlgorithm));
        return c ? int(*c) : 0;
    };
    FNextCompCS = comp(o.CompCS);
    FNextCompSC = comp(o.CompSC);
}

}  // namespace pellbox
