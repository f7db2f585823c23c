#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace common::http {

// One HTTP/1.1 request to a miner's web interface; hands back the response's
// Set-Cookie value and body. A 401 with a challenge is answered once with
// Digest (no qop) on the same connection.
//
// One deadline, counted from the call, bounds connecting, sending and reading
// the first response; it is armed again for the Digest answer and its
// response. Everything runs on the client's own strand, so the deadline's
// close never races a socket operation. Never throws and logs nothing. Must
// be owned by a `std::shared_ptr`; pending operations keep the client alive.
class request_response_client : public std::enable_shared_from_this<request_response_client> {
public:
    // Set-Cookie value, body, result; both texts are empty on failure.
    using handler_t =
        std::function<void(std::string&&, std::string&&, const boost::system::error_code&)>;

    static constexpr std::chrono::steady_clock::duration default_deadline = std::chrono::seconds(2);
    static constexpr std::size_t header_limit = 8 * 1024;
    static constexpr std::size_t body_limit = 8 * 1024 * 1024;
    static constexpr const char* user_agent = "Boost.Beast/351";

    // `ip` must be a dotted IPv4 address (no name look-up); it is also the
    // Host field. A bad address or a user name that cannot go into a header
    // (a control byte, or too long) makes the request fail with
    // `boost::asio::error::invalid_argument` before anything is sent. A
    // socket that would hold one of the last `reserved_descriptors` numbers
    // below the open-file limit is closed again, and the request fails with
    // `boost::asio::error::no_descriptors`: those are kept for others.
    request_response_client(boost::asio::io_context& io, const std::string& ip, std::uint16_t port,
                            const std::string& username, const std::string& password,
                            std::chrono::steady_clock::duration deadline = default_deadline,
                            std::uint64_t reserved_descriptors = 0);

    request_response_client(const request_response_client&) = delete;
    request_response_client& operator=(const request_response_client&) = delete;

    // GET with an empty body and the content type "text/plain".
    void get(const std::string& target, const handler_t& handler);
    void post(const std::string& target, const std::string& body, const std::string& content_type,
              const handler_t& handler);
    // Starts the exchange and returns at once; `handler` is called exactly
    // once, never inside this call, on the client's strand. One request per
    // client: a second one fails with `boost::asio::error::already_started`.
    void request(const std::string& target, boost::beast::http::verb method,
                 const std::string& body, const std::string& content_type,
                 const handler_t& handler);

private:
    using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;
    using request_t = boost::beast::http::request<boost::beast::http::string_body>;
    using parser_t = boost::beast::http::response_parser<boost::beast::http::string_body>;

    void start(std::chrono::steady_clock::time_point expiry);
    boost::system::error_code build(const std::string& target, boost::beast::http::verb method,
                                    std::string body, const std::string& content_type);
    void arm_deadline(std::chrono::steady_clock::time_point expiry);
    void cancel_deadline();
    void on_deadline(const boost::system::error_code& ec, std::uint64_t generation);
    void on_connect(boost::system::error_code ec);
    void write();
    void on_write(boost::system::error_code ec);
    void read();
    void on_read(boost::system::error_code ec);
    void on_first_response();
    void on_second_response();
    void answer_challenge(const std::string& www_authenticate);
    void succeed();
    void finish(std::string&& cookie, std::string&& body, const boost::system::error_code& ec);

    strand_t strand_;
    std::string ip_;
    boost::asio::ip::tcp::endpoint endpoint_;
    boost::system::error_code address_error_;
    std::string username_;
    std::string password_;
    std::chrono::steady_clock::duration deadline_duration_;
    const std::uint64_t reserved_descriptors_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer deadline_;

    // Strand-only state of the one exchange.
    request_t request_;
    boost::beast::flat_buffer buffer_;
    std::optional<parser_t> parser_;
    handler_t handler_;
    std::uint64_t deadline_generation_ = 0;
    bool challenged_ = false;
    bool started_ = false;
    bool finished_ = false;
    bool expired_ = false;
};

} // namespace common::http
