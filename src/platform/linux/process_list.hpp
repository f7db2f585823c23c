#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace platform {

// Counts the live processes named `name`, leaving out the calling process and
// zombies. The name is matched against the command name (/proc/<pid>/comm),
// which the kernel cuts at 15 characters: for a name of 15 characters or more
// a match is confirmed with the base name of the executable or of argv[0], so
// "oremind-monitor-x" does not pass for "oremind-monitor". Sets `ec` when
// /proc cannot be read.
std::size_t count_other_processes(std::string_view name, std::error_code& ec);

} // namespace platform
