/*
 * Tests for common::status helpers that fill a mining status from a pool list, split a pool user
 * into user and worker, and turn readings into clamped values, plus the numbered name matcher in
 * common::names. A local pool_t carries just the fields set_active_pool reads, and with_pools
 * passes it a predicate that marks a pool as alive. Each test then compares the status, split or
 * values against expected results.
 */
#include "plugin/plugins/common/names.hpp"
#include "plugin/plugins/common/status_fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The members are read by set_active_pool by these names: url becomes the pool, user is split into
// user and worker, and priority orders the candidates.
struct pool_t {
    bool alive = false;
    std::string url;
    std::string user;
    std::uint32_t priority = 0;
};

data::mining::status_t with_pools(const std::vector<pool_t>& pools) {
    data::mining::status_t status;
    // The predicate decides which pools take part at all, and only alive ones may be chosen.
    common::status::set_active_pool(status, pools, [](const pool_t& pool) { return pool.alive; });
    return status;
}

TEST(status_fields, the_active_pool_of_smallest_priority_wins_and_ties_keep_list_order) {
    // Pool b has the smallest priority, 0, but is not alive. Among the alive pools, c and d tie at
    // priority 1 and c comes first, so c wins and its user addr.c splits into addr and c.
    const std::vector<pool_t> pools{{true, "a", "addr.a", 3},
                                    {false, "b", "addr.b", 0},
                                    {true, "c", "addr.c", 1},
                                    {true, "d", "addr.d", 1}};
    const auto status = with_pools(pools);
    EXPECT_EQ(status.pool, "c");
    EXPECT_EQ(status.user, "addr");
    EXPECT_EQ(status.worker, "c");
    EXPECT_EQ(status.state, data::mining::state_t::mining);
}

TEST(status_fields, no_active_pool_leaves_pool_user_worker_and_state_alone) {
    const auto status = with_pools({{false, "a", "addr.a", 0}});
    // With no alive pool, the status must equal a default-constructed one, so the state is left
    // unchanged rather than set to anything.
    EXPECT_EQ(status, data::mining::status_t{});
}

TEST(status_fields, the_pool_user_splits_at_its_first_dot) {
    const struct {
        std::string text, user, worker;
    } cases[] = {{"A.B.C", "A", "B.C"}, {"addr", "addr", ""}, {".w", "", "w"}, {"a.", "a", ""}};
    for (const auto& c : cases) {
        const auto split = common::status::split_pool_user(c.text);
        EXPECT_EQ(split.user, c.user) << c.text;
        EXPECT_EQ(split.worker, c.worker) << c.text;
    }
}

TEST(status_fields, readings_clamp_to_uint32_and_keep_order) {
    // -5 clamps to 0, and every reading keeps the given name and its place in the list.
    const auto values = common::status::readings("chip", {-5, 40, 2147483647});
    const std::vector<data::mining::value_t> expected{
        {"chip", 0}, {"chip", 40}, {"chip", 2147483647U}};
    EXPECT_EQ(values, expected);
}

TEST(names, numbered_takes_a_prefix_and_digits_only) {
    using common::names::numbered;
    const struct {
        const char* name;
        std::optional<std::string> digits;
    } cases[] = {{"fan12", "12"},         {"fan", std::nullopt},         {"fan1a", std::nullopt},
                 {"xfan1", std::nullopt}, {"fan\xd9\xa1", std::nullopt}, {"fan007", "007"}};
    for (const auto& c : cases) {
        const auto digits = numbered(c.name, "fan");
        // The result is turned into an optional string so it can be compared with the expected
        // digits and printed on failure.
        EXPECT_EQ(digits ? std::optional<std::string>(*digits) : std::nullopt, c.digits) << c.name;
    }
}

} // namespace
