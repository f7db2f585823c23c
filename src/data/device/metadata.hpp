#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace data::device {

// One configured miner.
struct metadata_t {
    std::string plugin; // plugin type name
    std::string ip;     // dotted IPv4 address
    std::uint16_t port = 0;
    std::string username;
    std::string password;

    bool operator==(const metadata_t&) const = default;
};

// FNV-1a 64 over a byte string.
constexpr std::uint64_t fnv1a_64(std::string_view bytes) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace data::device

// Miners hash by their plugin type alone: equality still compares all five
// fields, so two miners of one type are two entries of one bucket chain.
template <> struct std::hash<data::device::metadata_t> {
    std::size_t operator()(const data::device::metadata_t& miner) const noexcept {
        return static_cast<std::size_t>(data::device::fnv1a_64(miner.plugin));
    }
};
