#include "platform/linux/process_list.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <string>

namespace platform {

namespace {

bool all_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The state letter of /proc/<pid>/stat: the field after the command name,
// which is in parentheses and may itself hold blanks or parentheses.
char process_state(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
        return '?';
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return '?';
    }
    return stat[close + 2];
}

} // namespace

std::size_t count_other_processes(std::string_view name, std::error_code& ec) {
    ec.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) {
        ec = std::error_code(errno, std::generic_category());
        return 0;
    }
    const std::string self = std::to_string(getpid());
    std::size_t count = 0;
    for (;;) {
        // Only readdir's own failure counts: reading a process's files sets
        // errno too when that process ends meanwhile.
        errno = 0;
        const dirent* entry = readdir(proc.get());
        if (entry == nullptr) {
            if (errno != 0) {
                ec = std::error_code(errno, std::generic_category());
            }
            break;
        }
        const std::string pid = entry->d_name;
        if (!all_digits(pid) || pid == self) {
            continue;
        }
        // A process may end while we look: a missing file just means "not it".
        std::ifstream comm_file("/proc/" + pid + "/comm");
        std::string comm;
        if (!std::getline(comm_file, comm) || comm != name) {
            continue;
        }
        const char state = process_state(pid);
        if (state == 'Z' || state == 'X' || state == '?') {
            continue;
        }
        ++count;
    }
    return count;
}

} // namespace platform
