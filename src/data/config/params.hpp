#pragma once

#include <cstdint>
#include <string>

namespace data::config {

// Start-up parameters from the command line.
struct params {
    std::string configuration;             // path of the JSON configuration file
    std::string log_file;                  // empty: no log file
    std::string verbosity = "info";        // severity name
    std::string www_interface = "0.0.0.0"; // web listen address
    std::uint16_t www_port = 8080;         // web listen port
};

} // namespace data::config
