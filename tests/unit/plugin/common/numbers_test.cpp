/*
 * Tests for the text-to-number and number-to-number conversions in common::numbers. The lenient
 * readers, to_int32_clamped and to_double, are checked against atoi and atof wherever those are
 * defined, and against explicit values where they are not: out-of-range integers, non-finite
 * doubles, and views that end early or contain a NUL. The strict readers, to_double_checked and
 * to_int32_exact, are expected to return nullopt instead of guessing. The remaining checks pin the
 * truncation, rounding and clamping rules for doubles and wide integers, and the short list of
 * recognized unit prefixes.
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
using common::numbers::round_to_int64;
using common::numbers::to_double;
using common::numbers::to_double_checked;
using common::numbers::to_int32_clamped;
using common::numbers::to_int32_exact;
using common::numbers::truncate_to_int32;

// The clamping tests compare against these bounds rather than spelling out the literals.
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

// The test program never calls setlocale, so atoi and atof run in the "C"
// locale and serve as the reference wherever their result is defined.
TEST(numbers, int32_matches_atoi_for_in_range_text) {
    // The list covers leading whitespace of every kind, signs, doubled or spaced signs, hex,
    // octal-looking zeros, exponents and fractions. atoi reads only an optional sign and leading
    // decimal digits, and each of these stays within int range, so its result is defined.
    for (const std::string text :
         {"82%",  "abc", "",    "0",     "77",   "-5",  "+7",         "  \t\n\v\f\r42",
          " - 3", "--3", "+-3", "12 34", "0x1f", "007", "2147483647", "-2147483648",
          "1e3",  "3.9", "-0",  "\t-12"}) {
        EXPECT_EQ(to_int32_clamped(text), std::atoi(text.c_str())) << text;
    }
}

// atoi's result is undefined outside the int range, so these cases state the saturated values
// directly. A run of 2^20 nines must saturate to the maximum rather than wrap or fail.
TEST(numbers, int32_clamps_out_of_range_text) {
    EXPECT_EQ(to_int32_clamped("99999999999"), int32_max);
    EXPECT_EQ(to_int32_clamped("2147483648"), int32_max);
    EXPECT_EQ(to_int32_clamped("-2147483649"), int32_min);
    EXPECT_EQ(to_int32_clamped("-99999999999999999999999999"), int32_min);
    EXPECT_EQ(to_int32_clamped(std::string(1 << 20, '9')), int32_max);
}

TEST(numbers, int32_reads_only_the_view) {
    const std::string text = "123456";
    // The view covers only "123", so the reader must stop at the view's end and not at the
    // terminator of the string behind it.
    EXPECT_EQ(to_int32_clamped(std::string_view(text).substr(0, 3)), 123);
    // The view is five bytes long with a NUL at index 2, and the expected 12 shows that reading
    // stops there, as it would for a C string.
    EXPECT_EQ(to_int32_clamped(std::string_view("12\0"
                                                "34",
                                                5)),
              12);
}

// The list includes hex floats such as 0x1.8p1, which atof parses like strtod, so to_double must
// accept the same syntax.
TEST(numbers, double_matches_atof_for_finite_text) {
    for (const std::string text :
         {"12.5x", "abc",    "",     " 12.5",   "100.5",
          "0.25",  "-3.5e2", "+4",   ".5",      "5.",
          "1e",    "1e+",    "0x10", "0x1.8p1", "0x",
          "1,5",   "  -0",   "7%",   "1e-5",    "123456789012345678901234567890"}) {
        // Each text here gives a finite value or zero, so exact equality with atof is a fair
        // check.
        EXPECT_EQ(to_double(text), std::atof(text.c_str())) << text;
    }
}

TEST(numbers, double_passes_non_finite_values_through) {
    EXPECT_TRUE(std::isnan(to_double("nan")));
    EXPECT_TRUE(std::isinf(to_double("inf")));
    EXPECT_TRUE(std::isinf(to_double("1e400")));
    // A 1 followed by 2^20 zeros overflows to infinity instead of being refused.
    EXPECT_TRUE(std::isinf(to_double("1" + std::string(1 << 20, '0'))));
    // Five bytes with a NUL after "2.5", so the trailing 7 is never read and the result is 2.5,
    // not 2.57.
    EXPECT_EQ(to_double(std::string_view("2.5\0"
                                         "7",
                                         5)),
              2.5);
}

// Like std::stod, the checked reader skips leading whitespace and ignores trailing characters. It
// refuses text with no number, and values whose magnitude overflows or underflows the double
// range, 1e-400 included.
TEST(numbers, checked_double_refuses_what_stod_refuses) {
    EXPECT_EQ(to_double_checked(" 12.5x"), 12.5);
    EXPECT_EQ(to_double_checked("-0.5"), -0.5);
    EXPECT_EQ(to_double_checked("abc"), std::nullopt);
    EXPECT_EQ(to_double_checked(""), std::nullopt);
    EXPECT_EQ(to_double_checked("1e400"), std::nullopt);
    EXPECT_EQ(to_double_checked("1e-400"), std::nullopt);
}

// The whole view must be an optional minus sign and decimal digits that fit in int32.
TEST(numbers, exact_int32_reads_the_whole_text_or_nothing) {
    EXPECT_EQ(to_int32_exact("3200"), 3200);
    // Leading zeros are allowed and read as decimal, so 007 is 7.
    EXPECT_EQ(to_int32_exact("007"), 7);
    EXPECT_EQ(to_int32_exact("-5"), -5);
    EXPECT_EQ(to_int32_exact("2147483647"), int32_max);
    EXPECT_EQ(to_int32_exact("-2147483648"), int32_min);
    for (const std::string text :
         {"2147483648", "-2147483649", "", "-", "+5", " 5", "5 ", "5x", "0x10", "1e3", "3.0"}) {
        EXPECT_EQ(to_int32_exact(text), std::nullopt) << text;
    }
    // 100000 nines overflow, and the result is nullopt rather than a clamped value.
    EXPECT_EQ(to_int32_exact(std::string(100000, '9')), std::nullopt);
    // The NUL is a byte of the view, and since it is not a digit the text is refused.
    EXPECT_EQ(to_int32_exact(std::string_view("12\0", 3)), std::nullopt);
}

// Truncation goes toward zero, so -0.9 gives 0 and -1.5 gives -1. Anything beyond the range,
// infinities included, saturates, and NaN gives 0.
TEST(numbers, double_to_int32_truncates_and_clamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(truncate_to_int32(45.9), 45);
    EXPECT_EQ(truncate_to_int32(-1.5), -1);
    EXPECT_EQ(truncate_to_int32(-0.9), 0);
    EXPECT_EQ(truncate_to_int32(2147483647.9), int32_max);
    EXPECT_EQ(truncate_to_int32(2147483648.0), int32_max);
    // -2147483648.9 truncates to -2147483648, which is exactly the minimum, so this is the edge
    // that must still be representable.
    EXPECT_EQ(truncate_to_int32(-2147483648.9), int32_min);
    EXPECT_EQ(truncate_to_int32(1e300), int32_max);
    EXPECT_EQ(truncate_to_int32(-1e300), int32_min);
    EXPECT_EQ(truncate_to_int32(inf), int32_max);
    EXPECT_EQ(truncate_to_int32(-inf), int32_min);
    EXPECT_EQ(truncate_to_int32(nan), 0);
}

// Halves round away from zero, as std::round does, before the result is saturated to 64 bits.
TEST(numbers, double_to_int64_rounds_halves_away_from_zero_and_clamps) {
    constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(round_to_int64(2.5), 3);
    EXPECT_EQ(round_to_int64(-2.5), -3);
    EXPECT_EQ(round_to_int64(2.4999), 2);
    EXPECT_EQ(round_to_int64(300.0), 300);
    // The literal has no exact double: it becomes 2^63, one past the maximum, so it saturates. The
    // negative literal below is exactly -2^63, the minimum itself.
    EXPECT_EQ(round_to_int64(9223372036854775807.0), int64_max);
    EXPECT_EQ(round_to_int64(-9223372036854775808.0), int64_min);
    EXPECT_EQ(round_to_int64(1e300), int64_max);
    EXPECT_EQ(round_to_int64(-1e300), int64_min);
    EXPECT_EQ(round_to_int64(std::numeric_limits<double>::infinity()), int64_max);
    EXPECT_EQ(round_to_int64(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(numbers, uint32_clamp) {
    EXPECT_EQ(clamp_to_uint32(-5), 0u);
    EXPECT_EQ(clamp_to_uint32(int32_min), 0u);
    EXPECT_EQ(clamp_to_uint32(0), 0u);
    EXPECT_EQ(clamp_to_uint32(int32_max), 2147483647u);
    // The argument is a 64-bit value of 2^40, which does not fit in 32 bits, so the result
    // saturates to 4294967295.
    EXPECT_EQ(clamp_to_uint32(std::int64_t{1} << 40), 4294967295u);
}

TEST(numbers, int32_clamp) {
    // An unsigned argument above the int32 range saturates to the maximum instead of turning
    // negative.
    EXPECT_EQ(common::numbers::clamp_to_int32(4294967295u), int32_max);
    EXPECT_EQ(common::numbers::clamp_to_int32(std::int64_t{int32_max} + 1), int32_max);
    EXPECT_EQ(common::numbers::clamp_to_int32(int32_max), int32_max);
    EXPECT_EQ(common::numbers::clamp_to_int32(-7), -7);
    EXPECT_EQ(common::numbers::clamp_to_int32(-(std::int64_t{1} << 40)), int32_min);
}

// Only the uppercase prefixes M, G, T and P have factors, from 1e6 up to 1e15. K and lowercase
// letters give nullopt.
TEST(numbers, unit_prefix_factors) {
    EXPECT_EQ(common::numbers::unit_prefix_factor('M'), 1e6);
    EXPECT_EQ(common::numbers::unit_prefix_factor('G'), 1e9);
    EXPECT_EQ(common::numbers::unit_prefix_factor('T'), 1e12);
    EXPECT_EQ(common::numbers::unit_prefix_factor('P'), 1e15);
    EXPECT_EQ(common::numbers::unit_prefix_factor('K'), std::nullopt);
    EXPECT_EQ(common::numbers::unit_prefix_factor('g'), std::nullopt);
}

} // namespace
