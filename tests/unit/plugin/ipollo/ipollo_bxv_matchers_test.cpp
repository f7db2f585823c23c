/*
 * Checks the decoder's hand-written matchers against equivalent std::regex patterns, running each
 * side over many random short texts built from a small alphabet, with fixed cookie rows and
 * megabyte-long inputs alongside. next_text plants the pattern's keyword in two of every three
 * texts, so matches and near misses both come up often. Every random test asserts that the matcher
 * and the regex agree on each text and prints the text at the first disagreement.
 */
#include "plugin/plugins/ipollo/ipollo_bxv_matchers.hpp"

#include "support/random_texts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace {

namespace decoder = plugin::ipollo::ipollo_bxv::decoder;
using test_support::random_texts;

// std::regex is the reference here, on short texts only: it recurses per
// character, which is why the decoder does not use it.
constexpr int rounds = 20000;

// The decoder returns views into its input, while the expectations are owned strings; this copies
// the view so ASSERT_EQ and EXPECT_EQ can compare the two, and keeps nullopt as nullopt.
std::optional<std::string> to_string(std::optional<std::string_view> text) {
    if (!text) {
        return std::nullopt;
    }
    return std::string(*text);
}

// Some texts are built around `keyword`, which the alphabet alone rarely spells.
std::string next_text(random_texts& texts, int round, std::string_view keyword) {
    std::string text = texts.next();
    // Rounds cycle through three cases: 0 puts the keyword in front, 1 puts it in the middle, and
    // 2 leaves the text as generated. For example, round 4 gives 4 % 3 = 1, so a 7-character text
    // gets the keyword at index 3.
    if (round % 3 == 0) {
        text.insert(0, keyword);
    } else if (round % 3 == 1) {
        text.insert(text.size() / 2, keyword);
    }
    return text;
}

TEST(ipollo_matchers, name_patterns_equal_regex_on_random_texts) {
    struct pattern {
        std::regex regex;
        bool (*matcher)(std::string_view) noexcept;
        std::string alphabet;
        std::string keyword;
    };
    // Each alphabet holds the pattern's own letters and digits plus extra characters such as a
    // space, 'x', 'a', 's', 'c' or 'K', so texts that almost match are generated as well.
    const pattern patterns[] = {
        {std::regex(R"(^rSpeed\d+$)"), decoder::is_fan_speed_name, "rSpeed019 x", "rSpeed"},
        {std::regex(R"(^temp\d+$)"), decoder::is_pcb_temperature_name, "tempasc019", "temp"},
        {std::regex(R"(^(MHS|GHS|THS|PHS) 1m$)"), decoder::is_hashrate_name, "MGTPKHS 1m5",
         "HS 1m"},
    };
    for (const auto& p : patterns) {
        random_texts texts(p.alphabet, 10);
        for (int i = 0; i < rounds; ++i) {
            const std::string text = next_text(texts, i, p.keyword);
            ASSERT_EQ(p.matcher(text), std::regex_match(text, p.regex)) << text;
        }
    }
}

TEST(ipollo_matchers, hashrate_text_equals_regex_on_random_texts) {
    // The number is digits, an optional dot and more digits, followed by one unit letter; "12.5G"
    // yields "12.5" and 'G', while "1.2.3G" or ".5G" does not match.
    static const std::regex pattern(R"(^(\d+\.?\d*)(M|G|T|P)$)");
    random_texts texts("0189..MGTPKe -", 8);
    for (int i = 0; i < rounds; ++i) {
        const std::string text = texts.next();
        std::smatch match;
        const auto expected = std::regex_match(text, match, pattern);
        const auto found = decoder::match_hashrate_text(text);
        ASSERT_EQ(found.has_value(), expected) << text;
        if (found) {
            // Beyond whether a match exists, the captured number and unit must equal the regex
            // groups exactly.
            ASSERT_EQ(std::string(found->number), match[1].str()) << text;
            ASSERT_EQ(std::string(1, found->unit), match[2].str()) << text;
        }
    }
}

TEST(ipollo_matchers, led_state_equals_regex_on_random_texts) {
    static const std::regex pattern(R"(^(Blink|On|Off)$)");
    random_texts texts("BlinkOf n", 6);
    for (int i = 0; i < rounds; ++i) {
        const std::string text = next_text(texts, i, i % 2 ? "On" : "Blink");
        std::smatch match;
        // Expected codes are 2 for "Blink", 1 for "On", and 0 for "Off" or any text that is not
        // one of the three words.
        std::int32_t expected = 0;
        if (std::regex_match(text, match, pattern)) {
            expected = match[1] == "Blink" ? 2 : match[1] == "On" ? 1 : 0;
        }
        ASSERT_EQ(decoder::led_state(text), expected) << text;
    }
}

TEST(ipollo_matchers, session_id_equals_regex_on_random_texts) {
    // regex_search is unanchored, so the id may sit anywhere in the header, but it must be
    // lowercase letters or digits closed by a semicolon; 'Z' and the space in the alphabet produce
    // ids that must be rejected.
    static const std::regex pattern("sysauth=([a-z0-9]+);");
    random_texts texts("sysauth=;aZ09 ", 16);
    for (int i = 0; i < rounds; ++i) {
        const std::string text = next_text(texts, i, "sysauth=");
        std::smatch match;
        const auto expected =
            std::regex_search(text, match, pattern) ? std::optional(match[1].str()) : std::nullopt;
        ASSERT_EQ(to_string(decoder::find_session_id(text)), expected) << text;
    }
}

// The first occurrence that forms a complete valid id wins: in "sysauth=ABC; sysauth=ab12;" the
// uppercase candidate fails and the second yields "ab12". The name needs no field boundary, as
// "xsysauth" shows, and an id without a closing semicolon is rejected.
TEST(ipollo_matchers, session_id_of_login_cookies) {
    struct row {
        std::string cookie;
        std::optional<std::string> id;
    };
    const row rows[] = {
        {"sysauth=0f3c9a71d2e84b56; path=/cgi-bin/luci/; HttpOnly", "0f3c9a71d2e84b56"},
        {"foo=1; sysauth=ABC; sysauth=ab12;", "ab12"},
        {"sysauth=sysauth=ab12;", "ab12"},
        {"xsysauth=ab1;", "ab1"},
        {"sysauth=ABC123; path=/", std::nullopt},
        {"sysauth=abc123", std::nullopt},
        {"sysauth=; path=/", std::nullopt},
        {"sysauth=ab-1;", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [cookie, id] : rows) {
        EXPECT_EQ(to_string(decoder::find_session_id(cookie)), id) << cookie;
    }
}

TEST(ipollo_matchers, long_texts_take_no_stack) {
    // Each input is 1 << 20 = 1048576 characters, far longer than the random texts.
    const std::string digits(1 << 20, '4');
    EXPECT_TRUE(decoder::is_fan_speed_name("rSpeed" + digits));
    EXPECT_TRUE(decoder::match_hashrate_text(digits + "G"));
    EXPECT_EQ(decoder::find_session_id("sysauth=" + std::string(1 << 20, 'a') + ";")->size(),
              std::size_t{1} << 20);
    // A run of 's' never completes "sysauth=", so the whole megabyte is scanned and nothing is
    // found.
    EXPECT_FALSE(decoder::find_session_id(std::string(1 << 20, 's')));
}

} // namespace
