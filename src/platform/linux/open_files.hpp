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

// True when descriptor `fd` is one of the last `count` numbers below the
// soft limit. The kernel hands out the lowest free number, so a new
// descriptor lands there only when every number below is taken; a holder
// that closes such a descriptor again at once leaves those numbers to others.
bool among_last_descriptors(int fd, std::uint64_t count);

} // namespace platform
