#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Conversions of numbers that miners send as text. They never throw, never
// depend on the process locale and never hit undefined behaviour; for finite,
// in-range input they give exactly what C's atoi, atof and std::stod give in
// the "C" locale.
namespace common::numbers {

// Like atoi: leading white space, an optional sign, then the leading decimal
// digits; 0 when there are none ("82%" -> 82, "abc" -> 0). Values beyond
// the int32 range clamp to its nearest end.
std::int32_t to_int32_clamped(std::string_view text) noexcept;

// Like atof: the longest prefix strtod accepts after leading white space
// ("12.5x" -> 12.5, "abc" -> 0). Out-of-range input gives +-HUGE_VAL (which is
// infinite) or a value near 0, and "nan" or "inf" give those values: callers
// that need a finite number check it.
double to_double(std::string_view text) noexcept;

// Like std::stod without the exceptions: no value when no number starts the
// text (after white space) or when it is out of range.
std::optional<double> to_double_checked(std::string_view text) noexcept;

// The whole text as a decimal int32, as std::from_chars reads it (an optional
// "-", then digits; no blanks, no "+", nothing after them). No value for any
// other text or a number beyond the int32 range: "99999999999" is not read as
// some other number.
std::optional<std::int32_t> to_int32_exact(std::string_view text) noexcept;

// Truncation toward zero (40.9 -> 40, -1.5 -> -1). Values beyond the int32
// range clamp to its nearest end and NaN gives 0, where a plain conversion is
// undefined.
std::int32_t truncate_to_int32(double value) noexcept;

// Rounding to the nearest integer, halves away from zero (2.5 -> 3, -2.5 ->
// -3). Values beyond the int64 range clamp to its nearest end, NaN gives 0.
std::int64_t round_to_int64(double value) noexcept;

// For readings kept as uint32: negatives become 0, values beyond uint32 its
// maximum.
constexpr std::uint32_t clamp_to_uint32(std::int64_t value) noexcept {
    if (value < 0) {
        return 0;
    }
    if (value > static_cast<std::int64_t>(UINT32_MAX)) {
        return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(value);
}

// For readings kept as int32 (a miner's unsigned figure, say): values beyond
// the int32 range clamp to its nearest end instead of wrapping.
constexpr std::int32_t clamp_to_int32(std::int64_t value) noexcept {
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    return static_cast<std::int32_t>(value);
}

// Hashes per second in one unit of a hash rate whose unit is named by its
// prefix letter: "M" 1e6, "G" 1e9, "T" 1e12, "P" 1e15; nothing for any other.
constexpr std::optional<double> unit_prefix_factor(char letter) noexcept {
    switch (letter) {
    case 'M':
        return 1e6;
    case 'G':
        return 1e9;
    case 'T':
        return 1e12;
    case 'P':
        return 1e15;
    default:
        return std::nullopt;
    }
}

} // namespace common::numbers
