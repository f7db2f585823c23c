#include "plugin/plugins/ipollo/ipollo_bxv_matchers.hpp"

#include "plugin/plugins/common/names.hpp"

namespace plugin::ipollo::ipollo_bxv::decoder {
namespace {

// \d of the ECMAScript grammar: ASCII digits only.
bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool is_unit(char c) noexcept {
    return c == 'M' || c == 'G' || c == 'T' || c == 'P';
}

} // namespace

bool is_fan_speed_name(std::string_view name) noexcept {
    return common::names::numbered(name, "rSpeed").has_value();
}

bool is_pcb_temperature_name(std::string_view name) noexcept {
    return common::names::numbered(name, "temp").has_value();
}

bool is_hashrate_name(std::string_view name) noexcept {
    return name.size() == 6 && is_unit(name[0]) && name.substr(1) == "HS 1m";
}

std::optional<hashrate_text_t> match_hashrate_text(std::string_view text) noexcept {
    // Digits, at most one point, digits, then the unit letter as the last
    // character: the point may end the number ("95.G"), but not start it.
    if (text.size() < 2 || !is_unit(text.back())) {
        return std::nullopt;
    }
    const std::string_view number = text.substr(0, text.size() - 1);
    if (!is_digit(number.front())) {
        return std::nullopt;
    }
    bool point = false;
    for (const char c : number) {
        if (c == '.' && !point) {
            point = true;
        } else if (!is_digit(c)) {
            return std::nullopt;
        }
    }
    return hashrate_text_t{number, text.back()};
}

std::int32_t led_state(std::string_view text) noexcept {
    if (text == "Blink") {
        return 2;
    }
    if (text == "On") {
        return 1;
    }
    return 0;
}

std::optional<std::string_view> find_session_id(std::string_view cookie) noexcept {
    constexpr std::string_view prefix = "sysauth=";
    // The class cannot take the ";", so a match from one "sysauth=" is the
    // whole run of the class there, followed by ";". Failing that, a later
    // "sysauth=" may still match ("sysauth=sysauth=ab12;").
    for (std::size_t at = cookie.find(prefix); at != std::string_view::npos;
         at = cookie.find(prefix, at + 1)) {
        const std::size_t begin = at + prefix.size();
        std::size_t end = begin;
        while (end < cookie.size() &&
               ((cookie[end] >= 'a' && cookie[end] <= 'z') || is_digit(cookie[end]))) {
            ++end;
        }
        if (end > begin && end < cookie.size() && cookie[end] == ';') {
            return cookie.substr(begin, end - begin);
        }
    }
    return std::nullopt;
}

} // namespace plugin::ipollo::ipollo_bxv::decoder
