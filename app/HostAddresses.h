#pragma once
// The machine's own network addresses, for telling the user where clients
// reach the server. A platform layer: HostAddressesPosix.cpp asks getifaddrs;
// HostAddressesWin.cpp asks GetAdaptersAddresses.

#include <string>
#include <vector>

namespace pellbox {

struct THostAddress {
    std::string Text;  // numeric form: dotted IPv4, or IPv6 text (with "%interface" when link-local)
    bool IPv6 = false;
    bool Loopback = false;
};

// The addresses of the interfaces that are up, in the system's order; empty
// when the system cannot tell.
std::vector<THostAddress> MachineAddresses();

}  // namespace pellbox
