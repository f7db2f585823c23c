#pragma once

#include "data/config/params.hpp"

#include <cstdint>

// Runs oremind under the service manager: reports the service's states over
// the notify protocol and runs the application object in the foreground. A
// stop request arrives as SIGTERM and takes the console's path.
class ss {
public:
    // Returns 1 without printing anything when the process was not started by
    // the service manager; otherwise the application object's result.
    std::uint32_t run_service(data::config::params& params);
};
