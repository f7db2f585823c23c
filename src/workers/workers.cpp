/*
 * Runs one io_context on `count` threads; the work guard keeps `run` from returning while the loop
 * is idle. Stopping both stops the loop and drops the guard, after which the destructor can join
 * the threads.
 */
#include "workers/workers.hpp"

#include "brv/log/logger.hpp"

#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <thread>

workers::workers(std::uint16_t count)
    : work_(boost::asio::make_work_guard(io_context_)) {
    // With a count of 0 there are no threads, and `wait` returns only once another thread calls
    // `stop`.
    for (std::uint16_t i = 0; i < count; ++i) {
        threads_.create_thread([this] { run(); });
    }
}

workers::~workers() {
    io_context_.stop();
    work_.reset();
    threads_.join_all();
}

void workers::run() {
    // An exception thrown by a handler leaves io_context::run; the loop enters it again until the
    // io_context is stopped.
    while (!io_context_.stopped()) {
        try {
            boost::system::error_code ec;
            io_context_.run(ec);
            if (ec) {
                BRV_LOG_FATAL("Run error " << ec.to_string() << ", '" << ec.message() << "'");
            }
        } catch (const std::exception& e) {
            // One failing handler must neither end the thread nor lose the loop.
            BRV_LOG_FATAL("Exception '" << e.what() << "'");
        }
    }
}

void workers::stop() {
    io_context_.stop();
    work_.reset();
}

void workers::wait() {
    while (!io_context_.stopped()) {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
}
