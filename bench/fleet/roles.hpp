#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fleet {

// The processes of a run besides the agent itself; the driver starts each
// with this program's own path and one role.

// Miners and a remote server, answering the driver's lines on standard
// input: "mark" (a new window), "report <start ns>" (one JSON line), "quit".
struct simulator_role_t {
    std::size_t miners = 0;
    std::uint16_t miner_port = 0;
    std::string server_address;
    std::uint16_t server_port = 0;
    std::string certificate;
    std::string key;
    std::size_t threads = 2;
    bool trailing_nul = false;
    std::chrono::seconds poll_interval{30};
};
[[noreturn]] void run_simulator(const simulator_role_t& role);

// The floor client, until its standard input ends.
struct floor_role_t {
    std::size_t miners = 0;
    std::uint16_t miner_port = 0;
    std::string server_address;
    std::uint16_t server_port = 0;
    std::string server_name;
    std::chrono::seconds poll_interval{30};
};
[[noreturn]] void run_floor(const floor_role_t& role);

} // namespace fleet
