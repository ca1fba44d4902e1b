#pragma once
// TSSHKey: one SSH key (RSA, DSA or elliptic curve; a pair or only the public
// half; or the public half of an Ed25519 key). Generates keys, reads and writes private-key texts (PEM, PKCS#8,
// SSH.com/IETF, PuTTY version 2, SSH-1, raw DER) and public-key texts (OpenSSH
// line, RFC 4716 file, SSH-1 line), builds the SSH public-key blob, computes
// fingerprints and signs key-exchange hashes.
//
// Loads and saves answer result codes and never raise for bad input. An
// operation that fills a caller's buffer answers kSSHKeyBufferTooSmall (3335)
// with the needed size in `size` when the buffer is too small, so callers ask
// twice:
//     size_t size = 0;
//     key.SavePrivateKey(nullptr, size, "");     // 3335, size = needed
//     std::vector<uint8_t> buf(size);
//     key.SavePrivateKey(buf.data(), size, "");  // 0
// SavePrivateKeyText / LoadPrivateKeyText wrap that for std::string users.
//
// A key object has no lock: once a key is shared (in a key storage), it is only
// read, and the read operations (blob, fingerprints, signing) do not modify it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CryptoCommon.h"
#include "ssh/transport/SSHAlgorithms.h"

namespace pellbox {

class TPublicKeyCrypto;

// Result codes of key operations.
inline constexpr int kSSHKeyOK = 0;
inline constexpr int kSSHKeyInvalidPublicKey = 3329;    // public-key text or blob not recognised
inline constexpr int kSSHKeyInvalidPrivateKey = 3330;   // private-key text damaged or holding no private key
inline constexpr int kSSHKeyFileError = 3331;           // file cannot be opened or created
inline constexpr int kSSHKeyUnsupportedAlgorithm = 3333; // algorithm or PEM label not supported
inline constexpr int kSSHKeyWriteError = 3334;          // generation failed, or format cannot be written
inline constexpr int kSSHKeyBufferTooSmall = 3335;      // size holds the size needed
inline constexpr int kSSHKeyNoPrivateKey = 3336;        // nothing private to save
inline constexpr int kSSHKeyInvalidPassphrase = 3337;   // wrong passphrase
inline constexpr int kSSHKeyUnsupportedCipher = 3338;   // protected text uses an unknown cipher

// Key algorithms (TSSHKey::Algorithm).
inline constexpr int kSSHKeyAlgorithmRSA = 0;
inline constexpr int kSSHKeyAlgorithmDSA = 1;
inline constexpr int kSSHKeyAlgorithmEC = 2;
// Ed25519 (RFC 8709): public keys only, as clients present them for login.
inline constexpr int kSSHKeyAlgorithmEd25519 = 3;
inline constexpr int kSSHKeyAlgorithmNone = 0xFFFF;

inline constexpr const char* kEd25519AlgorithmName = "ssh-ed25519";

// The cipher of protected PEM output that KeyProtectionAlgorithm 0x7FFF selects.
inline constexpr int kSSHKeyProtectionDefault = 0x7FFF;

enum class TSSHKeyFormat : int {
    kfOpenSSH = 0,  // PEM "RSA/DSA/EC PRIVATE KEY", one-line public key
    kfIETF = 1,     // SSH.com private file, RFC 4716 public file
    kfPuTTY = 2,    // PuTTY-User-Key-File-2
    kfX509 = 3,
    kfBinary = 4,   // the private key's DER as it is
    kfSSH1 = 5,     // SSH-1 private file and public line
    kfPGP = 6,
    kfPKCS8 = 7,    // PKCS#8 "PRIVATE KEY" / "ENCRYPTED PRIVATE KEY"
};

enum class TEOLMarker : int { emCRLF = 0, emCR = 1, emLF = 2, emNone = 3 };

class TSSHKey {
public:
    TSSHKey();
    TSSHKey(const TSSHKey&) = delete;
    TSSHKey& operator=(const TSSHKey&) = delete;
    virtual ~TSSHKey();

    // ---- generation --------------------------------------------------------
    // Algorithm 0 RSA, 1 DSA, 2 EC (curve by Bits: <= 256 P-256, <= 384 P-384,
    // else P-521). RSA and DSA errors of the cryptographic layer propagate as
    // exceptions; EC failures answer 3334.
    int Generate(int algorithm, int bits);
    int GenerateEC(int curve);

    // ---- private-key texts -------------------------------------------------
    int LoadPrivateKey(const uint8_t* buffer, size_t size, std::string_view passphrase);
    int LoadPrivateKey(const std::filesystem::path& privateKeyFile, std::string_view passphrase);
    int LoadPrivateKeyText(std::string_view text, std::string_view passphrase = {});
    int SavePrivateKey(uint8_t* buffer, size_t& size, std::string_view passphrase);
    int SavePrivateKey(const std::filesystem::path& privateKeyFile, std::string_view passphrase);
    // Output as a string (a key text or, for kfBinary, raw DER bytes).
    int SavePrivateKeyText(std::string& text, std::string_view passphrase = {});

    // ---- public-key texts --------------------------------------------------
    int LoadPublicKey(const uint8_t* buffer, size_t size);
    int LoadPublicKey(const std::filesystem::path& publicKeyFile);
    int LoadPublicKeyText(std::string_view text);
    int SavePublicKey(uint8_t* buffer, size_t& size, TEOLMarker eol);
    int SavePublicKey(const std::filesystem::path& publicKeyFile, TEOLMarker eol);
    int SavePublicKeyText(std::string& text, TEOLMarker eol = TEOLMarker::emLF);

    // ---- SSH public-key blob -----------------------------------------------
    // Empty algName: the blob's own leading name decides.
    int LoadPublicKeyFromBlob(std::string_view algName, const uint8_t* buffer, size_t size);
    int LoadPublicKeyFromBlob(std::string_view algName, std::span<const uint8_t> blob) {
        return LoadPublicKeyFromBlob(algName, blob.data(), blob.size());
    }
    int SavePublicKeyToBlob(std::string& algName, uint8_t* buffer, size_t& size) const;
    // The cached blob (empty without a key).
    const std::vector<uint8_t>& PublicKeyBlob() const { return FSSHKeyBlob; }
    // The public key as X.509 SubjectPublicKeyInfo DER (empty without a key).
    const std::vector<uint8_t>& PublicKeyInfo() const { return FPublicKeyBlob; }
    // "ssh-rsa", "ssh-dss", "ecdsa-sha2-<curve>", "ssh-ed25519", or empty.
    std::string AlgorithmName() const;

    // ---- host-key signature --------------------------------------------------
    // Signs the exchange hash H: hashes it with the key's signature hash (SHA-1
    // for RSA and DSA, by curve for EC; rsaHash replaces it for RSA when given)
    // and returns the signature blob (string name, string signature); an RSA
    // signature carries rsaName ("ssh-rsa", or "rsa-sha2-256" / "rsa-sha2-512"
    // with the matching rsaHash). Empty on any failure. Does not modify the
    // key; safe from several threads.
    std::vector<uint8_t> SignExchangeHash(std::span<const uint8_t> exchangeHash,
                                          std::optional<TSSHHashAlgorithm> rsaHash = std::nullopt,
                                          std::string_view rsaName = "ssh-rsa") const;
    // The hash SignExchangeHash uses.
    TSSHHashAlgorithm SignatureHashAlgorithm() const;

    // ---- object operations ---------------------------------------------------
    // Installs the key held by a signing object (RSA, DSA or ECDSA) and keeps
    // the object as the key material.
    virtual void SetKeyMaterial(std::unique_ptr<TPublicKeyCrypto> material);
    virtual void SetIsPrivate(bool value) { FIsPrivate = value; }
    virtual void SetAlgorithm(int value) { FAlgorithm = value; }
    virtual bool IsExtractable() const { return true; }
    // Deep copy of every field into dest (Clone makes a new one).
    virtual void Copy(TSSHKey& dest) const;
    virtual void Clear();
    virtual std::unique_ptr<TSSHKey> Clone() const;
    virtual std::unique_ptr<TSSHKey> CreateObjectInstance() const;
    bool IsKeyValid() const;

    // ---- properties ------------------------------------------------------------
    int Algorithm() const { return FAlgorithm; }
    int Bits() const;
    const std::string& Comment() const { return FComment; }
    void SetComment(std::string_view value) { FComment = value; }
    const std::string& Subject() const { return FSubject; }
    void SetSubject(std::string_view value) { FSubject = value; }
    TSSHKeyFormat KeyFormat() const { return FKeyFormat; }
    void SetKeyFormat(TSSHKeyFormat value) { FKeyFormat = value; }
    int KeyProtectionAlgorithm() const { return FKeyProtectionAlgorithm; }
    // One of encDESCBC, enc3DESCBC, encAES128CBC, encAES192CBC, encAES256CBC,
    // or kSSHKeyProtectionDefault (DES-EDE3-CBC).
    void SetKeyProtectionAlgorithm(int value) { FKeyProtectionAlgorithm = value; }
    bool IsPrivate() const { return FIsPrivate; }
    bool IsPublic() const { return FIsPublic; }
    const std::vector<std::string>& Headers() const { return FHeaders; }
    std::vector<std::string>& Headers() { return FHeaders; }
    TPublicKeyCrypto* KeyMaterial() const { return FKeyMaterial.get(); }
    TCustomCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
    void SetCryptoProviderManager(TCustomCryptoProviderManager* manager) { FCryptoProviderManager = manager; }
    bool UsePlatformKeyGeneration() const { return FUsePlatformKeyGeneration; }
    void SetUsePlatformKeyGeneration(bool value) { FUsePlatformKeyGeneration = value; }

    // Number fields: unsigned big-endian, normalised (mpint bodies).
    const std::vector<uint8_t>& RSAPublicExponent() const { return FRSAPublicExponent; }
    const std::vector<uint8_t>& RSAPublicModulus() const { return FRSAPublicModulus; }
    const std::vector<uint8_t>& RSAPrivateExponent() const { return FRSAPrivateExponent; }
    const std::vector<uint8_t>& DSSP() const { return FDSSP; }
    const std::vector<uint8_t>& DSSQ() const { return FDSSQ; }
    const std::vector<uint8_t>& DSSG() const { return FDSSG; }
    const std::vector<uint8_t>& DSSY() const { return FDSSY; }
    const std::vector<uint8_t>& DSSX() const { return FDSSX; }
    int CurveID() const { return FCurveID; }
    const std::vector<uint8_t>& ECCD() const { return FECCD; }
    const std::vector<uint8_t>& ECCQX() const { return FECCQX; }
    const std::vector<uint8_t>& ECCQY() const { return FECCQY; }
    // The 32-byte Ed25519 public key (empty for other algorithms).
    const std::vector<uint8_t>& Ed25519PublicKey() const { return FEd25519Public; }
    // The private key as DER (PKCS#1, the DSA structure or SEC 1); empty for
    // a public-only key. Equals the kfBinary output.
    const std::vector<uint8_t>& PrivateKeyDER() const { return FKeyBlob; }

    // Fingerprints of the SSH public-key blob (empty without a key).
    std::vector<uint8_t> FingerprintMD5() const;
    std::vector<uint8_t> FingerprintSHA1() const;
    std::vector<uint8_t> FingerprintSHA256() const;
    // Lower-case hex pairs joined by ":" (47 and 59 characters).
    std::string FingerprintMD5String() const;
    std::string FingerprintSHA1String() const;
    // "SHA256:" and the digest in base64 without padding (50 characters): the
    // form OpenSSH, PuTTY (since 0.75) and WinSCP show a host key in.
    std::string FingerprintSHA256String() const;

    // Internal: the numbers of a whole key, as the format readers and writers
    // exchange them (see SSHKeyFormats.h).
    struct TParts;

private:
    int LoadPrivateKeyBytes(std::span<const uint8_t> data, std::string_view passphrase);
    int SavePrivateKeyBytes(std::vector<uint8_t>& out, std::string_view passphrase);
    int LoadPublicKeyBytes(std::span<const uint8_t> data);
    int SavePublicKeyBytes(std::vector<uint8_t>& out, TEOLMarker eol);
    // Installs a whole key (numbers, DER, blob, material); false when the
    // numbers do not make a usable key.
    bool Install(const TParts& parts, bool isPrivate);
    void ClearNumbers();
    // Forgets the numbers, the signing object and the algorithm.
    void DropKey();
    // Ends a load: on failure drops the key and returns rc; on success takes
    // the format, comment, subject and headers of `parts`.
    int FinishLoad(int rc, const TParts& parts, TSSHKeyFormat format, bool isPublic);
    void RebuildKeyMaterial();

    int FAlgorithm = kSSHKeyAlgorithmNone;
    std::vector<uint8_t> FKeyBlob;
    std::vector<uint8_t> FPublicKeyBlob;
    bool FIsPrivate = false;
    bool FIsPublic = false;
    std::string FComment;
    std::string FSubject;
    std::vector<std::string> FHeaders;
    TSSHKeyFormat FKeyFormat = TSSHKeyFormat::kfOpenSSH;
    std::vector<uint8_t> FRSAPublicExponent, FRSAPrivateExponent, FRSAPublicModulus;
    std::vector<uint8_t> FDSSP, FDSSQ, FDSSG, FDSSY, FDSSX;
    int FCurveID = -1;
    std::vector<uint8_t> FECCD, FECCQX, FECCQY;
    std::vector<uint8_t> FEd25519Public;
    std::vector<uint8_t> FSSHKeyBlob;
    std::unique_ptr<TPublicKeyCrypto> FKeyMaterial;
    int FKeyProtectionAlgorithm = kSSHKeyProtectionDefault;
    bool FUsePlatformKeyGeneration = false;
    TCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
};

// Fingerprint text: lower-case hex pairs joined by ":".
std::string SSHFingerprintString(std::span<const uint8_t> digest);
// "SHA256:" and the unpadded base64 of the SHA-256 of a public-key blob (the
// form OpenSSH shows); empty for an empty blob.
std::string SSHFingerprintSHA256(std::span<const uint8_t> blob);

}  // namespace pellbox
