#pragma once

#include "brvmws/delegate.hpp"
#include "brvmws/messages.hpp"
#include "brvmws/wss/ws_client.hpp"
#include "data/config/settings.hpp"
#include "service_provider.hpp"
#include "service_type.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brvmws {

// How long the remote link waits. Tests shorten them; the service uses the
// defaults.
struct client_durations_t {
    // Without any received text for this long, an open connection is ended.
    // Counted on the steady clock from the last text; not armed before the
    // first one.
    std::chrono::steady_clock::duration silence = std::chrono::seconds(120);
    // The WebSocket connection's own steps and keep-alive.
    ws_durations_t ws;
};

// Messages over one TLS WebSocket connection for one remote session: encodes
// and sends the session's messages, decodes every received text and hands it
// to the session's delegate operation for its kind, and ends a connection
// whose server has gone silent.
//
// The session makes a new client for every connection attempt, calls
// `connect` once and `close` when it is done with it; a client dropped
// without `close` closes its connection itself. A client reports the end
// of its connection to the delegate at most once, and not at all after
// `close`: once closed it neither dispatches texts nor watches for silence.
//
// Always owned by a std::shared_ptr. Public operations post to the client's
// strand and return at once; the connect callback and every delegate call run
// on that strand. The delegate is held weakly.
class client final : public ws_delegate, public std::enable_shared_from_this<client> {
public:
    using callback_t = std::function<void(const boost::system::error_code&)>;

    client(service_provider<service_type>& provider, const data::config::endpoint_t& endpoint,
           std::shared_ptr<brvmws::delegate> delegate, const client_durations_t& durations = {});
    // A connection that is still open is closed: it keeps itself alive
    // through its read and pings, and would outlive its owner.
    ~client() override;

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Opens the connection; `callback` gets code 0 when it is open, else the
    // failure (code 1 of om::category() for every failed step).
    void connect(callback_t callback);
    // Ends the connection (closing handshake when open). Nothing is reported.
    void close();
    // Encodes and writes one message; dropped while there is no connection.
    void send(const message& message);

    // From the WebSocket connection, on its strand.
    void on_receive(const std::string& text) override;
    void on_disconnect() override;

private:
    using strand_t = boost::asio::strand<boost::asio::io_context::executor_type>;

    void do_connect(callback_t callback);
    void do_close();
    void do_send(const message& message);
    void do_receive(const std::string& text);
    void on_connected(const callback_t& callback, const boost::system::error_code& ec);
    void on_inactivity(const boost::system::error_code& ec);
    void on_connection_lost();
    void watch_silence();
    void dispatch(const message& message);
    // The one report of the end of the connection.
    void report_disconnect();

    service_provider<service_type>& provider_;
    const data::config::endpoint_t endpoint_;
    const std::weak_ptr<brvmws::delegate> delegate_;
    const client_durations_t durations_;
    strand_t strand_;
    boost::asio::steady_timer inactivity_timer_;
    std::shared_ptr<ws_client> ws_client_;
    // The session called close(): nothing is dispatched or reported after it.
    bool closed_ = false;
    // The end of the connection has been reported.
    bool reported_ = false;
};

} // namespace brvmws
