#pragma once

#include "canaan_replies.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace fleet {

// What the simulator saw since `mark_window`.
struct simulator_report_t {
    std::size_t miners = 0;
    // Polls finished (LED reply sent), fewest and most of any miner.
    std::uint32_t polls_min = 0;
    std::uint32_t polls_max = 0;
    std::uint64_t polls = 0;
    // Miners polled at least once in the window.
    std::size_t miners_polled = 0;
    // Per poll: arrival of its first request minus the end of the previous
    // poll minus the poll interval, in seconds.
    std::vector<double> lateness;
    // Requests the simulator did not know, and requests out of poll order.
    std::uint64_t unknown_requests = 0;
    std::uint64_t out_of_order = 0;
    std::uint64_t connections = 0;
};

// N Canaan Avalon miners behind one wildcard listener: the local address of a
// connection (127.a.b.c) names the miner. Each connection carries one JSON
// command; the reply is sent and the connection closed, as the miners do.
class miner_simulator {
public:
    miner_simulator(boost::asio::io_context& io, std::size_t miners, std::uint16_t port,
                    std::string_view pool_domain, bool trailing_nul,
                    std::chrono::seconds poll_interval);

    // Binds and starts accepting; throws when the port cannot be bound.
    void start();
    // Starts a new measuring window.
    void mark_window();
    simulator_report_t report();

private:
    class connection;
    friend class connection;

    struct miner_t {
        // When the last poll's final reply went out; 0 before the first.
        std::int64_t last_poll_end_ns = 0;
        // The next request expected: an index into poll_commands.
        std::uint8_t expected = 0;
        std::uint32_t window_polls = 0;
    };

    void accept();
    void on_request(std::size_t index, std::string_view request, std::int64_t arrival_ns);
    void on_reply_sent(std::size_t index, std::string_view request, std::int64_t sent_ns);
    std::mutex& lock_of(std::size_t index) { return locks_[index % locks_.size()]; }

    boost::asio::io_context& io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::int64_t interval_ns_;
    canaan_replies replies_;

    std::array<std::mutex, 256> locks_;
    std::vector<miner_t> miners_;
    std::mutex window_lock_;
    std::vector<double> lateness_;
    std::atomic<std::uint64_t> unknown_{0};
    std::atomic<std::uint64_t> out_of_order_{0};
    std::atomic<std::uint64_t> connections_{0};
};

} // namespace fleet
