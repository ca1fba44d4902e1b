#pragma once
// The public keys that may log in, read from text in OpenSSH's
// authorized_keys line format: key type, base64 key blob, optional comment.
// Blank lines and lines starting with "#" are ignored. Supported key types:
// "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
// "ecdsa-sha2-nistp521" and "ssh-rsa" (at least 1024 bits). A line with
// options before the key type, another key type or damaged key data is
// skipped and reported with its line number and what is wrong with it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellbox {

struct TAuthorizedKey {
    std::string Algorithm;      // the key type, as the line names it
    std::vector<uint8_t> Blob;  // the SSH public-key blob
    std::string Comment;        // the rest of the line (may be empty)
    std::string Fingerprint;    // "SHA256:" and the unpadded base64 of the blob's SHA-256
    int Line = 0;               // 1-based line number in the text
};

// A line that was skipped, and why.
struct TAuthorizedKeysProblem {
    int Line = 0;
    std::string Reason;
};

class TAuthorizedKeys {
public:
    // Keys beyond this many are skipped (and reported): the list is held by
    // every check.
    static constexpr size_t kMaxKeys = 1000;
    // Longer lines are skipped (a 16384-bit RSA key takes about 2.8 KB).
    static constexpr size_t kMaxLineLength = 16 * 1024;

    TAuthorizedKeys() = default;
    // Reads every line of `text`; lines that cannot be used go to `problems`.
    static TAuthorizedKeys Parse(std::string_view text, std::vector<TAuthorizedKeysProblem>* problems = nullptr);

    bool Empty() const { return FKeys.empty(); }
    size_t Count() const { return FKeys.size(); }
    const std::vector<TAuthorizedKey>& Keys() const { return FKeys; }
    // The entry whose blob is exactly `blob`, or null.
    const TAuthorizedKey* Find(std::span<const uint8_t> blob) const;

private:
    std::vector<TAuthorizedKey> FKeys;
};

}  // namespace pellbox
