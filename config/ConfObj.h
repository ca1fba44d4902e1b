#pragma once
// The program's settings: the one login (with the public keys that may log in
// besides the password), the port, the root folder, the host key and the
// connection limits, kept as one JSON object in config.json in the
// per-user settings folder.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>

#include "config/SecretText.h"

namespace pellbox {

// The connection limits as stored: what strangers may hold of the server.
struct TConnectionLimitsConf {
    // "MaxStartups" "begin:rate:full": connections that have not logged in; from
    // `begin` on a new one is refused with `rate` percent, rising to all at `full`.
    int32_t StartupsBegin = 200;
    int32_t StartupsRate = 30;
    int32_t StartupsFull = 256;
    int32_t MaxConnections = 256;
    // Offences of one address within the window before it is refused (0: never),
    // the first refusal period, and the longest (each further one doubles).
    int32_t PenaltyThreshold = 10;
    int32_t PenaltyWindowSeconds = 600;
    int32_t PenaltySeconds = 30;
    int32_t PenaltyMaxSeconds = 3600;

    bool operator==(const TConnectionLimitsConf&) const = default;

    // "begin:rate:full" (or one number N for N:100:N) with 1 <= begin <= full <=
    // 65535 and a rate of 0 to 100; false (values untouched) for anything else.
    static bool ParseMaxStartups(std::string_view text, int32_t& begin, int32_t& rate, int32_t& full);
    std::string MaxStartups() const;
};

class TuSrvConf {
public:
    // Sets the factory defaults, then loads the file at the default location.
    TuSrvConf();
    // Same with an explicit settings file (tests, alternative installations).
    explicit TuSrvConf(std::filesystem::path file);

    // The standard location: <per-user settings folder>/Quorvex.me/Pellbox/config.json.
    static std::filesystem::path DefaultFileName();
    // The factory default root: the user's home folder (a drive root on Windows).
    static std::string DefaultRoot();

    // Loads the file; false when it is missing, unreadable or not a valid JSON object.
    bool Load();
    // Whether the file existed at the last Load but could not be read (no
    // permission, a folder or a FIFO in its place, a read error), and why:
    // "cannot read <file>: <reason>"; empty when it was read or is missing. The
    // object then holds factory values, and Save never replaces such a file with
    // them: it answers false and leaves the file as it is.
    bool FileUnreadable() const;
    std::string LoadError() const;
    // Assigns the known members of a JSON object text in the order they appear;
    // members assigned before a syntax error keep their new values. Values of an
    // unexpected type (a Port given as text, say) leave the member unchanged.
    bool SetFromJSON(std::string_view utf8);
    // Tab-indented CR LF JSON with Username, PasswordHash, Port, Root, the
    // connection limits, AuthorizedKeys (only when not empty), ServerKey.
    std::string AsJSON() const;
    // Replaces the file atomically; false (file untouched) on any failure, and
    // always while the file is unreadable (see FileUnreadable).
    bool Save();
    // The reason of the last failed Save, for the log.
    std::string LastSaveError() const;

    // Stores a freshly salted hash of the password and keeps the plain text in
    // memory until ForgetPlainPassword, another password or the object's end;
    // each of these wipes it.
    void SetPassword(std::string_view plain);
    bool CheckPassword(std::string_view candidate) const;
    // Whether the plain password is known in this process (the factory default,
    // a password from an older file with a plain Password member, or one set
    // during this run and not forgotten since).
    bool HasPlainPassword() const;
    // The plain password when HasPlainPassword, else empty.
    TSecretText Password() const;
    // Wipes the plain password once nothing needs it; the hash stays.
    void ForgetPlainPassword();

    // Whether a password is the factory default (a build setting, which anyone
    // who has the build files can read: the server never runs with it).
    static bool IsFactoryPassword(std::string_view candidate);
    // Whether the stored password is the factory default. Known at once after
    // SetPassword; after a hash was loaded, one check of the hash answers it.
    bool PasswordIsFactoryDefault() const;

    std::string Username() const;
    void SetUsername(const std::string& v);
    std::string PasswordHash() const;
    // Replaces the stored hash; the plain password is no longer known.
    void SetPasswordHash(const std::string& v);
    int32_t Port() const;
    void SetPort(int32_t v);
    std::string Root() const;
    void SetRoot(const std::string& v);
    std::string ServerKey() const;
    void SetServerKey(const std::string& v);
    TConnectionLimitsConf ConnectionLimits() const;
    void SetConnectionLimits(const TConnectionLimitsConf& v);
    // The public keys that may log in as the user, as text in OpenSSH's
    // authorized_keys line format (one key per line; read by the data module).
    // Empty: password only.
    std::string AuthorizedKeys() const;
    void SetAuthorizedKeys(const std::string& v);

    const std::filesystem::path& FileName() const { return FFileName; }

private:
    void SetFactoryDefaults();

    const std::filesystem::path FFileName;
    // Guards every member below; taken before the data module's log-sink lock,
    // never held while hashing or touching the disk.
    mutable std::mutex FLock;
    std::string FUsername;
    std::string FPasswordHash;
    int32_t FPort = 22;
    std::string FRoot;
    std::string FServerKey;
    TConnectionLimitsConf FLimits;
    std::string FAuthorizedKeys;
    TSecretText FPlainPassword;
    bool FHasPlainPassword = false;
    // Whether FPasswordHash is the factory default's; empty until known.
    mutable std::optional<bool> FFactoryPassword;
    std::string FLoadError;
    std::string FLastSaveError;
};

}  // namespace pellbox
