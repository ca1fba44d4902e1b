// The data module's public-key login: the list of keys from the settings, the
// decision on a client's key and the log lines of each request.

#include "config/ConfObj.h"
#include "controller/USrvDMHandlers.h"
#include "ssh/keys/SSHAuthorizedKeys.h"
#include "ssh/keys/SSHKeys.h"

namespace pellbox {

namespace {

// "1 key", "2 keys".
std::string KeysCounted(size_t n) { return std::to_string(n) + (n == 1 ? " authorized key" : " authorized keys"); }

}  // namespace

std::shared_ptr<const TAuthorizedKeys> TSrvDMHandlers::AuthorizedKeys() const {
    std::lock_guard lock(FKeysLock);
    return FAuthorizedKeys;
}

bool TSrvDMHandlers::LoadAuthorizedKeys() {
    const std::string text = FSettings.AuthorizedKeys();
    std::vector<TAuthorizedKeysProblem> problems;
    auto keys = std::make_shared<TAuthorizedKeys>(TAuthorizedKeys::Parse(text, &problems));
    for (const TAuthorizedKeysProblem& problem : problems)
        LogLine("# Authorized keys, line " + std::to_string(problem.Line) + ": " + ClientLogText(problem.Reason) +
                    "; the line is skipped",
                clLogRefusal);
    const bool any = !keys->Empty();
    if (any)
        LogLine("# Public-key login: " + KeysCounted(keys->Count()) + " for " + ClientLogText(FSettings.Username()),
                clLogBlack);
    else if (!problems.empty())
        LogLine("# Public-key login: no usable key in the list, so only the password logs in", clLogRefusal);
    std::lock_guard lock(FKeysLock);
    FAuthorizedKeys = any ? std::move(keys) : nullptr;
    return any;
}

void TSrvDMHandlers::AuthPublicKey(ISSHSessionContext&, const std::string& username, const TSSHKey& key,
                                   bool& accept) {
    const auto keys = AuthorizedKeys();
    accept = keys != nullptr && username == FSettings.Username() && keys->Find(key.PublicKeyBlob()) != nullptr;
}

void TSrvDMHandlers::AuthPublicKeyResult(ISSHSessionContext&, const std::string& username,
                                         const std::string& algorithm, const TSSHKey* key,
                                         TSSHPublicKeyResult result) {
    const std::string shown = ClientLogText(username);
    std::string keyText;
    if (key == nullptr) {
        keyText = "a key of the unsupported type " + ClientLogText(algorithm);
    } else {
        keyText = "public key " + key->FingerprintSHA256String();
        const auto keys = AuthorizedKeys();
        const TAuthorizedKey* known = keys != nullptr ? keys->Find(key->PublicKeyBlob()) : nullptr;
        if (known != nullptr && !known->Comment.empty()) keyText += " (" + ClientLogText(known->Comment) + ")";
    }
    const bool signedRequest = result != TSSHPublicKeyResult::pkrQueryAccepted &&
                               result != TSSHPublicKeyResult::pkrQueryRefused;
    LogLine((signedRequest ? "> Public key authentication for user: " : "> Public key query for user: ") + shown +
                ", " + keyText,
            clLogRequest);
    switch (result) {
        case TSSHPublicKeyResult::pkrQueryAccepted:
            LogLine("< " + shown + " may use this key; its signature is asked for", clLogSuccess);
            break;
        case TSSHPublicKeyResult::pkrQueryRefused:
            LogLine("< Not an authorized key for " + shown, clLogRefusal);
            break;
        case TSSHPublicKeyResult::pkrSignatureValid:
            LogLine("< " + shown + " has successfully logged in", clLogSuccess);
            break;
        case TSSHPublicKeyResult::pkrKeyRefused:
            LogLine("< " + shown + " login rejected, not an authorized key", clLogRefusal);
            break;
        case TSSHPublicKeyResult::pkrSignatureInvalid:
            LogLine("< " + shown + " login rejected, wrong signature", clLogRefusal);
            break;
    }
}

}  // namespace pellbox
