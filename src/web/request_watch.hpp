#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace web {

// What a long configurator operation asks of the request it answers: whether
// anyone still waits for the answer. The connection writes it, operations on
// other threads read it.
class request_watch {
public:
    using clock = std::chrono::steady_clock;

    // The end of the current request: its answer is not written after it.
    void set_deadline(clock::time_point deadline) noexcept {
        deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    }
    clock::time_point deadline() const noexcept {
        return clock::time_point(clock::duration(deadline_.load(std::memory_order_relaxed)));
    }
    // The client has closed the connection, or only its sending side: the
    // connection cannot tell a client that has gone from one that still
    // reads, so both count as gone, and an answer it still writes must say
    // what stopping for them left undone.
    void set_closed() noexcept { closed_.store(true, std::memory_order_relaxed); }
    bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

    bool abandoned() const noexcept {
        return closed_.load(std::memory_order_relaxed) || clock::now() >= deadline();
    }

private:
    std::atomic<clock::rep> deadline_{clock::time_point::max().time_since_epoch().count()};
    std::atomic<bool> closed_{false};
};

} // namespace web
