#include "brvmws/wss/ws_client.hpp"

#include "brv/log/logger.hpp"
#include "om_error.hpp"
#include "platform/linux/open_files.hpp"
#include "utils/open_file_budget.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <ostream>
#include <utility>

namespace brvmws {

namespace {

namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;

constexpr const char* upgrade_target = "/v4/brvm";

// An error code as "category:value:message".
struct described {
    const boost::system::error_code& ec;
};

std::ostream& operator<<(std::ostream& out, const described& d) {
    return out << d.ec.category().name() << ':' << d.ec.value() << ':' << d.ec.message();
}

boost::system::error_code success() {
    return om::make_error_code(om::errc::success);
}
boost::system::error_code generic_error() {
    return om::make_error_code(om::errc::generic);
}

[[noreturn]] void throw_ssl_error() {
    throw boost::system::system_error(boost::system::error_code(
        static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category()));
}

// TLS 1.2 only, no compression, the server's chain checked against the
// default trust store. A store that cannot be loaded is not fatal here: the
// handshake then fails, like any other untrusted server.
ssl::context make_client_tls_context() {
    ssl::context context(ssl::context::tls_client);
    SSL_CTX* native = context.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION) != 1) {
        throw_ssl_error();
    }
    context.set_options(ssl::context::no_compression);
    context.set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    context.set_default_verify_paths(ec);
    if (ec) {
        BRV_LOG_DEBUG("Trust store load error: " << described{ec});
    }
    return context;
}

// The server name of the ClientHello. OpenSSL's SSL_set_tlsext_host_name is a
// macro with a C-style cast; this is its expansion.
bool set_server_name(SSL* ssl, const std::string& host) {
    return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                    const_cast<char*>(host.c_str())) == 1;
}

} // namespace

ssl::context& client_tls_context() {
    // Made by the first caller, fully configured before anyone can use it;
    // concurrent first callers wait for it.
    static ssl::context context = make_client_tls_context();
    return context;
}

ws_client::ws_client(service_provider<service_type>& provider,
                     const data::config::endpoint_t& endpoint,
                     const std::shared_ptr<ws_delegate>& delegate, const ws_durations_t& durations)
    : provider_(provider)
    , host_(endpoint.host)
    , address_(endpoint.address)
    , port_(endpoint.port)
    , delegate_(delegate)
    , durations_(durations)
    , strand_(boost::asio::make_strand(
          provider_.get<boost::asio::io_context&>(service_type::io_context)))
    , resolver_(strand_)
    // Every layer runs on the strand, so the stream's own timer and ping
    // handlers never race the completions below.
    , stream_(strand_, client_tls_context())
    , step_timer_(strand_) {}

void ws_client::connect(callback_t callback) {
    boost::asio::post(strand_,
                      [self = shared_from_this(), callback = std::move(callback)]() mutable {
                          self->do_connect(std::move(callback));
                      });
}

void ws_client::write(const std::string& text) {
    // Deferred: written by the worker that encoded the text, after its
    // handler, without waking another one.
    boost::asio::defer(strand_, [self = shared_from_this(),
                                 text = std::make_shared<const std::string>(text)]() mutable {
        self->do_write(std::move(text));
    });
}

void ws_client::close() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->do_close(); });
}

void ws_client::do_connect(callback_t callback) {
    if (closed_) {
        BRV_LOG_DEBUG("Connection closed");
        callback(generic_error());
        return;
    }
    switch (state_) {
    case connection_state::connected:
        BRV_LOG_DEBUG("Connection active");
        callback(success());
        return;
    case connection_state::idle:
        break;
    default:
        BRV_LOG_DEBUG("Connection in progress");
        callback(generic_error());
        return;
    }
    // The stream of a finished attempt keeps its TLS state; a new attempt
    // needs a new object.
    if (started_) {
        BRV_LOG_DEBUG("Connection closed");
        callback(generic_error());
        return;
    }

    // Both before the TLS handshake: the server name and the check of the
    // certificate against it.
    if (!set_server_name(stream_.next_layer().native_handle(), host_)) {
        BRV_LOG_DEBUG("SNI Hostname set error");
        callback(generic_error());
        return;
    }
    if (!stream_.next_layer().check_host(host_)) {
        BRV_LOG_DEBUG(
            "Host name check set error: " << described{boost::system::error_code(
                static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category())});
        callback(generic_error());
        return;
    }

    started_ = true;
    state_ = connection_state::resolving;
    resolver_.async_resolve(address_, std::to_string(port_),
                            [self = shared_from_this(), callback = std::move(callback)](
                                const boost::system::error_code& ec,
                                const tcp::resolver::results_type& results) mutable {
                                self->on_resolve(std::move(callback), ec, results);
                            });
}

boost::system::error_code ws_client::step_result(const boost::system::error_code& ec) const {
    if (!ec && closed_) {
        return boost::asio::error::operation_aborted;
    }
    if (ec && step_expired_) {
        return beast::error::timeout;
    }
    return ec;
}

void ws_client::arm_step_deadline() {
    const auto step = ++step_number_;
    step_expired_ = false;
    step_timer_.expires_after(durations_.step);
    step_timer_.async_wait([self = shared_from_this(), step](const boost::system::error_code& ec) {
        // A cancelled wait, or the expiry of a step that has already ended,
        // leaves the connection alone.
        if (ec || step != self->step_number_) {
            return;
        }
        // As the TCP stream's own expiry does: the socket closes and the step
        // in flight fails, reported as a timeout.
        self->step_expired_ = true;
        beast::get_lowest_layer(self->stream_).close();
    });
}

void ws_client::end_step_deadline() {
    ++step_number_;
    step_timer_.cancel();
}

void ws_client::fail_step(const callback_t& callback, const char* what,
                          const boost::system::error_code& ec) {
    beast::get_lowest_layer(stream_).close();
    state_ = connection_state::idle;
    BRV_LOG_DEBUG(what << described{ec});
    callback(generic_error());
}

void ws_client::on_resolve(callback_t callback, boost::system::error_code ec,
                           const tcp::resolver::results_type& results) {
    ec = step_result(ec);
    if (ec) {
        fail_step(callback, "Resolve error: ", ec);
        return;
    }
    state_ = connection_state::connecting;
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.expires_after(durations_.step);
    lowest.async_connect(results,
                         [self = shared_from_this(), callback = std::move(callback)](
                             const boost::system::error_code& ec, const tcp::endpoint&) mutable {
                             self->on_tcp_connect(std::move(callback), ec);
                         });
}

void ws_client::on_tcp_connect(callback_t callback, boost::system::error_code ec) {
    // Every step clears its expiry: one left over would cut the open
    // connection later.
    beast::get_lowest_layer(stream_).expires_never();
    ec = step_result(ec);
    // A rig's link never keeps one of the descriptors left for the web page
    // and the configuration file.
    if (!ec &&
        platform::among_last_descriptors(beast::get_lowest_layer(stream_).socket().native_handle(),
                                         utils::reserved_descriptors)) {
        ec = boost::asio::error::no_descriptors;
    }
    if (ec) {
        fail_step(callback, "Connect error: ", ec);
        return;
    }
    state_ = connection_state::tls_handshake;
    // The TLS layer waits on the socket itself, past the TCP stream's expiry:
    // this step and the upgrade have a deadline of their own.
    arm_step_deadline();
    stream_.next_layer().async_handshake(
        ssl::stream_base::client, [self = shared_from_this(), callback = std::move(callback)](
                                      const boost::system::error_code& ec) mutable {
            self->on_tls_handshake(std::move(callback), ec);
        });
}

void ws_client::on_tls_handshake(callback_t callback, boost::system::error_code ec) {
    end_step_deadline();
    ec = step_result(ec);
    if (ec) {
        fail_step(callback, "SSL handshake error: ", ec);
        return;
    }
    state_ = connection_state::websocket_handshake;

    // Until the upgrade is done the step's deadline bounds it, not the
    // stream's own timer. No compression extension, no extra header fields.
    stream_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
    websocket::permessage_deflate deflate;
    deflate.client_enable = false;
    deflate.server_enable = false;
    stream_.set_option(deflate);
    stream_.text(true);

    arm_step_deadline();
    stream_.async_handshake(host_, upgrade_target,
                            [self = shared_from_this(), callback = std::move(callback)](
                                const boost::system::error_code& ec) mutable {
                                self->on_upgrade(std::move(callback), ec);
                            });
}

void ws_client::on_upgrade(callback_t callback, boost::system::error_code ec) {
    end_step_deadline();
    ec = step_result(ec);
    if (ec) {
        fail_step(callback, "Websocket handshake error: ", ec);
        return;
    }
    // From here the stream's timer takes over: keep-alive pings after half the
    // idle time, a teardown after all of it, and the bound of the closing
    // handshake.
    stream_.set_option(
        websocket::stream_base::timeout{durations_.handshake, durations_.idle, true});
    start_read(std::make_shared<beast::flat_buffer>());
    state_ = connection_state::connected;
    callback(success());
}

void ws_client::start_read(const std::shared_ptr<beast::flat_buffer>& buffer) {
    stream_.async_read(*buffer, [self = shared_from_this(),
                                 buffer](const boost::system::error_code& ec, std::size_t bytes) {
        self->on_read(buffer, bytes, ec);
    });
}

void ws_client::on_read(const std::shared_ptr<beast::flat_buffer>& buffer, std::size_t bytes,
                        const boost::system::error_code& ec) {
    if (ec || bytes == 0) {
        BRV_LOG_DEBUG("Read error: " << described{ec});
        // During the closing handshake its own completion tears down.
        if (!closed_) {
            on_close(ec);
        }
        return;
    }
    std::string text(static_cast<const char*>(buffer->data().data()), bytes);
    buffer->consume(bytes);
    // Server messages are rare and an idle rig waits most of its life: it
    // holds no buffer between them, and one large message is not kept.
    buffer->shrink_to_fit();
    if (closed_) {
        // The closing handshake reads the rest itself.
        return;
    }
    if (const auto delegate = delegate_.lock()) {
        delegate->on_receive(text);
    }
    start_read(buffer);
}

void ws_client::do_write(std::shared_ptr<const std::string> text) {
    if (state_ != connection_state::connected || closed_) {
        BRV_LOG_DEBUG("Not connected error");
        return;
    }
    write_queue_.push_back(std::move(text));
    if (write_queue_.size() == 1) {
        write_front();
    }
}

// The stream allows one write at a time: the next starts from the completion
// of the previous one.
void ws_client::write_front() {
    auto text = write_queue_.front();
    stream_.async_write(
        boost::asio::buffer(*text),
        [self = shared_from_this(), text](const boost::system::error_code& ec, std::size_t bytes) {
            self->on_write(bytes, ec);
        });
}

void ws_client::on_write(std::size_t bytes, const boost::system::error_code& ec) {
    if (ec || bytes == 0) {
        BRV_LOG_DEBUG("Write error: " << described{ec});
        if (!closed_) {
            on_close(ec);
        }
        return;
    }
    // A teardown may have emptied the queue while this write was in flight.
    if (!write_queue_.empty()) {
        write_queue_.pop_front();
    }
    if (!write_queue_.empty() && state_ == connection_state::connected && !closed_) {
        write_front();
    }
}

void ws_client::do_close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    switch (state_) {
    case connection_state::idle:
        return;
    case connection_state::connected:
        stream_.async_close(websocket::close_code::normal,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                                self->on_close(ec);
                            });
        return;
    default:
        // A close frame now would land in the HTTP upgrade or the TLS
        // handshake: end the attempt at the socket instead. The step in flight
        // fails and reports to its callback.
        resolver_.cancel();
        on_close({});
        return;
    }
}

void ws_client::on_close(const boost::system::error_code&) {
    if (state_ != connection_state::idle) {
        auto& lowest = beast::get_lowest_layer(stream_);
        boost::system::error_code ignored;
        lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close();
        resolver_.cancel();
        state_ = connection_state::idle;
    }
    write_queue_.clear();
    // One report per connection, and none when the owner ended it.
    if (reported_ || closed_) {
        return;
    }
    reported_ = true;
    if (const auto delegate = delegate_.lock()) {
        delegate->on_disconnect();
    }
}

} // namespace brvmws
