#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace fleet {

// Every simulated miner has a loopback address of its own, 127.a.b.c from
// 127.1.0.1 on, so one wildcard listener serves them all and tells them apart
// by the local address a connection arrived at. The last byte skips 0 and
// 255 so no address looks like a network or broadcast address.
inline constexpr std::size_t hosts_per_block = 254;
inline constexpr std::size_t max_miners = hosts_per_block * 256 * 254;

inline boost::asio::ip::address_v4 miner_address(std::size_t index) {
    const std::size_t rest = index / hosts_per_block;
    const auto a = static_cast<std::uint32_t>(1 + rest / 256);
    const auto b = static_cast<std::uint32_t>(rest % 256);
    const auto c = static_cast<std::uint32_t>(1 + index % hosts_per_block);
    return boost::asio::ip::address_v4((127U << 24) | (a << 16) | (b << 8) | c);
}

inline std::optional<std::size_t> miner_index(const boost::asio::ip::address_v4& address) {
    const std::uint32_t value = address.to_uint();
    const std::uint32_t a = (value >> 16) & 0xff;
    const std::uint32_t b = (value >> 8) & 0xff;
    const std::uint32_t c = value & 0xff;
    if ((value >> 24) != 127 || a == 0 || a == 255 || c == 0 || c == 255) {
        return std::nullopt;
    }
    return ((a - 1) * 256 + b) * hosts_per_block + (c - 1);
}

} // namespace fleet
