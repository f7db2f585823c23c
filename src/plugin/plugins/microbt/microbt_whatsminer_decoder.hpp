#pragma once

#include "plugin/plugins/common/json_access.hpp"
#include "plugin/plugins/common/pools_decoder.hpp"

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Decoders of the replies of a Whatsminer's JSON command interface. Each
// returns no value when the reply is unusable; none throws for bad input, and
// only a JSON syntax error is logged.
//
// Two reply shapes exist. Lists (summary, edevs, pools) carry a "STATUS" array
// whose first element says "STATUS":"S"; messages (get_version,
// get_miner_info, get_token) carry "STATUS":"S" and a "Msg" object at the top.
// Anything else, or any other status, is refused. Within an object the first
// member of a name counts, except in a DEVS element, where later members
// overwrite earlier ones. A member of the wrong type counts as missing: an
// unsigned number is a JSON integer within uint32, a floating-point one is
// written with a fraction or an exponent (71 is not one).
namespace plugin::microbt::whatsminer::decoder {

struct version_t {
    std::string api_ver;
    std::string fw_ver;
    std::string platform;
    std::string chip;

    bool operator==(const version_t&) const = default;
};

struct summary_t {
    std::uint32_t elapsed = 0; // seconds
    std::uint32_t power = 0;   // watts
    std::uint32_t power_limit = 0;
    std::string power_mode;
    std::uint32_t fan_speed_in = 0; // rpm
    std::uint32_t fan_speed_out = 0;

    bool operator==(const summary_t&) const = default;
};

// One hash board slot of the "edevs" reply.
struct edev_t {
    std::string asc; // "ASC" when the slot carries an "ASC" number, else empty
    std::uint32_t slot = 0;
    bool enabled = false;
    std::string status;
    double temperature = 0.0;   // degrees Celsius
    double chip_temp_avg = 0.0; // degrees Celsius
    double hashrate = 0.0;      // hashes per second, always finite

    bool operator==(const edev_t&) const = default;
};

// `active` means the pool's Status is "Alive".
using pool_t = common::pools::pool_t;

struct miner_info_t {
    std::string ip;
    std::string proto;
    std::string netmask;
    std::string gateway;
    std::string dns;
    std::string hostname;
    std::string mac;
    std::string ledstat;

    bool operator==(const miner_info_t&) const = default;
};

// What a token request returns: the inputs of the key and sign derivation.
struct token_t {
    std::string time;
    std::string salt;
    std::string newsalt;

    bool operator==(const token_t&) const = default;
};

// Strict JSON parse of `text` up to its first NUL byte. Logs "Failed to parse
// json message" on a syntax error.
using common::json::parse;

// The text of the first top-level "enc" member when it is a string: a reply
// that came inside the envelope.
std::optional<std::string> decode_encrypted(const std::string& text);

// Message shape with the strings "time", "salt" and "newsalt" in Msg.
std::optional<token_t> decode_token(const std::string& text);

// Message shape; the four texts are taken when they are strings.
std::optional<version_t> decode_version(const std::string& text);

// List shape with a first "SUMMARY" element that is an object.
std::optional<summary_t> decode_summary(const std::string& text);

// List shape with a "DEVS" array; elements that are no objects are skipped.
std::optional<std::vector<edev_t>> decode_edevs(const std::string& text);

// List shape with a "POOLS" array; an element without a string URL, User and
// Status and an unsigned Priority is skipped.
std::optional<std::vector<pool_t>> decode_pools(const std::string& text);

// Message shape with at least one of the eight texts not empty.
std::optional<miner_info_t> decode_miner_info(const std::string& text);

// What a command's reply says of its outcome: the top-level "STATUS" text, or
// the "STATUS" text of the first element of a top-level "STATUS" array.
// Nothing for any other reply, and nothing is logged: the reply of a command
// that changes the miner is only examined for a refusal.
std::optional<std::string> decode_outcome(const std::string& text);

} // namespace plugin::microbt::whatsminer::decoder
