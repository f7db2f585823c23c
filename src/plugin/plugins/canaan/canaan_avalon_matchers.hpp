#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// Text matchers for the figures an Avalon packs into its replies. Each one
// scans its input once, so a reply of any length (up to the request client's
// cap) costs linear time and constant stack; each gives exactly what the
// ECMAScript pattern named in its comment gives with std::regex_search.
namespace plugin::canaan::avalon::decoder {

// Name and value of one "MM ID0" entry, both within the split text.
using mm_id0_entry = std::pair<std::string_view, std::string_view>;

// The entries of an "MM ID0" text: every match of "([\w\d]+)\[([^\]]+)\]"
// from left to right, the bracket text kept under the name before it. A
// name is the run of [A-Za-z0-9_] right before "["; the value runs to the
// first "]", is never empty and may contain "[". A later entry of a name
// replaces an earlier one, and the entries come sorted by name in plain
// byte order: what a map from name to value would hold, without copying
// the text of every entry at every poll. The views point into `text`.
std::vector<mm_id0_entry> split_mm_id0(std::string_view text);

// The digits of the leftmost "Board: (\d+)" in `text`.
std::optional<std::string_view> find_board_count(std::string_view text) noexcept;

// The unit factor of the leftmost "(M|G|T|P)HSmm" in an entry name: 1e6,
// 1e9, 1e12 or 1e15.
std::optional<double> find_hashrate_factor(std::string_view name) noexcept;

// Whether "Fan\d+" occurs in an entry name.
bool is_fan_name(std::string_view name) noexcept;

// The digit of the leftmost "LED\[([01])\]" in a status message: true for 1.
std::optional<bool> find_led_state(std::string_view text) noexcept;

} // namespace plugin::canaan::avalon::decoder
