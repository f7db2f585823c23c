#pragma once

#include "data/config/params.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <memory>
#include <mutex>

class om_services;
class workers;

// The application object: configures the services, starts them, waits for
// SIGINT or SIGTERM and stops them. The same in the console and under the
// service manager.
class om_app : public std::enable_shared_from_this<om_app> {
public:
    // Blocks until the services have stopped. Returns 0 after a normal stop,
    // 1 after a failed start or an exception.
    int run(data::config::params& params);

    // Called on a worker thread once configuration is complete.
    void start(data::config::params& params);

    // The handler of the signal wait; also called after a failed start.
    void stop(data::config::params& params, const boost::system::error_code& ec, int signal);

    // Told once, on a worker thread, when a stop has been accepted (the service
    // host reports "stopping" to the service manager).
    void on_stopping(std::function<void()> observer) { stopping_observer_ = std::move(observer); }

private:
    void configured(data::config::params& params);
    void signalled(data::config::params& params, const boost::system::error_code& ec, int signal);
    void start_when_ready(data::config::params& params);
    void release() noexcept;

    std::shared_ptr<om_services> services_;
    std::shared_ptr<workers> workers_;
    std::unique_ptr<boost::asio::signal_set> signals_;
    std::function<void()> stopping_observer_;

    // The start waits for two events that come from different threads: the
    // end of configuration (log or pool thread) and the end of `run`'s own
    // set-up (its thread). A stop signal that arrives before both is queued.
    std::mutex mutex_;
    bool configured_ = false;
    bool ready_ = false;
    bool started_ = false;
    int pending_signal_ = -1;
    bool stopping_ = false;
    bool start_failed_ = false;
};
