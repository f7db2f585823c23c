#pragma once

#include "service_control.hpp"

#include <cstdint>

namespace monitor::testing {

// A service control that answers the code a test sets and counts the calls.
class fake_control : public service_control {
public:
    std::uint8_t query_service_state() override {
        ++queries;
        return code;
    }
    void start_service() override { ++starts; }
    void stop_service() override { ++stops; }

    std::uint8_t code = stopped;
    int queries = 0;
    int starts = 0;
    int stops = 0;
};

} // namespace monitor::testing
