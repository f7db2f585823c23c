#pragma once

#include "plugin/plugins/common/json_access.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Decoder of the status page of an IceRiver KAS user panel. It returns no
// value when the reply is unusable; it never throws for bad input, and only a
// JSON syntax error is logged.
namespace plugin::iceriver::iceriver_kas::decoder {

struct pool_t {
    bool connect = false;
    std::string url;
    std::string user;
    double priority = 0.0; // smallest first

    bool operator==(const pool_t&) const = default;
};

struct hashboard_t {
    bool state = false;
    double hashrate = 0.0; // hashes per second
    double intmp = 0.0;    // inlet temperature, degrees Celsius
    double outtmp = 0.0;   // outlet temperature, degrees Celsius

    bool operator==(const hashboard_t&) const = default;
};

struct userpanel_t {
    std::string firmware;
    bool locate_state = false;
    std::uint32_t uptime = 0; // seconds
    std::vector<pool_t> pools;
    std::vector<std::int32_t> fans; // rpm, none of them 0
    std::map<std::uint8_t, hashboard_t> boards;
    double rtpow = 0.0; // the whole machine's real-time rate, hashes per second

    bool operator==(const userpanel_t&) const = default;
};

// Strict JSON parse of `text` up to its first NUL byte. Logs "Failed to parse
// json message" on a syntax error.
using common::json::parse;

// The record of a "/user/userpanel" status reply: the members of its "data"
// object, which must name the hash rate unit of the boards ("unit": M, G, T or
// P) and hold their rates ("pows", an object).
std::optional<userpanel_t> decode_userpanel(const std::string& text);

} // namespace plugin::iceriver::iceriver_kas::decoder
