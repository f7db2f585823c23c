/*
 * Splits a numbered member name into its digits, returned as a view into `name` that is valid only
 * while that text lives.
 */
#include "plugin/plugins/common/names.hpp"

namespace common::names {

std::optional<std::string_view> numbered(std::string_view name, std::string_view prefix) noexcept {
    // `<=` also refuses the bare prefix, so "fan" with "fan" gives nothing.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(prefix.size());
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    return digits;
}

} // namespace common::names
