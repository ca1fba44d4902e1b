#include "ssh/transport/SSHPacketCrypto.h"

#include <cstring>

#include "crypto/HashFunction.h"
#include "crypto/SymmetricCrypto.h"
#include "ssh/transport/SSHAlgorithms.h"
#include "ssh/SSHCommon.h"
#include "wire/Wire.h"

namespace pellbox {

namespace {

TSymmetricAlgorithm SymmetricAlgorithmOf(TSSHCipherPrimitive primitive) {
    switch (primitive) {
        case TSSHCipherPrimitive::DES: return TSymmetricAlgorithm::saDES;
        case TSSHCipherPrimitive::TripleDES: return TSymmetricAlgorithm::sa3DES;
        case TSSHCipherPrimitive::Blowfish: return TSymmetricAlgorithm::saBlowfish;
        case TSSHCipherPrimitive::Twofish: return TSymmetricAlgorithm::saTwofish;
        case TSSHCipherPrimitive::AES: return TSymmetricAlgorithm::saAES;
        case TSSHCipherPrimitive::Serpent: return TSymmetricAlgorithm::saSerpent;
        case TSSHCipherPrimitive::RC4: return TSymmetricAlgorithm::saRC4;
        case TSSHCipherPrimitive::IDEA: return TSymmetricAlgorithm::saIDEA;
        case TSSHCipherPrimitive::CAST128: return TSymmetricAlgorithm::saCAST128;
        case TSSHCipherPrimitive::ChaCha20: return TSymmetricAlgorithm::saChaCha20;
        case TSSHCipherPrimitive::None: break;
    }
    throw ESSHError(ssherr::INTERNAL_ERROR, "Unsupported cipher");
}

TMACAlgorithm MacAlgorithmOf(const TSSHMacInfo& info) {
    if (info.Kind == TSSHMacKind::UMAC) {
        switch (info.OutSize) {
            case 4: return TMACAlgorithm::maUMAC32;
            case 8: return TMACAlgorithm::maUMAC64;
            case 12: return TMACAlgorithm::maUMAC96;
            default: return TMACAlgorithm::maUMAC128;
        }
    }
    switch (info.Hash) {
        case TSSHHashAlgorithm::SHA1: return TMACAlgorithm::maHMACSHA1;
        case TSSHHashAlgorithm::MD5: return TMACAlgorithm::maHMACMD5;
        case TSSHHashAlgorithm::RIPEMD160: return TMACAlgorithm::maHMACRIPEMD160;
        case TSSHHashAlgorithm::SHA256: return TMACAlgorithm::maHMACSHA256;
        case TSSHHashAlgorithm::SHA384: return TMACAlgorithm::maHMACSHA384;
        case TSSHHashAlgorithm::SHA512: return TMACAlgorithm::maHMACSHA512;
        case TSSHHashAlgorithm::None: break;
    }
    throw ESSHError(ssherr::INTERNAL_ERROR, "Unsupported MAC");
}


}  // namespace

TSSHPacketCrypto::TSSHPacketCrypto(int cipher, int mac, bool encrypt, std::span<const uint8_t> key,
                                   std::span<const uint8_t> iv, std::span<const uint8_t> macKey)
    : FCipher(cipher), FMac(mac) {
    if (cipher < 0 || cipher >= kSSHEncryptionAlgorithmCount || mac < 0 || mac >= kSSHMacAlgorithmCount)
        throw ESSHError(ssherr::INTERNAL_ERROR, "Invalid algorithm index");
    const TSSHEncryptionInfo& ci = kSSHEncryptionAlgorithms[cipher];
    FUnit = CipherBlockSize(cipher);
    if (FUnit < 8) FUnit = 8;

    switch (ci.Mode) {
        case TSSHCipherMode::None:
            FKind = TKind::None;
            break;
        case TSSHCipherMode::CBC:
        case TSSHCipherMode::CTR:
        case TSSHCipherMode::Stream: {
            FKind = TKind::Block;
            FCBC = ci.Mode == TSSHCipherMode::CBC;
            TSymmetricCryptoMode mode = ci.Mode == TSSHCipherMode::CBC   ? TSymmetricCryptoMode::cmCBC
                                        : ci.Mode == TSSHCipherMode::CTR ? TSymmetricCryptoMode::cmCTR
                                                                         : TSymmetricCryptoMode::cmDefault;
            FCrypto = TSymmetricCryptoFactory::CreateInstance(SymmetricAlgorithmOf(ci.Primitive), mode);
            if (!FCrypto) throw ESSHError(ssherr::INTERNAL_ERROR, "Unsupported cipher");
            if (ci.SkipKeystream != 0) {
                auto* rc4 = dynamic_cast<TRC4SymmetricCrypto*>(FCrypto.get());
                if (rc4 == nullptr) throw ESSHError(ssherr::INTERNAL_ERROR, "Unsupported cipher");
                rc4->SetSkipKeystreamBytes(ci.SkipKeystream);
            }
            FCrypto->SetPadding(TSymmetricCipherPadding::cpNone);
            // Stream ciphers take no IV.
            if (ci.Mode == TSSHCipherMode::Stream)
                FCrypto->SetKeyMaterial(TSymmetricKeyMaterial(key));
            else
                FCrypto->SetKeyMaterial(TSymmetricKeyMaterial(key, iv.first(FCrypto->BlockSize())));
            if (encrypt)
                FCrypto->InitializeEncryption();
            else
                FCrypto->InitializeDecryption();
            break;
        }
        case TSSHCipherMode::GCM: {
            FKind = TKind::GCM;
            FCrypto = TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saAES, TSymmetricCryptoMode::cmGCM);
            if (!FCrypto || iv.size() < 12) throw ESSHError(ssherr::INTERNAL_ERROR, "Unsupported cipher");
            FCrypto->SetPadding(TSymmetricCipherPadding::cpNone);
            FCrypto->SetTagSize(16);
            FCrypto->SetKeyMaterial(TSymmetricKeyMaterial(key, iv.first(12)));
            if (encrypt)
                FCrypto->InitializeEncryption();
            else
                FCrypto->InitializeDecryption();
            // Fixed field: IV bytes 0..3. Invocation counter: IV bytes 4..11 for the
            // OpenSSH names (RFC 5647), zero for the plain names.
            std::memcpy(FNonce.data(), iv.data(), 4);
            if (ci.Name.find("@openssh.com") != std::string_view::npos)
                std::memcpy(FNonce.data() + 4, iv.data() + 4, 8);
            break;
        }
        case TSSHCipherMode::ChaCha20Poly1305: {
            FKind = TKind::ChaCha;
            if (key.size() != 64) throw ESSHError(ssherr::INTERNAL_ERROR, "Invalid key size");
            auto chacha = std::make_unique<TAEADChaCha20Poly1305SymmetricCrypto>();
            chacha->SetPoly1305Mode(ci.OpenSSHPoly1305 ? TPoly1305Mode::pmOpenSSH : TPoly1305Mode::pmDefault);
            chacha->SetTagSize(16);
            chacha->SetKeyMaterial(TSymmetricKeyMaterial(key.first(32)));
            FLengthCrypto =
                TSymmetricCryptoFactory::CreateInstance(TSymmetricAlgorithm::saChaCha20, TSymmetricCryptoMode::cmDefault);
            if (!FLengthCrypto) throw ESSHError(ssherr::INTERNAL_ERROR, "Unsupported cipher");
            FLengthCrypto->SetKeyMaterial(TSymmetricKeyMaterial(key.subspan(32, 32)));
            if (encrypt) {
                chacha->InitializeEncryption();
                FLengthCrypto->InitializeEncryption();
            } else {
                chacha->InitializeDecryption();
                FLengthCrypto->InitializeDecryption();
            }
            FChaCha = chacha.get();
            FCrypto = std::move(chacha);
            break;
        }
    }

    if (IsAEAD()) {
        FMacLength = 16;
        return;
    }
    const TSSHMacInfo& mi = kSSHMacAlgorithms[mac];
    if (mi.Kind == TSSHMacKind::None) {
        FMacLength = 0;
        return;
    }
    if (mi.Kind == TSSHMacKind::AEAD) throw ESSHError(ssherr::INTERNAL_ERROR, "AEAD MAC without AEAD cipher");
    FUMAC = mi.Kind == TSSHMacKind::UMAC;
    FMacLength = mi.OutSize;
    FMacFunction = std::make_unique<THashFunction>(MacAlgorithmOf(mi), THMACKeyMaterial(macKey));
    if (FMacFunction->OutputSize() > FMacScratch.size() || FMacLength > FMacFunction->OutputSize())
        throw ESSHError(ssherr::INTERNAL_ERROR, "Invalid MAC size");
}

TSSHPacketCrypto::~TSSHPacketCrypto() {
    SecureZero(FMacScratch.data(), FMacScratch.size());
}

void TSSHPacketCrypto::ComputeMac(const uint8_t* packet, size_t packetLen, uint32_t sequenceNumber, uint8_t* out) {
    if (FUMAC) {
        uint8_t nonce[8] = {0, 0, 0, 0};
        PutUInt32BE(nonce + 4, sequenceNumber);
        FMacFunction->SetNonce(nonce);
    } else {
        uint8_t seq[4];
        PutUInt32BE(seq, sequenceNumber);
        FMacFunction->Update(seq);
    }
    FMacFunction->Update({packet, packetLen});
    FMacFunction->Finish(FMacScratch);
    std::memcpy(out, FMacScratch.data(), FMacLength);
}

void TSSHPacketCrypto::NextGcmNonce() {
    // The 64-bit invocation counter in bytes 4..11 advances by one and wraps.
    for (int i = 11; i >= 4; --i)
        if (++FNonce[i] != 0) break;
}

void TSSHPacketCrypto::Seal(uint8_t* packet, size_t packetLen, uint32_t sequenceNumber) {
    switch (FKind) {
        case TKind::None:
            if (FMacLength) ComputeMac(packet, packetLen, sequenceNumber, packet + packetLen);
            return;
        case TKind::Block:
            if (FMacLength) ComputeMac(packet, packetLen, sequenceNumber, packet + packetLen);
            FCrypto->EncryptUpdate({packet, packetLen}, {packet, packetLen});
            return;
        case TKind::GCM: {
            FCrypto->SetNonce(FNonce);
            int64_t n = FCrypto->EncryptAEAD({packet, 4}, {packet + 4, packetLen - 4}, {packet + 4, packetLen - 4 + 16});
            if (n != int64_t(packetLen - 4 + 16)) throw ESSHError(ssherr::INTERNAL_ERROR, "Encryption failed");
            NextGcmNonce();
            return;
        }
        case TKind::ChaCha: {
            std::memset(FNonce.data(), 0, 8);
            PutUInt32BE(FNonce.data() + 8, sequenceNumber);
            FLengthCrypto->SetNonce(FNonce);
            FLengthCrypto->EncryptUpdate({packet, 4}, {packet, 4});
            FChaCha->SetNonce(FNonce);
            FChaCha->SetAssociatedData({packet, 4});
            FChaCha->EncryptUpdate({packet + 4, packetLen - 4}, {packet + 4, packetLen - 4});
            const auto& tag = FChaCha->Tag();
            if (tag.size() != 16) throw ESSHError(ssherr::INTERNAL_ERROR, "Encryption failed");
            std::memcpy(packet + packetLen, tag.data(), 16);
            return;
        }
    }
}

void TSSHPacketCrypto::OpenFirstBlock(uint8_t* block, uint32_t sequenceNumber) {
    switch (FKind) {
        case TKind::None:
        case TKind::GCM:
            return;
        case TKind::Block:
            FCrypto->DecryptUpdate({block, FUnit}, {block, FUnit});
            return;
        case TKind::ChaCha:
            std::memcpy(FEncryptedLength.data(), block, 4);
            std::memset(FNonce.data(), 0, 8);
            PutUInt32BE(FNonce.data() + 8, sequenceNumber);
            FLengthCrypto->SetNonce(FNonce);
            FLengthCrypto->DecryptUpdate({block, 4}, {block, 4});
            return;
    }
}

bool TSSHPacketCrypto::OpenRest(uint8_t* packet, size_t packetLen, uint32_t sequenceNumber) {
    switch (FKind) {
        case TKind::None:
        case TKind::Block: {
            if (FKind == TKind::Block && packetLen > FUnit)
                FCrypto->DecryptUpdate({packet + FUnit, packetLen - FUnit}, {packet + FUnit, packetLen - FUnit});
            if (FMacLength == 0) return true;
            uint8_t expected[64];
            ComputeMac(packet, packetLen, sequenceNumber, expected);
            return ConstantTimeEqual({expected, FMacLength}, {packet + packetLen, FMacLength});
        }
        case TKind::GCM: {
            FCrypto->SetNonce(FNonce);
            int64_t n = FCrypto->DecryptAEAD({packet, 4}, {packet + 4, packetLen - 4 + 16}, {packet + 4, packetLen - 4});
            NextGcmNonce();
            return n == int64_t(packetLen - 4);
        }
        case TKind::ChaCha: {
            // The nonce was set by OpenFirstBlock for this sequence number.
            FChaCha->SetNonce(FNonce);
            FChaCha->SetAssociatedData(FEncryptedLength);
            FChaCha->SetTag({packet + packetLen, 16});
            try {
                FChaCha->DecryptUpdate({packet + 4, packetLen - 4}, {packet + 4, packetLen - 4});
            } catch (const ECryptoError& e) {
                if (e.CryptoCode() == TCryptoErrorCode::ceAuthentication) return false;
                throw;
            }
            return true;
        }
    }
    return false;
}

}  // namespace pellbox
