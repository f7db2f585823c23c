#pragma once

#include <optional>
#include <string_view>

// Matchers of the member names miners number ("fan1", "temp_chip3").
namespace common::names {

// The number of a name that is `prefix` followed by one or more ASCII digits
// and nothing else ("fan12" with "fan" -> "12"); nothing for any other name.
// Replaces the pattern "^<prefix>(\d+)$", matched by hand: member names come
// from the miner and may be of any length.
std::optional<std::string_view> numbered(std::string_view name, std::string_view prefix) noexcept;

} // namespace common::names
