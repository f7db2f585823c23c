#pragma once

#include "support/child_process.hpp"

#include <string>

namespace fakes {

// A message bus of the test's own (dbus-daemon with tests/fakes/dbus/bus.conf)
// listening on the socket file `socket_path`; it ends with the object.
class private_bus {
public:
    explicit private_bus(const std::string& socket_path);

    // The address clients use, as the daemon printed it.
    const std::string& address() const noexcept { return address_; }

private:
    test_support::child_process daemon_;
    std::string address_;
};

} // namespace fakes
