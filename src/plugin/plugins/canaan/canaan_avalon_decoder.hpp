#pragma once

#include "plugin/plugins/common/json_access.hpp"
#include "plugin/plugins/common/pools_decoder.hpp"

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Decoders of the JSON replies of a Canaan Avalon. Each returns no value when
// the reply is unusable; none throws for bad input, and only a JSON syntax
// error is logged.
//
// The model of a vendor decoder: pure `decode_*` functions from the reply
// text to a `std::optional` record, the shared readers of plugins/common, and
// hand-written text matchers (canaan_avalon_matchers) each with the regular
// expression it replaces written in its comment.
namespace plugin::canaan::avalon::decoder {

// The figures of the "stats" reply, most of them taken from its "MM ID0" text.
struct avalon_stats_t {
    std::string id;
    std::uint32_t elapsed = 0; // seconds
    std::vector<std::int32_t> fans;
    std::int32_t board_count = 0;
    std::int32_t average_temperature = 0; // as reported; may be negative
    double hashrate = 0.0;                // hashes per second, always finite

    bool operator==(const avalon_stats_t&) const = default;
};

// Shared with the other cgminer-style decoders.
using pool_t = common::pools::pool_t;

// Strict JSON parse of `text` up to its first NUL byte. Logs "Failed to parse
// json message" on a syntax error.
using common::json::parse;

// The "PROD" text of the first "VERSION" element that has one.
std::optional<std::string> decode_product(const std::string& text);

// The first "STATS" element with a string "ID", an unsigned 32-bit "Elapsed"
// and a string "MM ID0".
std::optional<avalon_stats_t> decode_stats(const std::string& text);

// The active pools of the "pools" reply, in reply order.
std::optional<std::vector<pool_t>> decode_pools(const std::string& text);

// The LED state from the first "STATUS" element whose "Msg" holds LED[0] or
// LED[1].
std::optional<bool> decode_led(const std::string& text);

// Whether the miner carried out an LED switch: false when the first "STATUS"
// element says "E" (error). No value when the reply is no STATUS reply at all.
std::optional<bool> decode_command_status(const std::string& text);

// Whether the miner carried out a restart; always a value. A miner answers
// restart in shapes of its own ({"STATUS":"RESTART"}, or from some command
// services {"RESTART","id":1}, which is no JSON), so only an explicit refusal
// is false: a STATUS reply whose first element says "E". A reply that is no
// JSON is not logged.
std::optional<bool> decode_restart_status(const std::string& text);

} // namespace plugin::canaan::avalon::decoder
