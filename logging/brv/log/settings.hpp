#pragma once

#include <cstdint>
#include <string>

namespace brv::log {

namespace severity {
using value_type = std::uint8_t;
inline constexpr value_type debug = 0;
inline constexpr value_type info = 1;
inline constexpr value_type error = 2;
inline constexpr value_type fatal = 3;
} // namespace severity

// Line layouts ("compositions").
using composition = std::int32_t;
inline constexpr composition composition_none = 0;
inline constexpr composition composition_brief = 1;
inline constexpr composition composition_verbose = 2;
inline constexpr composition composition_google_cloud = 3;

// Name of a severity; throws std::out_of_range("severity value out of range").
std::string to_string(severity::value_type value);
// Name of a layout; throws std::out_of_range("composition value out of range").
std::string to_string(composition value);

struct console_sink_settings {
    bool enabled = false;
    std::int32_t composition = composition_brief;
    std::uint8_t severity = severity::fatal;
    bool auto_flush = false;

    bool operator==(const console_sink_settings&) const = default;
};

struct file_sink_settings {
    bool enabled = false;
    std::int32_t composition = composition_brief;
    std::uint8_t severity = severity::fatal;
    bool auto_flush = false;
    // The path of the log file, as the operator gave it (never a pattern).
    std::string file_name;
    std::uint32_t collect = 0;
    std::uint32_t rotation_size_mb = 0;
    std::uint32_t max_files = 0;
    std::string target;

    bool operator==(const file_sink_settings&) const = default;
};

} // namespace brv::log
