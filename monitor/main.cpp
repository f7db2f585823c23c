#include "instance_check.hpp"
#include "platform/linux/service_control_impl.hpp"
#include "run_monitor.hpp"

#include <QtGlobal>

#include <memory>

int main(int argc, char** argv) {
    // The images live in a static library: without this they load empty.
    Q_INIT_RESOURCE(monitor);
    return monitor::run_monitor(argc, argv, monitor::another_instance_running,
                                [] { return std::make_unique<monitor::service_control_impl>(); });
}
