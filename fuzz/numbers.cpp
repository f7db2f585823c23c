// The number conversions against the C library they stand in for.
#include "plugin/plugins/common/numbers.hpp"
#include "support/fuzz_support.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace numbers = common::numbers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);

    // atoi itself is undefined out of range: strtoll clamped to int32 is what
    // it gives in range, and the promised clamp beyond.
    const long long wide = std::strtoll(text.c_str(), nullptr, 10);
    const long long clamped = wide > INT_MAX ? INT_MAX : wide < INT_MIN ? INT_MIN : wide;
    FUZZ_CHECK(numbers::to_int32_clamped(text) == clamped);

    const double plain = numbers::to_double(text);
    const double expected = std::strtod(text.c_str(), nullptr);
    FUZZ_CHECK(plain == expected || (std::isnan(plain) && std::isnan(expected)));

    std::optional<double> stod;
    try {
        stod = std::stod(text);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    const auto checked = numbers::to_double_checked(text);
    FUZZ_CHECK(checked.has_value() == stod.has_value());
    FUZZ_CHECK(!checked || *checked == *stod || (std::isnan(*checked) && std::isnan(*stod)));
    // Exact: the whole text, as std::from_chars reads it.
    std::int32_t exact = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exact);
    const bool whole = error == std::errc() && end == text.data() + text.size();
    const auto read = numbers::to_int32_exact(text);
    FUZZ_CHECK(read.has_value() == whole);
    FUZZ_CHECK(!read || *read == exact);
    return 0;
}
