#pragma once

#include "data/device/metadata.hpp"
#include "utils/network/interface.hpp"

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The JSON documents of the local web API.
namespace web::data {

// One miner as the web API shows it.
struct miner_config_t {
    std::string plugin;
    std::string ip;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    // The miner's current problem; written only when it holds a text.
    std::optional<std::string> error;

    bool operator==(const miner_config_t&) const = default;
};

// What /v1/status shows.
struct status_t {
    std::string version;
    std::vector<utils::network::interface::interface_t> networks;
    std::vector<std::string> plugins;
};

using miner_set = std::unordered_set<::data::device::metadata_t>;

// {"version":..,"plugins":[..],"networks":[..]} in that member order.
std::string encode_status(const status_t& status);
rapidjson::Value encode_network(const utils::network::interface::interface_t& network,
                                rapidjson::Document::AllocatorType& allocator);

// {"miners":[..]} in the order of the vector.
std::string encode_miners(const std::vector<miner_config_t>& miners);
rapidjson::Value encode_miner(const miner_config_t& miner,
                              rapidjson::Document::AllocatorType& allocator);

// The miner list of a /v1/set_miners body; no value when any part of it is
// unacceptable.
std::optional<miner_set> decode_miners(const std::string& body);
// Adds one array element to `miners`; false when the element is unacceptable.
bool decode_miner(const rapidjson::Value& value, miner_set& miners);

// The fixed replies, spaced as the web page has always received them.
std::string success_reply();
std::string error_reply(const std::string& message);

// True when the whole text is four dot-separated groups of one to three
// digits (the groups are not checked against 255). Bounded work on any input.
bool ipv4_pattern(std::string_view text) noexcept;

} // namespace web::data
