/*
 * Checks the IceRiver text matchers. unit_factor maps the single letters M, G, T and P to powers
 * of ten. match_rtpow reads decimal digits followed by one such letter. match_runtime turns four
 * two-digit groups into seconds, and match_board_name keeps the low 8 bits of the number after
 * "board". Fixed tables pin down edge cases such as int overflow and stray spaces. A seeded
 * generator then compares each matcher with a std::regex reference on tens of thousands of texts a
 * few edits away from a valid one.
 */
#include "plugin/plugins/iceriver/iceriver_kas_matchers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace decoder = plugin::iceriver::iceriver_kas::decoder;

TEST(iceriver_matchers, unit_is_exactly_one_letter) {
    // The whole text must be one letter: lowercase, padding, a second letter or an embedded NUL
    // all fail, so the length matters as well as the leading character.
    EXPECT_EQ(decoder::unit_factor("M"), 1e6);
    EXPECT_EQ(decoder::unit_factor("G"), 1e9);
    EXPECT_EQ(decoder::unit_factor("T"), 1e12);
    EXPECT_EQ(decoder::unit_factor("P"), 1e15);
    for (const std::string& text :
         std::vector<std::string>{"", "H", "m", "MG", "M ", " G", "GH", std::string("G\0", 2)}) {
        EXPECT_EQ(decoder::unit_factor(text), std::nullopt) << text;
    }
}

TEST(iceriver_matchers, rtpow_is_digits_and_a_unit) {
    // Leading zeros are accepted, so "00012T" gives 12 × 1e12 = 1.2e13. Signs, fractions, spaces
    // and a second unit letter are not.
    const std::vector<std::pair<std::string, std::optional<double>>> table = {
        {"3200G", 3.2e12},
        {"1M", 1e6},
        {"00012T", 1.2e13},
        {"0P", 0.0},
        {"2147483647M", 2147483647e6},
        // Beyond the int range: no match rather than a wrong number.
        {"2147483648M", std::nullopt},
        {std::string(100000, '9') + "G", std::nullopt},
        {"3200", std::nullopt},
        {"G", std::nullopt},
        {"", std::nullopt},
        {"32.5G", std::nullopt},
        {"3200g", std::nullopt},
        {"3200GG", std::nullopt},
        {"3200 G", std::nullopt},
        {" 3200G", std::nullopt},
        {"+5G", std::nullopt},
        {"-5G", std::nullopt},
        {"3200GH", std::nullopt},
    };
    for (const auto& [text, expected] : table) {
        // Only the first 20 characters go into a failure message, so the 100000-digit row does not
        // flood the output.
        EXPECT_EQ(decoder::match_rtpow(text), expected) << text.substr(0, 20);
    }
}

TEST(iceriver_matchers, runtime_is_four_two_digit_groups) {
    // The groups are read as days, hours, minutes and seconds, so "01:02:03:04" is
    // ((1×24+2)×60+3)×60+4 = 93784. No group is range-checked, so "99:99:99:99" gives 8916039.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> table = {
        {"01:02:03:04", 93784},
        {"00:00:00:00", 0},
        {"99:99:99:99", ((99u * 24 + 99) * 60 + 99) * 60 + 99},
        {"123:02:03:04", std::nullopt},
        {"1:02:03:04", std::nullopt},
        {"01:02:03", std::nullopt},
        {"01:02:03:04:05", std::nullopt},
        {"01:02:03:04 ", std::nullopt},
        {"01-02-03-04", std::nullopt},
        {"0a:02:03:04", std::nullopt},
        {"01:02:03:4x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : table) {
        EXPECT_EQ(decoder::match_runtime(text), expected) << text;
    }
}

TEST(iceriver_matchers, board_names_give_the_low_8_bits_of_their_number) {
    // The number must first fit an int and is then cut to 8 bits, so 300 gives 300 − 256 = 44 and
    // 2147483647 gives 255.
    const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> table = {
        {"board1", 1},
        {"board007", 7},
        {"board255", 255},
        {"board256", 0},
        {"board300", 44},
        {"board2147483647", 255},
        {"board2147483648", std::nullopt},
        {"board123456789012345678901234567890", std::nullopt},
        {"board", std::nullopt},
        {"Board1", std::nullopt},
        {"board1x", std::nullopt},
        {"board-1", std::nullopt},
        {"board+1", std::nullopt},
        {"xboard1", std::nullopt},
        {"board 1", std::nullopt},
    };
    for (const auto& [name, expected] : table) {
        EXPECT_EQ(decoder::match_board_name(name), expected) << name;
    }
}

// Texts near a match: a seed that matches with up to three random edits
// (replace, insert, erase) from an alphabet of near misses. Fixed seed, so a
// failure reproduces.
class near_misses {
public:
    // The alphabet must not be empty, since next() draws an index up to its size minus one.
    near_misses(std::string seed, std::string alphabet)
        : seed_(std::move(seed))
        , alphabet_(std::move(alphabet)) {}

    std::string next() {
        std::string text = seed_;
        // A draw of zero edits returns the seed unchanged, so valid texts are mixed in with the
        // near misses.
        const int edits = std::uniform_int_distribution<int>(0, 3)(engine_);
        for (int i = 0; i < edits; ++i) {
            // The position may equal the size, which lets an insert append at the end; a replace
            // or erase at that position does nothing.
            const std::size_t at =
                std::uniform_int_distribution<std::size_t>(0, text.size())(engine_);
            const char c = alphabet_[std::uniform_int_distribution<std::size_t>(
                0, alphabet_.size() - 1)(engine_)];
            switch (std::uniform_int_distribution<int>(0, 2)(engine_)) {
            case 0:
                if (at < text.size()) {
                    text[at] = c;
                }
                break;
            case 1:
                text.insert(at, 1, c);
                break;
            default:
                if (at < text.size()) {
                    text.erase(at, 1);
                }
            }
        }
        return text;
    }

private:
    std::string seed_;
    std::string alphabet_;
    // Each generator owns its engine, so its texts do not depend on how much the other generators
    // draw.
    std::mt19937 engine_{20240611};
};

// Each round draws one text per matcher, and an ASSERT stops the test at the first disagreement,
// printing the offending text.
constexpr int rounds = 20000;

// std::regex is the reference here, on short texts only: it recurses per
// character, which is why the decoder does not use it.
std::optional<std::smatch> regex_match(const std::string& text, const std::regex& pattern) {
    // The match refers into text, so the caller's string must outlive the result; each caller
    // below keeps its string alive through the check.
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) {
        return std::nullopt;
    }
    return match;
}

double factor_of(const std::string& letter) {
    // This is only called on letters a reference pattern accepted, so the final fallback stands
    // for P.
    return letter == "M" ? 1e6 : letter == "G" ? 1e9 : letter == "T" ? 1e12 : 1e15;
}

TEST(iceriver_matchers, equal_regex_on_texts_near_a_match) {
    static const std::regex unit("^M|G|T|P$");
    static const std::regex rtpow(R"(^(\d+)(M|G|T|P)$)");
    static const std::regex runtime(R"(^(\d{2,2}):(\d{2,2}):(\d{2,2}):(\d{2,2})$)");
    static const std::regex board(R"(^board(\d+)$)");

    near_misses units("G", "MGTPHg0 ");
    near_misses rtpows("3200G", "0129MGTPH. -");
    near_misses runtimes("01:02:03:04", "0159:: x");
    near_misses boards("board300", "board0129 -");
    for (int i = 0; i < rounds; ++i) {
        const std::string u = units.next();
        const auto expected_unit = regex_match(u, unit);
        // std::regex_match must cover the whole text, so only the four single letters ever reach
        // factor_of.
        ASSERT_EQ(decoder::unit_factor(u),
                  expected_unit ? std::optional<double>(factor_of(u)) : std::nullopt)
            << u;

        // At most 11 digits: std::stoll reads every one that matches.
        const std::string r = rtpows.next();
        std::optional<double> expected_rtpow;
        // The seed has four digits and three edits can add at most three more, so generated texts
        // never reach the 11-digit bound; it only keeps std::stoll in range.
        if (const auto m = regex_match(r, rtpow); m && m->str(1).size() <= 11) {
            const long long digits = std::stoll(m->str(1));
            // Above the int range the matcher reports no match, as the "2147483648M" table row
            // shows.
            if (digits <= 2147483647) {
                expected_rtpow = static_cast<double>(digits) * factor_of(m->str(2));
            }
        }
        ASSERT_EQ(decoder::match_rtpow(r), expected_rtpow) << r;

        const std::string t = runtimes.next();
        std::optional<std::uint32_t> expected_runtime;
        if (const auto m = regex_match(t, runtime)) {
            // Two-digit groups cap the total at 8916039 seconds, so the 32-bit cast loses nothing.
            expected_runtime = static_cast<std::uint32_t>(
                ((std::stoul(m->str(1)) * 24 + std::stoul(m->str(2))) * 60 +
                 std::stoul(m->str(3))) *
                    60 +
                std::stoul(m->str(4)));
        }
        ASSERT_EQ(decoder::match_runtime(t), expected_runtime) << t;

        const std::string b = boards.next();
        std::optional<std::uint8_t> expected_board;
        if (const auto m = regex_match(b, board); m && m->str(1).size() <= 11) {
            const long long number = std::stoll(m->str(1));
            if (number <= 2147483647) {
                // The narrowing cast keeps the low 8 bits, the same rule the board table checks,
                // e.g. 300 becomes 44.
                expected_board = static_cast<std::uint8_t>(number);
            }
        }
        ASSERT_EQ(decoder::match_board_name(b), expected_board) << b;
    }
}

} // namespace
