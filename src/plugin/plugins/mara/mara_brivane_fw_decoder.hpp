#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Decoders of the replies of the REST interface of the MARA firmware, one per
// endpoint. Each returns no value when the reply is unusable; none keeps
// state or throws for bad input, and only a JSON syntax error is logged.
namespace plugin::mara::brivane_fw::decoder {

struct overview_t {
    std::string model;
    std::string control_board;
    std::string version_firmware;

    bool operator==(const overview_t&) const = default;
};

struct hashboard_t {
    std::uint32_t index = 0;
    double hashrate_average = 0.0;              // giga-hashes per second
    double power_consumption_estimated = 0.0;   // watts
    std::vector<std::int32_t> temperature_pcb;  // degrees Celsius, rounded
    std::vector<std::int32_t> temperature_chip; // degrees Celsius, rounded

    bool operator==(const hashboard_t&) const = default;
};

struct fan_t {
    std::uint32_t index = 0;
    std::int32_t current_speed = 0; // rpm

    bool operator==(const fan_t&) const = default;
};

struct pool_t {
    std::uint32_t index = 0;
    bool alive = false; // the status is exactly "Alive"
    std::string url;
    std::string user;
    std::uint32_t priority = 0; // smallest first

    bool operator==(const pool_t&) const = default;
};

// "/vorkam/v1/brief": the seconds since start ("elapsed"; 0 when absent).
std::optional<std::uint32_t> decode_brief(const std::string& text);
// "/vorkam/v1/overview": only a reply with a "version_firmware" text counts.
std::optional<overview_t> decode_overview(const std::string& text);
// "/vorkam/v1/hashboards": the object elements of "hashboards", in order.
std::optional<std::vector<hashboard_t>> decode_hashboards(const std::string& text);
// "/vorkam/v1/pools": the object elements of the reply's array, in order.
std::optional<std::vector<pool_t>> decode_pools(const std::string& text);
// "/vorkam/v1/fans": the object elements of "fans", in order.
std::optional<std::vector<fan_t>> decode_fans(const std::string& text);
// "/vorkam/v1/locate_miner": whether "blinking" is the literal true.
std::optional<bool> decode_blinking(const std::string& text);

} // namespace plugin::mara::brivane_fw::decoder
