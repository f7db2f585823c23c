#pragma once

#include "service_control.hpp"

#include <QString>

#include <chrono>

namespace monitor {

// The oremind unit through systemd's D-Bus API. Needs a QCoreApplication.
// The connection is private to this object and made on first use; one that
// failed or broke is dropped and made anew at the next call, so the monitor
// recovers when the bus comes back.
class service_control_impl : public service_control {
public:
    // An empty `bus_address` means the system bus (DBUS_SYSTEM_BUS_ADDRESS
    // when set). Each call waits at most `wait` for its reply.
    explicit service_control_impl(QString bus_address = {},
                                  std::chrono::milliseconds wait = std::chrono::milliseconds(500));
    ~service_control_impl() override;

    service_control_impl(const service_control_impl&) = delete;
    service_control_impl& operator=(const service_control_impl&) = delete;

    std::uint8_t query_service_state() override;
    void start_service() override;
    void stop_service() override;

private:
    void request_unit(const QString& method);

    QString bus_address_;
    int wait_ms_;
    QString connection_name_;
};

} // namespace monitor
