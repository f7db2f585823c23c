#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace fakes {

// The connections a fake serves, on its event-loop thread: each is kept alive
// here until it closes, and all are closed at once when the fake stops.
template <typename connection_t> class connection_set {
public:
    // Makes the connection from `args` and starts it.
    template <typename... args_t> void serve(args_t&&... args) {
        auto connection = std::make_shared<connection_t>(std::forward<args_t>(args)...);
        live_.insert(connection);
        connection->start();
    }

    void erase(const std::shared_ptr<connection_t>& connection) { live_.erase(connection); }

    void close_all() {
        // Closing erases from the set.
        const auto peers = live_;
        for (const auto& peer : peers) {
            peer->close();
        }
    }

private:
    std::set<std::shared_ptr<connection_t>> live_;
};

// What every connection of a fake does alike, on the fake's event-loop thread:
// reads chunk by chunk into the protocol's `on_bytes(std::string_view)`, waits
// and writes for it, and closes once, which stamps the connection's record
// (`owner_t::records`, a `record_store`) and lets the connection go
// (`owner_t::live`, a `connection_set`). A peer that goes away while
// `answering()` holds is closed once the answer is done with; otherwise at
// once.
template <typename derived_t, typename owner_t>
class connection_base : public std::enable_shared_from_this<derived_t> {
public:
    connection_base(owner_t& owner, boost::asio::ip::tcp::socket socket, std::size_t index)
        : owner_(owner)
        , socket_(std::move(socket))
        , timer_(socket_.get_executor())
        , index_(index) {}

    void start() { read(); }

    void close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.close(ignored);
        owner_.records.closed(index_);
        owner_.live.erase(this->shared_from_this());
    }

protected:
    // Calls `then(connection)` after `delay`, or at once when there is none;
    // not once the connection has closed.
    template <typename then_t> void after(std::chrono::milliseconds delay, then_t then) {
        if (delay.count() <= 0) {
            then(self());
            return;
        }
        timer_.expires_after(delay);
        timer_.async_wait([connection = this->shared_from_this(),
                           then = std::move(then)](const boost::system::error_code& ec) mutable {
            if (!ec && !connection->closed_) {
                then(*connection);
            }
        });
    }

    // Writes `bytes`, then calls `next(connection)`; a failed write closes the
    // connection, and nothing follows once it has closed.
    template <typename next_t> void send(std::string bytes, next_t next) {
        out_ = std::move(bytes);
        write(boost::asio::buffer(out_), std::move(next));
    }

    // `send` of a buffer that the connection keeps alive itself.
    template <typename next_t> void write(boost::asio::const_buffer buffer, next_t next) {
        boost::asio::async_write(socket_, buffer,
                                 [connection = this->shared_from_this(), next = std::move(next)](
                                     const boost::system::error_code& ec, std::size_t) mutable {
                                     if (connection->closed_) {
                                         return;
                                     }
                                     if (ec) {
                                         connection->close();
                                         return;
                                     }
                                     next(*connection);
                                 });
    }

    owner_t& owner_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    const std::size_t index_;
    std::string out_;
    bool peer_gone_ = false;
    bool closed_ = false;

private:
    derived_t& self() { return static_cast<derived_t&>(*this); }

    void read() {
        socket_.async_read_some(boost::asio::buffer(chunk_),
                                [connection = this->shared_from_this()](
                                    const boost::system::error_code& ec, std::size_t size) {
                                    connection->on_read(ec, size);
                                });
    }

    void on_read(const boost::system::error_code& ec, std::size_t size) {
        if (closed_) {
            return;
        }
        if (ec) {
            peer_gone_ = true;
            if (!self().answering()) {
                close();
            }
            return;
        }
        self().on_bytes(std::string_view{chunk_.data(), size});
        if (!closed_) {
            read();
        }
    }

    std::array<char, 4096> chunk_{};
};

} // namespace fakes
