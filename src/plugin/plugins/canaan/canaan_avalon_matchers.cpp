#include "plugin/plugins/canaan/canaan_avalon_matchers.hpp"

#include "plugin/plugins/common/numbers.hpp"

#include <algorithm>
#include <functional>

namespace plugin::canaan::avalon::decoder {
namespace {

// \w of the ECMAScript grammar in the "C" locale.
bool is_word(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

} // namespace

std::vector<mm_id0_entry> split_mm_id0(std::string_view text) {
    std::vector<mm_id0_entry> entries;
    // An Avalon packs some sixty entries into the text.
    entries.reserve(64);
    // A match needs a name, so it can only start at a run of word characters
    // that ends at a "["; a run that cannot match from its first character
    // cannot match from a later one either (same "[", same value). Hence the
    // leftmost match belongs to the first "[" after `from` that has a name
    // before it, a character other than "]" after it and a "]" further on.
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t open = text.find('[', from);
        if (open == std::string_view::npos) {
            break;
        }
        std::size_t name_begin = open;
        while (name_begin > from && is_word(text[name_begin - 1])) {
            --name_begin;
        }
        const std::size_t value_begin = open + 1;
        if (name_begin == open || value_begin >= text.size() || text[value_begin] == ']') {
            from = value_begin;
            continue;
        }
        const std::size_t close = text.find(']', value_begin);
        if (close == std::string_view::npos) {
            break; // no later "[" can find a "]" either
        }
        entries.emplace_back(text.substr(name_begin, open - name_begin),
                             text.substr(value_begin, close - value_begin));
        from = close + 1;
    }
    // By name, and within a name by place in the text (the values lie in
    // the text in match order), so the last of a name's run is the one that
    // stands.
    std::sort(entries.begin(), entries.end(), [](const mm_id0_entry& a, const mm_id0_entry& b) {
        if (a.first != b.first) {
            return a.first < b.first;
        }
        return std::less<const char*>{}(a.second.data(), b.second.data());
    });
    auto kept = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (std::next(it) == entries.end() || std::next(it)->first != it->first) {
            *kept++ = *it;
        }
    }
    entries.erase(kept, entries.end());
    return entries;
}

std::optional<std::string_view> find_board_count(std::string_view text) noexcept {
    constexpr std::string_view prefix = "Board: ";
    for (std::size_t at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
        const std::size_t digits = at + prefix.size();
        std::size_t end = digits;
        while (end < text.size() && is_digit(text[end])) {
            ++end;
        }
        if (end > digits) {
            return text.substr(digits, end - digits);
        }
    }
    return std::nullopt;
}

std::optional<double> find_hashrate_factor(std::string_view name) noexcept {
    constexpr std::string_view suffix = "HSmm";
    for (std::size_t at = name.find(suffix, 1); at != std::string_view::npos;
         at = name.find(suffix, at + 1)) {
        if (const auto factor = common::numbers::unit_prefix_factor(name[at - 1])) {
            return factor;
        }
    }
    return std::nullopt;
}

bool is_fan_name(std::string_view name) noexcept {
    constexpr std::string_view prefix = "Fan";
    for (std::size_t at = name.find(prefix); at != std::string_view::npos;
         at = name.find(prefix, at + 1)) {
        const std::size_t digit = at + prefix.size();
        if (digit < name.size() && is_digit(name[digit])) {
            return true;
        }
    }
    return false;
}

std::optional<bool> find_led_state(std::string_view text) noexcept {
    constexpr std::string_view prefix = "LED[";
    for (std::size_t at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
        const std::size_t digit = at + prefix.size();
        if (digit + 1 < text.size() && (text[digit] == '0' || text[digit] == '1') &&
            text[digit + 1] == ']') {
            return text[digit] == '1';
        }
    }
    return std::nullopt;
}

} // namespace plugin::canaan::avalon::decoder
