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

// The networks of the selected interfaces, in interface order. Reads the
// interface list anew; empty (and logged) when it cannot be read.
std::vector<interface_t> enumerate_interfaces();

// Every host address of the local network whose dotted network address is
// `network`, or of every local network when `network` is empty: network
// address + 1 up to the broadcast address, without it and without the
// interface's own address. Interfaces in the same network each contribute
// their whole range. Not capped: a /8 gives about 16.7 million texts.
std::vector<std::string> enumerate_ip_adresses(const std::string& network);

// The pure parts of the two functions above, over an interface list.

// Groups the AF_INET entries by interface (an "eth0:1" label belongs to
// "eth0"), in the order interfaces first appear, and keeps the interfaces that
// are up, running and not loopback, with their first IPv4 address that has a
// netmask.
std::vector<adapter_t> select_adapters(const ifaddrs* list);

std::vector<interface_t> networks_of(const std::vector<adapter_t>& adapters);

std::vector<std::string> host_addresses_of(const std::vector<adapter_t>& adapters,
                                           const std::string& network);

} // namespace utils::network::interface
