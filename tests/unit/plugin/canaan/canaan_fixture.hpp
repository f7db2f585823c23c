#pragma once

#include "build_config.hpp"
#include "fakes/fake_tcp_miner.hpp"
#include "support/status_json.hpp"

#include <string>

namespace test_support {

inline const std::string canaan_version = R"({"command":"version"})";
inline const std::string canaan_stats = R"({"command":"stats"})";
inline const std::string canaan_pools = R"({"command":"pools"})";
inline const std::string canaan_led_query = R"({"command":"ascset","parameter":"0,led,1-255"})";
inline const std::string canaan_restart = R"({"command":"restart"})";

inline std::string pool_url() {
    return "stratum+tcp://" + std::string(om::build::pool_domain) + ":3333";
}

// The canned pools reply with its maker's pool (priority 0, the one that is
// reported) at `url` for `user`.
inline std::string pools_reply_with(const std::string& url, const std::string& user) {
    auto pools = fixture_document("canaan/pools.json");
    auto& chosen = pools["POOLS"][1];
    chosen["URL"].SetString(url.c_str(), static_cast<rapidjson::SizeType>(url.size()),
                            pools.GetAllocator());
    chosen["User"].SetString(user.c_str(), static_cast<rapidjson::SizeType>(user.size()),
                             pools.GetAllocator());
    return to_text(pools);
}

// The canned replies of a healthy Avalon mining on the maker's pool
// (tests/fixtures/canaan/), the answer to restart included.
inline void serve_canaan(fakes::fake_tcp_miner& miner) {
    miner.set(canaan_version, fixture("canaan/version.json"));
    miner.set(canaan_stats, fixture("canaan/stats.json"));
    miner.set(canaan_pools, fixture("canaan/pools.json"));
    miner.set(canaan_led_query, fixture("canaan/led.json"));
    miner.set(canaan_restart, fixture("canaan/restart.json"));
}

} // namespace test_support
