#pragma once
// The user-authentication service of the server engine (RFC 4252): the
// methods "none", "password", "publickey", "hostbased" and
// "keyboard-interactive", decided through the engine's authentication events,
// with the failure list in the configured order, the banner and the success
// that opens the connection service. One object per engine; it registers the
// handlers of messages 50 and 61.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wire/Wire.h"

namespace pellbox {

class TSSHKey;
class TSSHServer;

enum class TSSHAuthOrder : int { aoDefault = 0, aoKbdIntLast = 1, aoCustom = 2 };
enum class TSSHBannerSendStage : int { bssBeforeAuth = 0, bssAfterSuccess = 1 };

// How a "publickey" request of a method the mask allows was answered.
enum class TSSHPublicKeyResult : int {
    pkrQueryAccepted = 0,     // no signature, the key may be used: SSH_MSG_USERAUTH_PK_OK
    pkrQueryRefused = 1,      // no signature, not this key (or not this user)
    pkrSignatureValid = 2,    // signed by an accepted key: the login succeeds
    pkrKeyRefused = 3,        // signed, but the key (or the user) is not accepted
    pkrSignatureInvalid = 4,  // an accepted key, but the signature does not verify
};

class TSSHUserAuthService {
public:
    // A connection is ended after this many refused requests (requests of a
    // method the mask allows; the "none" request that asks for the method list
    // is never one of them).
    static constexpr int kMaxRefusedRequests = 6;
    // "publickey" requests without a signature for keys that are not accepted
    // are only questions (clients offer the keys they have one by one) and are
    // not refusals; beyond this many on one connection each counts as one.
    static constexpr int kFreeKeyQueries = 32;

    explicit TSSHUserAuthService(TSSHServer& server);
    ~TSSHUserAuthService();

    // Open: a new connection starts with no user and no accepted keys.
    void Reset();

    // Checks of a secret wait for their turn outside the engine's lock. With
    // QueueChecks on, a "password" request (allowed or not) and a
    // keyboard-interactive answer are read and then queued: the engine reads
    // nothing more until RunQueuedCheck raises their events and sends the
    // answer. Off: they are checked at once.
    bool QueueChecks = false;
    bool CheckQueued() const { return FQueued != TQueued::None; }
    void RunQueuedCheck();
    // The connection ends: a queued check is dropped and the secrets received
    // are overwritten.
    void ForgetSecrets();

    int AuthenticationTypes = 30;
    TSSHAuthOrder AuthOrder = TSSHAuthOrder::aoDefault;
    // Priorities for aoCustom, by the position of the method's bit (1 -> 0 ... 16 -> 4).
    std::array<int, 5> AuthPriorities{};
    TSSHBannerSendStage BannerSendStage = TSSHBannerSendStage::bssAfterSuccess;
    std::vector<uint8_t> ChangePwdPrompt;

    const std::string& UserName() const { return FUserName; }
    int LastMethod() const { return FLastMethod; }
    int RefusedRequests() const { return FRefused; }
    // The comma-separated method names of the mask in the configured order.
    std::string MethodList() const;
    // The value of a method name (table of RFC 4252 names; -1 for any other).
    static int MethodValue(const std::string& name);

private:
    enum class TQueued { None, Password, PasswordNotAllowed, KeyboardResponse };

    void HandleRequest(TWireReader& body);
    void HandleInfoResponse(TWireReader& body);

    // Reads the fields of a "password" request into FChangePassword, FPassword
    // and FNewPassword.
    void ReadPassword(TWireReader& body);
    void Queue(TQueued check);
    void CheckPassword();
    void CheckPasswordNotAllowed();
    void CheckKeyboardResponse();
    // Overwrites the received secrets, then forgets them.
    void WipeSecrets();
    // allowed: OnAuthAttempt let the user try; otherwise the request is read
    // and answered like one for a key that is not accepted.
    void PublicKey(TWireReader& body, bool allowed);
    // The verdict on a request's key: from the connection's accepted keys or
    // OnAuthPublicKey.
    bool AcceptPublicKey(const TSSHKey* key);
    void Hostbased(TWireReader& body);
    void KeyboardInteractive(TWireReader& body);
    void SendInfoRequest(const std::string& name, const std::string& instruction,
                         const std::vector<std::string>& prompts, std::vector<bool>& echoes);

    // Signed data of a "publickey" or "hostbased" request: the session
    // identifier and the request's fields up to the signature, as received.
    std::vector<uint8_t> SignedData(std::span<const uint8_t> requestUpToSignature) const;

    void Success();
    void Failure(bool partialSuccess);
    void SendBanner();

    TSSHServer& FServer;
    std::string FUserName;
    // The secrets of the request under way: the password (the old one of a
    // change request), the new one, and keyboard-interactive answers. Wiped
    // once the request is answered.
    bool FChangePassword = false;
    std::string FPassword;
    std::string FNewPassword;
    std::vector<std::string> FResponses;
    std::vector<std::string> FAnsweredRequests;
    TQueued FQueued = TQueued::None;
    std::string FClientUserName;
    std::string FClientHostName;
    int FLastMethod = -1;
    std::string FAlgName;
    std::vector<uint8_t> FKeyBlob;
    std::vector<std::string> FPassedKeys;
    std::vector<std::string> FKeyboardRequests;
    int FRefused = 0;
    int FRefusedKeyQueries = 0;
    TWireWriter FOut;
};

}  // namespace pellbox
