#pragma once

#include <cstdint>

namespace monitor {

// What the monitor asks of the service manager about the oremind service.
// Every call is made from the GUI thread and returns within a short wait.
class service_control {
public:
    // The service's state as the menu shows it.
    enum state : std::uint8_t {
        not_found = 0,
        running = 1,
        start_pending = 2,
        stop_pending = 3,
        stopped = 4,
    };

    virtual ~service_control() = default;

    // One of the codes above; 0 whenever the state cannot be read.
    virtual std::uint8_t query_service_state() = 0;
    // Requests only: failures are not reported, the next query shows the result.
    virtual void start_service() = 0;
    virtual void stop_service() = 0;
};

} // namespace monitor
