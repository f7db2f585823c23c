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

// The kernel keeps at most this many characters of a command name.
constexpr std::size_t comm_length = 15;

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable's base name; a rebuilt or removed file reads
// "<path> (deleted)". Empty when the link cannot be read (another user's
// process, or the process has ended).
std::string exe_name(const std::string& pid) {
    std::string target(4096, '\0');
    const auto length = readlink(("/proc/" + pid + "/exe").c_str(), target.data(), target.size());
    if (length <= 0) {
        return {};
    }
    target.resize(static_cast<std::size_t>(length));
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) {
        target.resize(target.size() - deleted.size());
    }
    return std::string(base_name(target));
}

// The base name of argv[0]: /proc/<pid>/cmdline up to its first NUL.
std::string argv0_name(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/cmdline");
    std::string argv0;
    if (!std::getline(in, argv0, '\0')) {
        return {};
    }
    return std::string(base_name(argv0));
}

bool named(const std::string& pid, std::string_view name) {
    std::ifstream comm_file("/proc/" + pid + "/comm");
    std::string comm;
    if (!std::getline(comm_file, comm)) {
        return false;
    }
    if (name.size() < comm_length) {
        return comm == name;
    }
    // A cut command name only says the name starts alike.
    if (comm != name.substr(0, comm_length)) {
        return false;
    }
    return exe_name(pid) == name || argv0_name(pid) == name;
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
        if (!named(pid, name)) {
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
