#pragma once

#include "plugin/plugins/common/pools_decoder.hpp"

#include <cstdint>
#include <string>
#include <vector>

// Decoders of the replies of an iPollo BXV miner: the ubus JSON-RPC replies of
// its web interface and the replies of its JSON command port. Unlike the other
// vendors' decoders they tell a refusal (the miner wants a new login) from an
// unusable reply. None throws for bad input; only a JSON syntax error is
// logged.
namespace plugin::ipollo::ipollo_bxv::decoder {

enum class decode_status : std::uint8_t {
    ok = 2,
    parse_failed = 4, // not one valid JSON value
    error_reply = 8,  // a non-null "error" member: the miner refused the request
    bad_format = 16,  // valid JSON without the expected layout
};

// The value is empty (or zero) unless the status is `ok`.
template <typename T> struct decode_result {
    decode_status status = decode_status::bad_format;
    T value{};

    bool operator==(const decode_result&) const = default;
};

struct summary_t {
    std::uint32_t elapsed = 0;
    double hashrate = 0.0; // hashes per second
    std::uint32_t accepted = 0;
    std::uint32_t rejected = 0;
    std::uint32_t stale = 0;

    bool operator==(const summary_t&) const = default;
};

// `active` means the pool's "Status" is exactly "Alive".
using pool_t = common::pools::pool_t;

struct info_t {
    std::string sn;
    std::string model;
    std::string os_version;
    std::string version;
    std::string hw_type;
    std::string sw_type;

    bool operator==(const info_t&) const = default;
};

// Degrees Celsius, in member order.
struct temperature_t {
    std::vector<double> pcb;
    std::vector<double> chip;

    bool operator==(const temperature_t&) const = default;
};

// LED states: 0 off, 1 on, 2 blinking.
struct led_t {
    std::int32_t red_state = 0;
    std::uint32_t red_interval = 0;
    std::int32_t green_state = 0;
    std::uint32_t green_interval = 0;

    bool operator==(const led_t&) const = default;
};

inline constexpr std::int32_t led_off = 0;
inline constexpr std::int32_t led_on = 1;
inline constexpr std::int32_t led_blinking = 2;

// The ubus reply to "uci get cgminer": the mining algorithm ("etc", …); an
// empty text when the reply names none.
decode_result<std::string> decode_uci_config(const std::string& text);

// The replies of the command port, one entry per object of the payload array.
decode_result<std::vector<info_t>> decode_info(const std::string& text);
decode_result<std::vector<summary_t>> decode_summary(const std::string& text);
decode_result<std::vector<pool_t>> decode_pools(const std::string& text);
decode_result<std::vector<temperature_t>> decode_temperatures(const std::string& text);
decode_result<std::vector<std::vector<std::int32_t>>> decode_fan_speeds(const std::string& text);
decode_result<std::vector<std::int32_t>> decode_uptime(const std::string& text);
decode_result<led_t> decode_led(const std::string& text);

// Whether the miner carried out a command: `ok` for the command port's
// STATUS "S", for ubus a "result" array that starts with the integer 0.
decode_status check_command_reply(const std::string& text);
decode_status check_ubus_reply(const std::string& text);

} // namespace plugin::ipollo::ipollo_bxv::decoder
