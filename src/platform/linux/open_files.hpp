#pragma once

#include <cstdint>
#include <system_error>

namespace platform {

// The limit on open descriptors of this process (RLIMIT_NOFILE). A limit of
// "unlimited" is the largest value.
struct open_file_limit_t {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// The limit in force now; `ec` is set when it cannot be read.
open_file_limit_t open_file_limit(std::error_code& ec);

// Raises the soft limit to the hard one, which needs no privilege, and
// returns the limit in force afterwards. On a failure `ec` is set and the
// limit is as it was.
open_file_limit_t raise_open_file_limit(std::error_code& ec);

} // namespace platform
