/*
 * Tests the getifaddrs-based interface code without touching the real interface list: fake_ifaddrs
 * builds a linked ifaddrs list in memory, select_adapters turns it into adapters, networks_of
 * turns those into subnet text with a prefix, and host_addresses_of lists host address texts. The
 * expected results fix the rules each step keeps, such as which entries count and which addresses
 * are left out. A last test forks a child with no free descriptors to check the enumerate
 * functions when getifaddrs itself fails. The equality and print operators sit in the library's
 * namespace so GoogleTest and gMock find them by argument lookup.
 */
#include "utils/network/linux/interface.hpp"

#include "brv/log/logger.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ni = utils::network::interface;

namespace {

// Both flags are needed; an entry with only one of them is a case the selection drops.
constexpr unsigned live = IFF_UP | IFF_RUNNING;

// A hand-built getifaddrs(3) list.
struct entry_t {
    std::string name;
    unsigned flags;
    int family; // AF_INET, AF_INET6, AF_PACKET; 0 for a null address
    // Host-order IPv4 value; ignored for families other than AF_INET.
    std::uint32_t address = 0;
    // No value leaves ifa_netmask null.
    std::optional<std::uint32_t> mask = std::nullopt;
};

// Owns the entries, the nodes and the socket address storage, so every pointer in the list refers
// into this object: the list is valid only while the object lives and stays in place.
class fake_ifaddrs {
public:
    // Two storage slots per entry, address then mask; the vectors are sized here and never grow,
    // so the pointers taken below stay valid, and value-initialized nodes start with null
    // addresses.
    explicit fake_ifaddrs(const std::vector<entry_t>& entries)
        : entries_(entries)
        , nodes_(entries.size())
        , storage_(entries.size() * 2) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const auto& e = entries_[i];
            auto& node = nodes_[i];
            // Links each node to the next; the last gets null, which ends the list as getifaddrs
            // does.
            node.ifa_next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
            // Points into the copy held in entries_, not into the caller's vector.
            node.ifa_name = const_cast<char*>(entries_[i].name.c_str());
            node.ifa_flags = e.flags;
            // Family 0 leaves ifa_addr null, giving the null-address case.
            if (e.family != 0) {
                node.ifa_addr = fill(storage_[2 * i], e.family, e.address);
            }
            if (e.mask) {
                node.ifa_netmask = fill(storage_[2 * i + 1], e.family, *e.mask);
            }
        }
    }

    // An empty list is a null head.
    const ifaddrs* get() const { return nodes_.empty() ? nullptr : nodes_.data(); }

private:
    // Zeroes the slot and sets only the family; only AF_INET gets an address, in network byte
    // order, so AF_INET6 and AF_PACKET entries carry none.
    static sockaddr* fill(sockaddr_storage& storage, int family, std::uint32_t value) {
        std::memset(&storage, 0, sizeof(storage));
        storage.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_addr.s_addr = htonl(value);
        }
        return reinterpret_cast<sockaddr*>(&storage);
    }

    std::vector<entry_t> entries_;
    std::vector<ifaddrs> nodes_;
    std::vector<sockaddr_storage> storage_;
};

// Builds a host-order address with the first octet most significant: ip(192, 168, 1, 10) is
// 0xC0A8010A.
constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Texts prefix+first through prefix+last, leaving out skip; the default -1 never matches.
std::vector<std::string> range(const std::string& prefix, int first, int last, int skip = -1) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) {
        if (i != skip) {
            out.push_back(prefix + std::to_string(i));
        }
    }
    return out;
}

} // namespace

namespace utils::network::interface {

// Adapters compare by address and prefix only.
bool operator==(const adapter_t& a, const adapter_t& b) {
    return a.address == b.address && a.prefix == b.prefix;
}
bool operator==(const interface_t& a, const interface_t& b) {
    return a.subnet == b.subnet && a.cidr == b.cidr;
}
// Address in hex, so failure messages show the host-order value.
std::ostream& operator<<(std::ostream& out, const adapter_t& a) {
    return out << std::hex << a.address << std::dec << "/" << a.prefix;
}
std::ostream& operator<<(std::ostream& out, const interface_t& n) {
    return out << n.subnet << "/" << n.cidr;
}

} // namespace utils::network::interface

TEST(interface_selection, one_address_per_live_non_loopback_interface_in_list_order) {
    // Read through the expected result: AF_PACKET, AF_INET6 and null addresses, loopback, entries
    // not both up and running, and entries without a netmask are dropped; eth0's second address
    // and its eth0:1 label add nothing, while eth3's later usable address is taken and a zero
    // netmask gives prefix 0.
    const fake_ifaddrs list({
        {"lo", live | IFF_LOOPBACK, AF_PACKET},
        {"eth0", live, AF_PACKET},
        {"lo", live | IFF_LOOPBACK, AF_INET, ip(127, 0, 0, 1), ip(255, 0, 0, 0)},
        {"eth0", live, AF_INET, ip(192, 168, 1, 10), ip(255, 255, 255, 0)},
        {"eth0:1", live, AF_INET, ip(10, 1, 2, 3), ip(255, 255, 0, 0)},        // a label of eth0
        {"eth0", live, AF_INET, ip(192, 168, 1, 11), ip(255, 255, 255, 0)},    // not the first
        {"eth1", IFF_UP, AF_INET, ip(172, 16, 0, 1), ip(255, 255, 0, 0)},      // not running
        {"eth2", IFF_RUNNING, AF_INET, ip(172, 17, 0, 1), ip(255, 255, 0, 0)}, // down
        {"eth3", live, AF_INET, ip(10, 8, 0, 1)},                              // no netmask
        {"eth3", live, AF_INET, ip(10, 9, 0, 5), ip(255, 255, 255, 0)},
        {"eth4", live, 0},
        {"eth4", live, AF_INET6, 0, 0},
        {"eth4", live, AF_INET, ip(192, 168, 1, 20), ip(255, 255, 255, 0)},
        {"eth5:0", live, AF_INET, ip(203, 0, 113, 7), ip(0, 0, 0, 0)},
        {"eth0", live, AF_INET6, 0, 0},
    });
    EXPECT_THAT(ni::select_adapters(list.get()),
                ::testing::ElementsAre(
                    ni::adapter_t{ip(192, 168, 1, 10), 24}, ni::adapter_t{ip(10, 9, 0, 5), 24},
                    ni::adapter_t{ip(192, 168, 1, 20), 24}, ni::adapter_t{ip(203, 0, 113, 7), 0}));
    // A null list, as getifaddrs gives for no interfaces, yields no adapters.
    EXPECT_TRUE(ni::select_adapters(nullptr).empty());
}

TEST(interface_networks, network_address_and_prefix_of_each_adapter) {
    const std::vector<ni::adapter_t> adapters{
        {ip(192, 168, 1, 10), 24}, {ip(198, 51, 100, 1), 30},
        {ip(203, 0, 113, 5), 32},  {ip(10, 1, 2, 3), 0}, // /0 is taken as /32
        {ip(192, 168, 1, 20), 24},
    };
    EXPECT_THAT(ni::networks_of(adapters),
                ::testing::ElementsAre(
                    ni::interface_t{"192.168.1.0", 24}, ni::interface_t{"198.51.100.0", 30},
                    ni::interface_t{"203.0.113.5", 32}, ni::interface_t{"10.1.2.3", 32},
                    ni::interface_t{"192.168.1.0", 24}));
}

TEST(interface_hosts, range_table) {
    const struct {
        ni::adapter_t adapter;
        std::vector<std::string> hosts;
    } cases[] = {
        {{ip(192, 168, 1, 10), 24}, range("192.168.1.", 1, 254, 10)},
        {{ip(192, 168, 1, 0), 24}, range("192.168.1.", 1, 254)},
        {{ip(198, 51, 100, 1), 30}, {"198.51.100.2"}},
        {{ip(198, 51, 100, 2), 30}, {"198.51.100.1"}},
        {{ip(10, 77, 0, 1), 29}, range("10.77.0.", 2, 6)},
        {{ip(198, 51, 100, 1), 31}, {}},
        {{ip(198, 51, 100, 1), 32}, {}},
        {{ip(198, 51, 100, 1), 0}, {}},
        {{ip(255, 255, 255, 255), 32}, {}},
        {{ip(255, 255, 255, 254), 30}, {"255.255.255.253"}},
        {{ip(0, 0, 0, 5), 29}, {"0.0.0.1", "0.0.0.2", "0.0.0.3", "0.0.0.4", "0.0.0.6"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ni::host_addresses_of({c.adapter}, ""), c.hosts) << c.adapter;
    }
    EXPECT_EQ(ni::host_addresses_of({{ip(10, 0, 0, 1), 16}}, "").size(), 65533u);
}

TEST(interface_hosts, network_is_chosen_by_exact_text_and_duplicates_stay) {
    const std::vector<ni::adapter_t> adapters{
        {ip(198, 51, 100, 1), 30},
        {ip(192, 0, 2, 3), 29},
        {ip(198, 51, 100, 2), 30}, // the same network on a second interface
    };
    // Both /30 adapters match the same network text and each contributes the other's address, in
    // adapter order.
    EXPECT_EQ(ni::host_addresses_of(adapters, "198.51.100.0"),
              (std::vector<std::string>{"198.51.100.2", "198.51.100.1"}));
    EXPECT_EQ(ni::host_addresses_of(adapters, "192.0.2.0"),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.4", "192.0.2.5",
                                        "192.0.2.6"}));
    EXPECT_EQ(ni::host_addresses_of(adapters, ""),
              (std::vector<std::string>{"198.51.100.2", "192.0.2.1", "192.0.2.2", "192.0.2.4",
                                        "192.0.2.5", "192.0.2.6", "198.51.100.1"}));
    // The network is matched by exact text: a host address, leading zeros, a CIDR suffix or
    // surrounding spaces select nothing.
    for (const std::string other :
         {"10.0.0.0", "192.0.2.3", "192.000.2.0", "192.0.2.0/29", " 192.0.2.0", "198.51.100.0 "}) {
        EXPECT_TRUE(ni::host_addresses_of(adapters, other).empty()) << other;
    }
    // No adapters give no hosts, even for the empty text.
    EXPECT_TRUE(ni::host_addresses_of({}, "").empty());
}

// getifaddrs needs a netlink socket; a child without free descriptors cannot
// open one.
TEST(interface_enumeration, an_unreadable_interface_list_gives_empty_lists_and_a_log_line) {
    // Runs in a forked child so the lowered descriptor limit never reaches the test process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const test_support::log_capture log;
        // Logs once while descriptors are free: the sanitizers' first look at
        // the stream types needs one.
        BRV_LOG_ERROR("descriptors: " << 0);
        // With a limit of zero descriptors getifaddrs cannot open its socket; exit code 3 means
        // the limit could not be set.
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) {
            _exit(3);
        }
        // Both calls go through getifaddrs and must come back empty.
        const bool empty =
            ni::enumerate_interfaces().empty() && ni::enumerate_ip_adresses("").empty();
        const auto text = log.text();
        // 24 is the Linux errno for too many open files.
        const std::string line = "[error] getifaddrs failed with error: 24\n";
        const auto first = text.find(line);
        // Searched for twice because each of the two calls logs its own line.
        const bool logged =
            first != std::string::npos && text.find(line, first + line.size()) != std::string::npos;
        // _exit reports 0, 1 or 2 to the parent without running the exit handlers of the child's
        // copy of the test process.
        _exit(!empty ? 1 : (logged ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not empty, 2: not logged twice, 3: setrlimit";
}
