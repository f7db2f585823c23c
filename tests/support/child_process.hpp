#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

// A program started for a test and ended by its pid with the object.
class child_process {
public:
    // Starts `argv` (argv[0] a path) with `environment` added to ours
    // ("NAME=value" each). Its standard output is readable through
    // read_line when `capture_output`, else it goes to /dev/null. Throws
    // std::runtime_error when it cannot be started.
    child_process(const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment = {}, bool capture_output = false);
    // Kills and reaps it (a stopped one too).
    ~child_process();

    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const noexcept { return pid_; }
    void signal(int number) const;

    // One line of its output without the newline; throws std::runtime_error
    // on timeout or when the output ends first.
    std::string read_line(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
};

} // namespace test_support
