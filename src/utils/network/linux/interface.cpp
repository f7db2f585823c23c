/*
 * Turns the system's interface list into local IPv4 networks and their host addresses.
 * select_adapters keeps one address and prefix per usable interface; networks_of derives dotted
 * network texts, host_range_of derives a host_range. A host_range stores per network only its
 * index offset, first address, count and the own address to step over, so at() computes each
 * address on demand. The enumerate_ functions read the list anew on every call and free it on
 * return.
 */
#include "utils/network/linux/interface.hpp"

#include "brv/log/logger.hpp"
#include "utils/network/ipv4.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace utils::network::interface {

namespace {

struct ifaddrs_deleter {
    void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};
using ifaddrs_ptr = std::unique_ptr<ifaddrs, ifaddrs_deleter>;

// The interface list, or nothing with errno set.
std::optional<ifaddrs_ptr> read_ifaddrs() {
    ifaddrs* list = nullptr;
    // On failure errno tells why; the callers read it as soon as this returns nothing.
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    return ifaddrs_ptr(list);
}

// An AF_INET socket address in host byte order. The entries point at plain
// `sockaddr` storage, so the address is copied rather than cast.
std::uint32_t ipv4_of(const sockaddr* address) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof(in));
    return ntohl(in.sin_addr.s_addr);
}

bool selected(unsigned int flags) {
    return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 && (flags & IFF_LOOPBACK) == 0;
}

} // namespace

std::vector<adapter_t> select_adapters(const ifaddrs* list) {
    std::vector<std::string> decided;
    std::vector<adapter_t> adapters;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_netmask == nullptr) {
            continue;
        }
        std::string_view name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        name = name.substr(0, name.find(':'));
        // The first qualifying entry decides an interface: if it is not selected, later aliases of
        // the same interface are not looked at either, and only one address per interface is kept.
        if (std::find(decided.begin(), decided.end(), name) != decided.end()) {
            continue;
        }
        decided.emplace_back(name);
        if (selected(entry->ifa_flags)) {
            adapters.push_back(
                {ipv4_of(entry->ifa_addr), mask_to_prefix(ipv4_of(entry->ifa_netmask))});
        }
    }
    return adapters;
}

std::vector<interface_t> networks_of(const std::vector<adapter_t>& adapters) {
    std::vector<interface_t> networks;
    networks.reserve(adapters.size());
    for (const auto& adapter : adapters) {
        const auto mask = prefix_to_mask(adapter.prefix);
        // The prefix is recomputed from the mask, so cidr follows prefix_to_mask: a prefix of 0 is
        // reported as 32.
        networks.push_back({to_string(network_address(adapter.address, mask)),
                            static_cast<std::int32_t>(mask_to_prefix(mask))});
    }
    return networks;
}

void host_range::add_network(std::uint32_t network, std::uint32_t mask, std::uint32_t own) {
    // 64-bit bounds: net + 1 overflows for a host mask on 255.255.255.255.
    const std::uint64_t first = std::uint64_t{network} + 1;
    const std::uint64_t end = std::uint64_t{network} + static_cast<std::uint32_t>(~mask);
    // A /31 gives end equal to first and a /32 gives end below first: no hosts.
    if (end <= first) {
        return;
    }
    const bool own_inside = own >= first && own < end;
    const std::uint64_t count = end - first - (own_inside ? 1 : 0);
    if (count == 0) {
        return;
    }
    // When the own address is outside, skipped is end, so at() never shifts within this segment.
    segments_.push_back({size_, first, count, own_inside ? std::uint64_t{own} : end});
    size_ += count;
}

std::uint32_t host_range::at(std::uint64_t index) const noexcept {
    // Segments are in ascending start order, so the first one whose end passes the index holds it.
    for (const auto& segment : segments_) {
        if (index < segment.start + segment.count) {
            std::uint64_t host = segment.first + (index - segment.start);
            // Addresses at or after the own one move up by one: with first .1 and own .10, index 9
            // gives .10, which becomes .11.
            if (host >= segment.skipped) {
                ++host;
            }
            return static_cast<std::uint32_t>(host);
        }
    }
    // An index at or past size() gives 0.
    return 0;
}

std::vector<std::string> host_range::texts() const {
    std::vector<std::string> addresses;
    addresses.reserve(size_);
    for (std::uint64_t index = 0; index < size_; ++index) {
        addresses.push_back(to_string(at(index)));
    }
    return addresses;
}

host_range host_range_of(const std::vector<adapter_t>& adapters, const std::string& network) {
    host_range range;
    for (const auto& adapter : adapters) {
        const auto mask = prefix_to_mask(adapter.prefix);
        const auto net = network_address(adapter.address, mask);
        // Matched by exact dotted text; an empty network keeps every adapter.
        if (!network.empty() && to_string(net) != network) {
            continue;
        }
        range.add_network(net, mask, adapter.address);
    }
    return range;
}

std::vector<std::string> host_addresses_of(const std::vector<adapter_t>& adapters,
                                           const std::string& network) {
    return host_range_of(adapters, network).texts();
}

std::vector<interface_t> enumerate_interfaces() {
    auto list = read_ifaddrs();
    if (!list) {
        // errno is copied before logging, which could change it.
        const int error = errno;
        BRV_LOG_ERROR("getifaddrs failed with error: " << error);
        return {};
    }
    return networks_of(select_adapters(list->get()));
}

std::vector<std::string> enumerate_ip_adresses(const std::string& network) {
    return enumerate_host_range(network).texts();
}

host_range enumerate_host_range(const std::string& network) {
    auto list = read_ifaddrs();
    if (!list) {
        const int error = errno;
        BRV_LOG_ERROR("getifaddrs failed with error: " << error);
        return {};
    }
    return host_range_of(select_adapters(list->get()), network);
}

} // namespace utils::network::interface
