#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>

// The pool of threads that runs the service's one event loop. Its destructor
// joins the threads, so the last reference must not be dropped on one of them.
class workers {
public:
    explicit workers(std::uint16_t count);
    ~workers();

    workers(const workers&) = delete;
    workers& operator=(const workers&) = delete;

    // Stops the event loop; pending handlers are not run.
    void stop();
    // Blocks until the event loop has stopped (looks once a second).
    void wait();

    boost::asio::io_context& io_context() noexcept { return io_context_; }

private:
    void run();

    boost::thread_group threads_;
    boost::asio::io_context io_context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};
