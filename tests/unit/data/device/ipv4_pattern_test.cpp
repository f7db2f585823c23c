/*
 * Checks matches_ipv4_pattern, which accepts four dot-separated groups of one to three digits with
 * nothing before, between or after them. It is tested against a table of texts and against
 * std::regex on every short text over a small alphabet.
 */
#include "data/device/ipv4_pattern.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using data::device::matches_ipv4_pattern;

TEST(ipv4_pattern, table) {
    for (const char* text :
         {"1.2.3.4", "192.168.001.010", "300.1.1.1", "999.999.999.999", "0.0.0.0"}) {
        // Group values are not range-checked: 300 and 999 pass, and so do leading zeros as in 001.
        EXPECT_TRUE(matches_ipv4_pattern(text)) << text;
    }
    for (const char* text :
         {"", "1.2.3", "1.2.3.4.", ".1.2.3.4", "1..2.3", "1.2.3.4.5", "1234.1.1.1", " 1.2.3.4",
          "1.2.3.4 ", "1.2.3.4\n", "1x2.3.4", "1.2.3.-4", "١.2.3.4", "1.2.3.4/24", "a.b.c.d"}) {
        EXPECT_FALSE(matches_ipv4_pattern(text)) << text;
    }
    // These are eight bytes ending in a NUL, so the view's length decides what is matched, not the
    // end of the C string.
    EXPECT_FALSE(matches_ipv4_pattern(std::string_view("1.2.3.4\0", 8)));
    // A run of 1,048,576 digits has no dots and must be rejected.
    EXPECT_FALSE(matches_ipv4_pattern(std::string(1 << 20, '1')));
}

// Same answers as the ECMAScript pattern on every text of up to nine
// characters over digits, a dot and a letter.
TEST(ipv4_pattern, matches_the_ecmascript_pattern) {
    const std::regex pattern(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)", std::regex::ECMAScript);
    const std::string alphabet = "1.x";
    std::vector<std::string> level{""};
    // Lengths 0 to 9 over three characters compare 3^0 + ... + 3^9 = 29,524 texts. Each level is
    // built by appending every character to each text of the previous level.
    for (int length = 0; length <= 9; ++length) {
        std::vector<std::string> next;
        for (const auto& text : level) {
            EXPECT_EQ(matches_ipv4_pattern(text), std::regex_match(text, pattern)) << text;
            for (const char c : alphabet) {
                next.push_back(text + c);
            }
        }
        level = std::move(next);
    }
}

} // namespace
