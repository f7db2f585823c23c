#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace fleet {

struct driver_options_t {
    std::size_t miners = 2000;
    std::chrono::seconds window{90};
    // Print only the JSON line.
    bool json = false;
    // The agent to measure, and this program (for the other roles).
    std::string oremind;
    std::string self;
    // A file whose last JSON line is an earlier run: its agent figures are
    // printed beside this run's.
    std::string compare;
    // Check that every rig logged in and was polled, and fail otherwise.
    bool smoke = false;
    std::chrono::seconds login_timeout{180};
    std::string verbosity = "info";
    bool trailing_nul = false;
    std::size_t simulator_threads = 2;
    // Keep the run's folder (configuration, PKI, the agent's log).
    bool keep = false;
};

// Runs one measurement; the exit code of the program.
int run_driver(const driver_options_t& options);

} // namespace fleet
