// The machine's addresses on POSIX systems: the interfaces getifaddrs lists.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app/HostAddresses.h"

namespace pellbox {

std::vector<THostAddress> MachineAddresses() {
    std::vector<THostAddress> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        char text[INET6_ADDRSTRLEN] = {};
        THostAddress address;
        address.Loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) continue;
            address.Text = text;
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) continue;
            address.Text = text;
            address.IPv6 = true;
            // A link-local address means nothing without its interface.
            if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr) && i->ifa_name != nullptr)
                address.Text += std::string("%") + i->ifa_name;
        } else {
            continue;
        }
        addresses.push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace pellbox
