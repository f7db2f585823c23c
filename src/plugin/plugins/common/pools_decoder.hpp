#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The POOLS reply of the cgminer-style JSON command interface, which the
// Antminer and Avalon machines share.
namespace common::pools {

struct pool_t {
    bool active = false; // always true in decoded pools
    std::string url;
    std::string user;
    std::uint32_t priority = 0;

    bool operator==(const pool_t&) const = default;
};

// The usable pools of a parsed reply, in reply order. An element of "POOLS"
// is used when it is an object with the string members "URL" and "User" (User
// not empty), an unsigned 32-bit integer "Priority", and the booleans "Has
// Stratum" and "Stratum Active" both true; other elements are skipped. No
// value when the root is not an object or "POOLS" is no array.
std::optional<std::vector<pool_t>> decode(const rapidjson::Value& root);

// The same on a reply text; a syntax error is logged and gives no value.
std::optional<std::vector<pool_t>> decode_reply(const std::string& text);

} // namespace common::pools
