/*
 * Reads and raises the process's limit on open descriptors through getrlimit and setrlimit, and
 * reports failures as errno codes in the generic category. Both readers turn RLIM_INFINITY into
 * the largest 64-bit value, so callers compare plain numbers. among_last_descriptors reads the
 * limit afresh on each call, so it sees a raise made earlier.
 */
#include "platform/linux/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <limits>

namespace platform {

namespace {

std::uint64_t value_of(rlim_t limit) {
    return limit == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(limit);
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

} // namespace

open_file_limit_t open_file_limit(std::error_code& ec) {
    ec.clear();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ec = last_error();
        return {};
    }
    return {value_of(limit.rlim_cur), value_of(limit.rlim_max)};
}

open_file_limit_t raise_open_file_limit(std::error_code& ec) {
    ec.clear();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ec = last_error();
        return {};
    }
    // At the hard limit already, nothing is set and the limit read above is returned.
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            ec = last_error();
        } else {
            // The copy is taken only after setrlimit succeeds, so a failure returns the limit as
            // it was.
            limit = raised;
        }
    }
    return {value_of(limit.rlim_cur), value_of(limit.rlim_max)};
}

bool among_last_descriptors(int fd, std::uint64_t count) {
    if (count == 0 || fd < 0) {
        return false;
    }
    std::error_code ec;
    const auto limit = open_file_limit(ec);
    if (ec) {
        return false;
    }
    // Example: soft 1024, count 16 gives 1008, so descriptors 1008 to 1023 count. The first test
    // also keeps the subtraction from wrapping.
    return limit.soft <= count || static_cast<std::uint64_t>(fd) >= limit.soft - count;
}

} // namespace platform
