#pragma once

#include <cstdint>
#include <string>

// IPv4 helpers. Addresses and masks are uint32 values in host byte order.
namespace utils::network {

// Dotted text of an address, e.g. 0xC0A8010A -> "192.168.1.10".
std::string to_string(std::uint32_t address);

// All 32 bits set, shifted left by (32 - prefix) modulo 32: /1 to /32 give
// the usual masks, /0 gives all bits set like /32.
std::uint32_t prefix_to_mask(std::uint32_t prefix) noexcept;

// How often the mask can be shifted left by one before it is 0: the number
// of leading ones of a contiguous mask; 0 for 0.
std::uint32_t mask_to_prefix(std::uint32_t mask) noexcept;

std::uint32_t network_address(std::uint32_t address, std::uint32_t mask) noexcept;

} // namespace utils::network
