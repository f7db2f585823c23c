/*
 * Starts and manages child processes with posix_spawn: a controlled child talks a line protocol
 * over pipes on its stdin and stdout, any other child gets /dev/null as stdin and optionally a log
 * file for stdout and stderr. Each child gets the caller's environment overridden by given
 * entries, and optionally its own open-file limit. ask writes a line and read_line collects the
 * answer with a deadline; stop ends the child with SIGTERM and then SIGKILL, and the destructor
 * does so before closing the pipes. The free functions read per-process and system figures from
 * /proc.
 */
#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fleet {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Reads errno when called, so it must be built straight after the failing call.
std::runtime_error system_failure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The pointers point into `texts`, which must outlive the result; the list ends with the null
// pointer that exec-style calls expect.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (const auto& text : texts) {
        result.push_back(const_cast<char*>(text.c_str()));
    }
    result.push_back(nullptr);
    return result;
}

} // namespace

child_process::child_process(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, bool control,
                             const std::string& output_file, std::uint64_t open_file_limit)
    : name_(args.at(0)) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (control) {
        // Close-on-exec keeps all four pipe ends out of any spawned program; the dup2 copies to fd
        // 0 and 1 do not carry the flag, so the child keeps just those.
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
            throw system_failure("pipe");
        }
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    } else {
        // Without an output file the child shares the caller's stdout and stderr.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (!output_file.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        }
    }
    // The caller's environment, with the given NAME=value entries in place of
    // any of the same name.
    std::vector<std::string> environment(env);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // The prefix includes the '=', so a given "PATH=/x" replaces PATH but not PATHEXT.
        const auto replaced = std::find_if(env.begin(), env.end(), [entry](const std::string& own) {
            const auto name = own.substr(0, own.find('=') + 1);
            return entry.starts_with(name);
        });
        if (replaced == env.end()) {
            environment.emplace_back(entry);
        }
    }
    const auto argv = pointers(args);
    const auto envp = pointers(environment);
    // posix_spawn cannot set a limit of the child, which inherits the
    // caller's: the driver, one thread, lowers its own for the call.
    rlimit own{};
    // A limit of 0 keeps the caller's; otherwise the soft limit is capped at the hard one, which
    // an unprivileged process cannot exceed.
    const bool limited = open_file_limit != 0 && ::getrlimit(RLIMIT_NOFILE, &own) == 0;
    if (limited) {
        rlimit child = own;
        child.rlim_cur = std::min<rlim_t>(open_file_limit, own.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &child) != 0) {
            throw system_failure("cannot set the open-file limit of " + name_);
        }
    }
    // argv[0] is used as a path: posix_spawn does not search PATH.
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The caller's own limit is restored whether or not the spawn worked.
    if (limited) {
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so a read sees end of file once the child exits.
    if (control) {
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        to_child_ = in_pipe[1];
        from_child_ = out_pipe[0];
    }
    // posix_spawn returns its error number instead of setting errno.
    if (failed != 0) {
        errno = failed;
        throw system_failure("cannot start " + name_);
    }
}

child_process::~child_process() {
    try {
        stop();
    } catch (...) {
        // Nothing left to do for a child that cannot be ended.
    }
    if (to_child_ >= 0) {
        ::close(to_child_);
    }
    if (from_child_ >= 0) {
        ::close(from_child_);
    }
}

// A child reaped once is never waited for again, since its pid may by then belong to another
// process.
bool child_process::running() {
    if (reaped_) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Bytes read past a newline stay in pending_ for the next call; the timeout covers the whole wait,
// however many reads it takes.
std::string child_process::read_line(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    for (;;) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) {
            throw std::runtime_error(name_ + " did not answer in time");
        }
        pollfd fd{from_child_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            throw system_failure("poll");
        }
        // A timed-out or interrupted poll loops back to the deadline check.
        if (ready <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t got = ::read(from_child_, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 bytes is end of file: the child closed its stdout or exited.
        if (got <= 0) {
            throw std::runtime_error(name_ + " ended");
        }
        pending_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string child_process::ask(const std::string& line, milliseconds timeout) {
    const std::string text = line + "\n";
    // The line goes out in one write, and a short write counts as a failure.
    if (::write(to_child_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw system_failure("cannot write to " + name_);
    }
    return read_line(timeout);
}

// Polls every 20 ms during the grace period, then kills and waits, so the child is always reaped
// on return.
void child_process::stop(milliseconds grace) {
    if (pid_ <= 0 || reaped_) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = steady_clock::now() + grace;
    while (steady_clock::now() < deadline) {
        if (!running()) {
            return;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

// Returns nothing when the process's stat cannot be read, for instance once it has gone.
std::optional<process_figures_t> read_process_figures(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    process_figures_t figures;
    {
        std::ifstream in(base + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) {
            return std::nullopt;
        }
        // The command name is in parentheses and may hold blanks: count
        // fields from the last ')'. utime and stime are fields 14 and 15.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        // The text two characters past the ')' starts at field 3, the state; numbering starts
        // there.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        std::uint64_t utime = 0;
        std::uint64_t stime = 0;
        for (int number = 3; fields >> field; ++number) {
            if (number == 14) {
                utime = std::stoull(field);
            } else if (number == 15) {
                stime = std::stoull(field);
            } else if (number == 20) {
                figures.threads = std::stoull(field);
                break;
            }
        }
        // utime and stime are in clock ticks: 250 + 50 ticks at 100 ticks a second gives 3.0
        // seconds.
        figures.cpu_seconds =
            static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    {
        std::ifstream in(base + "/smaps_rollup");
        std::string name;
        std::uint64_t value = 0;
        std::string unit;
        // Values are in kB; every other line is skipped whole.
        while (in >> name) {
            if (name == "Rss:" && in >> value >> unit) {
                figures.rss_kb = value;
            } else if (name == "Pss:" && in >> value >> unit) {
                figures.pss_kb = value;
            } else {
                in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            }
        }
    }
    // Each entry of fd is one open descriptor; "." and ".." are skipped.
    if (DIR* fds = ::opendir((base + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] != '.') {
                ++figures.open_files;
            }
        }
        ::closedir(fds);
    }
    return figures;
}

// The 1-, 5- and 15-minute load averages, separated by blanks as in /proc/loadavg.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace fleet
