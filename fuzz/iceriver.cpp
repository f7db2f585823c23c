// The IceRiver KAS panel decoder on any text (no crash, no sanitizer report,
// figures the plugin can use as they are), and its text matchers, which
// replace regular expressions: on short texts each must give exactly what
// its pattern gives with std::regex_match. Longer texts only run them
// (std::regex recurses per character and would overflow).
#include "plugin/plugins/iceriver/iceriver_kas_decoder.hpp"
#include "plugin/plugins/iceriver/iceriver_kas_matchers.hpp"
#include "support/fuzz_support.hpp"

#include <charconv>
#include <cmath>
#include <regex>

namespace decoder = plugin::iceriver::iceriver_kas::decoder;

namespace {

constexpr std::size_t compared_length = 256;

double factor_of(const std::string& letter) {
    return letter == "M" ? 1e6 : letter == "G" ? 1e9 : letter == "T" ? 1e12 : 1e15;
}

// The digits of a group read as an int; none beyond the int range.
std::optional<std::int32_t> int_of(const std::string& digits) {
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return number;
}

void check_decoder(const std::string& text) {
    const auto panel = decoder::decode_userpanel(text);
    if (!panel) {
        return;
    }
    FUZZ_CHECK(std::isfinite(panel->rtpow));
    for (const auto& [number, board] : panel->boards) {
        FUZZ_CHECK(std::isfinite(board.hashrate) && board.hashrate >= 0);
    }
    for (const auto fan : panel->fans) {
        FUZZ_CHECK(fan >= 1);
    }
    FUZZ_CHECK(panel->uptime <= ((99u * 24 + 99) * 60 + 99) * 60 + 99);
}

void check_matchers(const std::string& text) {
    static const std::regex unit_pattern("^M|G|T|P$");
    static const std::regex rtpow_pattern(R"(^(\d+)(M|G|T|P)$)");
    static const std::regex runtime_pattern(R"(^(\d{2,2}):(\d{2,2}):(\d{2,2}):(\d{2,2})$)");
    static const std::regex board_pattern(R"(^board(\d+)$)");

    const auto unit = decoder::unit_factor(text);
    const bool unit_expected = std::regex_match(text, unit_pattern);
    FUZZ_CHECK(unit.has_value() == unit_expected);
    FUZZ_CHECK(!unit || *unit == factor_of(text));

    std::smatch match;
    const auto rtpow = decoder::match_rtpow(text);
    std::optional<double> rtpow_expected;
    if (std::regex_match(text, match, rtpow_pattern)) {
        if (const auto number = int_of(match[1].str())) {
            rtpow_expected = *number * factor_of(match[2].str());
        }
    }
    FUZZ_CHECK(rtpow == rtpow_expected);

    const auto runtime = decoder::match_runtime(text);
    std::optional<std::uint32_t> runtime_expected;
    if (std::regex_match(text, match, runtime_pattern)) {
        const auto group = [&match](int i) {
            return static_cast<std::uint32_t>(*int_of(match[i].str()));
        };
        runtime_expected = ((group(1) * 24 + group(2)) * 60 + group(3)) * 60 + group(4);
    }
    FUZZ_CHECK(runtime == runtime_expected);

    const auto board = decoder::match_board_name(text);
    std::optional<std::uint8_t> board_expected;
    if (std::regex_match(text, match, board_pattern)) {
        if (const auto number = int_of(match[1].str())) {
            board_expected = static_cast<std::uint8_t>(*number);
        }
    }
    FUZZ_CHECK(board == board_expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    check_decoder(text);
    if (size > compared_length) {
        decoder::unit_factor(text);
        decoder::match_rtpow(text);
        decoder::match_runtime(text);
        decoder::match_board_name(text);
        return 0;
    }
    check_matchers(text);
    return 0;
}
