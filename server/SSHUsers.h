#pragma once
// The server component's own user list: name, password and home folder per
// user. Names compare without regard to the case of ASCII letters. The program
// adds none, so the presets that consult it reject.

#include <mutex>
#include <string>
#include <vector>

namespace pellbox {

class TSSHKey;

struct TSSHUser {
    std::string Name;
    std::string Password;
    std::string HomeDir;
};

class TSSHUsers {
public:
    void Add(const TSSHUser& user);
    void Clear();
    size_t Count() const;
    // Copy of the user with that name; false when there is none.
    bool Find(const std::string& name, TSSHUser& user) const;
    // True when a user with that name exists and has exactly that password
    // (compared in constant time).
    bool CheckPassword(const std::string& name, const std::string& password) const;
    // Users carry no keys, so no key is ever accepted for them.
    bool CheckPublicKey(const std::string& name, const TSSHKey& key) const;

private:
    mutable std::mutex FLock;
    std::vector<TSSHUser> FUsers;
};

}  // namespace pellbox
