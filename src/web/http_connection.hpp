#pragma once

#include "service_provider.hpp"
#include "service_type.hpp"
#include "utils/network/neighbour_pacer.hpp"
#include "web/configurator.hpp"
#include "web/request_watch.hpp"
#include "web/router.hpp"
#include "web/scan_gate.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace web {

// One accepted client of the web server: reads one request at a time, has
// the router answer it and writes exactly one response per request.
//
// Every handler runs on the strand of the accepted socket, the executor of
// `stream_`: the stream's timer, its read and write completions and the
// configurator's reply (posted there by send_json) never run at once. Owned
// only by its pending handlers; the last one to finish destroys it, which
// closes the socket.
class http_connection : public std::enable_shared_from_this<http_connection> {
public:
    static constexpr std::size_t buffer_limit = 8192;
    static constexpr std::uint32_t header_limit = 8192;
    static constexpr std::uint64_t body_limit = 1024 * 1024;

    // `socket` must have its own strand as executor. `deadline` bounds each
    // request from the arrival of its first byte to the end of its
    // response's write; `idle_limit` bounds the wait for that first byte
    // (after the connection is made, and after each keep-alive response).
    // `scans` is shared by every connection of the server (one scan at a
    // time), and so is `pacer` (new neighbour entries of every scan); null
    // gives the connection one of its own.
    http_connection(service_provider<service_type>& registry, boost::asio::ip::tcp::socket&& socket,
                    std::chrono::milliseconds deadline = std::chrono::seconds(30),
                    std::chrono::milliseconds idle_limit = std::chrono::seconds(30),
                    std::shared_ptr<scan_gate> scans = nullptr,
                    std::shared_ptr<utils::network::neighbour_pacer> pacer = nullptr);

    http_connection(const http_connection&) = delete;
    http_connection& operator=(const http_connection&) = delete;

    // Starts serving on the connection's strand.
    void run();

private:
    // Waits for the next request; `read_request` reads it once it has begun.
    void do_read();
    void on_first_bytes(boost::beast::error_code ec, std::size_t bytes);
    void read_request();
    void on_read(boost::beast::error_code ec, std::size_t bytes);
    void handle_request();
    // The JSON reply of a configurator operation to request `number`; any
    // thread. Posted onto the strand.
    void send_json(std::uint64_t number, std::string json);
    void send_response(boost::beast::http::message_generator message);
    void on_write(bool keep_alive, boost::beast::error_code ec, std::size_t bytes);
    // Ends the connection without a response: nothing more is started.
    void drop();
    // While an answer is being made: notices a client that closes the
    // connection, so a long operation can stop working for nobody.
    void watch_peer();
    void on_peer_readable(std::uint64_t number, const boost::system::error_code& ec);

    const std::shared_ptr<request_watch> watch_;
    std::shared_ptr<configurator> configurator_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    // Read, then left intact until its response is built, even when an API
    // reply comes late: the response takes its version and keep-alive.
    request_type request_;

    const std::chrono::milliseconds deadline_;
    const std::chrono::milliseconds idle_limit_;
    std::chrono::steady_clock::time_point expiry_;
    // The number of the request being answered, and whether it has been:
    // a reply that belongs to no open request is dropped, never written.
    std::uint64_t request_number_ = 0;
    bool answered_ = true;
    bool watching_ = false;
};

} // namespace web
