#pragma once

#include "service_control.hpp"

#include <functional>
#include <memory>

namespace monitor {

// True when another copy of the monitor runs.
using instance_check_t = std::function<bool()>;
// Makes the service control once the application exists (D-Bus needs it).
using control_factory_t = std::function<std::unique_ptr<service_control>()>;

// The whole program: the application over the command line, the
// single-instance check (a box and 1 when another copy runs), the icon with
// its menu, then the event loop. Returns the exit code.
int run_monitor(int& argc, char** argv, const instance_check_t& another_instance_running,
                const control_factory_t& make_control);

} // namespace monitor
