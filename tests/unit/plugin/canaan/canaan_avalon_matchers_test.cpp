/*
 * Checks the decoder's text matchers against std::regex references. Each random test feeds 20000
 * texts drawn from a small alphabet to both and requires equal results. split_mm_id0 is compared
 * with a regex whose matches fill a std::map, so the split must give entries sorted by name with
 * the last value of a name standing. Named cases cover edge cases, and megabyte inputs show the
 * matchers run without deep recursion.
 */
#include "plugin/plugins/canaan/canaan_avalon_matchers.hpp"

#include "support/random_texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace decoder = plugin::canaan::avalon::decoder;

using entries_t = std::vector<std::pair<std::string, std::string>>;

// std::regex is the reference here, on short texts only: it recurses per
// character, which is why the decoder does not use it. The entries of a map
// from name to value, in its order: the decoder's order of visiting them.
entries_t regex_split(const std::string& text) {
    // A name is the run of word characters just before '['. A value is one or more characters up
    // to the first ']', so "X[]" yields nothing and "A[B[c]" gives A the value "B[c".
    static const std::regex entry(R"(([\w\d]+)\[([^\]]+)\])");
    std::map<std::string, std::string> entries;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
         it != std::sregex_iterator(); ++it) {
        // insert_or_assign keeps the last value of a name. The map orders names by std::string
        // comparison, so "Fan10" sorts between "Fan1" and "Fan2".
        entries.insert_or_assign((*it)[1].str(), (*it)[2].str());
    }
    return {entries.begin(), entries.end()};
}

// Copies the views into owning strings so both splits compare as the same type; the views point
// into text, which outlives them here.
entries_t split(std::string_view text) {
    const auto views = decoder::split_mm_id0(text);
    entries_t entries;
    for (const auto& [name, value] : views) {
        entries.emplace_back(name, value);
    }
    return entries;
}

// Group 1 of the leftmost match, or nullopt when nothing matches.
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
    // regex_search takes the leftmost letter directly before "HSmm". The pattern admits only four
    // letters, so the default case is P.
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
    // Finds the first LED[0] or LED[1] anywhere in the text; other digits are not matches.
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
    // The alphabet mixes name characters, brackets, space, newline and a non-ASCII byte, so texts
    // hit nesting, empty values and separators.
    random_texts texts("aZ_9[] :\n\xe9");
    for (int i = 0; i < rounds; ++i) {
        const std::string text = texts.next();
        ASSERT_EQ(split(text), regex_split(text)) << text;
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
        // is_fan_name is a search: "Fan" followed by a digit anywhere in the name counts.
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
    EXPECT_EQ(split("X[]"), entries_t{});
    EXPECT_EQ(split("ab[]cd[e]"), (entries_t{{"cd", "e"}}));
    EXPECT_EQ(split("A[B[c] D[e]"), (entries_t{{"A", "B[c"}, {"D", "e"}}));
    EXPECT_EQ(split("G[1] G[2]"), (entries_t{{"G", "2"}}));
    // "[x]" has no name, so it gives no entry. Only the "b" of "a-b" is a name, and "d[e" is never
    // closed.
    EXPECT_EQ(split("[x] a-b[c] d[e"), (entries_t{{"b", "c"}}));
    EXPECT_EQ(split("Fan1[900]Fan2[880]"), (entries_t{{"Fan1", "900"}, {"Fan2", "880"}}));
    // Sorted by name whatever the text's order, the last of a name standing
    // even where other names lie between.
    EXPECT_EQ(split("b[1] a[2] b[3] c[4] a[5] b[6]"),
              (entries_t{{"a", "5"}, {"b", "6"}, {"c", "4"}}));
}

TEST(canaan_matchers, long_texts_take_no_stack) {
    const std::string value(1 << 20, 'x');
    const std::string text = "Ver[" + value + "] TAvg[70]";
    const auto entries = decoder::split_mm_id0(text);
    ASSERT_EQ(entries.size(), 2u);
    // "TAvg" sorts before "Ver", so the 1 MiB value is the second entry and arrives whole.
    EXPECT_EQ(entries[0].first, "TAvg");
    EXPECT_EQ(entries[1].first, "Ver");
    EXPECT_EQ(entries[1].second.size(), value.size());
    // A megabyte of '[' opens no entry, a 1 MiB name is still a name, and failing scans for Board
    // and LED over 1 MiB return nothing.
    EXPECT_EQ(decoder::split_mm_id0(std::string(1 << 20, '[')).size(), 0u);
    EXPECT_EQ(decoder::split_mm_id0(std::string(1 << 20, 'a') + "[1]").size(), 1u);
    EXPECT_FALSE(decoder::find_board_count(std::string(1 << 20, 'B')));
    EXPECT_FALSE(decoder::find_led_state(std::string(1 << 20, 'L')));
}

} // namespace
