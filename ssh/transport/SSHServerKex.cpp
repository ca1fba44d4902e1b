// TSSHServer key exchange: KEXINIT, negotiation, Diffie-Hellman over the fixed
// groups and group exchange, elliptic-curve Diffie-Hellman (NIST curves and
// Curve25519), the host-key signature, key derivation, SSH_MSG_NEWKEYS and
// the server's SSH_MSG_EXT_INFO.

#include <cstring>
#include <string_view>

#include "crypto/BigInteger.h"
#include "crypto/ECDH.h"
#include "crypto/X25519.h"
#include "ssh/auth/SSHAuthSignature.h"
#include "crypto/HashFunction.h"
#include "crypto/RandomGenerator.h"
#include "ssh/transport/SSHGexPrimes.h"
#include "ssh/transport/SSHKex.h"
#include "ssh/transport/SSHObfuscation.h"
#include "ssh/transport/SSHPacketCrypto.h"
#include "ssh/SSHServer.h"
#include "wire/Wire.h"

namespace pellbox {

namespace {

THashAlgorithm HashOf(TSSHKexHash h) {
    switch (h) {
        case TSSHKexHash::khSHA1: return THashAlgorithm::haSHA1;
        case TSSHKexHash::khSHA256: return THashAlgorithm::haSHA256;
        case TSSHKexHash::khSHA384: return THashAlgorithm::haSHA384;
        case TSSHKexHash::khSHA512: return THashAlgorithm::haSHA512;
    }
    return THashAlgorithm::haSHA1;
}

TSSHKexHash KexHashOf(TSSHHashAlgorithm h) {
    switch (h) {
        case TSSHHashAlgorithm::SHA256: return TSSHKexHash::khSHA256;
        case TSSHHashAlgorithm::SHA384: return TSSHKexHash::khSHA384;
        case TSSHHashAlgorithm::SHA512: return TSSHKexHash::khSHA512;
        default: return TSSHKexHash::khSHA1;
    }
}

// The first name of the client's list (in the client's order) that the server
// knows and accepts.
template <typename Find, typename Accept>
int FirstMatch(const std::vector<std::string>& clientNames, Find find, Accept accept) {
    for (const std::string& name : clientNames) {
        auto index = find(name);
        if (index && accept(int(*index))) return int(*index);
    }
    return -1;
}

// The AEAD cipher that a pseudo-MAC picked by the client stands for.
int CipherForPseudoMac(int mac) {
    switch (mac) {
        case macAES128GCM: return encAES128GCM;
        case macAES256GCM: return encAES256GCM;
        case macChaCha20Poly1305: return encChaCha20Poly1305;
        default: return -1;
    }
}

// The pseudo-MAC an AEAD cipher brings along, or -1.
int PseudoMacForCipher(int cipher) {
    const auto mac = AEADMacForCipher(static_cast<TSSHEncryptionAlgorithm>(cipher));
    return mac ? int(*mac) : -1;
}

constexpr const char* kStrictKexServer = "kex-strict-s-v00@openssh.com";
constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
// RFC 8308: a client that lists this pseudo-method accepts SSH_MSG_EXT_INFO.
constexpr std::string_view kExtInfoClient = "ext-info-c";
// RFC 8270: no Diffie-Hellman group under 2048 bits is handed out.
constexpr uint32_t kMinGexBits = 2048;

}  // namespace

// ---- KEXINIT ---------------------------------------------------------------------------

void TSSHServer::SendKexInit() {
    ISSHHostKeyProvider* keys = HostKeyProvider();
    TSSHHostKeyAvailability available = [keys](TSSHPublicKeyAlgorithm alg) {
        return keys != nullptr && keys->FindHostKey(int(alg)) >= 0;
    };
    RandomBytesBelow255(FServerCookie.data(), FServerCookie.size());
    TWireWriter w(2048);
    w.WriteByte(sshmsg::KEXINIT);
    w.WriteBytes(FServerCookie);
    std::string kexList = KexNameList(FKexEnabled);
    // The strict key-exchange marker is offered in the first exchange only.
    if (!FFirstExchangeDone && !kexList.empty()) kexList += std::string(",") + kStrictKexServer;
    w.WriteString(kexList);
    w.WriteBytes(BuildPublicKeyNameList(FPublicKeyEnabled, available));
    const auto ciphers = BuildEncryptionNameList(OfferedEncryption());
    w.WriteBytes(ciphers).WriteBytes(ciphers);
    const auto macs = BuildMacNameList(OfferedMacs());
    w.WriteBytes(macs).WriteBytes(macs);
    const auto comps = BuildCompressionNameList(FCompressionEnabled, FForceCompression);
    w.WriteBytes(comps).WriteBytes(comps);
    const auto langs = BuildLanguageNameList();
    w.WriteBytes(langs).WriteBytes(langs);
    w.WriteBoolean(false).WriteUInt32(0);
    FHandshakeParams.ServerKexInit = w.Data();
    FKexInitSent = true;
    FNegotiationInProgress = true;
    SendPayload(w.Data());
}

void TSSHServer::RenegotiateCiphers() {
    TLockGuard guard(*this);
    StartReExchange();
}

bool TSSHServer::StartReExchange() {
    if (!FActive || !Encrypted() || FKexInitSent || FNegotiationInProgress) return false;
    SendKexInit();
    return true;
}

void TSSHServer::HandleKexInit(TWireReader& body) {
    body.ReadBytes(16);  // cookie
    std::vector<std::vector<std::string>> lists(10);
    for (auto& list : lists) list = body.ReadNameList(kMaxFieldLength);
    const bool follows = body.ReadBoolean();
    body.ReadUInt32();  // reserved
    body.ExpectEnd("KEXINIT");

    // One KEXINIT per exchange: a second one while the exchange runs is a
    // protocol error (answering it would renegotiate and log it again).
    if (FClientKexInitReceived) {
        Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    if (!FFirstExchangeDone) {
        for (const std::string& name : lists[0]) {
            if (name == kStrictKexClient) FStrictKex = true;
            if (name == kExtInfoClient) FExtInfoWanted = true;
        }
        // In strict mode the client's KEXINIT must be its very first packet.
        if (FStrictKex && FSSH2ClientSequenceNumber != 1) {
            Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
            return;
        }
    }
    const std::span<const uint8_t> payload = CurrentPayload();
    FHandshakeParams.ClientKexInit.assign(payload.begin(), payload.end());
    FClientKexInitReceived = true;
    FIgnoreNextKexPacket = follows && (FClientSoftwareName.find("SSH Secure Shell") != std::string::npos ||
                                       FClientSoftwareName.find("3.2.0 F-Secure SSH Windows Client") != std::string::npos);

    if (OnKexInitReceived) {
        std::vector<std::string> kexLines;
        kexLines.reserve(lists.size());
        for (const auto& list : lists) kexLines.push_back(JoinNameList(list));
        OnKexInitReceived(*this, kexLines);
        if (!FActive) return;
    }
    if (!Negotiate(lists)) {
        Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    FNegotiationInProgress = true;
    FGroupSelected = false;
    FKeysPending = false;
    if (!FKexInitSent) SendKexInit();
}

bool TSSHServer::Negotiate(const std::vector<std::vector<std::string>>& lists) {
    auto list = [&](size_t i) -> const std::vector<std::string>& { return lists[i]; };
    TSSH2Params n;
    ISSHHostKeyProvider* keys = HostKeyProvider();

    n.KexAlgorithm = FirstMatch(list(0), FindKexAlgorithm, [&](int i) { return FKexEnabled[size_t(i)]; });
    if (n.KexAlgorithm < 0) return false;
    n.HashAlgorithm = KexHashOf(kSSHKexAlgorithms[size_t(n.KexAlgorithm)].Hash);

    n.ServerHostKeyAlgorithm = FirstMatch(list(1), FindPublicKeyAlgorithm, [&](int i) {
        return FPublicKeyEnabled[size_t(i)] && keys != nullptr && keys->FindHostKey(i) >= 0;
    });
    if (n.ServerHostKeyAlgorithm < 0) return false;

    const TSSHEncryptionFlags offeredCiphers = OfferedEncryption();
    const TSSHMacFlags offeredMacs = OfferedMacs();
    auto cipherOk = [&](int i) { return offeredCiphers[size_t(i)]; };
    n.EncryptionAlgorithmCS = FirstMatch(list(2), FindEncryptionAlgorithm, cipherOk);
    if (n.EncryptionAlgorithmCS < 0) return false;
    n.EncryptionAlgorithmSC = FirstMatch(list(3), FindEncryptionAlgorithm, cipherOk);
    if (n.EncryptionAlgorithmSC < 0) return false;

    auto macOk = [&](int i) { return offeredMacs[size_t(i)]; };
    auto chooseMac = [&](int& cipher, const std::vector<std::string>& macList) -> int {
        int pseudo = PseudoMacForCipher(cipher);
        if (pseudo >= 0) return pseudo;
        int mac = FirstMatch(macList, FindMacAlgorithm, macOk);
        if (mac < 0) return -1;
        int aead = CipherForPseudoMac(mac);
        if (aead >= 0) cipher = aead;
        return mac;
    };
    n.MacAlgorithmCS = chooseMac(n.EncryptionAlgorithmCS, list(4));
    if (n.MacAlgorithmCS < 0) return false;
    n.MacAlgorithmSC = chooseMac(n.EncryptionAlgorithmSC, list(5));
    if (n.MacAlgorithmSC < 0) return false;

    auto compOk = [&](int i) { return FCompressionEnabled[size_t(i)]; };
    n.CompAlgorithmCS = FirstMatch(list(6), FindCompressionAlgorithm, compOk);
    if (n.CompAlgorithmCS < 0 && FForceCompression) return false;
    n.CompAlgorithmSC = FirstMatch(list(7), FindCompressionAlgorithm, compOk);
    if (n.CompAlgorithmSC < 0) return false;

    FNegotiated = n;
    return true;
}

// ---- Diffie-Hellman ----------------------------------------------------------------------

void TSSHServer::HandleKex30(TWireReader& body) {
    if (FIgnoreNextKexPacket) {
        // The client's guessed packet follows a wrong guess: drop it.
        FIgnoreNextKexPacket = false;
        body.ReadRest();
        return;
    }
    const int kex = FNegotiated.KexAlgorithm;
    if (!FNegotiationInProgress || kex < 0 || FKeysPending) {
        Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    switch (kSSHKexAlgorithms[size_t(kex)].Method) {
        case TSSHKexMethod::DHFixedGroup:
            KexDHInit(body, false);
            return;
        case TSSHKexMethod::DHGroupExchange:
            KexGexRequest(body, true);
            return;
        case TSSHKexMethod::ECDH:
        case TSSHKexMethod::Curve25519:
            KexECDHInit(body);
            return;
        default:
            Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
            return;
    }
}

void TSSHServer::HandleKex31(TWireReader&) {
    // The RSA key exchange is never negotiated by this server.
    Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::KEY_EXCHANGE_FAILED, sshtext::KEY_EXCHANGE_FAILED);
}

void TSSHServer::HandleGexRequest(TWireReader& body) {
    const int kex = FNegotiated.KexAlgorithm;
    if (!FNegotiationInProgress || kex < 0 || FKeysPending ||
        kSSHKexAlgorithms[size_t(kex)].Method != TSSHKexMethod::DHGroupExchange) {
        Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    KexGexRequest(body, false);
}

void TSSHServer::HandleGexInit(TWireReader& body) {
    const int kex = FNegotiated.KexAlgorithm;
    if (!FNegotiationInProgress || kex < 0 || FKeysPending || !FGroupSelected ||
        kSSHKexAlgorithms[size_t(kex)].Method != TSSHKexMethod::DHGroupExchange) {
        Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    KexDHInit(body, true);
}

void TSSHServer::KexGexRequest(TWireReader& body, bool oldForm) {
    if (oldForm) {
        dhNMi = 0;
        dhN = body.ReadUInt32();
        dhNMa = 0;
    } else {
        dhNMi = body.ReadUInt32();
        dhN = body.ReadUInt32();
        dhNMa = body.ReadUInt32();
    }
    body.ExpectEnd("group exchange request");
    FOldGexUsed = oldForm;
    // RFC 8270: a smaller wish is raised to 2048 bits; a client whose maximum
    // is below that cannot be served. The exchange hash keeps the values sent.
    if (!oldForm && dhNMa < kMinGexBits) {
        Fail(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, sshtext::KEY_EXCHANGE_FAILED);
        return;
    }
    const uint32_t wanted = dhN < kMinGexBits ? kMinGexBits : dhN;
    auto prime = SelectGexPrime(wanted, TRandomGenerator::Instance().Random32());
    if (!prime) {
        Fail(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, sshtext::KEY_EXCHANGE_FAILED);
        return;
    }
    const std::vector<uint8_t> p = prime->Prime();
    FDHParams->P = TBigInteger::FromBytes(p);
    FDHParams->G = TBigInteger(prime->Generator);
    FGroupSelected = true;
    TWireWriter w(p.size() + 32);
    w.WriteByte(sshmsg::KEX_DH_GEX_GROUP).WriteMPInt(p).WriteMPInt(FDHParams->G.ToBytes());
    SendPayload(w.Data());
}

void TSSHServer::KexDHInit(TWireReader& body, bool groupExchange) {
    const std::vector<uint8_t> e = body.ReadMPInt(kMaxFieldLength);
    body.ExpectEnd("key exchange message");
    const int position = NegotiatedHostKey();
    if (position < 0) return;
    if (!groupExchange) {
        const std::string_view hex = FixedGroupPrimeHex(kSSHKexAlgorithms[size_t(FNegotiated.KexAlgorithm)].Group);
        FDHParams->P = TBigInteger::FromHex(hex);
        FDHParams->G = TBigInteger(kSSHFixedGroupGenerator);
    }
    FinishExchange(position, e, groupExchange, groupExchange ? sshmsg::KEX_DH_GEX_REPLY : sshmsg::KEXDH_REPLY);
}

int TSSHServer::NegotiatedHostKey() {
    ISSHHostKeyProvider* keys = HostKeyProvider();
    const int position = keys ? keys->FindHostKey(FNegotiated.ServerHostKeyAlgorithm) : -1;
    if (position < 0)
        Fail(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, sshtext::KEY_EXCHANGE_FAILED);
    return position;
}

bool TSSHServer::HostKeyBlobAt(int position, std::vector<uint8_t>& kS) {
    ISSHHostKeyProvider* keys = HostKeyProvider();
    bool blobOk = keys != nullptr && keys->HostKeyBlob(position, kS);
    if (blobOk) {
        try {
            TWireReader r(kS);
            r.ReadStringBytes(kMaxFieldLength);
        } catch (const EWireError&) {
            blobOk = false;
        }
    }
    if (!blobOk) Fail(ssherr::MALFORMED_OR_NO_ALGORITHM, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
    return blobOk;
}

void TSSHServer::FinishExchange(int position, std::span<const uint8_t> e, bool groupExchange, uint8_t replyMessage) {
    std::vector<uint8_t> kS;
    if (!HostKeyBlobAt(position, kS)) return;

    TSSHKexState& dh = *FDHParams;
    // The client's public value must lie strictly between 1 and p - 1, for the
    // fixed groups and group exchange alike; anything else (including values too
    // large to hold) would give a predictable or trivial shared secret.
    TBigInteger eValue;
    bool eOk = true;
    try {
        eValue = TBigInteger::FromBytes(e);
    } catch (const ECryptoError&) {
        eOk = false;
    }
    if (eOk) {
        const TBigInteger one(1);
        const TBigInteger pMinus1 = dh.P.Subtract(one);
        eOk = one.Compare(eValue) < 0 && eValue.Compare(pMinus1) < 0;
    }
    if (!eOk) {
        Fail(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, sshtext::KEY_EXCHANGE_FAILED);
        return;
    }

    // x: as many random bytes as p has 32-bit words.
    const size_t xBytes = (dh.P.BitCount() + 31) / 32;
    std::vector<uint8_t> xRaw(xBytes);
    RandomFill(xRaw);
    dh.X = TBigInteger::FromBytes(xRaw);
    SecureZero(xRaw.data(), xRaw.size());
    dh.E = dh.G.ModPow(dh.X, dh.P);
    dh.K = eValue.ModPow(dh.X, dh.P);
    const std::vector<uint8_t> f = dh.E.ToBytes();
    TSecureBytes k;
    {
        std::vector<uint8_t> kPlain = dh.K.ToBytes();
        k.assign(kPlain.begin(), kPlain.end());
        SecureZero(kPlain.data(), kPlain.size());
    }
    // The secret exponent and the shared secret are not needed any more.
    dh.X = TBigInteger();
    dh.K = TBigInteger();

    TWireWriter hashInput(4096);
    hashInput.WriteString(FHandshakeParams.ClientVersionString)
        .WriteString(FHandshakeParams.ServerVersionString)
        .WriteString(FHandshakeParams.ClientKexInit)
        .WriteString(FHandshakeParams.ServerKexInit)
        .WriteString(kS);
    if (groupExchange) {
        if (FOldGexUsed) {
            hashInput.WriteUInt32(dhN);
        } else {
            hashInput.WriteUInt32(dhNMi).WriteUInt32(dhN).WriteUInt32(dhNMa);
        }
        hashInput.WriteMPInt(dh.P.ToBytes()).WriteMPInt(dh.G.ToBytes());
    }
    hashInput.WriteMPInt(e).WriteMPInt(f);
    TWireWriter fField(f.size() + 8);
    fField.WriteMPInt(f);
    CompleteExchange(position, kS, hashInput, k, replyMessage, fField.Data());
}

void TSSHServer::KexECDHInit(TWireReader& body) {
    const auto qCView = body.ReadStringBytes(kMaxFieldLength);
    const std::vector<uint8_t> qC(qCView.begin(), qCView.end());
    body.ExpectEnd("key exchange message");
    const int position = NegotiatedHostKey();
    if (position < 0) return;
    std::vector<uint8_t> kS;
    if (!HostKeyBlobAt(position, kS)) return;

    const TSSHKexInfo& info = kSSHKexAlgorithms[size_t(FNegotiated.KexAlgorithm)];
    std::vector<uint8_t> qS;
    TSecureBytes k;
    // Q_C is checked before it is used: an X25519 value of exactly 32 bytes
    // whose result is not all zero, or an uncompressed point on the curve that
    // is not the point at infinity. Anything else ends the exchange.
    try {
        if (info.Method == TSSHKexMethod::Curve25519) {
            if (qC.size() != 32) throw ECryptoError(TCryptoErrorCode::ceInvalidInput, "X25519: wrong length");
            TSecureBytes scalar(32);
            RandomFill(scalar);
            const std::span<const uint8_t, 32> s(scalar.data(), 32);
            const TX25519Value ours = X25519Base(s);
            qS.assign(ours.begin(), ours.end());
            TX25519Value shared = X25519(s, std::span<const uint8_t, 32>(qC.data(), 32));
            k.assign(shared.begin(), shared.end());
            SecureZero(shared.data(), shared.size());
        } else {
            TECDHKeyPair pair(static_cast<TECCurve>(info.Curve));
            qS = pair.PublicPoint();
            k = pair.Agree(qC);
        }
    } catch (const ECryptoError&) {
        Fail(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, sshtext::KEY_EXCHANGE_FAILED);
        return;
    }

    // RFC 5656 section 4 and RFC 8731 section 3: the public values enter the
    // hash as strings, the shared secret as an mpint of its big-endian bytes.
    TWireWriter hashInput(4096);
    hashInput.WriteString(FHandshakeParams.ClientVersionString)
        .WriteString(FHandshakeParams.ServerVersionString)
        .WriteString(FHandshakeParams.ClientKexInit)
        .WriteString(FHandshakeParams.ServerKexInit)
        .WriteString(kS)
        .WriteString(qC)
        .WriteString(qS);
    TWireWriter qField(qS.size() + 8);
    qField.WriteString(qS);
    CompleteExchange(position, kS, hashInput, k, sshmsg::KEX_ECDH_REPLY, qField.Data());
}

void TSSHServer::CompleteExchange(int position, const std::vector<uint8_t>& kS, TWireWriter& hashInput,
                                  TSecureBytes& k, uint8_t replyMessage, std::span<const uint8_t> serverValueField) {
    ISSHHostKeyProvider* keys = HostKeyProvider();
    hashInput.WriteMPInt(k);
    const std::vector<uint8_t> h = THashFunction::Hash(HashOf(FNegotiated.HashAlgorithm), hashInput.Data());
    SecureZero(hashInput.Buffer().data(), hashInput.Size());  // it holds K

    if (FSSH2Params.SessionID.empty()) FSSH2Params.SessionID = h;
    TWireWriter kMpint(k.size() + 8);
    kMpint.WriteMPInt(k);
    SecureZero(k.data(), k.size());
    DeriveKeys(kMpint.Data(), h);
    std::vector<uint8_t> kWire = kMpint.Take();
    SecureZero(kWire.data(), kWire.size());

    std::vector<uint8_t> signature;
    if (keys == nullptr ||
        !keys->SignExchangeHash(position, FNegotiated.ServerHostKeyAlgorithm, h, FNegotiated.HashAlgorithm,
                                FAdditionalSettings.UseKexHashAlgorithmForInnerHash, signature)) {
        Fail(ssherr::INTERNAL_ERROR, sshdisconnect::HOST_NOT_ALLOWED_TO_CONNECT, sshtext::INTERNAL_ERROR);
        return;
    }
    FHandshakeParams.PubHostKey = kS;

    TWireWriter reply(kS.size() + serverValueField.size() + signature.size() + 32);
    reply.WriteByte(replyMessage).WriteString(kS).WriteBytes(serverValueField).WriteString(signature);
    FKeysPending = true;
    SendPayload(reply.Data());
}

void TSSHServer::DeriveKeys(std::span<const uint8_t> kMpint, std::span<const uint8_t> h) {
    const THashAlgorithm alg = HashOf(FNegotiated.HashAlgorithm);
    const std::vector<uint8_t>& sessionId = FSSH2Params.SessionID;
    const size_t digestSize = HashDigestSize(alg);
    // RFC 4253 section 7.2: K1 = HASH(K || H || letter || session_id), then
    // Kn = HASH(K || H || K1 || ... || Kn-1) until the key is long enough. Every
    // block is secret and lives only in wiping buffers.
    auto derive = [&](char letter, size_t length) {
        TSecureBytes key;
        if (length == 0) return key;
        key.resize((length + digestSize - 1) / digestSize * digestSize);
        THashFunction hash(alg);
        hash.Update(kMpint);
        hash.Update(h);
        const uint8_t x = uint8_t(letter);
        hash.Update({&x, 1});
        hash.Update(sessionId);
        hash.Finish({key.data(), digestSize});
        for (size_t have = digestSize; have < length; have += digestSize) {
            hash.Update(kMpint);
            hash.Update(h);
            hash.Update({key.data(), have});
            hash.Finish({key.data() + have, digestSize});
        }
        key.resize(length);
        return key;
    };
    const TSSH2Params& n = FNegotiated;
    FPendingKeys.IVCS = derive('A', CipherIVSize(n.EncryptionAlgorithmCS));
    FPendingKeys.IVSC = derive('B', CipherIVSize(n.EncryptionAlgorithmSC));
    FPendingKeys.EKCS = derive('C', CipherKeySize(n.EncryptionAlgorithmCS));
    FPendingKeys.EKSC = derive('D', CipherKeySize(n.EncryptionAlgorithmSC));
    FPendingKeys.IKCS = derive('E', MacKeySize(n.MacAlgorithmCS));
    FPendingKeys.IKSC = derive('F', MacKeySize(n.MacAlgorithmSC));
}

void TSSHServer::SendExtInfo() {
    TWireWriter w(256);
    w.WriteByte(sshmsg::EXT_INFO).WriteUInt32(1);
    w.WriteString(std::string_view("server-sig-algs")).WriteString(std::string_view(kAuthSignatureAlgorithms));
    SendPayload(w.Data());
}

// ---- SSH_MSG_NEWKEYS -----------------------------------------------------------------------

void TSSHServer::HandleNewKeys(TWireReader& body) {
    body.ExpectEnd("NEWKEYS");
    if (!FKeysPending) {
        Fail(ssherr::INVALID_PACKET, sshdisconnect::PROTOCOL_ERROR, sshtext::INVALID_PACKET);
        return;
    }
    const uint8_t newKeys = sshmsg::NEWKEYS;
    if (!SendPayload({&newKeys, 1})) return;
    if (FStrictKex) {
        // Both directions start counting again with the new keys.
        FSSH2ServerSequenceNumber = 0;
        FSSH2ClientSequenceNumber = 0;
    }
    FKexInitSent = false;
    FClientKexInitReceived = false;
    FKeysPending = false;
    FGroupSelected = false;
    const bool reExchange = Encrypted();

    const std::vector<uint8_t> sessionId = FSSH2Params.SessionID;
    FSSH2Params = FNegotiated;
    FSSH2Params.SessionID = sessionId;
    try {
        InstallPendingKeys();
    } catch (const EPellboxError&) {
        Fail(ssherr::KEY_EXCHANGE_FAILED, sshdisconnect::KEY_EXCHANGE_FAILED, sshtext::KEY_EXCHANGE_FAILED);
        return;
    }
    const int cs = FSSH2Params.CompAlgorithmCS, sc = FSSH2Params.CompAlgorithmSC;
    if (cs == compZLib || sc == compZLib ||
        (FSSH2AuthenticationPassed && (cs == compZLibOpenSSH || sc == compZLibOpenSSH)))
        StartCompression();
    else
        EndCompression();
    FNegotiationInProgress = false;
    FSSH2State = TSSH1State::stEncrypted;
    FFirstExchangeDone = true;
    RestartRekeyCounts();
    FObfuscation.reset();
    // RFC 8308: the extension list follows the server's first NEWKEYS at once
    // (never after a re-exchange), before anything an upper layer queued.
    if (!reExchange && FExtInfoWanted) SendExtInfo();
    SendHeldMessages();
    if (reExchange) {
        if (OnCiphersNegotiated) OnCiphersNegotiated(*this);
        FConnection->ReleaseHeldChannelData();
    }
}

}  // namespace pellbox
