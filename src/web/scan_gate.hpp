#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

namespace web {

// Lets one scan run at a time: a scan pings every host of a network, and a
// few of them side by side would hold thousands of sockets. The others wait in
// arrival order, each only while its client still waits for it (checked every
// `check_period`).
//
// Always held by a std::shared_ptr; its state lives on its strand.
class scan_gate : public std::enable_shared_from_this<scan_gate> {
public:
    // Held while the scan runs; its release lets the next one in.
    using ticket = std::shared_ptr<void>;

    static constexpr std::chrono::milliseconds check_period{200};

    explicit scan_gate(boost::asio::io_context& io_context);

    scan_gate(const scan_gate&) = delete;
    scan_gate& operator=(const scan_gate&) = delete;

    // Calls `enter` with a ticket once it is this caller's turn, or
    // `give_up` once `abandoned` says true while it waits; exactly one of
    // them, once, later, on a thread of the event loop.
    void wait(std::function<bool()> abandoned, std::function<void(ticket)> enter,
              std::function<void()> give_up);

private:
    struct waiter_t {
        std::shared_ptr<boost::asio::steady_timer> timer;
        std::function<bool()> abandoned;
        std::function<void(ticket)> enter;
        std::function<void()> give_up;
    };

    ticket make_ticket();
    void release();
    void check_later(const std::shared_ptr<waiter_t>& waiter);

    boost::asio::io_context& io_context_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    bool busy_ = false;
    std::deque<std::shared_ptr<waiter_t>> waiting_;
};

} // namespace web
