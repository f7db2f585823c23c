#include "fakes/dbus/private_bus.hpp"

#include <chrono>

namespace fakes {

private_bus::private_bus(const std::string& socket_path)
    : daemon_({OREMIND_DBUS_DAEMON, "--config-file=" OREMIND_TEST_BUS_CONF, "--nofork",
               "--print-address=1", "--address=unix:path=" + socket_path},
              {}, true)
    // The daemon prints its address once it listens.
    , address_(daemon_.read_line(std::chrono::seconds(10))) {}

} // namespace fakes
