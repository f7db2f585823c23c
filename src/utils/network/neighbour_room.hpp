#pragma once

#include "utils/network/linux/neighbour_table.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace utils::network {

// How many new neighbour entries a scan may make now, judged from readings
// of the kernel's table.
//
// The kernel refuses a new entry once it counts thresh3 and its forced
// collection removes none: an address that does not answer holds its entry
// while it is being resolved (3 s by default), one that answers while it is
// confirmed (about 30 s) and until it has been stale for 5 s, and neither may
// be removed meanwhile. Everything the machine sends to a new neighbour then
// fails, the scan's own echo requests included. So the scan keeps the entries
// the reading shows below thresh3 less a reserve left to the machine's own
// traffic, and sends to new addresses only as entries free up.
//
// Room is counted only once a reading shows it. An entry the kernel could
// remove is no room until it is gone: its forced collection is not bound to
// remove it (since Linux 6.8 it gives up after a millisecond), and another
// entry made at the same moment anywhere on the machine can take what it
// frees. Entries free up when the kernel collects them on its own: every
// 15 s or so, and at once when a new entry is made while the table holds
// thresh2 or more and the last forced collection is 5 s old. When such a
// collection is due, the scan's entries fill the share and this namespace
// holds entries it would remove, one entry may be made out of the reserve to
// bring it: it is made after the collection, whether that freed anything or
// not, and no other goes past the share until a reading shows room in it
// again. (Without entries to remove, the collection would free nothing and
// the entry would only stand in the way of the next.) Others' entries may
// take some of the reserve meanwhile, which is what it is for: the entry
// goes as long as half of it is left.
//
// The reading counts every entry of the machine, those the kernel leaves
// uncounted too (permanent entries of other namespaces, and on newer
// kernels those of loopback links). Only this namespace's permanent entries
// are known to be such and count toward nothing; every other entry counts as
// bounded, so that the reading may overstate how full the table is, never
// understate it.
//
// When other namespaces' entries, as read, hold more than the reserve and
// leave the scan no room, they may be entries the kernel does not count:
// new entries may go as probes while this namespace's own stay a reserve
// short of the share, and the kernel decides (see neighbour_pacer). Any
// entry of the scan's it refuses (a probe, most likely) tells where its real
// limit lies: the reading at that moment.
// For `learned_hold` after that, the scan keeps the reserve free below that
// point and sends no probe.
//
// Without a reading the table is taken to have the default bound, and every
// entry made by the scan is taken to stay for `unread_hold`.
class neighbour_room {
public:
    using clock = std::chrono::steady_clock;

    static constexpr std::uint32_t default_thresh3 = 1024;
    static constexpr std::uint32_t default_thresh2 = 512;
    // The kernel's own wait between forced collections, and a margin for its
    // clock ticks.
    static constexpr std::uint32_t collection_wait_ms = 5000 + 50;
    static constexpr clock::duration unread_hold = std::chrono::seconds(30);
    static constexpr clock::duration namespace_refresh = std::chrono::milliseconds(100);
    // How long a limit learned from a refusal holds, with no probe past it.
    static constexpr clock::duration learned_hold = std::chrono::seconds(30);
    // How recent a rise of the kernel's count of refusals must be for a
    // refusal to teach the limit.
    static constexpr clock::duration refusal_evidence = std::chrono::seconds(1);

    struct allowance_t {
        // New entries that may be made now, side by side.
        std::int64_t now = 0;
        // One entry may be made on its own (none such being out), out of the
        // reserve: it brings a collection that is due.
        bool one = false;
        // Nothing may be made by the reading, but what fills it beyond the
        // reserve are other namespaces' entries, which the kernel may not
        // count: up to this many entries may ask the kernel, as probes.
        std::int64_t probe = 0;
    };

    // Takes a new reading of the whole table at `now`, or none when it could
    // not be read.
    void observe(const std::optional<neighbour::arp_table_t>& reading, clock::time_point now);
    // Takes this namespace's entries, read right after the last reading.
    void observe(const neighbour::namespace_entries_t& entries, clock::time_point now);
    // True when this namespace's entries should be read (again).
    bool needs_namespace(clock::time_point now) const noexcept;

    // What may be made now, with `outstanding` entries already let through
    // that may not show in the reading yet. Counts this namespace's entries
    // as last read: take work for known addresses (take_known) before.
    allowance_t allowance(std::size_t outstanding, clock::time_point now);

    // True when `address` has an entry in this namespace, by the last read;
    // work for it is then let through without room. An entry that could be
    // collected stops counting as such once used.
    bool take_known(std::uint32_t address);

    // Records entries let through: for the case without a reading, and as
    // this namespace's own until its entries are read again.
    void let_through(std::size_t count, clock::time_point now);
    // Records the one entry let through past the share (allowance_t::one):
    // no other goes past it until a reading shows room in the share again.
    void let_one_past(clock::time_point now);

    // The kernel refused an entry the scan sent for lack of room, at `now`,
    // right after the last reading. When the readings show the kernel's count
    // of refusals rising lately, that reading's entries are taken as its real
    // limit for `learned_hold`; true then.
    bool refused(clock::time_point now);

    // The table's bound as last read (the default without a reading).
    std::uint32_t bound() const noexcept;
    // The last reading of the whole table.
    const std::optional<neighbour::arp_table_t>& last_reading() const noexcept { return last_; }

    // The part of the bound kept for the machine's own traffic.
    static std::uint32_t reserve_of(std::uint32_t thresh3) noexcept;

private:
    struct learned_t {
        // The reading's bounded entries when the kernel refused.
        std::int64_t limit;
        clock::time_point at;
    };

    // The reading's entries, less those known to be left uncounted.
    std::int64_t bounded() const noexcept;
    // True when a new entry now makes the kernel collect at thresh2, with
    // `bounded` entries counting against its thresholds.
    bool collection_due(std::int64_t bounded) const noexcept;
    // Drops the entries let through without a reading that have aged out.
    void forget_unread(clock::time_point now);

    std::optional<neighbour::arp_table_t> last_;
    std::optional<neighbour::namespace_entries_t> namespace_;
    // The kernel's count of removed entries when `namespace_` was read.
    std::uint64_t namespace_destroys_ = 0;
    clock::time_point namespace_read_{};
    // Entries let through since `namespace_` was read.
    std::size_t through_since_read_ = 0;
    std::deque<clock::time_point> unread_entries_;
    // An entry went past the share since the last reading with room in it.
    bool past_share_ = false;
    // When a reading last showed more refusals than the one before.
    std::optional<clock::time_point> fulls_rose_at_;
    std::optional<learned_t> learned_;
};

} // namespace utils::network
