#pragma once

#include "data/config/params.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"
#include "workers/workers.hpp"

#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>

// Assembles the services of oremind: registers them by key and runs the start
// and stop sequences in their order.
class om_services : public std::enable_shared_from_this<om_services> {
public:
    // Makes the worker pool, registers the event loop and the configuration
    // store, sets up logging, then registers the remaining services and calls
    // `configured` once, from the thread that finished the logging set-up
    // (possibly before this returns).
    std::shared_ptr<workers> configure(data::config::params& params,
                                       const std::function<void()>& configured);

    // Runs the start sequence. `done` is called only when a step fails: the
    // last step, the web listener, never completes.
    void start(const std::function<void(const boost::system::error_code&)>& done);

    // Runs the stop sequence; `done` is called after its last step.
    void stop(const std::function<void()>& done);

    service_provider<service_type>& registry() noexcept { return registry_; }

private:
    void register_services();

    service_provider<service_type> registry_;
    // The listener's address and port, kept for the start sequence.
    data::config::params params_;
};
