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
    } cases[] = {
        {"a quiet table", reading(2), {}, 0, 990, false},
        {"ours not yet in the reading", reading(2), {}, 100, 890, false},
        {"the share is full", reading(992), {}, 0, 0, false},
        {"full, a collection at thresh2 is due", reading(992, 5100), {}, 0, 0, true},
        {"full, the last collection is recent", reading(992, 4000), {}, 0, 0, false},
        {"full up to the bound, a collection at thresh2 is due", reading(1016, 9000), {}, 0, -24, true},
        {"too close to the bound for that", reading(1023, 9000), {}, 0, -31, false},
        {"removable entries here are room", reading(992),
         here({}, 10, std::vector<std::uint32_t>(290)), 0, 24, false},
        {"but never many at once up to the bound", reading(1016),
         here({}, 0, std::vector<std::uint32_t>(300)), 0, 0, true},
        {"one at a time only while the share has room after it", reading(1016),
         here({}, 0, std::vector<std::uint32_t>(10)), 0, -14, false},
        {"a larger table keeps a larger reserve", reading(10000, 0, 0, 16384), {}, 0, 5872, false},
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
    }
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
