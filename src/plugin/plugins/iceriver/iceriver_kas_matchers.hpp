#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Text matchers for the figures an IceRiver user panel writes as text. Each
// one scans its input once, in linear time and constant stack, and matches the
// whole text exactly as the ECMAScript pattern named in its comment does with
// std::regex_match; the numbers in them are read without exceptions.
namespace plugin::iceriver::iceriver_kas::decoder {

// Hashes per second in one unit, for a text matching "^M|G|T|P$" as a whole:
// exactly one of the letters M, G, T, P (1e6, 1e9, 1e12, 1e15).
std::optional<double> unit_factor(std::string_view unit) noexcept;

// The real-time hash rate in hashes per second, from a text matching
// "^(\d+)(M|G|T|P)$": the digits read as an int times the factor of the
// letter. A number beyond the int range is no match.
std::optional<double> match_rtpow(std::string_view text) noexcept;

// The running time in seconds, from a text matching
// "^(\d{2,2}):(\d{2,2}):(\d{2,2}):(\d{2,2})$": days, hours, minutes, seconds.
std::optional<std::uint32_t> match_runtime(std::string_view text) noexcept;

// The board number of a pows member name matching "^board(\d+)$": the digits
// read as an int, reduced to their low 8 bits (board300 is board 44). A
// number beyond the int range is no match.
std::optional<std::uint8_t> match_board_name(std::string_view name) noexcept;

} // namespace plugin::iceriver::iceriver_kas::decoder
