/*
 * Implements the matchers without std::regex: each one checks its text character by character,
 * then reads the numbers with the non-throwing helpers of common::numbers. unit_factor is the
 * shared piece: match_rtpow applies it to the last character of its text, and the decoder applies
 * it to the "unit" member. match_board_name leaves the "board" prefix to common::names::numbered
 * and keeps only the reading and narrowing of the digits.
 */
#include "plugin/plugins/iceriver/iceriver_kas_matchers.hpp"

#include "plugin/plugins/common/names.hpp"
#include "plugin/plugins/common/numbers.hpp"

namespace plugin::iceriver::iceriver_kas::decoder {
namespace {

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text) noexcept {
    for (const char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    // An empty text is refused, so "\d+" needs at least one digit; "T" alone has no digits and is
    // no match.
    return !text.empty();
}

// The value of two ASCII digits at `at`; the caller has checked them.
std::uint32_t two_digits(std::string_view text, std::size_t at) noexcept {
    return static_cast<std::uint32_t>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

} // namespace

std::optional<double> unit_factor(std::string_view unit) noexcept {
    if (unit.size() != 1) {
        return std::nullopt;
    }
    return common::numbers::unit_prefix_factor(unit.front());
}

std::optional<double> match_rtpow(std::string_view text) noexcept {
    if (text.empty()) {
        return std::nullopt;
    }
    // The last character is the unit and all before it the digits: "120T" splits into "120" and
    // "T", giving 120 × 1e12 = 1.2e14.
    const std::string_view digits = text.substr(0, text.size() - 1);
    const auto factor = unit_factor(text.substr(text.size() - 1));
    if (!factor || !all_digits(digits)) {
        return std::nullopt;
    }
    const auto number = common::numbers::to_int32_exact(digits);
    if (!number) {
        return std::nullopt;
    }
    return *number * *factor;
}

std::optional<std::uint32_t> match_runtime(std::string_view text) noexcept {
    // dd:hh:mm:ss, nothing more or less.
    if (text.size() != 11) {
        return std::nullopt;
    }
    // The positions where i % 3 == 2 are 2, 5 and 8, the three colons; every other position must
    // be a digit.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !is_digit(text[i])) {
            return std::nullopt;
        }
    }
    // "01:02:03:04" reads ((1 × 24 + 2) × 60 + 3) × 60 + 4 = 93784 seconds.
    const std::uint32_t days = two_digits(text, 0);
    const std::uint32_t hours = two_digits(text, 3);
    const std::uint32_t minutes = two_digits(text, 6);
    const std::uint32_t seconds = two_digits(text, 9);
    // At most 99:99:99:99, far below the uint32 range.
    return ((days * 24 + hours) * 60 + minutes) * 60 + seconds;
}

std::optional<std::uint8_t> match_board_name(std::string_view name) noexcept {
    const auto digits = common::names::numbered(name, "board");
    if (!digits) {
        return std::nullopt;
    }
    // Digits that overflow int32 give no value here, so "board99999999999" is no match rather than
    // some wrapped number.
    const auto number = common::numbers::to_int32_exact(*digits);
    if (!number) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(*number);
}

} // namespace plugin::iceriver::iceriver_kas::decoder
