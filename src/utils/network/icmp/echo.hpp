#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace utils::icmp {

// The one echo request every ping sends: type 8, code 0, checksum 0xF7FE,
// identifier 1, sequence number 0, no data. The checksum is the ones'
// complement of 0x0800 + 0x0001.
inline constexpr std::array<std::uint8_t, 8> echo_request{0x08, 0x00, 0xF7, 0xFE,
                                                          0x00, 0x01, 0x00, 0x00};

// True when `datagram`, as a raw IPv4 socket receives it, is a well-formed
// IPv4 header (version 4, header length 5 to 15 words, options included) from
// `source` (host byte order) carrying ICMP, followed by a whole ICMP header of
// type 0 (echo reply). Code, identifier, sequence number and checksum are not
// compared.
bool is_echo_reply(std::span<const std::uint8_t> datagram, std::uint32_t source) noexcept;

} // namespace utils::icmp
