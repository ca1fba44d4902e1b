#include "ssh/keys/SSHAuthorizedKeys.h"

#include <algorithm>
#include <optional>

#include "crypto/TextEncoding.h"
#include "ssh/keys/SSHKeys.h"

namespace pellbox {

namespace {

constexpr const char* kSupportedTypes[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                           "ecdsa-sha2-nistp521", "ssh-rsa"};
constexpr int kMinRSABits = 1024;

bool IsSupportedType(std::string_view type) {
    return std::find(std::begin(kSupportedTypes), std::end(kSupportedTypes), type) != std::end(kSupportedTypes);
}

// Names OpenSSH uses for keys: types of its own, certificates and security keys.
bool LooksLikeKeyType(std::string_view token) {
    return token.rfind("ssh-", 0) == 0 || token.rfind("ecdsa-", 0) == 0 || token.rfind("sk-", 0) == 0 ||
           token.find("@openssh.com") != std::string_view::npos;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The next blank-separated word of `text`, which is advanced past it.
std::string_view NextWord(std::string_view& text) {
    text = Trim(text);
    size_t end = 0;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    std::string_view word = text.substr(0, end);
    text = Trim(text.substr(end));
    return word;
}

// Text from the line for a message: printable ASCII, shortened.
std::string Quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (text.size() > 40) out += "...";
    return out + "\"";
}

// Why a line's key cannot be used, or nullopt when `key` holds it.
std::optional<std::string> LoadKey(std::string_view type, std::string_view data, TSSHKey& key) {
    if (data.empty()) return "the key data after " + std::string(type) + " is missing";
    const auto blob = Base64Decode(data, {});
    if (!blob) return "the key data is not valid base64";
    const int rc = key.LoadPublicKeyFromBlob("", *blob);
    if (rc != kSSHKeyOK) return "the key data is not a valid " + std::string(type) + " key";
    if (key.AlgorithmName() != type)
        return "the key data holds a " + key.AlgorithmName() + " key, not " + std::string(type);
    if (!key.IsKeyValid()) return "the key data is not a valid " + std::string(type) + " key";
    if (key.Algorithm() == kSSHKeyAlgorithmRSA && key.Bits() < kMinRSABits)
        return "the RSA key has " + std::to_string(key.Bits()) + " bits; at least " + std::to_string(kMinRSABits) +
               " are needed";
    return std::nullopt;
}

// Why a line whose first word is no supported key type is refused.
std::string RefusalOfFirstWord(std::string_view first, std::string_view rest) {
    // Options come before the key type: a supported type further on tells them.
    for (std::string_view words = rest; !words.empty();) {
        const std::string_view word = NextWord(words);
        if (IsSupportedType(word))
            return "options before the key type (" + Quoted(first) +
                   ") are not supported; remove them to use this key";
    }
    if (LooksLikeKeyType(first)) return "the key type " + Quoted(first) + " is not supported";
    return "not a public key line (it starts with " + Quoted(first) + ")";
}

}  // namespace

TAuthorizedKeys TAuthorizedKeys::Parse(std::string_view text, std::vector<TAuthorizedKeysProblem>* problems) {
    TAuthorizedKeys out;
    const auto report = [problems](int line, std::string reason) {
        if (problems != nullptr) problems->push_back({line, std::move(reason)});
    };
    int lineNumber = 0;
    bool reportedFull = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        if (line.size() > kMaxLineLength) {
            report(lineNumber, "the line is longer than " + std::to_string(kMaxLineLength) + " characters");
            continue;
        }
        line = Trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (out.FKeys.size() >= kMaxKeys) {
            if (!reportedFull)
                report(lineNumber, "more than " + std::to_string(kMaxKeys) + " keys; this line and the rest are skipped");
            reportedFull = true;
            continue;
        }
        std::string_view rest = line;
        const std::string_view type = NextWord(rest);
        if (!IsSupportedType(type)) {
            report(lineNumber, RefusalOfFirstWord(type, rest));
            continue;
        }
        const std::string_view data = NextWord(rest);
        TSSHKey key;
        if (const auto why = LoadKey(type, data, key)) {
            report(lineNumber, *why);
            continue;
        }
        const std::vector<uint8_t>& blob = key.PublicKeyBlob();
        if (const TAuthorizedKey* earlier = out.Find(blob)) {
            report(lineNumber, "the same key as line " + std::to_string(earlier->Line));
            continue;
        }
        TAuthorizedKey entry;
        entry.Algorithm = std::string(type);
        entry.Blob = blob;
        entry.Comment = std::string(rest);
        entry.Fingerprint = key.FingerprintSHA256String();
        entry.Line = lineNumber;
        out.FKeys.push_back(std::move(entry));
    }
    return out;
}

const TAuthorizedKey* TAuthorizedKeys::Find(std::span<const uint8_t> blob) const {
    for (const TAuthorizedKey& key : FKeys)
        if (std::equal(key.Blob.begin(), key.Blob.end(), blob.begin(), blob.end())) return &key;
    return nullptr;
}

}  // namespace pellbox
