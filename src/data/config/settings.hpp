#pragma once

#include "data/device/metadata.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace data::config {

// The remote-management server section.
struct endpoint_t {
    std::string host;    // TLS server name and host of the WebSocket upgrade
    std::string address; // what the remote link resolves and connects to
    std::uint16_t port = 443;

    bool operator==(const endpoint_t&) const = default;
};

// The configuration record held by the configuration store; handed out as an
// immutable shared snapshot.
struct settings {
    std::string version;
    std::optional<endpoint_t> brvmws;
    std::unordered_set<data::device::metadata_t> miners;
};

} // namespace data::config
