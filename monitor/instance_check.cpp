/*
 * Asks the platform process list how many other processes carry the monitor's name, and turns that
 * count into a yes or a no.
 */
#include "instance_check.hpp"

#include "platform/linux/process_list.hpp"

#include <iostream>
#include <system_error>

namespace monitor {

bool another_instance_running() {
    std::error_code ec;
    const auto others = platform::count_other_processes("oremind-monitor", ec);
    if (ec) {
        std::cerr << "Oremind Monitor: cannot list processes (" << ec.message()
                  << "), going on as the only instance" << std::endl;
        return false;
    }
    // One other process is enough to answer true.
    return others > 0;
}

} // namespace monitor
