#include "web/http_connection.hpp"

#include "brv/log/logger.hpp"
#include "web/configurator_impl.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <exception>
#include <utility>

#include <sys/socket.h>

namespace web {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

std::shared_ptr<utils::network::neighbour_pacer>
pacer_or_own(service_provider<service_type>& registry,
             std::shared_ptr<utils::network::neighbour_pacer> pacer) {
    if (pacer) {
        return pacer;
    }
    return std::make_shared<utils::network::neighbour_pacer>(
        registry.get<boost::asio::io_context&>(service_type::io_context));
}

} // namespace

http_connection::http_connection(service_provider<service_type>& registry,
                                 boost::asio::ip::tcp::socket&& socket,
                                 std::chrono::milliseconds deadline,
                                 std::chrono::milliseconds idle_limit,
                                 std::shared_ptr<scan_gate> scans,
                                 std::shared_ptr<utils::network::neighbour_pacer> pacer)
    : watch_(std::make_shared<request_watch>())
    , configurator_(std::make_shared<configurator_impl>(
          registry, network_access_t::system(pacer_or_own(registry, std::move(pacer))),
          std::move(scans), watch_))
    , stream_(std::move(socket))
    , buffer_(buffer_limit)
    , deadline_(deadline)
    , idle_limit_(idle_limit) {}

void http_connection::run() {
    boost::asio::dispatch(stream_.get_executor(),
                          beast::bind_front_handler(&http_connection::do_read, shared_from_this()));
}

void http_connection::do_read() {
    request_ = {};
    ++request_number_;
    answered_ = false;
    if (buffer_.size() > 0) {
        // The next request came with the previous one's bytes: it is here.
        read_request();
        return;
    }
    // Idle until the client sends its next request: that wait has a limit of
    // its own, and the request's deadline counts from its first byte, so time
    // the client spent before asking is not taken from its answer.
    stream_.expires_after(idle_limit_);
    stream_.async_read_some(
        buffer_.prepare(buffer_limit),
        beast::bind_front_handler(&http_connection::on_first_bytes, shared_from_this()));
}

void http_connection::on_first_bytes(beast::error_code ec, std::size_t bytes) {
    if (ec) {
        // Closed by the peer or idle too long: the connection ends.
        return;
    }
    buffer_.commit(bytes);
    read_request();
}

void http_connection::read_request() {
    // The one deadline of this request: it covers the rest of the read, the
    // handling (a configurator operation included) and the write of the
    // response.
    expiry_ = std::chrono::steady_clock::now() + deadline_;
    stream_.expires_at(expiry_);
    watch_->set_deadline(expiry_);

    parser_.emplace();
    parser_->header_limit(header_limit);
    parser_->body_limit(body_limit);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&http_connection::on_read, shared_from_this()));
}

void http_connection::on_read(beast::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        // Closed by the peer, timed out, over a limit or malformed: the
        // connection ends without a response.
        return;
    }
    request_ = parser_->release();
    parser_.reset();
    handle_request();
}

void http_connection::handle_request() {
    const auto self = shared_from_this();
    const auto number = request_number_;
    responder_t responder;
    responder.respond = [self, number](response_type response) {
        if (number == self->request_number_) {
            self->send_response(std::move(response));
        }
    };
    responder.send_json = [self, number](std::string json) {
        self->send_json(number, std::move(json));
    };
    try {
        web::handle_request(request_, *configurator_, responder);
    } catch (const std::exception& e) {
        // Only building a response can still throw here (out of memory):
        // nothing can be answered, so the connection ends.
        BRV_LOG_ERROR("Exception received: " << e.what());
        if (!answered_) {
            answered_ = true;
            drop();
        }
    }
    if (!answered_ && !watching_) {
        watch_peer();
    }
}

void http_connection::watch_peer() {
    watching_ = true;
    stream_.socket().async_wait(
        boost::asio::ip::tcp::socket::wait_read,
        [self = shared_from_this(), number = request_number_](const boost::system::error_code& ec) {
            self->watching_ = false;
            self->on_peer_readable(number, ec);
        });
}

void http_connection::on_peer_readable(std::uint64_t number, const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || number != request_number_ || answered_) {
        return;
    }
    if (ec) {
        watch_->set_closed();
        return;
    }
    // Readable: either the end of the client's stream (it has gone, or it
    // only sends nothing more and still reads: the answer is written all the
    // same, and says what stopping early left undone), or the start of its
    // next request (it is still there, and nothing more is to be learnt
    // without reading).
    char next = 0;
    const auto got =
        ::recv(stream_.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        watch_->set_closed();
    } else if (got < 0) {
        watch_peer();
    }
}

void http_connection::send_json(std::uint64_t number, std::string json) {
    // At once when the connection's strand is free: a post would queue the
    // reply behind whatever fills the event loop then (a new miner list's
    // thousands of first polls, say).
    boost::asio::dispatch(stream_.get_executor(), [self = shared_from_this(), number,
                                                   json = std::move(json)]() mutable {
        if (number == self->request_number_) {
            self->send_response(json_response(self->request_, std::move(json)));
        }
    });
}

void http_connection::send_response(http::message_generator message) {
    if (answered_) {
        return;
    }
    answered_ = true;
    if (watching_) {
        // Only the watch is pending on the socket now.
        beast::error_code ignored;
        stream_.socket().cancel(ignored);
    }
    if (std::chrono::steady_clock::now() >= expiry_) {
        // Too late: the client may have given up long ago, and a write that
        // starts after the deadline may still slip out before the stream's
        // timer closes the socket.
        drop();
        return;
    }
    const bool keep_alive = message.keep_alive();
    beast::async_write(
        stream_, std::move(message),
        beast::bind_front_handler(&http_connection::on_write, shared_from_this(), keep_alive));
}

void http_connection::on_write(bool keep_alive, beast::error_code /*ec*/, std::size_t /*bytes*/) {
    if (keep_alive) {
        // After a failed write this read fails at once and the connection ends.
        do_read();
        return;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

void http_connection::drop() {
    beast::error_code ignored;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.close();
}

} // namespace web
