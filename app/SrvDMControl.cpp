#include "app/SrvDMControl.h"

#include "controller/USrvDM.h"
#include "server/SimpleSFTPServerEx.h"

namespace pellbox {

void TSrvDMControl::SaveSettings() { FDataModule.SaveSettings(); }

void TSrvDMControl::StartServer() { FDataModule.StartServer(); }

int TSrvDMControl::ListeningPort() const { return FDataModule.Srv().ListeningPort(); }

TConnectInfo TSrvDMControl::ConnectInfo(int port) const { return CurrentConnectInfo(FDataModule, port); }

TSessionMonitor* TSrvDMControl::Sessions() { return &FDataModule.Sessions(); }

}  // namespace pellbox
