#include "plugin/plugins/common/numbers.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <new>
#include <string>

namespace common::numbers {
namespace {

// White space as isspace() classifies it in the "C" locale.
bool is_c_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The "C" locale, made once. glibc hands out a static object for "C", so
// this cannot fail there; should it ever, the process locale is used, which
// stays "C" because this program never calls setlocale.
locale_t c_locale() noexcept {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

struct strtod_result {
    double value = 0.0;
    bool converted = false;
    bool out_of_range = false;
};

strtod_result strtod_c(std::string_view text) noexcept {
    std::string copy;
    try {
        // strtod needs a terminated string; a NUL inside the text ends the
        // number just like any other character that is not part of it.
        copy.assign(text);
    } catch (const std::bad_alloc&) {
        return {};
    }
    const char* begin = copy.c_str();
    char* end = nullptr;
    const int saved_errno = errno;
    errno = 0;
    const locale_t locale = c_locale();
    const double value = locale != static_cast<locale_t>(nullptr) ? strtod_l(begin, &end, locale)
                                                                  : std::strtod(begin, &end);
    const bool out_of_range = errno == ERANGE;
    errno = saved_errno;
    return {value, end != begin, out_of_range};
}

} // namespace

std::int32_t to_int32_clamped(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude, saturating just past the int32 range so that
    // long digit runs neither overflow nor lose the clamp.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit) {
            magnitude = limit;
        }
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

double to_double(std::string_view text) noexcept {
    return strtod_c(text).value;
}

std::optional<double> to_double_checked(std::string_view text) noexcept {
    const strtod_result result = strtod_c(text);
    if (!result.converted || result.out_of_range) {
        return std::nullopt;
    }
    return result.value;
}

std::optional<std::int32_t> to_int32_exact(std::string_view text) noexcept {
    std::int32_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::int32_t truncate_to_int32(double value) noexcept {
    if (std::isnan(value)) {
        return 0;
    }
    // Every value in between truncates into the range, the ends included.
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

std::int64_t round_to_int64(double value) noexcept {
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = std::round(value);
    // 2^63 is the first double beyond the range; -2^63 is its lower end and
    // exactly representable.
    constexpr double two_to_63 = 9223372036854775808.0;
    if (rounded >= two_to_63) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (rounded < -two_to_63) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(rounded);
}

} // namespace common::numbers
