#include "plugin/plugins/common/tcp_write_response.hpp"

#include "brv/log/logger.hpp"
#include "platform/linux/open_files.hpp"
#include "utils/continuation.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace common::tcp {

request_response_client::request_response_client(boost::asio::io_context& io, const std::string& ip,
                                                 std::uint16_t port,
                                                 std::chrono::steady_clock::duration deadline,
                                                 std::uint64_t reserved_descriptors)
    : strand_(boost::asio::make_strand(io))
    , deadline_duration_(deadline)
    , reserved_descriptors_(reserved_descriptors)
    , socket_(strand_)
    , deadline_(strand_)
    // One byte over the cap: a read that fills the buffer ends without an
    // error, so a full buffer is how an over-long reply shows.
    , buffer_(max_reply_size + 1) {
    const auto address = boost::asio::ip::make_address_v4(ip, address_error_);
    if (address_error_) {
        address_error_ = boost::asio::error::invalid_argument;
    } else {
        endpoint_ = {address, port};
    }
}

void request_response_client::write(const std::string& request, const handler_t& handler) {
    // Deferred, not posted: the exchange starts on the thread that asked for
    // it once its current handler returns, instead of waking an idle worker
    // for every request. Either way the handler never runs inside `write`.
    if (address_error_) {
        boost::asio::defer(strand_, [self = shared_from_this(), handler = handler_t{handler}] {
            if (handler) {
                handler(std::string{}, self->address_error_);
            }
        });
        return;
    }
    const auto expiry = std::chrono::steady_clock::now() + deadline_duration_;
    boost::asio::defer(strand_, [self = shared_from_this(), request = std::string{request},
                                 handler = handler_t{handler}, expiry]() mutable {
        if (self->started_) {
            // One client carries one exchange; a second one would share the socket.
            if (handler) {
                handler(std::string{}, boost::asio::error::already_started);
            }
            return;
        }
        self->started_ = true;
        self->request_ = std::move(request);
        self->handler_ = std::move(handler);
        self->start(expiry);
    });
}

void request_response_client::start(std::chrono::steady_clock::time_point expiry) {
    deadline_.expires_at(expiry);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_deadline(ec);
    });

    boost::system::error_code ec;
    socket_.open(endpoint_.protocol(), ec);
    if (!ec && platform::among_last_descriptors(socket_.native_handle(), reserved_descriptors_)) {
        ec = boost::asio::error::no_descriptors;
    }
    if (ec) {
        finish(std::string{}, ec);
        return;
    }
    // Each step continues the one before: a step that completes at once stays
    // on this worker.
    socket_.async_connect(endpoint_, utils::continuation([self = shared_from_this()](
                                                             const boost::system::error_code& ec) {
                              self->on_connect(ec);
                          }));
}

void request_response_client::on_deadline(const boost::system::error_code& ec) {
    // A cancelled wait, or an expiry that lost the race against the end of
    // the exchange, leaves the socket alone.
    if (ec || finished_) {
        return;
    }
    expired_ = true;
    // Whatever is pending now ends with "Operation canceled".
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void request_response_client::on_connect(boost::system::error_code ec) {
    if (expired_) {
        ec = boost::asio::error::operation_aborted;
    }
    if (ec) {
        finish(std::string{}, ec);
        return;
    }
    boost::asio::async_write(
        socket_, boost::asio::buffer(request_),
        utils::continuation([self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t) { self->on_send(ec); }));
}

void request_response_client::on_send(boost::system::error_code ec) {
    if (ec) {
        if (expired_) {
            ec = boost::asio::error::operation_aborted;
        }
        BRV_LOG_ERROR("ip: " << endpoint_.address().to_string() << ", port: " << endpoint_.port()
                             << " '" << ec.message() << "'");
        finish(std::string{}, ec);
        return;
    }
    if (expired_) {
        finish(std::string{}, boost::asio::error::operation_aborted);
        return;
    }
    response_.clear();
    boost::asio::async_read(
        socket_, buffer_, boost::asio::transfer_all(),
        utils::continuation([self = shared_from_this()](const boost::system::error_code& ec,
                                                        std::size_t) { self->on_read(ec); }));
}

void request_response_client::on_read(const boost::system::error_code& ec) {
    if (buffer_.size() > max_reply_size) {
        finish(std::string{}, boost::asio::error::message_size);
        return;
    }
    const auto data = buffer_.data();
    response_.append(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
    buffer_.consume(buffer_.size());
    if (!response_.empty()) {
        // Whatever ended the read (end of stream, reset, the deadline) ends the reply.
        finish(std::move(response_), boost::system::error_code{});
    } else if (expired_) {
        finish(std::string{}, boost::asio::error::operation_aborted);
    } else {
        finish(std::string{}, ec ? ec : boost::system::error_code{boost::asio::error::eof});
    }
}

void request_response_client::finish(std::string&& reply, const boost::system::error_code& ec) {
    finished_ = true;
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    auto handler = std::move(handler_);
    handler_ = nullptr;
    if (handler) {
        handler(std::move(reply), ec);
    }
}

} // namespace common::tcp
