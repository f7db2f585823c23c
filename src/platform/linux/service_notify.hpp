#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The service manager's notify protocol: state datagrams sent to the socket
// named by $NOTIFY_SOCKET ("@" at the start names an abstract socket).
class service_notifier {
public:
    // Reads $NOTIFY_SOCKET; `available()` is false without it.
    service_notifier();

    bool available() const noexcept { return !path_.empty(); }

    // Sends one state text such as "READY=1".
    std::error_code notify(std::string_view state) const;

private:
    std::string path_;
};

} // namespace platform
