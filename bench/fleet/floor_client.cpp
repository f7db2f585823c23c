/*
 * Runs one miner object per index that polls a miner over plain TCP and then reports over its own
 * TLS WebSocket, all on the client's io_context. A poll walks `poll_commands` in order; each
 * command gets a fresh connection that writes the command and reads until the peer closes. When
 * every command has had a non-empty reply, the miner arms its next poll and publishes, either the
 * shared state text on an open link or, without one, a new link whose first text is the login.
 * Failures are not retried on the spot: the miner waits a poll interval, and a link that failed is
 * rebuilt at the next publish. Every handler holds the miner through shared_from_this, so a miner
 * outlives its pending operations.
 */
#include "floor_client.hpp"

#include "addresses.hpp"
#include "canaan_replies.hpp"
#include "sockets.hpp"

#include "brvmws/wss/tls_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/ssl.h>

namespace fleet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The client context the agent should have: one for the process, TLS 1.2,
// the peer verified against the default trust store, no buffers kept while a
// connection is idle.
ssl::context make_client_context() {
    auto context = tls_1_2_context(ssl::context::tls_client);
    context.set_options(ssl::context::no_compression);
    context.set_verify_mode(ssl::verify_peer);
    context.set_default_verify_paths();
    return context;
}

} // namespace

class floor_client::miner : public std::enable_shared_from_this<miner> {
public:
    // The miner's address comes from its index through miner_address; the timer runs on the
    // client's io_context, like every socket here.
    miner(floor_client& client, std::size_t index)
        : client_(client)
        , index_(index)
        , endpoint_(miner_address(index), client.options_.miner_port)
        , timer_(client.io_) {}

    void poll() { exchange(0); }

    // Cancelling the timer makes a pending wait end with an error, so next_poll's handler does not
    // poll again; closing the link's socket makes its pending reads and writes fail.
    void stop() {
        timer_.cancel();
        drop_link();
    }

private:
    // One WebSocket connection and its read buffer. A link that failed may
    // still have a handler pending: every handler holds the link it runs on.
    struct link_t {
        link_t(asio::io_context& io, ssl::context& tls)
            : ws(io, tls) {}
        // The agent's own lean TLS layer: the floor spends no more on TLS than
        // the agent has to.
        websocket::stream<brvmws::tls_stream<tcp::socket>> ws;
        beast::flat_buffer buffer;
        bool open = false;
    };

    // One command: connect, send, read until the miner closes.
    void exchange(std::size_t step) {
        // Past the last command the poll is complete, and only then is anything published.
        if (step == std::size(poll_commands)) {
            // Like the agent: the next poll is counted from the end of this
            // one, not from the end of the report.
            next_poll();
            publish();
            return;
        }
        // Each command uses its own socket and reply buffer, shared into the handlers so they live
        // until the last handler has run.
        auto socket = std::make_shared<tcp::socket>(client_.io_);
        auto reply = std::make_shared<std::string>();
        socket->async_connect(endpoint_, [self = shared_from_this(), socket, reply,
                                          step](const boost::system::error_code& ec) {
            // A connection or write failure abandons the rest of this poll without publishing and
            // waits a full poll interval.
            if (ec) {
                self->next_poll();
                return;
            }
            asio::async_write(
                *socket, asio::buffer(poll_commands[step]),
                [self, socket, reply, step](const boost::system::error_code& ec, std::size_t) {
                    if (ec) {
                        self->next_poll();
                        return;
                    }
                    // Reading into a dynamic buffer goes on until an error, normally end of stream
                    // when the miner closes, so the error code says nothing here and only the
                    // collected reply is judged.
                    asio::async_read(
                        *socket, asio::dynamic_buffer(*reply),
                        [self, socket, reply, step](const boost::system::error_code&, std::size_t) {
                            boost::system::error_code ignored;
                            socket->close(ignored);
                            // An empty reply counts as a failed poll: nothing is published and the
                            // next try is a poll interval away.
                            if (reply->empty()) {
                                self->next_poll();
                            } else {
                                self->exchange(step + 1);
                            }
                        });
                });
        });
    }

    void publish() {
        // A link that exists but is not open (handshake failed, or a read or write erred) leads to
        // a new connection.
        if (link_ && link_->open) {
            send(link_, client_.state_);
            return;
        }
        connect();
    }

    void connect() {
        // The old link's socket is closed first so its pending handlers fail; they still hold that
        // link, which stays alive until they finish.
        drop_link();
        auto link = std::make_shared<link_t>(client_.io_, client_.tls_);
        link_ = link;
        auto& tls = link->ws.next_layer();
        const std::string& name = client_.options_.server_name;
        // The name is sent as SNI and, through check_host, is the name the certificate is checked
        // against.
        SSL_set_tlsext_host_name(tls.native_handle(), name.c_str());
        tls.check_host(name);
        beast::get_lowest_layer(link->ws).async_connect(
            client_.options_.server,
            [self = shared_from_this(), link](const boost::system::error_code& ec) {
                // Any failure while opening just stops: link_ stays set but not open, so the next
                // publish calls connect again.
                if (ec) {
                    return;
                }
                link->ws.next_layer().async_handshake(
                    ssl::stream_base::client, [self, link](const boost::system::error_code& ec) {
                        if (ec) {
                            return;
                        }
                        link->ws.async_handshake(self->client_.options_.server_name, "/v4/brvm",
                                                 [self, link](const boost::system::error_code& ec) {
                                                     if (ec) {
                                                         return;
                                                     }
                                                     // open is set only once the WebSocket handshake is
                                                     // done; the read is started before the login is
                                                     // sent.
                                                     link->open = true;
                                                     link->ws.text(true);
                                                     self->read(link);
                                                     self->send(link,
                                                                std::make_shared<const std::string>(
                                                                    floor_login(self->index_)));
                                                 });
                    });
            });
    }

    void send(const std::shared_ptr<link_t>& link, std::shared_ptr<const std::string> text) {
        // The buffer does not own the text, so the handler holds `text` until the write completes;
        // a failed write marks the link closed for the next publish.
        link->ws.async_write(asio::buffer(*text),
                             [self = shared_from_this(), link,
                              text](const boost::system::error_code& ec, std::size_t) {
                                 if (ec) {
                                     link->open = false;
                                 }
                             });
    }

    // A read stays pending so that pings are answered and a close is seen.
    void read(const std::shared_ptr<link_t>& link) {
        link->ws.async_read(link->buffer, [self = shared_from_this(),
                                           link](const boost::system::error_code& ec, std::size_t) {
            if (ec) {
                link->open = false;
                return;
            }
            // Incoming messages are discarded whole; only keeping a read pending matters.
            link->buffer.consume(link->buffer.size());
            self->read(link);
        });
    }

    void drop_link() {
        if (link_) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(link_->ws).close(ignored);
            link_.reset();
        }
    }

    void next_poll() {
        // The interval is counted from when this is called: for a full poll, once the last reply
        // was read.
        timer_.expires_after(client_.options_.poll_interval);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) {
                self->poll();
            }
        });
    }

    floor_client& client_;
    std::size_t index_;
    tcp::endpoint endpoint_;
    asio::steady_timer timer_;
    std::shared_ptr<link_t> link_;
};

// The state text is built once and the same shared string is sent by every miner.
floor_client::floor_client(asio::io_context& io, floor_options_t options)
    : io_(io)
    , options_(std::move(options))
    , tls_(make_client_context())
    , state_(std::make_shared<const std::string>(floor_state())) {}

// Miners are stopped here because their pending handlers would otherwise keep them, and the
// references to this client, alive.
floor_client::~floor_client() {
    for (const auto& miner : miners_) {
        miner->stop();
    }
}

void floor_client::start() {
    // Each miner is polled as soon as it is created, so all first polls start together.
    miners_.reserve(options_.miners);
    for (std::size_t i = 0; i < options_.miners; ++i) {
        miners_.push_back(std::make_shared<miner>(*this, i));
        miners_.back()->poll();
    }
}

} // namespace fleet
