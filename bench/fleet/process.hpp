#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fleet {

// A child process that the driver started and ends itself, by its pid.
// With `control`, its standard input and output are a line channel to the
// driver; otherwise its output goes to `output_file` (or is inherited). A
// non-zero `open_file_limit` is the child's soft limit on open descriptors
// (at most the hard limit); otherwise it inherits the driver's.
class child_process {
public:
    child_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  bool control, const std::string& output_file = {},
                  std::uint64_t open_file_limit = 0);
    ~child_process();

    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const noexcept { return pid_; }
    bool running();

    // One line to the child, and its one-line answer (without the line
    // end); throws when the child ends or stays silent past `timeout`.
    std::string ask(const std::string& line,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The next line the child writes.
    std::string read_line(std::chrono::milliseconds timeout);

    // SIGTERM, then SIGKILL if it has not ended after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    std::string name_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
    bool reaped_ = false;
};

// What /proc says of one process.
struct process_figures_t {
    // CPU time, user plus system, in seconds.
    double cpu_seconds = 0;
    std::uint64_t rss_kb = 0;
    std::uint64_t pss_kb = 0;
    std::size_t open_files = 0;
    std::size_t threads = 0;
};

std::optional<process_figures_t> read_process_figures(pid_t pid);

// The three load averages, as /proc/loadavg writes them.
std::string load_average();

} // namespace fleet
