#include "config/ConfObj.h"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/AppPaths.h"
#include "config/PasswordHash.h"
#include "config/TextCodec.h"

#ifndef PELLBOX_DEFAULT_PASSWORD
#error "PELLBOX_DEFAULT_PASSWORD must be set by the build"
#endif

namespace pellbox {

namespace {

using json = nlohmann::json;

// Reads a JSON object member by member and hands each top-level scalar to a
// callback as soon as it is complete, so members before a syntax error count.
class TopLevelMembers : public nlohmann::json_sax<json> {
public:
    using Assign = std::function<void(const std::string& key, const json& value)>;
    explicit TopLevelMembers(Assign assign) : FAssign(std::move(assign)) {}

    bool FoundObject() const { return FFoundObject; }

    bool null() override { return Scalar(json(nullptr)); }
    bool boolean(bool v) override { return Scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return Scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return Scalar(json(v)); }
    bool string(string_t& v) override { return Scalar(json(v)); }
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
    int FDepth = 0;
    bool FFoundObject = false;
    std::string FKey;
};

std::string JsonString(const std::string& s) {
    return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

TuSrvConf::TuSrvConf() : TuSrvConf(DefaultFileName()) {}

TuSrvConf::TuSrvConf(std::filesystem::path file) : FFileName(std::move(file)) {
    SetFactoryDefaults();
    Load();
}

std::filesystem::path TuSrvConf::DefaultFileName() {
    return PerUserConfigFolder() / "Quorvex.me" / "Pellbox" / "config.json";
}

std::string TuSrvConf::DefaultRoot() { return UserHomeFolder(); }

void TuSrvConf::SetFactoryDefaults() {
    {
        std::lock_guard lock(FLock);
        FUsername = "user";
        FPort = 22;
        FRoot = DefaultRoot();
        FServerKey.clear();
    }
    SetPassword(PELLBOX_DEFAULT_PASSWORD);
}

bool TuSrvConf::Load() {
    CreateFolderChain(FFileName.parent_path());
    std::error_code ec;
    if (!std::filesystem::exists(FFileName, ec)) return false;
    std::string bytes;
    if (!ReadWholeFile(FFileName, bytes)) return false;
    return SetFromJSON(DecodeTextWithBOM(bytes));
}

bool TuSrvConf::SetFromJSON(std::string_view utf8) {
    std::optional<std::string> plainPassword;
    bool sawHash = false;
    TopLevelMembers reader([&](const std::string& key, const json& v) {
        if (key == "Username" && v.is_string()) {
            SetUsername(v.get<std::string>());
        } else if (key == "PasswordHash" && v.is_string()) {
            SetPasswordHash(v.get<std::string>());
            sawHash = true;
        } else if (key == "Password" && v.is_string()) {
            plainPassword = v.get<std::string>();  // applied at the end: a PasswordHash wins
        } else if (key == "Port" && v.is_number_integer()) {
            auto port = v.get<int64_t>();
            if (port >= 0 && port <= 65535) SetPort(int32_t(port));
        } else if (key == "Root" && v.is_string()) {
            SetRoot(v.get<std::string>());
        } else if (key == "ServerKey" && v.is_string()) {
            SetServerKey(v.get<std::string>());
        }
    });
    bool ok = false;
    try {
        ok = json::sax_parse(utf8, &reader, json::input_format_t::json, true, false) && reader.FoundObject();
    } catch (const std::exception&) {
        ok = false;
    }
    if (plainPassword && !sawHash) SetPassword(*plainPassword);
    return ok;
}

std::string TuSrvConf::AsJSON() const {
    std::lock_guard lock(FLock);
    std::string out = "{\r\n";
    out += "\t\"Username\": " + JsonString(FUsername) + ",\r\n";
    out += "\t\"PasswordHash\": " + JsonString(FPasswordHash) + ",\r\n";
    out += "\t\"Port\": " + std::to_string(FPort) + ",\r\n";
    out += "\t\"Root\": " + JsonString(FRoot) + ",\r\n";
    out += "\t\"ServerKey\": " + JsonString(FServerKey) + "\r\n";
    out += "}";
    return out;
}

bool TuSrvConf::Save() {
    std::string error;
    bool ok = CreateFolderChain(FFileName.parent_path());
    if (!ok)
        error = "cannot create the folder " + FFileName.parent_path().string();
    else
        ok = WriteFileAtomically(FFileName, AsJSON(), &error);
    std::lock_guard lock(FLock);
    FLastSaveError = ok ? std::string() : error;
    return ok;
}

std::string TuSrvConf::LastSaveError() const {
    std::lock_guard lock(FLock);
    return FLastSaveError;
}

void TuSrvConf::SetPassword(const std::string& plain) {
    std::string hash = MakePasswordHash(plain);  // slow on purpose: outside the lock
    std::lock_guard lock(FLock);
    FPasswordHash = std::move(hash);
    FPlainPassword = plain;
    FHasPlainPassword = true;
}

bool TuSrvConf::CheckPassword(const std::string& candidate) const {
    std::string hash = PasswordHash();
    return VerifyPasswordHash(candidate, hash);
}

bool TuSrvConf::HasPlainPassword() const {
    std::lock_guard lock(FLock);
    return FHasPlainPassword;
}

std::string TuSrvConf::Password() const {
    std::lock_guard lock(FLock);
    return FPlainPassword;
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
    FPlainPassword.clear();
    FHasPlainPassword = false;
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

}  // namespace pellbox
