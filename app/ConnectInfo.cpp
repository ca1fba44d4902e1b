#include "app/ConnectInfo.h"

#include <algorithm>


namespace pellbox {

std::vector<std::string> ReachableAddresses(const std::vector<THostAddress>& machine, bool ipv6Served) {
    std::vector<std::string> outside, loopback;
    for (const THostAddress& a : machine) {
        if (a.IPv6 && !ipv6Served) continue;
        std::vector<std::string>& list = a.Loopback ? loopback : outside;
        if (std::find(list.begin(), list.end(), a.Text) == list.end()) list.push_back(a.Text);
    }
    outside.insert(outside.end(), loopback.begin(), loopback.end());
    return outside;
}

std::string AddressListText(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return "no network address found";
    std::string text;
    for (const std::string& a : addresses) text += (text.empty() ? "" : ", ") + a;
    return text;
}

std::vector<std::string> ConnectInfoLines(const TConnectInfo& info) {
    std::vector<std::string> lines;
    lines.push_back("# Clients connect to port " + std::to_string(info.Port) + " at " +
                    AddressListText(info.Addresses));
    if (!info.Fingerprint.empty()) lines.push_back("# The server key as clients show it: " + info.Fingerprint);
    return lines;
}

}  // namespace pellbox
