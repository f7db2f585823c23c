#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

// How the service and its miners share the open-file limit.

// Per miner: its rig's link to the remote server and one poll in flight.
inline constexpr std::uint64_t descriptors_per_miner = 2;

// The service's own: the web listener and its connections, a scan's ICMP and
// probe sockets (one batch), the configuration and log files, the event loop.
inline constexpr std::uint64_t service_descriptors = 320;

// The last descriptors below the limit, kept for the web page and the
// configuration file: a miner's connection that lands on one of them is
// closed again and fails as "Too many open files", so a fleet too big for the
// limit fails polls, never the page.
inline constexpr std::uint64_t reserved_descriptors = 64;

// What `miners` miners and the service need in all.
constexpr std::uint64_t descriptors_needed(std::size_t miners) {
    return descriptors_per_miner * miners + service_descriptors;
}

} // namespace utils
