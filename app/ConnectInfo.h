#pragma once
// What a user gives out so that clients can connect: the port, this machine's
// addresses and the host key's fingerprint in the form clients show. The
// window shows it in its About group; the console prints it at start.

#include <string>
#include <vector>

#include "app/HostAddresses.h"

namespace pellbox {

class TSrvDM;

struct TConnectInfo {
    int Port = 0;
    // The addresses clients reach the server at, loopback last.
    std::vector<std::string> Addresses;
    // "SHA256:..." (empty while there is no host key).
    std::string Fingerprint;
};

// The addresses of the families the server listens on, each once, those of
// the loopback interface last.
std::vector<std::string> ReachableAddresses(const std::vector<THostAddress>& machine, bool ipv6Served);

// The data module's host key and this machine's addresses, for the given port.
TConnectInfo CurrentConnectInfo(const TSrvDM& dataModule, int port);

// "192.0.2.7, 10.0.0.3, 127.0.0.1", or a note that none was found.
std::string AddressListText(const std::vector<std::string>& addresses);

// The lines the console prints once the server listens.
std::vector<std::string> ConnectInfoLines(const TConnectInfo& info);

}  // namespace pellbox
