/*
 * Unit tests for the text-to-number helpers. to_int32_clamped and to_double are checked against
 * atoi and atof over tables of edge-case strings, and then checked directly where those C
 * functions leave the result undefined: out-of-range integers and non-finite doubles.
 * to_double_checked must give an empty optional for input that stod rejects or cannot represent.
 * clamp_to_uint32 must pin wide signed values into the unsigned 32-bit range.
 */
#include "plugin/plugins/common/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using common::numbers::clamp_to_uint32;
using common::numbers::to_double;
using common::numbers::to_double_checked;
using common::numbers::to_int32_clamped;

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

// The test program never calls setlocale, so atoi and atof run in the "C"
// locale and serve as the reference wherever their result is defined.
TEST(numbers, int32_matches_atoi_for_in_range_text) {
    // Each literal is copied into a std::string so atoi gets a NUL-terminated buffer. The table
    // covers leading whitespace, stray or doubled signs, hex- and octal-looking prefixes, trailing
    // junk and both int32 limits, all inputs where atoi's result is defined.
    for (const std::string text :
         {"82%",  "abc", "",    "0",     "77",   "-5",  "+7",         "  \t\n\v\f\r42",
          " - 3", "--3", "+-3", "12 34", "0x1f", "007", "2147483647", "-2147483648",
          "1e3",  "3.9", "-0",  "\t-12"}) {
        EXPECT_EQ(to_int32_clamped(text), std::atoi(text.c_str())) << text;
    }
}

// atoi is undefined past the int32 range, so saturation is checked directly: anything above
// 2147483647 becomes int32_max, and anything below -2147483648 becomes int32_min.
TEST(numbers, int32_clamps_out_of_range_text) {
    EXPECT_EQ(to_int32_clamped("99999999999"), int32_max);
    EXPECT_EQ(to_int32_clamped("2147483648"), int32_max);
    EXPECT_EQ(to_int32_clamped("-2147483649"), int32_min);
    EXPECT_EQ(to_int32_clamped("-99999999999999999999999999"), int32_min);
    // A string of 1<<20 nines shows the clamp holds for input far longer than any integer type,
    // not only just past the limit.
    EXPECT_EQ(to_int32_clamped(std::string(1 << 20, '9')), int32_max);
}

// Parsing stops at the end of the view, not at a NUL. substr(0, 3) of "123456" reads as 123, and
// the 5-byte view "12\0" "34" reads as 12 because the embedded NUL ends the digits.
TEST(numbers, int32_reads_only_the_view) {
    const std::string text = "123456";
    EXPECT_EQ(to_int32_clamped(std::string_view(text).substr(0, 3)), 123);
    // The literal is split so that \0 is not read together with the following 34 as the octal
    // escape \034.
    EXPECT_EQ(to_int32_clamped(std::string_view("12\0"
                                                "34",
                                                5)),
              12);
}

// Same reference approach for doubles, covering partial exponents, hex floats, a comma separator,
// a percent suffix and a 30-digit mantissa.
TEST(numbers, double_matches_atof_for_finite_text) {
    for (const std::string text :
         {"12.5x", "abc",    "",     " 12.5",   "100.5",
          "0.25",  "-3.5e2", "+4",   ".5",      "5.",
          "1e",    "1e+",    "0x10", "0x1.8p1", "0x",
          "1,5",   "  -0",   "7%",   "1e-5",    "123456789012345678901234567890"}) {
        EXPECT_EQ(to_double(text), std::atof(text.c_str())) << text;
    }
}

// Non-finite results are returned rather than rejected: nan and inf spellings, and overflow from
// 1e400 or from a one followed by a million zeros, give NaN or infinity.
TEST(numbers, double_passes_non_finite_values_through) {
    EXPECT_TRUE(std::isnan(to_double("nan")));
    EXPECT_TRUE(std::isinf(to_double("inf")));
    EXPECT_TRUE(std::isinf(to_double("1e400")));
    EXPECT_TRUE(std::isinf(to_double("1" + std::string(1 << 20, '0'))));
    // As with the int32 helper, the embedded NUL ends the number, so the 5-byte view reads as 2.5.
    EXPECT_EQ(to_double(std::string_view("2.5\0"
                                         "7",
                                         5)),
              2.5);
}

// Leading whitespace and trailing junk are accepted, as stod accepts them. No digits at all,
// overflow (1e400) and underflow (1e-400) all give nullopt.
TEST(numbers, checked_double_refuses_what_stod_refuses) {
    EXPECT_EQ(to_double_checked(" 12.5x"), 12.5);
    EXPECT_EQ(to_double_checked("-0.5"), -0.5);
    EXPECT_EQ(to_double_checked("abc"), std::nullopt);
    EXPECT_EQ(to_double_checked(""), std::nullopt);
    EXPECT_EQ(to_double_checked("1e400"), std::nullopt);
    EXPECT_EQ(to_double_checked("1e-400"), std::nullopt);
}

// Negatives map to 0, and a 64-bit input of 2^40 saturates at 4294967295.
TEST(numbers, uint32_clamp) {
    EXPECT_EQ(clamp_to_uint32(-5), 0u);
    EXPECT_EQ(clamp_to_uint32(int32_min), 0u);
    EXPECT_EQ(clamp_to_uint32(0), 0u);
    EXPECT_EQ(clamp_to_uint32(int32_max), 2147483647u);
    EXPECT_EQ(clamp_to_uint32(std::int64_t{1} << 40), 4294967295u);
}

} // namespace
