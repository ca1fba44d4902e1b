#include "controller/UConnectionCounter.h"

namespace pellbox {

void TConnCounter::IncConn(const std::string& ARemIP) {
    std::lock_guard lock(cs);
    ++FConns[ARemIP];
}

void TConnCounter::DecConn(const std::string& ARemIP) {
    std::lock_guard lock(cs);
    auto it = FConns.find(ARemIP);
    if (it == FConns.end()) return;
    if (it->second <= 1)
        FConns.erase(it);
    else
        --it->second;
}

int64_t TConnCounter::ClientCount() const {
    std::lock_guard lock(cs);
    return int64_t(FConns.size());
}

int64_t TConnCounter::TotalConnCount() const {
    std::lock_guard lock(cs);
    int64_t total = 0;
    for (const auto& [ip, n] : FConns) total += n;
    return total;
}

int64_t TConnCounter::ConnCount(const std::string& ARemIP) const {
    std::lock_guard lock(cs);
    auto it = FConns.find(ARemIP);
    return it == FConns.end() ? 0 : it->second;
}

void TConnCounter::GetList(std::vector<std::string>& sl) const {
    std::lock_guard lock(cs);
    sl.clear();
    sl.reserve(FConns.size());
    for (const auto& [ip, n] : FConns) {
        std::string line = "  * " + ip;
        if (ip.size() < 15) line.append(15 - ip.size(), ' ');
        if (n == 1)
            line += " -> 1 active connection";
        else
            line += " -> " + std::to_string(n) + " active connections";
        sl.push_back(std::move(line));
    }
}

}  // namespace pellbox
