#include "app/SrvDMControl.h"

#include "controller/USrvDM.h"
#include "server/SimpleSFTPServerEx.h"

namespace pellbox {

// Here rather than in ConnectInfo.cpp: a view that only formats connection
// details then links without the data module.
TConnectInfo CurrentConnectInfo(const TSrvDM& dataModule, int port) {
    TConnectInfo info;
    info.Port = port;
    // The listening socket is an IPv4 socket on every interface: IPv6
    // addresses would lead nowhere.
    info.Addresses = ReachableAddresses(MachineAddresses(), false);
    info.Fingerprint = dataModule.HostKeyFingerprints().SHA256;
    return info;
}

void TSrvDMControl::SaveSettings() { FDataModule.SaveSettings(); }

void TSrvDMControl::StartServer() { FDataModule.StartServer(); }

int TSrvDMControl::ListeningPort() const { return FDataModule.Srv().ListeningPort(); }

TConnectInfo TSrvDMControl::ConnectInfo(int port) const { return CurrentConnectInfo(FDataModule, port); }

TSessionMonitor* TSrvDMControl::Sessions() { return &FDataModule.Sessions(); }

}  // namespace pellbox
