#pragma once
// TSrvDM: the server data module. It owns the host-key storage `Keys` and the
// SFTP server component `Srv`, bootstraps the host key at creation (generates and
// stores it on the first run, loads it afterwards), and answers the component's
// events through the handlers of TSrvDMHandlers.

#include <memory>

#include "controller/USrvDMHandlers.h"
#include "controller/USrvDMSftpHandlers.h"

namespace pellbox {

class TSSHMemoryKeyStorage;
class TSimpleSFTPServerEx;
struct TConnectionLimitsConf;

// The component's connection limits from the stored ones.
TConnectionLimitSettings ServerConnectionLimits(const TConnectionLimitsConf& stored);

class TSrvDM : public TSrvDMHandlers {
public:
    // Creation: writes the first log lines and bootstraps the host key.
    TSrvDM(TuSrvConf& settings, TConnCounter& counter, ILogView* view);
    // Releases the log first (later lines are dropped), then the component, which
    // stops listening and ends its sessions, then the keys.
    ~TSrvDM() override;

    TSSHMemoryKeyStorage& Keys() { return *FKeys; }
    TSimpleSFTPServerEx& Srv() { return *FSrv; }

    // The server part of Start: root folder, port and connection limits from
    // the settings, then activate.
    void StartServer();

private:
    void ConfigureServer();
    void BootstrapHostKey();

    // The SFTP activity log (its lines go through this module's sink); declared
    // before FSrv, whose sessions raise its events until the component is gone.
    TSrvDMSftpHandlers FSftpHandlers{*this};
    // Declared before FSrv: the component's sessions use the keys until it is gone.
    std::unique_ptr<TSSHMemoryKeyStorage> FKeys;
    std::unique_ptr<TSimpleSFTPServerEx> FSrv;
};

}  // namespace pellbox
