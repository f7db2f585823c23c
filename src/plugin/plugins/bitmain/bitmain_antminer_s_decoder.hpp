#pragma once

#include "plugin/plugins/common/json_access.hpp"
#include "plugin/plugins/common/pools_decoder.hpp"

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Decoders of the replies of a Bitmain Antminer: the VERSION, STATS and POOLS
// replies of its JSON command interface and the reply of its LED state page.
// Each returns no value when the reply is unusable; none throws for bad
// input, and only a JSON syntax error is logged.
namespace plugin::bitmain::antminer_s::decoder {

struct version_t {
    std::string miner; // the "Miner" text (software and its version)
    std::string type;  // the "Type" text (the model)

    bool operator==(const version_t&) const = default;
};

// One hash chain, from the members that carry its number.
struct chain_t {
    std::string index;              // the digits of the chain number, as sent
    double rate = 0.0;              // in the reply's rate_unit, always finite
    std::vector<std::int32_t> pcb;  // PCB temperatures
    std::vector<std::int32_t> chip; // chip temperatures

    bool operator==(const chain_t&) const = default;
};

struct stats_t {
    std::string id;
    std::string rate_unit;
    std::vector<std::int32_t> fans; // readings of at least 1, in member order
    // Ordered by the chain number compared as text: 1, 10, 2.
    std::vector<chain_t> chains;
    std::uint32_t elapsed = 0; // seconds

    bool operator==(const stats_t&) const = default;
};

// Shared with the other cgminer-style decoders.
using pool_t = common::pools::pool_t;

// Strict JSON parse of `text` up to its first NUL byte (a NUL a miner sends
// after its reply is harmless). Logs "Failed to parse json message" on a
// syntax error.
using common::json::parse;

// The first "VERSION" element with string "Miner" and "Type" whose Miner text
// does not contain "Mara" (a MARA firmware is served by a plugin of its own).
std::optional<version_t> decode_version(const std::string& text);

// The figures of every "STATS" element, later values winning; a value
// whenever STATS is an array.
std::optional<stats_t> decode_stats(const std::string& text);

// The active pools of the "pools" reply, in reply order.
std::optional<std::vector<pool_t>> decode_pools(const std::string& text);

// The boolean "blink" of the LED state page.
std::optional<bool> decode_blink(const std::string& text);

} // namespace plugin::bitmain::antminer_s::decoder
