#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ifaddrs;

// The computer's own IPv4 networks, read from getifaddrs(3).
namespace utils::network::interface {

// One local IPv4 network.
struct interface_t {
    std::string subnet; // dotted network address, e.g. "192.168.1.0"
    std::int32_t cidr;  // prefix length
};

// One selected interface: its first IPv4 address and that address's prefix
// length, both as the system reports them (address in host byte order).
struct adapter_t {
    std::uint32_t address;
    std::uint32_t prefix;
};

// The host addresses of local networks, made one at a time when asked for:
// a /8 has about 16.7 million of them, too many to hold as texts. Holds one
// segment per network; the order is that of enumerate_ip_adresses.
class host_range {
public:
    // Every address from `network` + 1 up to the broadcast address of `mask`,
    // both excluded, leaving out `own`.
    void add_network(std::uint32_t network, std::uint32_t mask, std::uint32_t own);

    std::uint64_t size() const noexcept { return size_; }
    // The address at `index` (below size()), in host byte order.
    std::uint32_t at(std::uint64_t index) const noexcept;
    std::vector<std::string> texts() const;

private:
    struct segment_t {
        std::uint64_t start; // index of the segment's first address
        std::uint64_t first; // its first address
        std::uint64_t count;
        std::uint64_t skipped; // the own address, or past the end when outside
    };
    std::vector<segment_t> segments_;
    std::uint64_t size_ = 0;
};

// The networks of the selected interfaces, in interface order. Reads the
// interface list anew; empty (and logged) when it cannot be read.
std::vector<interface_t> enumerate_interfaces();

// Every host address of the local network whose dotted network address is
// `network`, or of every local network when `network` is empty: network
// address + 1 up to the broadcast address, without it and without the
// interface's own address. Interfaces in the same network each contribute
// their whole range. Not capped: a /8 gives about 16.7 million texts.
std::vector<std::string> enumerate_ip_adresses(const std::string& network);

// The same addresses as enumerate_ip_adresses, made on demand.
host_range enumerate_host_range(const std::string& network);

// The pure parts of the two functions above, over an interface list.

// Groups the AF_INET entries by interface (an "eth0:1" label belongs to
// "eth0"), in the order interfaces first appear, and keeps the interfaces that
// are up, running and not loopback, with their first IPv4 address that has a
// netmask.
std::vector<adapter_t> select_adapters(const ifaddrs* list);

std::vector<interface_t> networks_of(const std::vector<adapter_t>& adapters);

host_range host_range_of(const std::vector<adapter_t>& adapters, const std::string& network);

std::vector<std::string> host_addresses_of(const std::vector<adapter_t>& adapters,
                                           const std::string& network);

} // namespace utils::network::interface
