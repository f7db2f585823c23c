#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace brvmws {

// What a TLS step needs from the socket before it can go on.
enum class tls_want { nothing, read, write };

// The OpenSSL side of one TLS client connection, reading and writing its
// socket itself. Nothing is copied between the socket and OpenSSL, and the
// record buffers are released whenever they are empty, so an idle
// connection holds no buffer: with thousands of rigs, each one's
// connection costs little more than OpenSSL's own connection state.
//
// Each step is tried at once and tells what it waits for when the socket
// cannot take or give more; errors are reported as the TLS streams of the
// networking library report them (a transport that ends without the
// peer's close_notify gives stream_truncated, a close_notify eof).
class tls_session {
public:
    // Throws boost::system::system_error when OpenSSL cannot make the
    // connection state.
    explicit tls_session(boost::asio::ssl::context& context);
    ~tls_session();

    tls_session(const tls_session&) = delete;
    tls_session& operator=(const tls_session&) = delete;

    SSL* native_handle() const noexcept { return ssl_; }
    bool attached() const noexcept { return socket_.descriptor >= 0; }
    // Binds the connection to a connected socket in non-blocking mode.
    void attach(int descriptor);
    // The server's certificate must name `host` (a DNS name, or an IP
    // address for an address); checked with the chain during the
    // handshake. False when OpenSSL refuses the name.
    bool check_host(const std::string& host);

    tls_want handshake(boost::system::error_code& ec);
    tls_want read(void* data, std::size_t size, std::size_t& transferred,
                  boost::system::error_code& ec);
    tls_want write(const void* data, std::size_t size, std::size_t& transferred,
                   boost::system::error_code& ec);
    tls_want shutdown(boost::system::error_code& ec);

    // What the socket layer saw; read by the BIO callbacks.
    struct socket_state_t {
        int descriptor = -1;
        bool eof = false;
        int error = 0;
    };

private:
    tls_want outcome(int result, boost::system::error_code& ec);

    SSL* ssl_;
    socket_state_t socket_;
};

namespace detail {

inline boost::asio::ip::tcp::socket& socket_of(boost::asio::ip::tcp::socket& socket) {
    return socket;
}
template <class Protocol, class Executor, class RatePolicy>
typename boost::beast::basic_stream<Protocol, Executor, RatePolicy>::socket_type&
socket_of(boost::beast::basic_stream<Protocol, Executor, RatePolicy>& stream) {
    return stream.socket();
}

} // namespace detail

// A TLS client stream over a TCP socket (`NextLayer`: a socket or a
// beast::tcp_stream) for Beast's WebSocket stream, in place of the
// networking library's SSL stream, whose fixed record buffers cost some
// 70 KB per connection. Operations of one stream run on one strand; at most
// one read and one write are in flight at a time, as Beast's stream ensures.
// It has no deadlines of its own: its owner closes the socket to end an
// operation that takes too long.
template <class NextLayer> class tls_stream {
public:
    using next_layer_type = NextLayer;
    using executor_type = typename NextLayer::executor_type;

    template <class Arg>
    tls_stream(Arg&& arg, boost::asio::ssl::context& context)
        : next_(std::forward<Arg>(arg))
        , session_(context) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    next_layer_type& next_layer() noexcept { return next_; }
    const next_layer_type& next_layer() const noexcept { return next_; }
    SSL* native_handle() noexcept { return session_.native_handle(); }
    bool check_host(const std::string& host) { return session_.check_host(host); }

    // Client handshake over the connected socket.
    template <class Token>
    auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
        return run<void(boost::system::error_code)>(
            [](tls_session& session, std::size_t&, boost::system::error_code& ec) {
                return session.handshake(ec);
            },
            std::forward<Token>(token));
    }

    // Reads into the first non-empty buffer, as a stream's read_some may.
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        boost::asio::mutable_buffer target;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            if (boost::asio::mutable_buffer(*it).size() != 0) {
                target = *it;
                break;
            }
        }
        return run<void(boost::system::error_code, std::size_t)>(
            [target](tls_session& session, std::size_t& transferred,
                     boost::system::error_code& ec) {
                if (target.size() == 0) {
                    ec = {};
                    return tls_want::nothing;
                }
                return session.read(target.data(), target.size(), transferred, ec);
            },
            std::forward<Token>(token));
    }

    // Writes the buffers as one TLS record (up to the 16 KiB a record holds,
    // the rest at the next call): a WebSocket frame and its header go out
    // together.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        std::vector<unsigned char> joined;
        boost::asio::const_buffer source;
        std::size_t count = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            if (boost::asio::const_buffer(*it).size() != 0) {
                source = *it;
                ++count;
            }
        }
        if (count > 1 && boost::asio::buffer_size(buffers) > 0) {
            joined.resize(std::min(boost::asio::buffer_size(buffers), max_record));
            joined.resize(boost::asio::buffer_copy(boost::asio::buffer(joined), buffers));
            source = boost::asio::buffer(joined);
        }
        return run<void(boost::system::error_code, std::size_t)>(
            [source, joined = std::move(joined)](tls_session& session, std::size_t& transferred,
                                                 boost::system::error_code& ec) {
                const auto data = joined.empty() ? source : boost::asio::buffer(joined);
                if (data.size() == 0) {
                    ec = {};
                    return tls_want::nothing;
                }
                return session.write(data.data(), std::min(data.size(), max_record), transferred,
                                     ec);
            },
            std::forward<Token>(token));
    }

    // Sends close_notify and waits for the peer's.
    template <class Token> auto async_shutdown(Token&& token) {
        return run<void(boost::system::error_code)>(
            [](tls_session& session, std::size_t&, boost::system::error_code& ec) {
                return session.shutdown(ec);
            },
            std::forward<Token>(token));
    }

private:
    static constexpr std::size_t max_record = 16384;

    // Runs `step` until it needs nothing more from the socket, waiting for
    // the socket whenever it asks to. A result reached inside the initiating
    // call is delivered through the handler's executor, never inline, and
    // deferred: it continues the caller's work on the same worker.
    template <class Step, bool WithSize> struct run_op {
        tls_stream& stream;
        Step step;
        enum class phase { starting, waiting, delivering } at = phase::starting;
        boost::system::error_code result{};
        std::size_t transferred = 0;

        template <class Self> void operator()(Self& self, boost::system::error_code ec = {}) {
            if (at == phase::delivering) {
                deliver(self);
                return;
            }
            if (at == phase::waiting && ec) {
                // The socket was closed or failed while we waited.
                result = ec;
                transferred = 0;
                deliver(self);
                return;
            }
            const bool initiating = at == phase::starting;
            auto& socket = detail::socket_of(stream.next_);
            if (!stream.session_.attached()) {
                boost::system::error_code mode_ec;
                socket.non_blocking(true, mode_ec);
                if (mode_ec) {
                    result = mode_ec;
                    return finish(self, initiating);
                }
                stream.session_.attach(static_cast<int>(socket.native_handle()));
            }
            switch (step(stream.session_, transferred, result)) {
            case tls_want::read:
                at = phase::waiting;
                socket.async_wait(boost::asio::socket_base::wait_read, std::move(self));
                return;
            case tls_want::write:
                at = phase::waiting;
                socket.async_wait(boost::asio::socket_base::wait_write, std::move(self));
                return;
            case tls_want::nothing:
                finish(self, initiating);
                return;
            }
        }

        template <class Self> void finish(Self& self, bool initiating) {
            if (initiating) {
                at = phase::delivering;
                boost::asio::defer(std::move(self));
                return;
            }
            deliver(self);
        }

        template <class Self> void deliver(Self& self) {
            if constexpr (WithSize) {
                self.complete(result, result ? 0 : transferred);
            } else {
                self.complete(result);
            }
        }
    };

    template <class Signature, class Step, class Token> auto run(Step&& step, Token&& token) {
        using step_t = std::decay_t<Step>;
        constexpr bool with_size =
            std::is_same_v<Signature, void(boost::system::error_code, std::size_t)>;
        return boost::asio::async_compose<Token, Signature>(
            run_op<step_t, with_size>{*this, std::forward<Step>(step)}, token,
            detail::socket_of(next_));
    }

    NextLayer next_;
    tls_session session_;
};

namespace detail {

// The closing of a WebSocket over TLS: close_notify both ways, then the TCP
// teardown, as for the networking library's SSL stream.
template <class NextLayer> struct tls_teardown_op {
    tls_stream<NextLayer>& stream;
    boost::beast::role_type role;
    int state = 0;
    boost::system::error_code first{};

    template <class Self> void operator()(Self& self, boost::system::error_code ec = {}) {
        switch (state) {
        case 0:
            state = 1;
            stream.async_shutdown(std::move(self));
            return;
        case 1: {
            state = 2;
            first = ec;
            using boost::beast::websocket::async_teardown;
            async_teardown(role, stream.next_layer(), std::move(self));
            return;
        }
        default:
            self.complete(first ? first : ec);
            return;
        }
    }
};

} // namespace detail

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, tls_stream<NextLayer>& stream,
                    TeardownHandler&& handler) {
    boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
        detail::tls_teardown_op<NextLayer>{stream, role}, handler, stream.next_layer());
}

// Only the asynchronous closing is used; a blocking one would stall the
// strand, so it is refused.
template <class NextLayer>
void teardown(boost::beast::role_type, tls_stream<NextLayer>&, boost::system::error_code& ec) {
    ec = boost::asio::error::operation_not_supported;
}

} // namespace brvmws
