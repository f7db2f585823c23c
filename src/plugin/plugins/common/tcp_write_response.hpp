#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace common::tcp {

// One request and its reply over a plain TCP connection to a miner's
// management port: connect, send the request text as it is, read until the
// miner ends the connection, report the reply or the error once.
//
// One deadline, counted from `write`, bounds connecting, sending and reading
// together. Everything of one exchange runs on the client's own strand, so the
// deadline's close never races a socket operation. Must be owned by a
// `std::shared_ptr`; pending operations keep the client alive.
class request_response_client : public std::enable_shared_from_this<request_response_client> {
public:
    using handler_t = std::function<void(std::string&&, const boost::system::error_code&)>;

    static constexpr std::chrono::steady_clock::duration default_deadline = std::chrono::seconds(2);
    // A longer reply is refused: any host at a configured or scanned address
    // could otherwise stream until the deadline and fill the memory.
    static constexpr std::size_t max_reply_size = 1024 * 1024;

    // `ip` must be a dotted IPv4 address (no name look-up). Never throws on a
    // bad address: `write` then reports `boost::asio::error::invalid_argument`.
    // A socket that would hold one of the last `reserved_descriptors` numbers
    // below the open-file limit is closed again, and `write` reports
    // `boost::asio::error::no_descriptors`: those are kept for others.
    request_response_client(boost::asio::io_context& io, const std::string& ip, std::uint16_t port,
                            std::chrono::steady_clock::duration deadline = default_deadline,
                            std::uint64_t reserved_descriptors = 0);

    request_response_client(const request_response_client&) = delete;
    request_response_client& operator=(const request_response_client&) = delete;

    // Starts the exchange and returns at once; `handler` is called exactly
    // once, never inside this call: with the reply text and a success code,
    // or with an empty text and the error.
    void write(const std::string& request, const handler_t& handler);

private:
    using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;

    void start(std::chrono::steady_clock::time_point expiry);
    void on_deadline(const boost::system::error_code& ec);
    void on_connect(boost::system::error_code ec);
    void on_send(boost::system::error_code ec);
    void on_read(const boost::system::error_code& ec);
    void finish(std::string&& reply, const boost::system::error_code& ec);

    strand_t strand_;
    boost::asio::ip::tcp::endpoint endpoint_;
    boost::system::error_code address_error_;
    std::chrono::steady_clock::duration deadline_duration_;
    const std::uint64_t reserved_descriptors_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer deadline_;
    boost::asio::streambuf buffer_;
    std::string response_;

    // Strand-only state of the one exchange.
    std::string request_;
    handler_t handler_;
    bool started_ = false;
    bool finished_ = false;
    bool expired_ = false;
};

} // namespace common::tcp
