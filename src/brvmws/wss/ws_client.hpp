#pragma once

#include "brvmws/wss/tls_stream.hpp"
#include "data/config/settings.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace brvmws {

// The receiver of one WebSocket connection's texts and of its end. Both calls
// arrive on the connection's strand; a receiver posts to its own strand before
// it touches its state.
class ws_delegate {
public:
    virtual ~ws_delegate() = default;
    // One complete message; `text` is its payload.
    virtual void on_receive(const std::string& text) = 0;
    // The connection ended without the owner asking for it (server close,
    // network failure, keep-alive timeout). Reported at most once per
    // `ws_client`, and never after the owner's own `close()`.
    virtual void on_disconnect() = 0;
};

enum class connection_state : int {
    idle = 0,
    resolving = 1,
    connecting = 2,
    tls_handshake = 3,
    websocket_handshake = 4,
    connected = 5,
};

// How long the connection may take. Tests shorten them; the service uses the
// defaults.
struct ws_durations_t {
    // Each of TCP connect (over all resolved addresses), TLS handshake and
    // WebSocket upgrade. The name lookup has no deadline.
    std::chrono::steady_clock::duration step = std::chrono::seconds(30);
    // Once open: bound of the closing handshake.
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
    // Once open: a ping after half of it without anything received, a
    // teardown after all of it.
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
};

// The TLS client context every remote connection shares: TLS 1.2 only, no
// compression, the server's chain checked against the default trust store
// (which honours SSL_CERT_FILE and SSL_CERT_DIR). The store is parsed once,
// on first use, and kept until the process ends: parsing the system bundle
// costs tens of milliseconds of CPU and a large certificate store, far too
// much for every connection of a farm. The server name and the check of the
// certificate against it belong to each connection, not to the context.
//
// Fully configured before it is first handed out and never changed after,
// so connections on any thread may use it at once. Throws
// boost::system::system_error when the context cannot be made; a trust store
// that cannot be loaded is logged once and makes every handshake fail.
boost::asio::ssl::context& client_tls_context();

// One WebSocket connection over TLS 1.2 to the remote-management server, for
// one connection attempt: the owner makes a new object for every attempt.
//
// The server's certificate is verified against the trust store of
// client_tls_context and against `host`, which is also the TLS server name
// and the Host of the upgrade request; `address` is what is resolved and
// connected to.
//
// Always owned by a std::shared_ptr. Public operations post to the object's
// strand and return at once; every posted job and pending operation holds a
// strong reference, so a connection that is open keeps itself alive (its read
// is always pending) until the server ends it or `close()` is called. An owner
// must therefore close a connection before dropping it.
class ws_client final : public std::enable_shared_from_this<ws_client> {
public:
    using callback_t = std::function<void(const boost::system::error_code&)>;

    // Throws boost::system::system_error when the shared TLS context cannot be
    // made.
    ws_client(service_provider<service_type>& provider, const data::config::endpoint_t& endpoint,
              const std::shared_ptr<ws_delegate>& delegate, const ws_durations_t& durations = {});

    ws_client(const ws_client&) = delete;
    ws_client& operator=(const ws_client&) = delete;

    // Opens the connection. `callback` is called once on the strand: with code
    // 0 of om::category() when the connection is open, else with code 1.
    void connect(callback_t callback);
    // Queues one text message; dropped (and logged) unless open.
    void write(const std::string& text);
    // Ends the connection: open, with the closing handshake (code 1000, no
    // reason); during an attempt, by closing the socket, which fails the step
    // in flight. After it nothing is delivered or reported, and the object
    // cannot connect again.
    void close();

private:
    using tcp = boost::asio::ip::tcp;
    using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;
    using stream_t = boost::beast::websocket::stream<tls_stream<boost::beast::tcp_stream>>;

    void do_connect(callback_t callback);
    void on_resolve(callback_t callback, boost::system::error_code ec,
                    const tcp::resolver::results_type& results);
    void on_tcp_connect(callback_t callback, boost::system::error_code ec);
    void on_tls_handshake(callback_t callback, boost::system::error_code ec);
    void on_upgrade(callback_t callback, boost::system::error_code ec);
    // A connect step failed: the socket is closed and the attempt is over.
    void fail_step(const callback_t& callback, const char* what,
                   const boost::system::error_code& ec);
    // A step completion that arrives after `close()` has failed, whatever its
    // own result: no connection opens after close. A step whose deadline
    // passed failed with a timeout.
    boost::system::error_code step_result(const boost::system::error_code& ec) const;
    // The deadline of the TLS handshake and of the upgrade.
    void arm_step_deadline();
    void end_step_deadline();

    void do_write(std::shared_ptr<const std::string> text);
    void write_front();
    void do_close();
    void start_read(const std::shared_ptr<boost::beast::flat_buffer>& buffer);

    void on_read(const std::shared_ptr<boost::beast::flat_buffer>& buffer, std::size_t bytes,
                 const boost::system::error_code& ec);
    void on_write(std::size_t bytes, const boost::system::error_code& ec);
    // The teardown; `ec` is not looked at.
    void on_close(const boost::system::error_code& ec);

    connection_state state_ = connection_state::idle;
    service_provider<service_type>& provider_;
    const std::string host_;
    const std::string address_;
    const std::uint16_t port_;
    const std::weak_ptr<ws_delegate> delegate_;
    const ws_durations_t durations_;
    strand_t strand_;
    tcp::resolver resolver_;
    stream_t stream_;
    std::deque<std::shared_ptr<const std::string>> write_queue_;
    boost::asio::steady_timer step_timer_;
    // Moves on with every step, so the expiry of an ended step does nothing.
    std::uint64_t step_number_ = 0;
    bool step_expired_ = false;
    // An attempt has been started; the stream is not used twice.
    bool started_ = false;
    // The owner called close(): nothing more is delivered or reported.
    bool closed_ = false;
    // The one disconnect report has been made.
    bool reported_ = false;
};

} // namespace brvmws
