#pragma once
// Keys and signatures of the "publickey" and "hostbased" methods: the key a
// request names (from its algorithm name and key blob) and the check of the
// signature over the request's signed data.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace pellbox {

class TSSHKey;

// The signature algorithms "publickey" accepts, as announced in the
// "server-sig-algs" extension (RFC 8308).
inline constexpr const char* kAuthSignatureAlgorithms =
    "ssh-ed25519,rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "ssh-dss";

// The key of a request: "ssh-rsa", "ssh-dss", "ecdsa-sha2-<curve>", "ssh-ed25519" (the blob's
// own name must be the algorithm), "rsa-sha2-256" / "rsa-sha2-512" (RFC 8332:
// an "ssh-rsa" blob) or "x509v3-sign-rsa" / "x509v3-sign-dss"
// (the blob is a DER certificate holding a key of that kind). Null for any
// other algorithm or a malformed blob.
std::unique_ptr<TSSHKey> KeyFromAuthBlob(const std::string& algorithm, std::span<const uint8_t> blob);

// True when `signature` (string algorithm name, string signature data) is a
// valid signature of `signedData` under `key` for `algorithm`. Any fault is
// an invalid signature.
bool VerifyAuthSignature(const std::string& algorithm, const TSSHKey& key, std::span<const uint8_t> signedData,
                         std::span<const uint8_t> signature);

}  // namespace pellbox
