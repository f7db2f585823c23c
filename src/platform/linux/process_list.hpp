#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace platform {

// Counts the live processes whose command name (/proc/<pid>/comm) is exactly
// `name`, leaving out the calling process and zombies. Sets `ec` when /proc
// cannot be read.
std::size_t count_other_processes(std::string_view name, std::error_code& ec);

} // namespace platform
