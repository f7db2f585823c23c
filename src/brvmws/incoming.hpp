#pragma once

#include "brvmws/value.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// The records of the messages the remote-management server sends, as the
// decoder builds them. "executed" is shared with the sent records.
namespace brvmws {

struct markets {
    std::set<std::string> data;

    bool operator==(const markets&) const = default;
};

struct sma {
    std::set<std::uint16_t> stable;
    std::map<std::uint16_t, double> data;

    bool operator==(const sma&) const = default;
};

struct exchange_rates {
    std::map<std::string, double> rates; // fiat name to its rate

    bool operator==(const exchange_rates&) const = default;
};

struct mining_start {
    std::int32_t id = 0;
    std::string device;

    bool operator==(const mining_start&) const = default;
};

struct mining_stop {
    std::int32_t id = 0;
    std::string device;

    bool operator==(const mining_stop&) const = default;
};

struct mining_enable {
    std::int32_t id = 0;
    std::string device;

    bool operator==(const mining_enable&) const = default;
};

struct mining_disable {
    std::int32_t id = 0;
    std::string device;

    bool operator==(const mining_disable&) const = default;
};

// "mining.set.username"
struct mining_set_address {
    std::int32_t id = 0;
    std::string username;

    bool operator==(const mining_set_address&) const = default;
};

// "mining.set.worker"
struct mining_set_worker_name {
    std::int32_t id = 0;
    std::string worker;

    bool operator==(const mining_set_worker_name&) const = default;
};

struct miner_reset {
    std::int32_t id = 0;
    std::string level;

    bool operator==(const miner_reset&) const = default;
};

// "miner.set.mutable": new values by property id, over all devices.
struct set_mutable {
    std::int32_t id = 0;
    std::map<std::int32_t, value> properties;

    bool operator==(const set_mutable&) const = default;
};

// "miner.call.action"
struct call_action {
    std::int32_t id = 0;
    std::int32_t action_id = 0;
    std::vector<value> parameters; // in message order

    bool operator==(const call_action&) const = default;
};

struct server_bye {
    std::uint8_t code = 0;
    std::string message;

    bool operator==(const server_bye&) const = default;
};

} // namespace brvmws
