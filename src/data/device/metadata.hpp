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

inline constexpr std::uint64_t fnv1a_64_offset_basis = 0xcbf29ce484222325ULL;

// FNV-1a 64 over a byte string; `hash` continues an earlier one.
constexpr std::uint64_t fnv1a_64(std::string_view bytes,
                                 std::uint64_t hash = fnv1a_64_offset_basis) noexcept {
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace data::device

// Miners hash by every field equality compares: a farm's miners mostly share
// one plugin type, and a hash of the type alone would put them all in one
// bucket chain, making a set of thousands quadratic to build. A NUL byte ends
// each text, so ("ab", "c") and ("a", "bc") hash apart.
template <> struct std::hash<data::device::metadata_t> {
    std::size_t operator()(const data::device::metadata_t& miner) const noexcept {
        using data::device::fnv1a_64;
        constexpr std::string_view end_of_text("", 1);
        std::uint64_t hash = data::device::fnv1a_64_offset_basis;
        for (const std::string* text :
             {&miner.plugin, &miner.ip, &miner.username, &miner.password}) {
            hash = fnv1a_64(end_of_text, fnv1a_64(*text, hash));
        }
        const char port[2] = {static_cast<char>(miner.port >> 8),
                              static_cast<char>(miner.port & 0xff)};
        return static_cast<std::size_t>(fnv1a_64(std::string_view(port, 2), hash));
    }
};
