#pragma once
// What an application handler may learn about the connection that raised an
// event: the client's address, the software name from its identification line,
// and the application's per-connection "counted" mark. Every session thread is
// one; handlers take this interface so that they can be exercised without a
// live connection.

#include <string>

namespace pellbox {

class ISSHSessionContext {
public:
    virtual ~ISSHSessionContext() = default;

    // The client's numeric IP address (dotted IPv4 or IPv6 text).
    virtual std::string RemoteAddress() const = 0;
    // The software-version part of the client's identification line.
    virtual std::string ClientSoftwareName() const = 0;
    // Set by the application when it counted this connection; read at its close.
    virtual bool ConnectionCounted() const = 0;
    virtual void SetConnectionCounted(bool counted) = 0;
};

}  // namespace pellbox
