#include "utils/network/neighbour_room.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nb = utils::network::neighbour;
using utils::network::neighbour_room;

namespace {

using namespace std::chrono_literals;

nb::arp_table_t reading(std::uint32_t entries, std::uint32_t last_flush_ms = 0,
                        std::uint64_t destroys = 0, std::uint32_t thresh3 = 1024) {
    nb::arp_table_t table;
    table.thresh2 = thresh3 / 2;
    table.thresh3 = thresh3;
    table.entries = entries;
    table.last_flush_ms = last_flush_ms;
    table.destroys = destroys;
    return table;
}

// A reading after the kernel refused `fulls` new entries since boot.
nb::arp_table_t refusals(std::uint32_t entries, std::uint64_t fulls) {
    auto table = reading(entries);
    table.table_fulls = fulls;
    return table;
}

// This namespace's entries: `held` the kernel counts, of which the first
// `removable` its next collection would remove, and `exempt` it does not.
nb::namespace_entries_t here(std::uint32_t held, std::uint32_t exempt,
                             std::uint32_t removable = 0) {
    nb::namespace_entries_t entries;
    for (std::uint32_t i = 0; i < held + exempt; ++i) {
        entries.addresses.push_back(1 + i);
    }
    for (std::uint32_t i = 0; i < removable; ++i) {
        entries.collectable.push_back(1 + i);
    }
    entries.exempt = exempt;
    return entries;
}

} // namespace

// The default table: 1024 entries, a reserve of 32, a share of 992.
TEST(neighbour_room, what_may_be_made_from_a_reading) {
    const auto now = neighbour_room::clock::now();
    const struct {
        std::string name;
        nb::arp_table_t table;
        std::optional<nb::namespace_entries_t> entries;
        std::size_t outstanding;
        std::int64_t many;
        bool one;
        std::int64_t probes;
    } cases[] = {
        {"a quiet table", reading(2), {}, 0, 990, false, 0},
        {"ours not yet in the reading", reading(2), {}, 100, 890, false, 0},
        // However many of ours the kernel could remove: no room until it has.
        {"the share is full", reading(992), here(992, 0, 300), 0, 0, false, 0},
        {"full, a collection at thresh2 is due", reading(992, 5100), here(992, 0, 300), 0, 0, true,
         0},
        {"full, the last collection is recent", reading(992, 4000), here(992, 0, 300), 0, 0, false,
         0},
        {"due, but nothing here it would remove", reading(992, 5100), here(992, 0), 0, 0, false, 0},
        {"others took some of the reserve: the entry still goes", reading(1000, 9000),
         here(992, 0, 300), 0, -8, true, 0},
        {"less than half the reserve left: no entry", reading(1009, 9000), here(992, 0, 300), 0,
         -17, false, 0},
        {"a larger table keeps a larger reserve",
         reading(10000, 0, 0, 16384),
         {},
         0,
         5872,
         false,
         0},
        // Permanent entries here count toward nothing: not the share, not the
        // collection at thresh2.
        {"1,100 permanent entries here", reading(1102), here(0, 1100), 0, 990, false, 0},
        {"permanent entries here and a full share", reading(2092, 5100), here(992, 1100, 10), 0, 0,
         true, 0},
        // Others' entries the kernel may not count (their permanent ones)
        // make the reading overstate the table: ours still stay within the
        // share by it, and others within the reserve are no reason to probe.
        {"others' few overstate the count", reading(1014), here(992, 0), 0, -22, false, 0},
        {"others hold the reserve and no more", reading(1024), here(992, 0), 0, -32, false, 0},
        // What fills the share beyond the reserve is another namespace's: the
        // kernel may not count it. Probes ask, as long as ours stay a reserve
        // short of the share.
        {"another program keeps the table full", reading(1020, 1000), here(0, 0), 0, -28, false,
         960},
        {"others fill what ours leave", reading(1000), here(900, 0), 10, -18, false, 50},
        {"ours a reserve short of the share: no probe", reading(1000), here(950, 0), 10, -18, false,
         0},
        {"this namespace unread: only ours out count as here",
         reading(1020),
         {},
         3,
         -31,
         false,
         957},
    };
    for (const auto& c : cases) {
        neighbour_room room;
        room.observe(c.table, now);
        if (c.entries) {
            room.observe(*c.entries, now);
        }
        const auto allowance = room.allowance(c.outstanding, now);
        EXPECT_EQ(allowance.now, c.many) << c.name;
        EXPECT_EQ(allowance.one, c.one) << c.name;
        EXPECT_EQ(allowance.probe, c.probes) << c.name;
    }
}

// The entry that brings a collection is the only one past the share until
// the share has room again, whatever the collection freed.
TEST(neighbour_room, one_entry_past_the_share_until_there_is_room) {
    const auto now = neighbour_room::clock::now();
    neighbour_room room;
    room.observe(reading(992, 9000), now);
    room.observe(here(992, 0, 300), now);
    ASSERT_TRUE(room.allowance(0, now).one);
    room.let_one_past(now);
    EXPECT_FALSE(room.allowance(1, now).one);
    room.observe(reading(993, 9000), now); // it freed nothing
    EXPECT_FALSE(room.allowance(0, now).one);

    room.observe(reading(900), now);
    EXPECT_EQ(room.allowance(0, now).now, 92);
    room.observe(reading(992, 9000), now);
    EXPECT_TRUE(room.allowance(0, now).one);
}

// A refusal that the kernel's count of refusals confirms makes the reading
// of that moment the limit: the reserve stays free below it and no probe
// goes, for a while.
TEST(neighbour_room, a_confirmed_refusal_teaches_the_limit_for_a_while) {
    const auto start = neighbour_room::clock::now();
    neighbour_room room;
    room.observe(refusals(1020, 5), start);
    room.observe(here(0, 0), start);
    ASSERT_EQ(room.allowance(0, start).probe, 960);

    // Refused, but the counters do not show it: another resource, not the
    // table.
    EXPECT_FALSE(room.refused(start));
    EXPECT_EQ(room.allowance(0, start).probe, 960);

    const auto refused = start + 1s;
    room.observe(refusals(1000, 6), refused);
    ASSERT_TRUE(room.refused(refused));
    EXPECT_EQ(room.allowance(0, refused).probe, 0);
    EXPECT_EQ(room.allowance(0, refused).now, -32);

    // The others' entries go: ours keep the reserve below the learned limit.
    room.observe(refusals(900, 6), refused + 10s);
    EXPECT_EQ(room.allowance(0, refused + 10s).now, 1000 - 32 - 900);

    room.observe(refusals(1020, 6), refused + 29s);
    EXPECT_EQ(room.allowance(0, refused + 29s).probe, 0);
    room.observe(refusals(1020, 6), refused + neighbour_room::learned_hold);
    EXPECT_EQ(room.allowance(0, refused + neighbour_room::learned_hold).probe, 960);

    // A rise of the counters long before is no evidence.
    room.observe(refusals(1020, 7), refused + 31s);
    EXPECT_FALSE(room.refused(refused + 31s + 2 * neighbour_room::refusal_evidence));
}

TEST(neighbour_room, removed_entries_anywhere_make_this_namespace_be_read_again) {
    const auto now = neighbour_room::clock::now();
    neighbour_room room;
    room.observe(reading(1000, 0, 50), now);
    EXPECT_FALSE(room.take_known(2)); // nothing read of this namespace yet
    EXPECT_TRUE(room.needs_namespace(now));
    room.observe(here(3, 0), now);
    EXPECT_FALSE(room.needs_namespace(now));
    EXPECT_TRUE(room.take_known(2));
    EXPECT_FALSE(room.take_known(4));

    // The kernel removed something: 2 may have lost its entry.
    room.observe(reading(990, 0, 51), now);
    EXPECT_TRUE(room.needs_namespace(now));
    EXPECT_FALSE(room.take_known(2));
    // And a count read long ago is read again anyway.
    room.observe(here(0, 0), now);
    EXPECT_TRUE(room.needs_namespace(now + neighbour_room::namespace_refresh));
}

// An entry in use is one the collection would not remove: with the only
// removable one taken, a due collection is no reason to go past the share.
TEST(neighbour_room, a_known_address_in_use_is_not_removable) {
    const auto now = neighbour_room::clock::now();
    neighbour_room room;
    room.observe(reading(992, 9000), now);
    room.observe(here(992, 0, 1), now);
    EXPECT_TRUE(room.allowance(0, now).one);
    EXPECT_TRUE(room.take_known(1));
    EXPECT_FALSE(room.allowance(0, now).one);
}

TEST(neighbour_room, without_a_reading_every_entry_let_through_counts_for_a_while) {
    const auto now = neighbour_room::clock::now();
    neighbour_room room;
    room.observe(std::nullopt, now);
    EXPECT_EQ(room.bound(), 1024U);
    EXPECT_EQ(room.allowance(0, now).now, 992);
    room.let_through(900, now);
    EXPECT_EQ(room.allowance(0, now + 1s).now, 92);
    EXPECT_FALSE(room.allowance(0, now + 1s).one);
    EXPECT_EQ(room.allowance(0, now + neighbour_room::unread_hold).now, 992);
}
