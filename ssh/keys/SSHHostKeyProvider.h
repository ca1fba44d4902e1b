#pragma once
// What the key exchange needs from the host keys: find a key that serves a
// host-key algorithm, give its public blob (K_S), and sign an exchange hash.
// The engine reaches the key storage through this interface, so the transport
// does not depend on how keys are stored.

#include <cstdint>
#include <span>
#include <vector>

#include "ssh/SSHCommon.h"

namespace pellbox {

class ISSHHostKeyProvider {
public:
    virtual ~ISSHHostKeyProvider() = default;

    // Position of the first key that serves the host-key algorithm index
    // (index into the public-key algorithm table), or -1.
    virtual int FindHostKey(int publicKeyAlgorithm) const = 0;

    // The SSH public-key blob of the key at position; false when the position is
    // invalid or the key cannot produce one.
    virtual bool HostKeyBlob(int position, std::vector<uint8_t>& blob) const = 0;

    // Signs the exchange hash H with the key at position for the negotiated
    // host-key algorithm and returns the whole signature blob (string
    // algorithm name, string signature). "rsa-sha2-256" and "rsa-sha2-512"
    // sign with that hash under that name; for the others kexHash is the
    // exchange hash of the negotiated method and useKexHashForInnerHash mirrors
    // the engine's UseKexHashAlgorithmForInnerHash setting. False on failure.
    virtual bool SignExchangeHash(int position, int publicKeyAlgorithm, std::span<const uint8_t> exchangeHash,
                                  TSSHKexHash kexHash, bool useKexHashForInnerHash,
                                  std::vector<uint8_t>& signatureBlob) const = 0;
};

}  // namespace pellbox
