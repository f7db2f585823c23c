// The Avalon text matchers replace regular expressions: on short texts each
// must give exactly what its pattern gives with std::regex. Longer texts only
// run the matchers (std::regex recurses per character and would overflow).
#include "plugin/plugins/canaan/canaan_avalon_matchers.hpp"
#include "support/fuzz_support.hpp"

#include <algorithm>
#include <map>
#include <regex>
#include <string>

namespace decoder = plugin::canaan::avalon::decoder;

namespace {

// Inputs longer than this only run through the matchers and are never compared, so std::regex
// never sees them.
constexpr std::size_t compared_length = 256;

// Collects every name[value] entry the pattern finds into a map keyed by name, so a repeated name
// keeps its last value; since std::equal compares in map order, split_mm_id0 must also give unique
// names in sorted order.
std::map<std::string, std::string> mm_id0_by_regex(const std::string& text) {
    static const std::regex entry(R"(([\w\d]+)\[([^\]]+)\])");
    std::map<std::string, std::string> entries;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry);
         it != std::sregex_iterator(); ++it) {
        entries[(*it)[1].str()] = (*it)[2].str();
    }
    return entries;
}

// Gives the first capture group of the first match anywhere in the text, or nullopt when the
// pattern matches nowhere.
std::optional<std::string> first_group(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) {
        return std::nullopt;
    }
    return match[1].str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    const auto entries = decoder::split_mm_id0(text);
    const auto board = decoder::find_board_count(text);
    const auto factor = decoder::find_hashrate_factor(text);
    const bool fan = decoder::is_fan_name(text);
    const auto led = decoder::find_led_state(text);
    // The matchers already ran on the full input above, so long inputs are still exercised for
    // crashes and sanitizer reports.
    if (size > compared_length) {
        return 0;
    }

    const auto expected = mm_id0_by_regex(text);
    FUZZ_CHECK(std::equal(entries.begin(), entries.end(), expected.begin(), expected.end(),
                          [](const auto& got, const auto& want) {
                              return got.first == want.first && got.second == want.second;
                          }));

    static const std::regex board_pattern(R"(Board: (\d+))");
    const auto board_expected = first_group(text, board_pattern);
    FUZZ_CHECK(board.has_value() == board_expected.has_value());
    // The board count is compared as text, so leading zeros must survive: "Board: 07" must give
    // "07".
    FUZZ_CHECK(!board || std::string(*board) == *board_expected);

    // The letter before HSmm picks the power of ten, for example "THSmm" gives 1e12; the
    // comparison is exact because both sides use the same literals.
    static const std::regex factor_pattern("(M|G|T|P)HSmm");
    const auto unit = first_group(text, factor_pattern);
    FUZZ_CHECK(factor.has_value() == unit.has_value());
    if (unit) {
        const double expected = *unit == "M"   ? 1e6
                                : *unit == "G" ? 1e9
                                : *unit == "T" ? 1e12
                                               : 1e15;
        FUZZ_CHECK(*factor == expected);
    }

    static const std::regex fan_pattern(R"(Fan\d+)");
    FUZZ_CHECK(fan == std::regex_search(text, fan_pattern));

    static const std::regex led_pattern(R"(LED\[([01])\])");
    const auto digit = first_group(text, led_pattern);
    FUZZ_CHECK(led.has_value() == digit.has_value());
    // LED[1] means on and LED[0] off; any other digit inside the brackets gives no state.
    FUZZ_CHECK(!led || *led == (*digit == "1"));
    return 0;
}
