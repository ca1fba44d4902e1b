// The machine's addresses on Windows: the unicast addresses of the adapters
// that are up, as GetAdaptersAddresses lists them.

#include <string>
#include <vector>

#include "app/HostAddresses.h"
#include "wire/WindowsApi.h"
#include <iphlpapi.h>

namespace pellbox {

std::vector<THostAddress> MachineAddresses() {
    std::vector<THostAddress> addresses;
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list's size is asked for and may grow between the two calls.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return addresses;
    for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp) continue;
        const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            THostAddress address;
            address.Loopback = loopback;
            if (sa->sa_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
                if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) continue;
                address.Text = text;
                address.Loopback = loopback || (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
            } else {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
                if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) continue;
                address.Text = text;
                address.IPv6 = true;
                address.Loopback = loopback || IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
                // A link-local address means nothing without its interface.
                if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) address.Text += "%" + std::to_string(a->Ipv6IfIndex);
            }
            addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

}  // namespace pellbox
