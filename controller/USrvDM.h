#pragma once
// TSrvDM: the server data module. It owns the host-key storage `Keys` and the
// SFTP server component `Srv`, bootstraps the host key at creation (generates and
// stores it on the first run, loads it afterwards), and answers the component's
// events through the handlers of TSrvDMHandlers.

#include <memory>
#include <string>

#include "controller/USessionMonitor.h"
#include "controller/USrvDMHandlers.h"
#include "controller/USrvDMSftpHandlers.h"

namespace pellbox {

class TSSHMemoryKeyStorage;
class TSimpleSFTPServerEx;
struct TConnectionLimitsConf;

// The component's connection limits from the stored ones.
TConnectionLimitSettings ServerConnectionLimits(const TConnectionLimitsConf& stored);

// A host key's fingerprints in the forms clients show (empty without a key).
struct THostKeyFingerprints {
    std::string SHA256;  // "SHA256:" and unpadded base64 (OpenSSH, PuTTY since 0.75, WinSCP)
    std::string MD5;     // "MD5:" and hex pairs joined by ":" (older clients)
    std::string SHA1;    // hex pairs joined by ":" (the log's "Using server key" form)
};

class TSrvDM : public TSrvDMHandlers {
public:
    // Creation: writes the first log lines and bootstraps the host key.
    TSrvDM(TuSrvConf& settings, TConnCounter& counter, ILogView* view);
    // Releases the log first (later lines are dropped), then the component, which
    // stops listening and ends its sessions, then the keys.
    ~TSrvDM() override;

    TSSHMemoryKeyStorage& Keys() { return *FKeys; }
    TSimpleSFTPServerEx& Srv() { return *FSrv; }
    // Who is connected and what is moving (for the front ends' sessions view).
    TSessionMonitor& Sessions() { return FSessions; }

    // The fingerprints of the host key that connections get now: the stored
    // key, or once the server started without one, the key it made for itself.
    THostKeyFingerprints HostKeyFingerprints() const;
    // The log line that gives them in the forms clients show.
    static std::string FingerprintLine(const THostKeyFingerprints& fingerprints);

    // Root folder, port, connection limits and the authorized public keys
    // from the settings.
    void ApplySettings();
    // The server part of Start: the settings applied, then activate.
    void StartServer();

private:
    void ConfigureServer();
    void BootstrapHostKey();
    // Logs the SHA-1 line, then the line with the forms clients show.
    void LogHostKey(const std::string& sha1Prefix);
    // The sessions view's Disconnect: one line, then the server ends the connection.
    bool DisconnectConnection(const TConnectionSnapshot& row);

    // Declared before the handlers and FSrv, whose sessions report to it
    // until the component is gone.
    TSessionMonitor FSessions;
    // The SFTP activity log (its lines go through this module's sink); declared
    // before FSrv, whose sessions raise its events until the component is gone.
    TSrvDMSftpHandlers FSftpHandlers{*this, &FSessions};
    // Declared before FSrv: the component's sessions use the keys until it is gone.
    std::unique_ptr<TSSHMemoryKeyStorage> FKeys;
    std::unique_ptr<TSimpleSFTPServerEx> FSrv;
};

}  // namespace pellbox
