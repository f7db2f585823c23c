// The local network list inside the link namespace of
// 'tests/fakes/netns/lan.sh links': d0 192.0.2.10/24 + 192.0.2.20/24,
// d1 198.51.100.1/30, d2 203.0.113.5/32, d3 203.0.113.129/25 but down, lo.
#include "utils/network/linux/interface.hpp"

#include "lan_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ni = utils::network::interface;

namespace {

// Skips every test unless lan.sh started this binary in its links mode, since the expected links
// and addresses exist only there.
class lan_links : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lan_support::inside("links")) {
            GTEST_SKIP() << "runs only inside 'tests/fakes/netns/lan.sh links'";
        }
    }
};

// All of d0's /24 except .10, its first address, which a host list leaves out; .20, d0's second
// address, stays in, so only the first address counts as the link's own.
std::vector<std::string> d0_hosts() {
    std::vector<std::string> hosts;
    for (int i = 1; i <= 254; ++i) {
        if (i != 10) {
            hosts.push_back("192.0.2." + std::to_string(i));
        }
    }
    return hosts;
}

} // namespace

TEST_F(lan_links, enumerate_interfaces_lists_up_running_links_with_their_first_address) {
    const auto networks = ni::enumerate_interfaces();
    // d3 is down and lo is loopback, so three networks remain, in link order, each built from its
    // link's first address.
    ASSERT_EQ(networks.size(), 3u);
    EXPECT_EQ(networks[0].subnet, "192.0.2.0");
    EXPECT_EQ(networks[0].cidr, 24);
    EXPECT_EQ(networks[1].subnet, "198.51.100.0");
    EXPECT_EQ(networks[1].cidr, 30);
    EXPECT_EQ(networks[2].subnet, "203.0.113.5");
    EXPECT_EQ(networks[2].cidr, 32);
}

TEST_F(lan_links, enumerate_ip_adresses_by_network) {
    const auto d0 = d0_hosts();
    EXPECT_EQ(d0.size(), 253u);
    EXPECT_EQ(ni::enumerate_ip_adresses("192.0.2.0"), d0);
    EXPECT_EQ(ni::enumerate_ip_adresses("198.51.100.0"), std::vector<std::string>{"198.51.100.2"});
    auto all = d0;
    all.push_back("198.51.100.2");
    // An empty network text gives every network's hosts in link order; the /32 link adds none.
    EXPECT_EQ(ni::enumerate_ip_adresses(""), all);
    EXPECT_TRUE(ni::enumerate_ip_adresses("10.0.0.0").empty());
    EXPECT_TRUE(ni::enumerate_ip_adresses("203.0.113.5").empty());
    EXPECT_TRUE(ni::enumerate_ip_adresses("203.0.113.128").empty()); // d3 is down
    EXPECT_TRUE(ni::enumerate_ip_adresses("127.0.0.0").empty());
}
