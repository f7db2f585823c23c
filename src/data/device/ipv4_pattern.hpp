#pragma once

#include <string_view>

namespace data::device {

// True when the whole text is four groups of one to three ASCII digits joined
// by single dots ("300.1.1.1" passes: the groups are not checked against 255).
// Gives the same answers as the ECMAScript pattern
// ^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$ matched against the whole text, without
// a regex engine, so it is safe on input of any length.
bool matches_ipv4_pattern(std::string_view text) noexcept;

} // namespace data::device
