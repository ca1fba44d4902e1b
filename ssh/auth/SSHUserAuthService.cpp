#include "ssh/auth/SSHUserAuthService.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "crypto/CryptoCommon.h"
#include "crypto/HashFunction.h"
#include "crypto/TextEncoding.h"
#include "ssh/SSHServer.h"
#include "ssh/auth/SSHAuthSignature.h"
#include "ssh/keys/SSHKeys.h"

namespace pellbox {

namespace {

constexpr size_t kMaxField = 32768;

struct TMethod {
    int Value;
    const char* Name;
};
// The order used by aoKbdIntLast and, for equal priorities, by aoCustom.
constexpr TMethod kKbdIntLastOrder[] = {
    {sshauth::PUBLICKEY, "publickey"},
    {sshauth::PASSWORD, "password"},
    {sshauth::HOSTBASED, "hostbased"},
    {sshauth::KEYBOARD_INTERACTIVE, "keyboard-interactive"},
};
constexpr TMethod kDefaultOrder[] = {
    {sshauth::PASSWORD, "password"},
    {sshauth::PUBLICKEY, "publickey"},
    {sshauth::KEYBOARD_INTERACTIVE, "keyboard-interactive"},
    {sshauth::HOSTBASED, "hostbased"},
};

int PriorityIndex(int value) {
    switch (value) {
        case 1: return 0;
        case sshauth::PUBLICKEY: return 1;
        case sshauth::PASSWORD: return 2;
        case sshauth::HOSTBASED: return 3;
        case sshauth::KEYBOARD_INTERACTIVE: return 4;
        default: return -1;
    }
}

// Overwrites a text that held a secret, then empties it.
void Wipe(std::string& text) {
    if (!text.empty()) SecureZero(text.data(), text.size());
    text.clear();
}

// A secret from the wire as text, without a copy left behind.
void AssignSecret(const TSSHServer& server, std::span<const uint8_t> bytes, std::string& secret) {
    std::string text = server.BytesToText(bytes);
    Wipe(secret);
    secret.assign(text);
    Wipe(text);
}

std::vector<std::string> SplitSubmethods(const std::string& text) {
    std::vector<std::string> out;
    for (std::string& item : SplitNameList(text)) {
        const size_t first = item.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        const size_t last = item.find_last_not_of(' ');
        out.push_back(item.substr(first, last - first + 1));
    }
    return out;
}

}  // namespace

TSSHUserAuthService::TSSHUserAuthService(TSSHServer& server) : FServer(server) {
    FServer.RegisterHandler(sshmsg::USERAUTH_REQUEST, [this](TWireReader& body) { HandleRequest(body); });
    FServer.RegisterHandler(sshmsg::USERAUTH_INFO_RESPONSE, [this](TWireReader& body) { HandleInfoResponse(body); });
}

TSSHUserAuthService::~TSSHUserAuthService() { WipeSecrets(); }

void TSSHUserAuthService::WipeSecrets() {
    FChangePassword = false;
    Wipe(FPassword);
    Wipe(FNewPassword);
    for (std::string& response : FResponses) Wipe(response);
    FResponses.clear();
    FAnsweredRequests.clear();
}

void TSSHUserAuthService::ForgetSecrets() {
    FQueued = TQueued::None;
    WipeSecrets();
}

void TSSHUserAuthService::Reset() {
    ForgetSecrets();
    FUserName.clear();
    FClientUserName.clear();
    FClientHostName.clear();
    FLastMethod = -1;
    FAlgName.clear();
    FKeyBlob.clear();
    FPassedKeys.clear();
    FKeyboardRequests.clear();
    FRefused = 0;
    FRefusedKeyQueries = 0;
}

int TSSHUserAuthService::MethodValue(const std::string& name) {
    if (name == "none") return sshauth::NONE;
    if (name == "publickey") return sshauth::PUBLICKEY;
    if (name == "password") return sshauth::PASSWORD;
    if (name == "hostbased") return sshauth::HOSTBASED;
    if (name == "keyboard-interactive") return sshauth::KEYBOARD_INTERACTIVE;
    return sshauth::UNKNOWN;
}

std::string TSSHUserAuthService::MethodList() const {
    std::vector<TMethod> order;
    if (AuthOrder == TSSHAuthOrder::aoDefault) {
        order.assign(std::begin(kDefaultOrder), std::end(kDefaultOrder));
    } else {
        order.assign(std::begin(kKbdIntLastOrder), std::end(kKbdIntLastOrder));
        if (AuthOrder == TSSHAuthOrder::aoCustom)
            std::stable_sort(order.begin(), order.end(), [this](const TMethod& a, const TMethod& b) {
                return AuthPriorities[size_t(PriorityIndex(a.Value))] > AuthPriorities[size_t(PriorityIndex(b.Value))];
            });
    }
    std::string list;
    for (const TMethod& m : order) {
        if ((AuthenticationTypes & m.Value) == 0) continue;
        if (!list.empty()) list += ',';
        list += m.Name;
    }
    return list;
}

// ---- Requests ------------------------------------------------------------------------------

void TSSHUserAuthService::HandleRequest(TWireReader& body) {
    const auto user = body.ReadStringBytes(kMaxField);
    const std::string service = body.ReadString(kMaxField);
    const std::string method = body.ReadString(kMaxField);
    FUserName = FServer.BytesToText(user);
    FLastMethod = MethodValue(method);
    if (service != "ssh-connection") {
        body.ReadRest();
        Failure(false);
        return;
    }
    // "none" (0) is never allowed; an unknown name (-1) has every bit set.
    const bool inMask = (FLastMethod & AuthenticationTypes) > 0;
    bool accept = false;
    if (inMask && FServer.OnAuthAttempt) FServer.OnAuthAttempt(FServer, FUserName, FLastMethod, accept);
    if (!FServer.Active()) return;
    if (!accept && inMask && FLastMethod == sshauth::PUBLICKEY) {
        // Like a key that is not accepted, for the same reason as below.
        PublicKey(body, false);
        return;
    }
    if (!accept) {
        // A password for a user who may not try is read and answered like a
        // wrong one (see CheckPasswordNotAllowed), so that neither the answer
        // nor its timing tells whether the user exists.
        const bool password = inMask && FLastMethod == sshauth::PASSWORD;
        if (password)
            ReadPassword(body);
        else
            body.ReadRest();
        if (inMask && FServer.OnAuthFailed) FServer.OnAuthFailed(FServer, FLastMethod);
        if (!FServer.Active()) return;
        if (password) {
            Queue(TQueued::PasswordNotAllowed);
            return;
        }
        if (FLastMethod == sshauth::NONE && BannerSendStage == TSSHBannerSendStage::bssBeforeAuth &&
            FServer.OnAuthBanner)
            SendBanner();
        if (inMask) ++FRefused;
        Failure(false);
        return;
    }
    switch (FLastMethod) {
        case sshauth::PASSWORD:
            ReadPassword(body);
            Queue(TQueued::Password);
            break;
        case sshauth::PUBLICKEY: PublicKey(body, true); break;
        case sshauth::HOSTBASED: Hostbased(body); break;
        case sshauth::KEYBOARD_INTERACTIVE: KeyboardInteractive(body); break;
        default:
            body.ReadRest();
            ++FRefused;
            Failure(false);
            break;
    }
}

void TSSHUserAuthService::ReadPassword(TWireReader& body) {
    FChangePassword = body.ReadBoolean();
    AssignSecret(FServer, body.ReadStringBytes(kMaxField), FPassword);
    if (FChangePassword) AssignSecret(FServer, body.ReadStringBytes(kMaxField), FNewPassword);
    body.ExpectEnd("password request");
}

void TSSHUserAuthService::Queue(TQueued check) {
    FQueued = check;
    if (!QueueChecks) RunQueuedCheck();
}

void TSSHUserAuthService::RunQueuedCheck() {
    const TQueued check = std::exchange(FQueued, TQueued::None);
    switch (check) {
        case TQueued::Password: CheckPassword(); break;
        case TQueued::PasswordNotAllowed: CheckPasswordNotAllowed(); break;
        case TQueued::KeyboardResponse: CheckKeyboardResponse(); break;
        case TQueued::None: break;
    }
    WipeSecrets();
}

void TSSHUserAuthService::CheckPassword() {
    bool accept = false;
    if (!FChangePassword) {
        bool forceChange = false;
        if (FServer.OnAuthPassword) FServer.OnAuthPassword(FServer, FUserName, FPassword, accept, forceChange);
        if (!FServer.Active()) return;
        if (accept && forceChange) {
            FOut.Clear();
            FOut.WriteByte(sshmsg::USERAUTH_PASSWD_CHANGEREQ).WriteString(ChangePwdPrompt).WriteString("");
            FServer.SendPayload(FOut.Data());
            return;
        }
    } else {
        if (FServer.OnAuthPasswordChange)
            FServer.OnAuthPasswordChange(FServer, FUserName, FPassword, FNewPassword, accept);
        if (!FServer.Active()) return;
    }
    if (accept) {
        Success();
    } else {
        ++FRefused;
        Failure(false);
    }
}

// The user was refused before the password was looked at. It is answered like a
// wrong password all the same: a plain password goes to OnAuthPasswordNotAllowed,
// whose handler spends what a check costs; a change request, which no check
// answers here either, is just refused.
void TSSHUserAuthService::CheckPasswordNotAllowed() {
    if (!FChangePassword && FServer.OnAuthPasswordNotAllowed)
        FServer.OnAuthPasswordNotAllowed(FServer, FUserName, FPassword);
    if (!FServer.Active()) return;
    ++FRefused;
    Failure(false);
}

std::vector<uint8_t> TSSHUserAuthService::SignedData(std::span<const uint8_t> requestUpToSignature) const {
    TWireWriter w(FServer.SessionID().size() + requestUpToSignature.size() + 8);
    w.WriteString(FServer.SessionID()).WriteBytes(requestUpToSignature);
    return w.Take();
}

bool TSSHUserAuthService::AcceptPublicKey(const TSSHKey* key) {
    // Keys already accepted for this user on this connection need no new event.
    const std::string cacheKey = FUserName + HexEncode(THashFunction::Hash(THashAlgorithm::haMD5, FKeyBlob), false);
    if (std::find(FPassedKeys.begin(), FPassedKeys.end(), cacheKey) != FPassedKeys.end()) return true;
    bool accept = false;
    if (key != nullptr && FServer.OnAuthPublicKey) {
        FServer.OnAuthPublicKey(FServer, FUserName, *key, accept);
        if (accept) FPassedKeys.push_back(cacheKey);
    }
    return accept;
}

void TSSHUserAuthService::PublicKey(TWireReader& body, bool allowed) {
    // Offsets in the payload, whose message number is outside the body.
    const size_t flagAt = body.Position() + 1;
    const bool hasSignature = body.ReadBoolean();
    FAlgName = body.ReadString(kMaxField);
    const auto blob = body.ReadStringBytes(kMaxField);
    FKeyBlob.assign(blob.begin(), blob.end());
    const size_t signatureAt = body.Position() + 1;
    std::span<const uint8_t> signature;
    if (hasSignature) signature = body.ReadStringBytes(kMaxField);
    body.ExpectEnd("publickey request");

    const std::unique_ptr<TSSHKey> key = KeyFromAuthBlob(FAlgName, FKeyBlob);
    const bool accept = allowed && AcceptPublicKey(key.get());
    if (!FServer.Active()) return;
    TSSHPublicKeyResult result;
    if (!accept) {
        result = hasSignature ? TSSHPublicKeyResult::pkrKeyRefused : TSSHPublicKeyResult::pkrQueryRefused;
    } else if (!hasSignature) {
        result = TSSHPublicKeyResult::pkrQueryAccepted;
    } else {
        // The signed data repeats the request with the has-signature flag as true.
        TWireWriter request;
        const auto payload = FServer.CurrentPayload();
        request.WriteBytes(payload.subspan(0, flagAt)).WriteBoolean(true).WriteBytes(
            payload.subspan(flagAt + 1, signatureAt - flagAt - 1));
        result = key && VerifyAuthSignature(FAlgName, *key, SignedData(request.Data()), signature)
                     ? TSSHPublicKeyResult::pkrSignatureValid
                     : TSSHPublicKeyResult::pkrSignatureInvalid;
    }
    if (FServer.OnAuthPublicKeyResult) FServer.OnAuthPublicKeyResult(FServer, FUserName, FAlgName, key.get(), result);
    if (!FServer.Active()) return;
    if (!allowed && FServer.OnAuthFailed) FServer.OnAuthFailed(FServer, FLastMethod);
    if (!FServer.Active()) return;
    switch (result) {
        case TSSHPublicKeyResult::pkrQueryAccepted:
            FOut.Clear();
            FOut.WriteByte(sshmsg::USERAUTH_PK_OK).WriteString(FAlgName).WriteString(FKeyBlob);
            FServer.SendPayload(FOut.Data());
            return;
        case TSSHPublicKeyResult::pkrSignatureValid:
            Success();
            return;
        case TSSHPublicKeyResult::pkrQueryRefused:
            if (++FRefusedKeyQueries > kFreeKeyQueries) ++FRefused;
            break;
        case TSSHPublicKeyResult::pkrKeyRefused:
        case TSSHPublicKeyResult::pkrSignatureInvalid:
            ++FRefused;
            break;
    }
    Failure(false);
}

void TSSHUserAuthService::Hostbased(TWireReader& body) {
    FAlgName = body.ReadString(kMaxField);
    const auto blob = body.ReadStringBytes(kMaxField);
    FKeyBlob.assign(blob.begin(), blob.end());
    const auto host = body.ReadStringBytes(kMaxField);
    FClientHostName = Latin1ToUtf8(host);
    FClientUserName = FServer.BytesToText(body.ReadStringBytes(kMaxField));
    const size_t signatureAt = body.Position() + 1;
    const auto signature = body.ReadStringBytes(kMaxField);
    body.ExpectEnd("hostbased request");
    bool accept = false;
    std::unique_ptr<TSSHKey> key;
    if (FServer.OnAuthHostbased) {
        key = KeyFromAuthBlob(FAlgName, FKeyBlob);
        if (key) FServer.OnAuthHostbased(FServer, FUserName, FClientUserName, FClientHostName, *key, accept);
        if (!FServer.Active()) return;
    }
    if (accept && VerifyAuthSignature(FAlgName, *key, SignedData(FServer.CurrentPayload().subspan(0, signatureAt)),
                                      signature)) {
        Success();
    } else {
        ++FRefused;
        Failure(false);
    }
}

void TSSHUserAuthService::KeyboardInteractive(TWireReader& body) {
    body.ReadStringBytes(kMaxField);  // language tag
    const std::string submethods = FServer.BytesToText(body.ReadStringBytes(kMaxField));
    body.ExpectEnd("keyboard-interactive request");
    if (!FServer.OnAuthKeyboard) {
        ++FRefused;
        Failure(false);
        return;
    }
    FKeyboardRequests.clear();
    std::string name, instruction;
    std::vector<bool> echoes;
    FServer.OnAuthKeyboard(FServer, FUserName, SplitSubmethods(submethods), name, instruction, FKeyboardRequests,
                           echoes);
    if (!FServer.Active()) return;
    if (FKeyboardRequests.empty()) {
        ++FRefused;
        Failure(false);
        return;
    }
    SendInfoRequest(name, instruction, FKeyboardRequests, echoes);
}

void TSSHUserAuthService::SendInfoRequest(const std::string& name, const std::string& instruction,
                                          const std::vector<std::string>& prompts, std::vector<bool>& echoes) {
    echoes.resize(prompts.size(), false);
    FOut.Clear();
    FOut.WriteByte(sshmsg::USERAUTH_INFO_REQUEST)
        .WriteString(FServer.TextToBytes(name))
        .WriteString(FServer.TextToBytes(instruction))
        .WriteString("")
        .WriteUInt32(uint32_t(prompts.size()));
    for (size_t i = 0; i < prompts.size(); ++i) FOut.WriteString(FServer.TextToBytes(prompts[i])).WriteBoolean(echoes[i]);
    FServer.SendPayload(FOut.Data());
}

void TSSHUserAuthService::HandleInfoResponse(TWireReader& body) {
    // Answers only while a keyboard-interactive exchange is under way.
    if (FLastMethod != sshauth::KEYBOARD_INTERACTIVE || FKeyboardRequests.empty()) {
        body.ReadRest();
        return;
    }
    const uint32_t count = body.ReadUInt32();
    if (count > body.Remaining() / 4) throw EWireError("Too many responses");
    FResponses.clear();
    FResponses.reserve(count);
    for (uint32_t i = 0; i < count; ++i) AssignSecret(FServer, body.ReadStringBytes(kMaxField), FResponses.emplace_back());
    body.ExpectEnd("information response");
    FAnsweredRequests = std::move(FKeyboardRequests);
    FKeyboardRequests.clear();
    Queue(TQueued::KeyboardResponse);
}

void TSSHUserAuthService::CheckKeyboardResponse() {
    std::string name, instruction;
    std::vector<bool> echoes;
    bool accept = false;
    if (FServer.OnAuthKeyboardResponse)
        FServer.OnAuthKeyboardResponse(FServer, FAnsweredRequests, FResponses, name, instruction, FKeyboardRequests,
                                       echoes, accept);
    if (!FServer.Active()) return;
    if (accept) {
        Success();
    } else if (FKeyboardRequests.empty()) {
        ++FRefused;
        Failure(false);
    } else {
        SendInfoRequest(name, instruction, FKeyboardRequests, echoes);
    }
}

// ---- Answers --------------------------------------------------------------------------------

void TSSHUserAuthService::SendBanner() {
    std::string banner, language = "en-US";
    FServer.OnAuthBanner(FServer, FUserName, FLastMethod, banner, language);
    if (!FServer.Active()) return;
    FOut.Clear();
    FOut.WriteByte(sshmsg::USERAUTH_BANNER).WriteString(FServer.TextToBytes(banner)).WriteString(language);
    FServer.SendPayload(FOut.Data());
}

void TSSHUserAuthService::Success() {
    bool needed = false;
    if (FServer.OnFurtherAuthNeeded) FServer.OnFurtherAuthNeeded(FServer, FUserName, needed);
    if (!FServer.Active()) return;
    if (needed) {
        Failure(true);
        return;
    }
    if (FServer.OnAuthBanner && BannerSendStage == TSSHBannerSendStage::bssAfterSuccess) SendBanner();
    if (!FServer.Active()) return;
    const uint8_t success = sshmsg::USERAUTH_SUCCESS;
    FServer.SendPayload({&success, 1});
    WipeSecrets();
    FServer.AuthenticationSucceeded();
}

void TSSHUserAuthService::Failure(bool partialSuccess) {
    if (!partialSuccess) {
        FUserName.clear();
        WipeSecrets();
        FAlgName.clear();
        FKeyBlob.clear();
        FClientUserName.clear();
        FClientHostName.clear();
        FLastMethod = -1;
    }
    // Unlimited guessing is refused: the sixth refusal ends the connection.
    if (FRefused >= kMaxRefusedRequests) {
        FServer.ReportError(ssherr::TOO_MANY_AUTH_FAILURES);
        FServer.Disconnect(sshdisconnect::NO_MORE_AUTH_METHODS_AVAILABLE, sshtext::TOO_MANY_AUTH_FAILURES);
        return;
    }
    FOut.Clear();
    FOut.WriteByte(sshmsg::USERAUTH_FAILURE).WriteString(MethodList()).WriteBoolean(partialSuccess);
    FServer.SendPayload(FOut.Data());
}

}  // namespace pellbox
