#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace test_support {

// An event loop run by a number of threads, as the worker pool runs the
// service's: a work guard keeps the threads in the loop while nothing is
// pending. The object ends the loop at the latest when it is destroyed; a
// fixture whose members must outlive the loop's handlers calls `stop` first.
class io_threads {
public:
    // No thread yet: `start` them once what they serve is set up.
    io_threads() = default;
    explicit io_threads(int count) { start(count); }
    ~io_threads() { stop(); }

    io_threads(const io_threads&) = delete;
    io_threads& operator=(const io_threads&) = delete;

    boost::asio::io_context& io() noexcept { return io_; }

    // Starts `count` threads in the loop; once only.
    void start(int count) {
        work_.emplace(io_.get_executor());
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    // Whether the threads still run (neither `stop` nor `drain` has been
    // called).
    bool running() const noexcept { return !threads_.empty(); }

    // Ends the loop at once: handlers not yet run are dropped. Returns once
    // every thread has left the loop; a second call does nothing.
    void stop() {
        work_.reset();
        io_.stop();
        join();
    }

    // Lets the loop run dry: returns once every pending operation has
    // completed and its handler has run, so a late second callback would
    // have been seen by then.
    void drain() {
        work_.reset();
        join();
    }

private:
    void join() {
        for (auto& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

} // namespace test_support
