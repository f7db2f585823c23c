#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

// The names by which the fake programs and their drivers set a fake's modes.
namespace fakes {

template <typename enum_t, std::size_t size>
using enum_names_t = std::array<std::pair<enum_t, std::string_view>, size>;

template <typename enum_t, std::size_t size>
std::string_view name_of(const enum_names_t<enum_t, size>& names, enum_t value) {
    for (const auto& [known, name] : names) {
        if (known == value) {
            return name;
        }
    }
    return "unknown";
}

template <typename enum_t, std::size_t size>
std::optional<enum_t> value_of(const enum_names_t<enum_t, size>& names, std::string_view name) {
    for (const auto& [value, known] : names) {
        if (known == name) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace fakes
