#pragma once

// The logging library's own thread for sink changes. Internal to the library.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>

namespace brv::log {

// A thread group running one event loop. It reports its own errors on
// standard output, never through the logger it serves.
class workers {
public:
    explicit workers(std::uint16_t count);
    // Stops the event loop (pending handlers are not run) and joins the threads.
    ~workers();

    // The same as the destructor, for an owner that must stop the threads
    // before it tears down what their handlers use. Safe to call twice.
    void stop();

    workers(const workers&) = delete;
    workers& operator=(const workers&) = delete;

    boost::asio::io_context& io_context() noexcept { return io_context_; }

private:
    void run();

    boost::thread_group threads_;
    boost::asio::io_context io_context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

} // namespace brv::log
