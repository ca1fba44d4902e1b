// The POSIX side of sys::MinimumRoundTrip: Linux reports the connection's
// smallest measured round trip in its TCP information; other systems answer
// that they do not tell. A file of its own because the kernel's TCP header,
// which has that field, does not go together with the C library's.

#include "server/SocketSys.h"

#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#endif

namespace pellbox::sys {

int MinimumRoundTrip(TSysSocket s, uint32_t& microseconds) {
    microseconds = 0;
#if defined(__linux__)
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return LastError();
    // Kernels before 4.10 have no minimum: their smoothed round trip then.
    if (length >= offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt && info.tcpi_min_rtt != 0 &&
        info.tcpi_min_rtt != ~0u) {
        microseconds = info.tcpi_min_rtt;
    } else if (length >= offsetof(tcp_info, tcpi_rtt) + sizeof info.tcpi_rtt) {
        microseconds = info.tcpi_rtt;
    }
    return microseconds != 0 ? 0 : kErrOpNotSupported;
#else
    (void)s;
    return kErrOpNotSupported;
#endif
}

}  // namespace pellbox::sys
