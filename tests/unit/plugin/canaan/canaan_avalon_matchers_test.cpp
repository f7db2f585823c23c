#include "plugin/plugins/canaan/canaan_avalon_matchers.hpp"

#include "support/random_texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace {

namespace decoder = plugin::canaan::avalon::decoder;

// std::regex is the reference here, on short texts only: it recurses per
// character, which is why the decoder does not use it.
std::map<std::string, std::string> regex_split(const std::string& text) {
    static const std::regex entry(R"(([\w\d]+)\[([^\]]+)\])");
    std::map<std::string, std::string> entries;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
         it != std::sregex_iterator(); ++it) {
        entries.insert_or_assign((*it)[1].str(), (*it)[2].str());
    }
    return entries;
}

std::optional<std::string> regex_group(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) {
        return std::nullopt;
    }
    return match[1].str();
}

std::optional<std::string> to_string(std::optional<std::string_view> text) {
    if (!text) {
        return std::nullopt;
    }
    return std::string(*text);
}

std::optional<double> regex_factor(const std::string& name) {
    static const std::regex pattern("(M|G|T|P)HSmm");
    const auto letter = regex_group(name, pattern);
    if (!letter) {
        return std::nullopt;
    }
    switch ((*letter)[0]) {
    case 'M':
        return 1e6;
    case 'G':
        return 1e9;
    case 'T':
        return 1e12;
    default:
        return 1e15;
    }
}

std::optional<bool> regex_led(const std::string& text) {
    static const std::regex pattern(R"(LED\[([01])\])");
    const auto digit = regex_group(text, pattern);
    if (!digit) {
        return std::nullopt;
    }
    return *digit == "1";
}

using test_support::random_texts;

constexpr int rounds = 20000;

TEST(canaan_matchers, split_equals_regex_on_random_texts) {
    random_texts texts("aZ_9[] :\n\xe9");
    for (int i = 0; i < rounds; ++i) {
        const std::string text = texts.next();
        ASSERT_EQ(decoder::split_mm_id0(text), regex_split(text)) << text;
    }
}

TEST(canaan_matchers, board_count_equals_regex_on_random_texts) {
    static const std::regex pattern(R"(Board: (\d+))");
    random_texts texts("Board: 12x");
    for (int i = 0; i < rounds; ++i) {
        std::string text = texts.next();
        // Plant the keyword now and then, the alphabet alone rarely spells it.
        if (i % 2 == 0) {
            text.insert(text.size() / 2, "Board: ");
        }
        ASSERT_EQ(to_string(decoder::find_board_count(text)), regex_group(text, pattern)) << text;
    }
}

TEST(canaan_matchers, hashrate_factor_equals_regex_on_random_texts) {
    random_texts texts("MGTPHSmx");
    for (int i = 0; i < rounds; ++i) {
        const std::string text = texts.next();
        ASSERT_EQ(decoder::find_hashrate_factor(text), regex_factor(text)) << text;
    }
}

TEST(canaan_matchers, fan_name_equals_regex_on_random_texts) {
    static const std::regex pattern(R"(Fan\d+)");
    random_texts texts("Fan1R0");
    for (int i = 0; i < rounds; ++i) {
        const std::string text = texts.next();
        ASSERT_EQ(decoder::is_fan_name(text), std::regex_search(text, pattern)) << text;
    }
}

TEST(canaan_matchers, led_equals_regex_on_random_texts) {
    random_texts texts("LED[01]2");
    for (int i = 0; i < rounds; ++i) {
        std::string text = texts.next();
        if (i % 2 == 0) {
            text.insert(text.size() / 2, "LED[");
        }
        ASSERT_EQ(decoder::find_led_state(text), regex_led(text)) << text;
    }
}

TEST(canaan_matchers, split_named_cases) {
    using entries = std::map<std::string, std::string>;
    EXPECT_EQ(decoder::split_mm_id0("X[]"), entries{});
    EXPECT_EQ(decoder::split_mm_id0("ab[]cd[e]"), (entries{{"cd", "e"}}));
    EXPECT_EQ(decoder::split_mm_id0("A[B[c] D[e]"), (entries{{"A", "B[c"}, {"D", "e"}}));
    EXPECT_EQ(decoder::split_mm_id0("G[1] G[2]"), (entries{{"G", "2"}}));
    EXPECT_EQ(decoder::split_mm_id0("[x] a-b[c] d[e"), (entries{{"b", "c"}}));
    EXPECT_EQ(decoder::split_mm_id0("Fan1[900]Fan2[880]"),
              (entries{{"Fan1", "900"}, {"Fan2", "880"}}));
}

TEST(canaan_matchers, long_texts_take_no_stack) {
    const std::string value(1 << 20, 'x');
    const auto entries = decoder::split_mm_id0("Ver[" + value + "] TAvg[70]");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("Ver").size(), value.size());
    EXPECT_EQ(decoder::split_mm_id0(std::string(1 << 20, '[')).size(), 0u);
    EXPECT_EQ(decoder::split_mm_id0(std::string(1 << 20, 'a') + "[1]").size(), 1u);
    EXPECT_FALSE(decoder::find_board_count(std::string(1 << 20, 'B')));
    EXPECT_FALSE(decoder::find_led_state(std::string(1 << 20, 'L')));
}

} // namespace
