// test-platform: windows
// The machine's addresses on Windows (GetAdaptersAddresses): the loopback
// interface is among them, every address is numeric text of its family.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/HostAddresses.h"
#include "wire/WindowsApi.h"

using namespace pellbox;

TEST(HostAddressesWin, MachineAddressesHoldTheLoopbackInterfaceAsNumericText) {
    const std::vector<THostAddress> all = MachineAddresses();
    bool loopback = false;
    for (const THostAddress& a : all) {
        if (a.Text == "127.0.0.1") {
            EXPECT_TRUE(a.Loopback);
            EXPECT_FALSE(a.IPv6);
            loopback = true;
        }
        const std::string text = a.Text.substr(0, a.Text.find('%'));
        unsigned char buffer[16];
        EXPECT_EQ(::inet_pton(a.IPv6 ? AF_INET6 : AF_INET, text.c_str(), buffer), 1) << a.Text;
        if (a.IPv6 && a.Text.rfind("fe80:", 0) == 0) {
            EXPECT_NE(a.Text.find('%'), std::string::npos) << a.Text;  // link-local: with its interface
        }
    }
    EXPECT_TRUE(loopback);
}
