// The iPollo BXV reply decoders on any text (no crash, no sanitizer report, a
// value only with the status ok, figures the plugin can use as they are), and
// its text matchers, which replace regular expressions: on short texts each
// must give exactly what its pattern gives with std::regex. Longer texts only
// run them (std::regex recurses per character and would overflow).
#include "plugin/plugins/ipollo/ipollo_bxv_decoder.hpp"
#include "plugin/plugins/ipollo/ipollo_bxv_matchers.hpp"
#include "support/fuzz_support.hpp"

#include <cmath>
#include <regex>

namespace decoder = plugin::ipollo::ipollo_bxv::decoder;

namespace {

// Inputs longer than this skip the comparison with std::regex and only run the matchers.
constexpr std::size_t compared_length = 256;

// A decode whose status is not ok must leave its value default-constructed, so a caller that
// ignores the status never sees partial data; T needs an equality operator.
template <typename T> void check_result(const decoder::decode_result<T>& result) {
    FUZZ_CHECK(result.status == decoder::decode_status::ok || result.value == T{});
}

// Every decoder gets the same text; the summary and temperature loops run whatever the status,
// because after a failed decode check_result has already required their values to equal T{}.
void check_decoders(const std::string& text) {
    check_result(decoder::decode_uci_config(text));
    check_result(decoder::decode_info(text));
    const auto summary = decoder::decode_summary(text);
    check_result(summary);
    for (const auto& entry : summary.value) {
        FUZZ_CHECK(std::isfinite(entry.hashrate));
    }
    check_result(decoder::decode_pools(text));
    const auto temperatures = decoder::decode_temperatures(text);
    check_result(temperatures);
    for (const auto& entry : temperatures.value) {
        for (const double reading : entry.pcb) {
            FUZZ_CHECK(std::isfinite(reading));
        }
        for (const double reading : entry.chip) {
            FUZZ_CHECK(std::isfinite(reading));
        }
    }
    check_result(decoder::decode_fan_speeds(text));
    check_result(decoder::decode_uptime(text));
    // Both LED colour states must stay between led_off and led_blinking, which includes the
    // default value left by a failed decode.
    const auto led = decoder::decode_led(text);
    check_result(led);
    FUZZ_CHECK(led.value.red_state >= decoder::led_off &&
               led.value.red_state <= decoder::led_blinking);
    FUZZ_CHECK(led.value.green_state >= decoder::led_off &&
               led.value.green_state <= decoder::led_blinking);
    // These two are run only for crashes and sanitizer reports; their results are not checked.
    decoder::check_command_reply(text);
    decoder::check_ubus_reply(text);
}

// Used for inputs too long for std::regex: each matcher runs and its result is dropped.
void run_matchers(const std::string& text) {
    decoder::is_fan_speed_name(text);
    decoder::is_pcb_temperature_name(text);
    decoder::is_hashrate_name(text);
    decoder::match_hashrate_text(text);
    decoder::led_state(text);
    decoder::find_session_id(text);
}

void compare_matchers(const std::string& text) {
    static const std::regex fan_pattern(R"(^rSpeed\d+$)");
    static const std::regex temperature_pattern(R"(^temp\d+$)");
    // The whole text must be a unit prefix, "HS", a space and "1m", for example "GHS 1m".
    static const std::regex hashrate_name_pattern("^(MHS|GHS|THS|PHS) 1m$");
    // Digits, an optional point and fraction, then a unit letter: "12.5T" splits into "12.5" and
    // 'T', and "12.T" also matches with an empty fraction.
    static const std::regex hashrate_text_pattern(R"(^(\d+\.?\d*)(M|G|T|P)$)");
    static const std::regex led_pattern("^(Blink|On|Off)$");
    static const std::regex session_pattern("sysauth=([a-z0-9]+);");

    FUZZ_CHECK(decoder::is_fan_speed_name(text) == std::regex_match(text, fan_pattern));
    FUZZ_CHECK(decoder::is_pcb_temperature_name(text) ==
               std::regex_match(text, temperature_pattern));
    FUZZ_CHECK(decoder::is_hashrate_name(text) == std::regex_match(text, hashrate_name_pattern));

    std::smatch match;
    const auto hashrate = decoder::match_hashrate_text(text);
    const bool hashrate_expected = std::regex_match(text, match, hashrate_text_pattern);
    FUZZ_CHECK(hashrate.has_value() == hashrate_expected);
    if (hashrate) {
        // The number comes back as text and is compared character by character with the captured
        // group, so "007.50" must stay "007.50".
        FUZZ_CHECK(std::string(hashrate->number) == match[1].str());
        FUZZ_CHECK(std::string(1, hashrate->unit) == match[2].str());
    }

    // Any text other than exactly Blink, On or Off maps to 0, the same as Off; On gives 1 and
    // Blink gives 2.
    const std::int32_t led_expected = !std::regex_match(text, match, led_pattern) ? 0
                                      : match[1] == "Off"                         ? 0
                                      : match[1] == "On"                          ? 1
                                                                                  : 2;
    FUZZ_CHECK(decoder::led_state(text) == led_expected);

    const auto session = decoder::find_session_id(text);
    // This is a search, not a whole-text match: in "a; sysauth=ab12; b" the id is "ab12", and an
    // id with uppercase letters or without a closing ';' does not match.
    const bool session_expected = std::regex_search(text, match, session_pattern);
    FUZZ_CHECK(session.has_value() == session_expected);
    FUZZ_CHECK(!session || std::string(*session) == match[1].str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::text_of(data, size);
    check_decoders(text);
    // Long inputs still run every matcher for crashes before returning.
    if (size > compared_length) {
        run_matchers(text);
        return 0;
    }
    compare_matchers(text);
    return 0;
}
