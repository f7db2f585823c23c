#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The size of the kernel's IPv4 neighbour (ARP) table, read over rtnetlink.
//
// The table is one for the whole machine: every network namespace adds its
// entries to it and the thresholds bound them all together. Each address
// pinged on a link that resolves addresses holds an entry for seconds, and
// once the kernel counts thresh3 entries it refuses new ones, so a scan must
// know how full it is.
namespace utils::network::neighbour {

struct arp_table_t {
    std::uint32_t thresh2 = 0;
    // The hard bound: no new entry beyond it.
    std::uint32_t thresh3 = 0;
    // Entries of the whole machine, of every kind (permanent ones, and on
    // newer kernels those of loopback links, count here but not against
    // thresh3).
    std::uint32_t entries = 0;
    // Milliseconds since the kernel last ran a forced collection.
    std::uint32_t last_flush_ms = 0;
    // Counters since boot.
    std::uint64_t allocs = 0;
    std::uint64_t destroys = 0;
    std::uint64_t forced_gc_runs = 0;
    std::uint64_t table_fulls = 0;

    bool operator==(const arp_table_t&) const = default;
};

// Asks the kernel for its "arp_cache" table (RTM_GETNEIGHTBL). Answers in
// every network namespace; nothing when the socket cannot be opened or the
// answer holds no such table.
std::optional<arp_table_t> read_arp_table();

// This network namespace's part of the table (RTM_GETNEIGH).
struct namespace_entries_t {
    // The IPv4 addresses that have an entry, in any state, in host byte order
    // and sorted: sending to them makes no new entry.
    std::vector<std::uint32_t> addresses;
    // Entries that count in arp_table_t::entries but that the kernel is known
    // not to bound: permanent ones, and those learned from outside (a
    // switch's driver, say). Any other may count, those of links without
    // address resolution included (on older kernels even loopback's).
    std::uint32_t exempt = 0;
    // The addresses (sorted) of the entries its next forced collection may
    // remove: unused, and failed or not updated for 5 s.
    std::vector<std::uint32_t> collectable;

    bool operator==(const namespace_entries_t&) const = default;
};

std::optional<namespace_entries_t> read_namespace_entries();

// The RTM_NEWNEIGH messages of one dump answer. `clock_ticks` is the unit of
// the ages the kernel reports (USER_HZ, sysconf(_SC_CLK_TCK)).
namespace_entries_t parse_namespace_entries(std::span<const std::uint8_t> answer, long clock_ticks);

// The table in the messages of one rtnetlink dump answer (the bytes of
// several datagrams concatenated); nothing when none describes "arp_cache"
// with its thresholds and configuration. Never reads outside `answer`.
std::optional<arp_table_t> parse_arp_table(std::span<const std::uint8_t> answer);

} // namespace utils::network::neighbour
