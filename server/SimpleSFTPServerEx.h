#pragma once
// TSimpleSFTPServerEx: the SSH server component that serves SFTP. It adds the
// SFTP settings to TSimpleSSHServer, refuses shells and commands by default, and
// gives every connection a session thread of its own kind that narrows the
// engine to password authentication.

#include <cstdint>
#include <memory>
#include <string>

#include "server/SimpleSSHServer.h"

namespace pellbox {

class TSimpleSFTPServerEx;
class TCustomFileSystemAdapter;

// Set of SFTP protocol versions: bit n stands for version n (0 to 6).
using TSFTPVersions = uint8_t;
constexpr TSFTPVersions kAllSFTPVersions = 0x7F;
constexpr TSFTPVersions SFTPVersionBit(int version) { return static_cast<TSFTPVersions>(1u << version); }

class TSimpleSFTPServerExSessionThread : public TSimpleSSHServerSessionThread {
public:
    // The component that owns this session.
    TSimpleSFTPServerEx* SFTPServer() const;

    // Base wiring, then password authentication only and the "sftp" subsystem.
    void SetupSSHServer() override;
};

class TSimpleSFTPServerEx : public TSimpleSSHServer {
public:
    TSimpleSFTPServerEx();
    ~TSimpleSFTPServerEx() override;

    bool AllowSftp() const { return FAllowSftp; }
    void SetAllowSftp(bool v) { FAllowSftp = v; }
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool v) { FReadOnly = v; }
    const std::string& SFTPBaseDir() const { return FSFTPBaseDir; }
    void SetSFTPBaseDir(const std::string& v) { FSFTPBaseDir = v; }
    const std::string& FilenameCharset() const { return FFilenameCharset; }
    void SetFilenameCharset(const std::string& v) { FFilenameCharset = v; }
    TCustomFileSystemAdapter* FileSystemAdapter() const { return FFileSystemAdapter; }
    void SetFileSystemAdapter(TCustomFileSystemAdapter* adapter) { FFileSystemAdapter = adapter; }
    TSFTPVersions Versions() const { return FVersions; }
    void SetVersions(TSFTPVersions v) { FVersions = v; }
    const std::string& DefaultOwnerUsername() const { return FDefaultOwnerUsername; }
    void SetDefaultOwnerUsername(const std::string& v) { FDefaultOwnerUsername = v; }
    const std::string& DefaultOwnerGroup() const { return FDefaultOwnerGroup; }
    void SetDefaultOwnerGroup(const std::string& v) { FDefaultOwnerGroup = v; }

protected:
    std::unique_ptr<TSimpleSSHServerSessionThread> CreateSessionThread() override;

private:
    bool FAllowSftp = true;
    bool FReadOnly = false;
    std::string FSFTPBaseDir;
    std::string FFilenameCharset;
    TCustomFileSystemAdapter* FFileSystemAdapter = nullptr;
    TSFTPVersions FVersions = kAllSFTPVersions;
    std::string FDefaultOwnerUsername = "user";
    std::string FDefaultOwnerGroup = "group";
};

}  // namespace pellbox
