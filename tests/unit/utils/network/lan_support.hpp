#pragma once

// Helpers of the tests that run inside the namespace LAN built by
// tests/fakes/netns/lan.sh ("run" or "links").

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace lan_support {

// True inside a namespace of lan.sh of the given mode ("lan" or "links").
// lan.sh has checked that the namespace holds only the LAN's addresses.
inline bool inside(const std::string& mode) {
    const char* value = std::getenv("OREMIND_LAN");
    return value != nullptr && mode == value;
}

inline std::string lan_sh() {
    const char* value = std::getenv("OREMIND_LAN_SH");
    return value != nullptr ? value : "";
}

// A program started with its standard output on a pipe, ended by its pid
// (SIGTERM, then waited for) when the object goes.
class child_process {
public:
    explicit child_process(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }

    ~child_process() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) {
            close(out_);
        }
    }

    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool started() const { return pid_ > 0; }

    // The next line of its output, without the line end; nothing when none
    // came within `timeout` or the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd descriptor{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[256];
            const auto n = read(out_, buffer, sizeof(buffer));
            if (n <= 0) {
                return std::nullopt;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A counter of the "Icmp:" lines of /proc/net/snmp of this namespace.
inline long icmp_counter(const std::string& name) {
    std::ifstream snmp("/proc/net/snmp");
    std::vector<std::string> names;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Icmp: ", 0) != 0) {
            continue;
        }
        std::istringstream fields(line.substr(6));
        if (names.empty()) {
            for (std::string field; fields >> field;) {
                names.push_back(field);
            }
            continue;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            long value = 0;
            fields >> value;
            if (names[i] == name) {
                return value;
            }
        }
    }
    return -1;
}

} // namespace lan_support
