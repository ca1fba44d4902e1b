#pragma once
// Open client connections per remote address, for the connection log lines.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pellbox {

class TConnCounter {
public:
    void IncConn(const std::string& ARemIP);
    void DecConn(const std::string& ARemIP);
    int64_t ClientCount() const;
    int64_t TotalConnCount() const;
    int64_t ConnCount(const std::string& ARemIP) const;
    // Replaces sl with one line per address: "  * <address padded to 15> -> N active connection(s)".
    void GetList(std::vector<std::string>& sl) const;

private:
    // Guards FConns. Never taken while the log sink's lock is held.
    mutable std::mutex cs;
    std::unordered_map<std::string, int64_t> FConns;
};

}  // namespace pellbox
