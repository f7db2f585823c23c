#pragma once

#include "data/mining/status.hpp"

#include <cstdint>
#include <string>
#include <vector>

// Figures of the status record that every plugin derives alike from what its
// miner reports.
namespace common::status {

struct pool_user_t {
    std::string user;   // up to the first "." (the mining address)
    std::string worker; // after the first "."; empty when there is none
};

// Splits a pool user name at its first ".".
pool_user_t split_pool_user(const std::string& pool_user);

// The first pool in priority order that `is_active` accepts, or null: the
// smallest priority wins, and of equal priorities the earlier in `pools`
// (what a stable sort by priority and a search from the front give).
// `pool_type` has a `priority` member.
template <typename pool_type, typename predicate_t>
const pool_type* active_pool(const std::vector<pool_type>& pools, predicate_t is_active) {
    const pool_type* chosen = nullptr;
    for (const auto& pool : pools) {
        if (is_active(pool) && (chosen == nullptr || pool.priority < chosen->priority)) {
            chosen = &pool;
        }
    }
    return chosen;
}

// Pool, user, worker and state of `status` from the active pool of `pools`
// (above): state mining, the pool's `url`, and its `user` split at the first
// ".". With no active pool they stay as they are (empty, state unknown).
template <typename pool_type, typename predicate_t>
void set_active_pool(data::mining::status_t& status, const std::vector<pool_type>& pools,
                     predicate_t is_active) {
    const pool_type* pool = active_pool(pools, is_active);
    if (pool == nullptr) {
        return;
    }
    status.state = data::mining::state_t::mining;
    status.pool = pool->url;
    auto [user, worker] = split_pool_user(pool->user);
    status.user = std::move(user);
    status.worker = std::move(worker);
}

// One reading of that name per value, in order; negative values read 0 and
// values beyond uint32 its maximum.
std::vector<data::mining::value_t> readings(const std::string& name,
                                            const std::vector<std::int32_t>& values);

} // namespace common::status
