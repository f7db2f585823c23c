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
// collection can remove none: an address that does not answer holds its
// entry while it is being resolved (3 s by default), one that answers while
// it is confirmed (about 30 s) and until it has been stale for 5 s, and
// neither may be removed meanwhile. Everything the machine sends to a new
// neighbour then fails, the scan's own echo requests included. So the scan
// keeps the entries the kernel could not remove below thresh3 less a reserve
// left to the machine's own traffic, and sends to new addresses only as
// entries free up.
//
// Entries free up when the kernel collects them: every 15 s or so; at once
// when a new entry is made while the table holds thresh2 or more and the last
// forced collection is 5 s old; and at once when a new entry is made while it
// holds thresh3. Which entries it could remove is known for this network
// namespace only (the reading of the whole table tells the count, not the
// states). When those are many, the scan fills the table up to a few entries
// short of thresh3 and then makes its entries one at a time, so that the one
// that finds thresh3 makes the kernel collect: two new entries made at once
// at thresh3 would both ask for a collection, and the second would find
// nothing left to remove and be refused. That count holds until the kernel
// removes an entry anywhere; it is read again then, and at least every
// `namespace_refresh`.
//
// With no entry to remove here, a scan that has filled its share may still
// make one entry at a time when a collection at thresh2 is due: that entry is
// made after the collection.
//
// Entries the kernel does not bound (permanent, or of links without address
// resolution) count in the reading too: those of this namespace never count
// toward any bound. Those of other namespaces cannot be told from entries
// the kernel keeps, nor can their entries that it could remove: when the
// reading leaves no room only because of other namespaces' entries, new
// entries may go as probes while this namespace's own stay within the share
// and short of thresh3, and the kernel decides (see neighbour_pacer).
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
    // How far below thresh3 entries go many at a time.
    static constexpr std::uint32_t single_steps = 8;
    static constexpr clock::duration unread_hold = std::chrono::seconds(30);
    static constexpr clock::duration namespace_refresh = std::chrono::milliseconds(100);

    struct allowance_t {
        // New entries that may be made now, side by side.
        std::int64_t now = 0;
        // One entry may be made on its own (none such being out).
        bool one = false;
        // Nothing may be made by the reading, but this namespace's own
        // entries leave room in the share and below thresh3: what fills it
        // are other namespaces' entries, which the kernel may not bound or
        // may remove. Up to this many entries may ask the kernel, as probes.
        std::int64_t probe = 0;
    };

    // Takes a new reading of the whole table, or none when it could not be
    // read.
    void observe(const std::optional<neighbour::arp_table_t>& reading);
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

    // The table's bound as last read (the default without a reading).
    std::uint32_t bound() const noexcept;
    // The last reading of the whole table.
    const std::optional<neighbour::arp_table_t>& last_reading() const noexcept { return last_; }

    // The part of the bound kept for the machine's own traffic.
    static std::uint32_t reserve_of(std::uint32_t thresh3) noexcept;

private:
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
};

} // namespace utils::network
