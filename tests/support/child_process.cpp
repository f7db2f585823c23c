/*
 * Spawns a program with `posix_spawn`, with an environment in which the given entries replace
 * inherited ones of the same name, and optionally pipes its standard output back. `read_line`
 * keeps bytes read from that pipe in `pending_` and splits off one line at a time under a single
 * deadline. The destructor kills and reaps the child by pid.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace test_support {

child_process::child_process(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment, bool capture_output) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // The given variables replace ours of the same name.
    std::vector<char*> env;
    for (const auto& e : environment) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view inherited(*e);
        const auto named = [&](const std::string& given) {
            // The name keeps its '=', so "PATH=x" replaces "PATH=..." but not "PATHEXT=...".
            const auto name = given.substr(0, given.find('=') + 1);
            return inherited.starts_with(name);
        };
        if (std::none_of(environment.begin(), environment.end(), named)) {
            env.push_back(*e);
        }
    }
    env.push_back(nullptr);

    int pipe_ends[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child; `dup2` clears that flag only on the new
    // stdout descriptor.
    if (capture_output && pipe2(pipe_ends, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture_output) {
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // `posix_spawn` does not search PATH, so `args[0]` must be a path; it returns an error number
    // instead of setting errno.
    const int failed = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (capture_output) {
        // The parent drops its write end so `read` sees end of file once the child's side closes,
        // instead of waiting out the timeout.
        close(pipe_ends[1]);
        output_ = pipe_ends[0];
    }
    if (failed != 0) {
        if (output_ >= 0) {
            close(output_);
        }
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
}

child_process::~child_process() {
    // SIGKILL ends even a stopped child, and `waitpid` reaps it so no zombie is left.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    if (output_ >= 0) {
        close(output_);
    }
}

void child_process::signal(int number) const {
    kill(pid_, number);
}

std::string child_process::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A single read may bring several lines, so buffered ones are returned before polling
        // again.
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        // Recomputed on each pass so the whole call stays within `timeout`: with 1000 ms and a
        // partial line after 300 ms, the next poll gets about 700 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{output_, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("no line from the child process in time");
        }
        char buffer[512];
        const auto n = read(output_, buffer, sizeof buffer);
        if (n <= 0) {
            throw std::runtime_error("the child process's output ended");
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace test_support
