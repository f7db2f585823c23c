#include "ss.hpp"

#include "om.hpp"
#include "platform/linux/service_notify.hpp"

#include <memory>

std::uint32_t ss::run_service(data::config::params& params) {
    const platform::service_notifier notifier;
    if (!notifier.available()) {
        // Not started by the service manager.
        return 1;
    }
    // The parameters stay in this process's memory: the application object
    // gets the caller's record directly.
    (void)notifier.notify("STATUS=Starting");
    auto app = std::make_shared<om_app>();
    app->on_stopping([&notifier] { (void)notifier.notify("STOPPING=1"); });
    (void)notifier.notify("READY=1\nSTATUS=Running");
    const int result = app->run(params);
    return static_cast<std::uint32_t>(result);
}
