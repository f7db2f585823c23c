#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Text matchers for the names and values in an iPollo's replies and for its
// login cookie. Each scans its input once, so a text of any length costs
// linear time and constant stack; each gives exactly what the ECMAScript
// pattern named in its comment gives with std::regex_match (or
// std::regex_search where it says so).
namespace plugin::ipollo::ipollo_bxv::decoder {

// "^rSpeed\d+$"
bool is_fan_speed_name(std::string_view name) noexcept;

// "^temp\d+$"
bool is_pcb_temperature_name(std::string_view name) noexcept;

// "^(MHS|GHS|THS|PHS) 1m$"
bool is_hashrate_name(std::string_view name) noexcept;

// "^(\d+\.?\d*)(M|G|T|P)$": the number (group 1) and the unit letter
// (group 2).
struct hashrate_text_t {
    std::string_view number;
    char unit = 0;
};
std::optional<hashrate_text_t> match_hashrate_text(std::string_view text) noexcept;

// "^(Blink|On|Off)$": "Off" 0, "On" 1, "Blink" 2; any other text 0.
std::int32_t led_state(std::string_view text) noexcept;

// Group 1 of the leftmost "sysauth=([a-z0-9]+);" anywhere in a Set-Cookie
// value (std::regex_search). The id is spliced into JSON-RPC texts: the
// character class is what keeps that safe.
std::optional<std::string_view> find_session_id(std::string_view cookie) noexcept;

} // namespace plugin::ipollo::ipollo_bxv::decoder
