#include "config/ConfObj.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/AppPaths.h"
#include "config/PasswordHash.h"
#include "config/TextCodec.h"
#include "crypto/CryptoCommon.h"

#ifndef PELLBOX_DEFAULT_PASSWORD
#error "PELLBOX_DEFAULT_PASSWORD must be set by the build"
#endif

namespace pellbox {

namespace {

using json = nlohmann::json;

// Reads a JSON object member by member and hands each top-level scalar to a
// callback as soon as it is complete, so members before a syntax error count.
// A string member named secretKey (a plain password) goes to assignSecret
// instead, never into a JSON value, and the parser's copy of it is wiped.
class TopLevelMembers : public nlohmann::json_sax<json> {
public:
    using Assign = std::function<void(const std::string& key, const json& value)>;
    using AssignSecret = std::function<void(std::string_view value)>;
    TopLevelMembers(Assign assign, std::string secretKey, AssignSecret assignSecret)
        : FAssign(std::move(assign)), FSecretKey(std::move(secretKey)), FAssignSecret(std::move(assignSecret)) {}

    bool FoundObject() const { return FFoundObject; }

    bool null() override { return Scalar(json(nullptr)); }
    bool boolean(bool v) override { return Scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return Scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return Scalar(json(v)); }
    bool string(string_t& v) override {
        if (FDepth == 1 && FKey == FSecretKey) {
            FAssignSecret(v);
            SecureZero(v.data(), v.size());
            return true;
        }
        return Scalar(json(v));
    }
    bool binary(binary_t&) override { return Scalar(json()); }
    bool start_object(std::size_t) override {
        if (FDepth == 0) FFoundObject = true;
        return Open();
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return FDepth == 0 ? false : Open(); }
    bool end_array() override { return Close(); }
    bool key(string_t& k) override {
        if (FDepth == 1) FKey = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool Scalar(const json& v) {
        if (FDepth == 0) return false;  // the text must be an object
        if (FDepth == 1) FAssign(FKey, v);
        return true;
    }
    bool Open() {
        ++FDepth;
        return true;
    }
    bool Close() {
        --FDepth;
        return true;
    }

    Assign FAssign;
    const std::string FSecretKey;
    AssignSecret FAssignSecret;
    int FDepth = 0;
    bool FFoundObject = false;
    std::string FKey;
};

std::string JsonString(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// An integer member of the connection limits: within [low, high] it is taken,
// another number (a fraction, or out of range) falls back to the default, a
// value of another type leaves the member unchanged.
void AssignLimit(const json& v, int32_t& member, int32_t low, int32_t high, int32_t fallback) {
    if (!v.is_number()) return;
    bool inRange = false;
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();  // beyond int64 too: never read as a wrapped negative
        inRange = u >= uint64_t(std::max(low, 0)) && u <= uint64_t(high);
    } else if (v.is_number_integer()) {
        const auto i = v.get<int64_t>();
        inRange = i >= low && i <= high;
    }
    member = inRange ? int32_t(v.get<int64_t>()) : fallback;
}

// Assigns a member of the connection limits; false when the key is none of them.
bool AssignLimitMember(TConnectionLimitsConf& l, const std::string& key, const json& v) {
    const TConnectionLimitsConf defaults;
    if (key == "MaxStartups") {
        if (v.is_string() &&
            !TConnectionLimitsConf::ParseMaxStartups(v.get<std::string>(), l.StartupsBegin, l.StartupsRate,
                                                     l.StartupsFull)) {
            l.StartupsBegin = defaults.StartupsBegin;
            l.StartupsRate = defaults.StartupsRate;
            l.StartupsFull = defaults.StartupsFull;
        }
    } else if (key == "MaxConnections") {
        AssignLimit(v, l.MaxConnections, 1, 65535, defaults.MaxConnections);
    } else if (key == "PenaltyThreshold") {
        AssignLimit(v, l.PenaltyThreshold, 0, 1000, defaults.PenaltyThreshold);
    } else if (key == "PenaltyWindowSeconds") {
        AssignLimit(v, l.PenaltyWindowSeconds, 1, 7 * 86400, defaults.PenaltyWindowSeconds);
    } else if (key == "PenaltySeconds") {
        AssignLimit(v, l.PenaltySeconds, 1, 86400, defaults.PenaltySeconds);
    } else if (key == "PenaltyMaxSeconds") {
        AssignLimit(v, l.PenaltyMaxSeconds, 1, 7 * 86400, defaults.PenaltyMaxSeconds);
    } else {
        return false;
    }
    return true;
}

bool ParseInt(std::string_view text, int32_t& value) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc();
}

}  // namespace

bool TConnectionLimitsConf::ParseMaxStartups(std::string_view text, int32_t& begin, int32_t& rate, int32_t& full) {
    int32_t b = 0, r = 100, f = 0;
    const size_t first = text.find(':');
    if (first == std::string_view::npos) {
        if (!ParseInt(text, f)) return false;
        b = f;
    } else {
        const size_t second = text.find(':', first + 1);
        if (second == std::string_view::npos) return false;
        if (!ParseInt(text.substr(0, first), b) || !ParseInt(text.substr(first + 1, second - first - 1), r) ||
            !ParseInt(text.substr(second + 1), f))
            return false;
    }
    if (b < 1 || b > f || f > 65535 || r < 0 || r > 100) return false;
    begin = b;
    rate = r;
    full = f;
    return true;
}

std::string TConnectionLimitsConf::MaxStartups() const {
    return std::to_string(StartupsBegin) + ":" + std::to_string(StartupsRate) + ":" + std::to_string(StartupsFull);
}

TuSrvConf::TuSrvConf() : TuSrvConf(DefaultFileName()) {}

TuSrvConf::TuSrvConf(std::filesystem::path file) : FFileName(std::move(file)) {
    SetFactoryDefaults();
    Load();
}

std::filesystem::path TuSrvConf::DefaultFileName() {
    return PerUserConfigFolder() / "Quorvex.me" / "Pellbox" / "config.json";
}

std::string TuSrvConf::DefaultRoot() { return DefaultRootFolder(); }

void TuSrvConf::SetFactoryDefaults() {
    {
        std::lock_guard lock(FLock);
        FUsername = "user";
        FPort = 22;
        FRoot = DefaultRoot();
        FServerKey.clear();
        FLimits = TConnectionLimitsConf{};
        FAuthorizedKeys.clear();
    }
    SetPassword(PELLBOX_DEFAULT_PASSWORD);
}

bool TuSrvConf::Load() {
    CreateFolderChain(FFileName.parent_path());
    std::string bytes, error;
    const TFileRead read = ReadWholeFile(FFileName, bytes, &error);
    {
        std::lock_guard lock(FLock);
        FLoadError = read == TFileRead::frFailed ? "cannot read " + FFileName.string() + ": " + error : std::string();
    }
    if (read != TFileRead::frRead) return false;
    // An older file may hold a plain password: no copy of the text outlives the load.
    std::string text = DecodeTextWithBOM(bytes);
    SecureZero(bytes.data(), bytes.size());
    const bool ok = SetFromJSON(text);
    SecureZero(text.data(), text.size());
    return ok;
}

bool TuSrvConf::FileUnreadable() const {
    std::lock_guard lock(FLock);
    return !FLoadError.empty();
}

std::string TuSrvConf::LoadError() const {
    std::lock_guard lock(FLock);
    return FLoadError;
}

bool TuSrvConf::SetFromJSON(std::string_view utf8) {
    TSecretText plainPassword;
    bool sawPlain = false, sawHash = false;
    auto assignPlain = [&](std::string_view v) {
        plainPassword.Assign(v);  // applied at the end: a PasswordHash wins
        sawPlain = true;
    };
    TopLevelMembers reader([&](const std::string& key, const json& v) {
        if (key == "Username" && v.is_string()) {
            SetUsername(v.get<std::string>());
        } else if (key == "PasswordHash" && v.is_string()) {
            SetPasswordHash(v.get<std::string>());
            sawHash = true;
        } else if (key == "Port" && v.is_number_integer()) {
            auto port = v.get<int64_t>();
            if (port >= 0 && port <= 65535) SetPort(int32_t(port));
        } else if (key == "Root" && v.is_string()) {
            SetRoot(v.get<std::string>());
        } else if (key == "ServerKey" && v.is_string()) {
            SetServerKey(v.get<std::string>());
        } else if (key == "AuthorizedKeys" && v.is_string()) {
            SetAuthorizedKeys(v.get<std::string>());
        } else if (TConnectionLimitsConf limits = ConnectionLimits(); AssignLimitMember(limits, key, v)) {
            SetConnectionLimits(limits);
        }
    }, "Password", assignPlain);
    bool ok = false;
    try {
        ok = json::sax_parse(utf8, &reader, json::input_format_t::json, true, false) && reader.FoundObject();
    } catch (const std::exception&) {
        ok = false;
    }
    if (sawPlain && !sawHash) SetPassword(plainPassword.View());
    return ok;
}

std::string TuSrvConf::AsJSON() const {
    std::lock_guard lock(FLock);
    std::string out = "{\r\n";
    out += "\t\"Username\": " + JsonString(FUsername) + ",\r\n";
    out += "\t\"PasswordHash\": " + JsonString(FPasswordHash) + ",\r\n";
    out += "\t\"Port\": " + std::to_string(FPort) + ",\r\n";
    out += "\t\"Root\": " + JsonString(FRoot) + ",\r\n";
    out += "\t\"MaxStartups\": " + JsonString(FLimits.MaxStartups()) + ",\r\n";
    out += "\t\"MaxConnections\": " + std::to_string(FLimits.MaxConnections) + ",\r\n";
    out += "\t\"PenaltyThreshold\": " + std::to_string(FLimits.PenaltyThreshold) + ",\r\n";
    out += "\t\"PenaltyWindowSeconds\": " + std::to_string(FLimits.PenaltyWindowSeconds) + ",\r\n";
    out += "\t\"PenaltySeconds\": " + std::to_string(FLimits.PenaltySeconds) + ",\r\n";
    out += "\t\"PenaltyMaxSeconds\": " + std::to_string(FLimits.PenaltyMaxSeconds) + ",\r\n";
    // Without keys the file stays as it was before keys could be stored.
    if (!FAuthorizedKeys.empty()) out += "\t\"AuthorizedKeys\": " + JsonString(FAuthorizedKeys) + ",\r\n";
    out += "\t\"ServerKey\": " + JsonString(FServerKey) + "\r\n";
    out += "}";
    return out;
}

bool TuSrvConf::Save() {
    if (const std::string unreadable = LoadError(); !unreadable.empty()) {
        std::lock_guard lock(FLock);
        FLastSaveError = "the settings file could not be read at start, so it is kept as it is (" + unreadable + ")";
        return false;
    }
    std::string error;
    bool ok = CreateFolderChain(FFileName.parent_path(), &error);
    if (ok) ok = WriteFileAtomically(FFileName, AsJSON(), &error);
    std::lock_guard lock(FLock);
    FLastSaveError = ok ? std::string() : error;
    return ok;
}

std::string TuSrvConf::LastSaveError() const {
    std::lock_guard lock(FLock);
    return FLastSaveError;
}

void TuSrvConf::SetPassword(std::string_view plain) {
    std::string hash = MakePasswordHash(plain);  // slow on purpose: outside the lock
    const bool factory = IsFactoryPassword(plain);
    std::lock_guard lock(FLock);
    FPasswordHash = std::move(hash);
    FPlainPassword.Assign(plain);
    FHasPlainPassword = true;
    FFactoryPassword = factory;
}

bool TuSrvConf::CheckPassword(std::string_view candidate) const {
    std::string hash = PasswordHash();
    return VerifyPasswordHash(candidate, hash);
}

void TuSrvConf::ForgetPlainPassword() {
    std::lock_guard lock(FLock);
    FPlainPassword.Clear();
    FHasPlainPassword = false;
}

bool TuSrvConf::IsFactoryPassword(std::string_view candidate) {
    return TSecretText(PELLBOX_DEFAULT_PASSWORD).Equals(candidate);
}

bool TuSrvConf::PasswordIsFactoryDefault() const {
    std::string hash;
    {
        std::lock_guard lock(FLock);
        if (FFactoryPassword) return *FFactoryPassword;
        hash = FPasswordHash;
    }
    const bool factory = VerifyPasswordHash(PELLBOX_DEFAULT_PASSWORD, hash);  // slow: outside the lock
    std::lock_guard lock(FLock);
    if (FPasswordHash == hash) FFactoryPassword = factory;
    return factory;
}

bool TuSrvConf::HasPlainPassword() const {
    std::lock_guard lock(FLock);
    return FHasPlainPassword;
}

TSecretText TuSrvConf::Password() const {
    std::lock_guard lock(FLock);
    return FHasPlainPassword ? FPlainPassword : TSecretText();
}

std::string TuSrvConf::Username() const {
    std::lock_guard lock(FLock);
    return FUsername;
}

void TuSrvConf::SetUsername(const std::string& v) {
    std::lock_guard lock(FLock);
    FUsername = v;
}

std::string TuSrvConf::PasswordHash() const {
    std::lock_guard lock(FLock);
    return FPasswordHash;
}

void TuSrvConf::SetPasswordHash(const std::string& v) {
    std::lock_guard lock(FLock);
    FPasswordHash = v;
    FPlainPassword.Clear();
    FHasPlainPassword = false;
    FFactoryPassword.reset();
}

int32_t TuSrvConf::Port() const {
    std::lock_guard lock(FLock);
    return FPort;
}

void TuSrvConf::SetPort(int32_t v) {
    std::lock_guard lock(FLock);
    FPort = v;
}

std::string TuSrvConf::Root() const {
    std::lock_guard lock(FLock);
    return FRoot;
}

void TuSrvConf::SetRoot(const std::string& v) {
    std::lock_guard lock(FLock);
    FRoot = v;
}

std::string TuSrvConf::ServerKey() const {
    std::lock_guard lock(FLock);
    return FServerKey;
}

void TuSrvConf::SetServerKey(const std::string& v) {
    std::lock_guard lock(FLock);
    FServerKey = v;
}

TConnectionLimitsConf TuSrvConf::ConnectionLimits() const {
    std::lock_guard lock(FLock);
    return FLimits;
}

void TuSrvConf::SetConnectionLimits(const TConnectionLimitsConf& v) {
    std::lock_guard lock(FLock);
    FLimits = v;
}

std::string TuSrvConf::AuthorizedKeys() const {
    std::lock_guard lock(FLock);
    return FAuthorizedKeys;
}

void TuSrvConf::SetAuthorizedKeys(const std::string& v) {
    std::lock_guard lock(FLock);
    FAuthorizedKeys = v;
}


}  // namespace pellbox
