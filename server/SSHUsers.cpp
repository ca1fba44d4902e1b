#include "server/SSHUsers.h"

#include <cstdint>

#include "crypto/CryptoCommon.h"

namespace pellbox {

namespace {

bool AsciiEqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

void TSSHUsers::Add(const TSSHUser& user) {
    std::lock_guard lock(FLock);
    FUsers.push_back(user);
}

void TSSHUsers::Clear() {
    std::lock_guard lock(FLock);
    FUsers.clear();
}

size_t TSSHUsers::Count() const {
    std::lock_guard lock(FLock);
    return FUsers.size();
}

bool TSSHUsers::Find(const std::string& name, TSSHUser& user) const {
    std::lock_guard lock(FLock);
    for (const auto& u : FUsers)
        if (AsciiEqualNoCase(u.Name, name)) {
            user = u;
            return true;
        }
    return false;
}

bool TSSHUsers::CheckPassword(const std::string& name, const std::string& password) const {
    TSSHUser user;
    return Find(name, user) &&
           ConstantTimeEqual({reinterpret_cast<const uint8_t*>(user.Password.data()), user.Password.size()},
                             {reinterpret_cast<const uint8_t*>(password.data()), password.size()});
}

bool TSSHUsers::CheckPublicKey(const std::string&, const TSSHKey&) const { return false; }

}  // namespace pellbox
