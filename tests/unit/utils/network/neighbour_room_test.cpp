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

nb::namespace_entries_t here(std::vector<std::uint32_t> addresses, std::uint32_t exempt,
                             std::vector<std::uint32_t> collectable) {
    return {std::move(addresses), exempt, std::move(collectable)};
}

std::vector<std::uint32_t> numbered(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> addresses(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        addresses[i] = first + i;
    }
    return addresses;
}

// This namespace's entries: `held` the kernel keeps, `exempt` it does not
// bound, `collectable` it could remove.
nb::namespace_entries_t here_counts(std::uint32_t held, std::uint32_t exempt,
                                    std::uint32_t collectable) {
    return here(numbered(1, held + exempt + collectable), exempt,
                numbered(1 + held + exempt, collectable));
}

} // namespace

// The default table: 1024 entries, a reserve of 32, many at once up to 8
// short of the bound.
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
        {"the share is full", reading(992), here_counts(992, 0, 0), 0, 0, false, 0},
        {"full, a collection at thresh2 is due", reading(992, 5100), here_counts(992, 0, 0), 0, 0,
         true, 0},
        {"full, the last collection is recent", reading(992, 4000), here_counts(992, 0, 0), 0, 0,
         false, 0},
        {"full up to the bound, a collection at thresh2 is due", reading(1016, 9000),
         here_counts(1016, 0, 0), 0, -24, true, 0},
        {"too close to the bound for that", reading(1023, 9000), here_counts(1023, 0, 0), 0, -31,
         false, 0},
        {"removable entries here are room", reading(992), here_counts(0, 10, 290), 0, 34, false, 0},
        {"but never many at once up to the bound", reading(1016), here_counts(716, 0, 300), 0, 0,
         true, 0},
        {"one at a time only while the share has room after it", reading(1016),
         here_counts(1006, 0, 10), 0, -14, false, 0},
        {"a larger table keeps a larger reserve",
         reading(10000, 0, 0, 16384),
         {},
         0,
         5872,
         false,
         0},
        // Entries the kernel does not bound here count toward nothing: not
        // the share, not the bound, not the collection at thresh2.
        {"1,100 permanent entries here", reading(1102), here_counts(0, 1100, 0), 0, 990, false, 0},
        {"permanent entries here and a full share", reading(2092, 5100), here_counts(992, 1100, 0),
         0, 0, true, 0},
        // What fills the share is another namespace's: the kernel may not
        // bound it, or may remove it. Probes ask, as long as this
        // namespace's own entries stay within the share.
        {"another program keeps the table full", reading(1020, 1000), here_counts(0, 0, 0), 0, -28,
         false, 992},
        {"others fill what ours leave", reading(1000), here_counts(900, 0, 0), 10, -18, false, 82},
        {"ours fill the share: no probe", reading(1000), here_counts(982, 0, 0), 10, -18, false, 0},
        // Others' few (their permanent entries, say) leave ours no room: ours
        // go toward the bound one at a time, not as probes side by side.
        {"others hold a few, ours short of the bound", reading(1022), here_counts(989, 5, 20), 0,
         -5, false, 3},
        {"others hold a few, ours at the bound", reading(1026), here_counts(989, 5, 27), 0, -5,
         false, 0},
        {"this namespace unread: only ours out count as here",
         reading(1020),
         {},
         3,
         -31,
         false,
         989},
    };
    for (const auto& c : cases) {
        neighbour_room room;
        room.observe(c.table);
        if (c.entries) {
            room.observe(*c.entries, now);
        }
        const auto allowance = room.allowance(c.outstanding, now);
        EXPECT_EQ(allowance.now, c.many) << c.name;
        EXPECT_EQ(allowance.one, c.one) << c.name;
        EXPECT_EQ(allowance.probe, c.probes) << c.name;
    }
}

// Work for a known address whose entry could be removed takes that entry:
// counted after it, the room shrinks by as much.
TEST(neighbour_room, known_work_taken_first_leaves_no_room_it_counted) {
    const auto now = neighbour_room::clock::now();
    neighbour_room room;
    room.observe(reading(1000));
    room.observe(here_counts(800, 0, 200), now);
    EXPECT_EQ(room.allowance(0, now).now, 16);
    for (std::uint32_t address = 801; address <= 1000; ++address) {
        EXPECT_TRUE(room.take_known(address));
    }
    EXPECT_EQ(room.allowance(0, now).now, -8);
}

TEST(neighbour_room, removed_entries_anywhere_make_this_namespace_be_read_again) {
    const auto now = neighbour_room::clock::now();
    neighbour_room room;
    room.observe(reading(1000, 0, 50));
    EXPECT_TRUE(room.needs_namespace(now));
    room.observe(here({1, 2, 3}, 0, {1, 2, 3}), now);
    EXPECT_FALSE(room.needs_namespace(now));
    EXPECT_EQ(room.allowance(0, now).now, -5); // the three do not cover it all
    room.observe(reading(990, 0, 50));
    EXPECT_EQ(room.allowance(0, now).now, 5);

    // The kernel removed something: the three may be among it.
    room.observe(reading(990, 0, 51));
    EXPECT_TRUE(room.needs_namespace(now));
    EXPECT_EQ(room.allowance(0, now).now, 2);
    // And a count read long ago is read again anyway.
    room.observe(here({}, 0, {}), now);
    EXPECT_TRUE(room.needs_namespace(now + neighbour_room::namespace_refresh));
}

TEST(neighbour_room, a_known_address_needs_no_room_and_stops_being_removable) {
    const auto now = neighbour_room::clock::now();
    neighbour_room room;
    room.observe(reading(992));
    EXPECT_FALSE(room.take_known(7)); // nothing read of this namespace yet
    room.observe(here({5, 7, 9}, 0, {7, 9}), now);
    EXPECT_TRUE(room.take_known(7));
    EXPECT_TRUE(room.take_known(5));
    EXPECT_FALSE(room.take_known(6));
    // 7 is in use now: only 9 still counts as room.
    EXPECT_EQ(room.allowance(0, now).now, 1);
}

TEST(neighbour_room, without_a_reading_every_entry_let_through_counts_for_a_while) {
    const auto now = neighbour_room::clock::now();
    neighbour_room room;
    room.observe(std::nullopt);
    EXPECT_EQ(room.bound(), 1024U);
    EXPECT_EQ(room.allowance(0, now).now, 992);
    room.let_through(900, now);
    EXPECT_EQ(room.allowance(0, now + 1s).now, 92);
    EXPECT_FALSE(room.allowance(0, now + 1s).one);
    EXPECT_EQ(room.allowance(0, now + neighbour_room::unread_hold).now, 992);
}
