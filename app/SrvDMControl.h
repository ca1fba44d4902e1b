#pragma once
// The server data module as the window's core sees it (IServerControl).

#include "app/MFormCore.h"

namespace pellbox {

class TSrvDM;

class TSrvDMControl : public IServerControl {
public:
    explicit TSrvDMControl(TSrvDM& dataModule) : FDataModule(dataModule) {}
    void SaveSettings() override;
    void StartServer() override;
    int ListeningPort() const override;
    TConnectInfo ConnectInfo(int port) const override;
    TSessionMonitor* Sessions() override;

private:
    TSrvDM& FDataModule;
};

}  // namespace pellbox
