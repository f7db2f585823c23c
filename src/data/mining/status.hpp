#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace data::mining {

// State code of a miner and of each of its boards. The plugins only ever set
// `unknown` (nothing working or nothing known; also the value of a new record)
// and `mining`; the other codes exist so that the remote session can translate
// every value of the 8-bit code.
enum class state_t : std::uint8_t {
    unknown = 0,
    code_1 = 1,
    mining = 2,
    code_3 = 3,
    code_4 = 4,
    code_5 = 5,
    code_6 = 6,
};

// One named reading (a fan speed in rpm, a temperature in degrees Celsius).
// The name may be empty and several readings may share one.
struct value_t {
    std::string name;
    std::uint32_t value = 0;

    bool operator==(const value_t&) const = default;
};

// Device class of a hash board in the remote protocol: every plugin reports
// its boards as this kind.
inline constexpr std::uint8_t hash_board_kind = 10;

// Algorithm codes of the remote protocol, under which a board's hash rate is
// reported.
namespace algorithm {
inline constexpr std::uint16_t sha256 = 1;
inline constexpr std::uint16_t ethash = 20;
inline constexpr std::uint16_t etchash = 60;
inline constexpr std::uint16_t kheavyhash = 62;
} // namespace algorithm

// One hash board (slot, chain) of a miner.
struct board_t {
    std::string id;        // as the miner numbers it
    std::string name;      // display name, e.g. "BOARD_1"
    std::uint8_t kind = 0; // hash_board_kind
    state_t state = state_t::unknown;
    std::uint16_t algorithm = 0; // algorithm code of the remote protocol
    double hashrate = 0.0;       // hashes per second
    std::vector<value_t> temperatures;
    std::optional<std::uint32_t> power; // watts

    bool operator==(const board_t&) const = default;
};

// What a plugin reports about its miner after a successful poll.
struct status_t {
    std::string pool;        // URL of the first active pool; empty when none
    std::string user;        // pool user up to its first "." (the mining address)
    std::string worker;      // pool user after its first "."
    std::string worker_name; // set by the device to `worker`
    std::string firmware;
    state_t state = state_t::unknown; // mining when an active pool was found
    std::vector<value_t> fans;        // rpm, in the miner's order
    std::optional<std::uint32_t> power;
    std::vector<board_t> boards;
    std::uint32_t uptime = 0; // seconds
    std::string ip;
    bool locate = false;

    bool operator==(const status_t&) const = default;
};

} // namespace data::mining
