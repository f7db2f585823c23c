/*
 * Accepts TLS WebSocket connections, sorts each incoming message into a login, a miner.state or
 * anything else, and tallies the results per rig under one mutex. The acceptor runs on its own
 * strand and gives each accepted socket a strand of its own. A connection object keeps itself
 * alive through the shared_from_this copy held by its pending handler, and it goes away once a
 * handshake or a read fails. Each connection remembers the rig id from its latest login, so later
 * state messages are counted for that rig. mark_window clears the per-window counts, and report
 * collects them along with the figures kept for the whole run.
 */
#include "remote_server.hpp"

#include "figures.hpp"
#include "sockets.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <limits>

namespace fleet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Messages are sorted by exact prefix and suffix matches on the raw text, not by parsing JSON, so
// key order and spacing must match these strings exactly.
constexpr std::string_view login_head = R"({"method":"login")";
constexpr std::string_view state_tail = R"("method":"miner.state"})";

// Returns the characters between `"rig_id":"` and the next quote, or an empty string when the key
// or the closing quote is missing; `{"method":"login","rig_id":"r7"}` gives "r7".
std::string rig_of_login(const std::string& text) {
    constexpr std::string_view key = R"("rig_id":")";
    const auto at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const auto begin = at + key.size();
    const auto end = text.find('"', begin);
    return end == std::string::npos ? std::string{} : text.substr(begin, end - begin);
}

// The non-error-code overloads used here throw when the certificate or key cannot be loaded, so
// the server's constructor throws too.
ssl::context make_server_context(const std::string& certificate_file, const std::string& key_file) {
    auto context = tls_1_2_context(ssl::context::tls_server);
    context.use_certificate_chain_file(certificate_file);
    context.use_private_key_file(key_file, ssl::context::pem);
    return context;
}

} // namespace

class remote_server::connection : public std::enable_shared_from_this<connection> {
public:
    // open_ counts live connection objects. It goes up here and down in the destructor, which runs
    // when the last handler holding `self` finishes.
    connection(remote_server& server, tcp::socket socket)
        : server_(server)
        , stream_(std::move(socket), server.tls_) {
        ++server_.open_;
    }
    ~connection() { --server_.open_; }

    void start() {
        // This 30-second deadline bounds only the TLS handshake; on_tls lifts it because the
        // WebSocket timeout settings take over after that.
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
        stream_.next_layer().async_handshake(
            ssl::stream_base::server,
            [self = shared_from_this()](const boost::system::error_code& ec) { self->on_tls(ec); });
    }

private:
    void on_tls(const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        beast::get_lowest_layer(stream_).expires_never();
        stream_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        stream_.async_accept([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) {
                self->read();
            }
        });
    }

    void read() {
        stream_.async_read(buffer_,
                           [self = shared_from_this()](const boost::system::error_code& ec,
                                                       std::size_t) { self->on_read(ec); });
    }

    void on_read(const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        // The whole message is copied out and the buffer emptied, so each read starts from an
        // empty buffer.
        const std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        // A login sets the rig for every later message on this connection; a second login on the
        // same connection replaces it.
        if (text.starts_with(login_head)) {
            rig_ = rig_of_login(text);
            server_.on_login(rig_, text.size());
        } else if (text.ends_with(state_tail)) {
            // A state message that arrives before any login on this connection carries the empty
            // rig id.
            server_.on_state(rig_, text.size());
        } else {
            std::lock_guard lock(server_.lock_);
            ++server_.other_;
        }
        // The next read is queued only after this message is counted, which keeps one read
        // outstanding per connection; after a failed read nothing is queued and the connection is
        // released.
        read();
    }

    remote_server& server_;
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream_;
    beast::flat_buffer buffer_;
    std::string rig_;
};

remote_server::remote_server(asio::io_context& io, const std::string& address, std::uint16_t port,
                             const std::string& certificate_file, const std::string& key_file)
    : io_(io)
    , tls_(make_server_context(certificate_file, key_file))
    , strand_(asio::make_strand(io))
    , acceptor_(strand_)
    , endpoint_(asio::ip::make_address(address), port) {}

void remote_server::start() {
    listen_on(acceptor_, endpoint_);
    accept();
}

void remote_server::accept() {
    // Each accepted socket gets a fresh strand, so one connection's handlers never overlap, while
    // different connections can run on different threads. The handler captures `this`, so the
    // server must outlive every pending accept.
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](const boost::system::error_code& ec, tcp::socket socket) {
                               // Aborted means the acceptor was closed, so accepting stops; any
                               // other error drops only that socket and accepting goes on.
                               if (ec == asio::error::operation_aborted) {
                                   return;
                               }
                               if (!ec) {
                                   std::make_shared<connection>(*this, std::move(socket))->start();
                               }
                               accept();
                           });
}

// try_emplace stores the first-login time only when the rig id is new. A repeat login counts as a
// reconnect only once mark_window has been called; repeat logins before that count as neither.
void remote_server::on_login(const std::string& rig, std::size_t bytes) {
    std::lock_guard lock(lock_);
    ++logins_;
    login_bytes_ += bytes;
    auto [entry, added] = rigs_.try_emplace(rig);
    if (added) {
        entry->second.first_login_ns = wall_ns();
    } else if (window_open_) {
        ++reconnects_;
    }
}

// A state message for a rig id that never logged in counts as "other" instead of being added to a
// rig.
void remote_server::on_state(const std::string& rig, std::size_t bytes) {
    std::lock_guard lock(lock_);
    ++states_;
    state_bytes_ += bytes;
    const auto entry = rigs_.find(rig);
    if (entry != rigs_.end()) {
        ++entry->second.window_states;
    } else {
        ++other_;
    }
}

// window_open_ stays true from here on. The login count, the byte totals and the first-login times
// are not reset and keep covering the whole run.
void remote_server::mark_window() {
    std::lock_guard lock(lock_);
    for (auto& [name, rig] : rigs_) {
        rig.window_states = 0;
    }
    window_open_ = true;
    reconnects_ = 0;
    other_ = 0;
}

std::size_t remote_server::rigs() {
    std::lock_guard lock(lock_);
    return rigs_.size();
}

// Two rigs with 3 and 5 window states give min 3, max 5 and states 8; with no rigs, min stays 0
// rather than the sentinel. A first-login offset is negative when that rig logged in before
// start_ns.
server_report_t remote_server::report(std::int64_t start_ns) {
    server_report_t report;
    std::lock_guard lock(lock_);
    report.rigs = rigs_.size();
    report.states_min = rigs_.empty() ? 0 : std::numeric_limits<std::uint32_t>::max();
    for (const auto& [name, rig] : rigs_) {
        report.first_logins.push_back(static_cast<double>(rig.first_login_ns - start_ns) / 1e9);
        report.states_min = std::min(report.states_min, rig.window_states);
        report.states_max = std::max(report.states_max, rig.window_states);
        report.states += rig.window_states;
    }
    std::sort(report.first_logins.begin(), report.first_logins.end());
    report.reconnects = reconnects_;
    report.open_connections = open_;
    report.other_messages = other_;
    // These are averages over every login and state message of the run, not just the window, and 0
    // when none arrived.
    report.login_bytes = logins_ == 0 ? 0 : static_cast<double>(login_bytes_) / logins_;
    report.state_bytes = states_ == 0 ? 0 : static_cast<double>(state_bytes_) / states_;
    return report;
}

} // namespace fleet
