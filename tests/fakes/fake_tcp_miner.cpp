/*
 * Runs a fake miner management port: a server_thread accepts TCP connections and hands each to a
 * connection object. The connection buffers incoming bytes and uses brace_matcher to find where
 * the single JSON request ends. It looks the request text up in a mutex-guarded reply table,
 * falling back to an optional responder. The chosen entry's delay runs, its "then" changes are
 * applied to the table, and its reply_mode decides how the reply is written and how the socket
 * ends. Received bytes and the matched request go into a record_store that test threads wait on,
 * while live connections are touched only on the event-loop thread.
 */
#include "fakes/fake_tcp_miner.hpp"

#include "fakes/connection_base.hpp"
#include "fakes/enum_names.hpp"
#include "fakes/record_store.hpp"
#include "fakes/server_thread.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One table serves both directions of the name lookup below; its size, 7, is the number of pairs
// listed.
constexpr enum_names_t<reply_mode, 7> mode_names{{
    {reply_mode::reply_then_close, "reply_then_close"},
    {reply_mode::reply_with_nul, "reply_with_nul"},
    {reply_mode::reply_keep_open, "reply_keep_open"},
    {reply_mode::close_without_reply, "close_without_reply"},
    {reply_mode::silent, "silent"},
    {reply_mode::partial_then_reset, "partial_then_reset"},
    {reply_mode::endless_stream, "endless_stream"},
}};

// An endless stream writes the reply repeated to at least this size at a time.
constexpr std::size_t stream_chunk_size = 64 * 1024;

// In bytes; set on the listening acceptor in the constructor so each accepted socket starts with
// this window.
constexpr int receive_buffer_size = 256 * 1024;

} // namespace

std::string_view to_string(reply_mode mode) {
    return name_of(mode_names, mode);
}

std::optional<reply_mode> reply_mode_from_string(std::string_view name) {
    return value_of(mode_names, name);
}

// State persists across calls, so a request split over several reads is matched as one stream.
// Example: feeding x{"a":"}"} skips x at depth 0, opens at { (depth 1), passes the string "a" and
// the colon, skips the brace inside the string "}", then the last } brings depth to 0 and 10 is
// returned. Once complete, later calls return nothing.
std::optional<std::size_t> brace_matcher::feed(std::string_view data) {
    if (complete_) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
        // Inside a string only a backslash (making the next byte literal) and an unescaped quote
        // matter; braces there are text.
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            continue;
        }
        // Quotes are not tracked at depth 0, so a quote before the first brace starts no string.
        if (depth_ == 0) {
            // Bytes before the first brace belong to the request but open nothing.
            if (c == '{') {
                depth_ = 1;
            }
            continue;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{') {
            ++depth_;
        } else if (c == '}' && --depth_ == 0) {
            complete_ = true;
            return i + 1;
        }
    }
    return std::nullopt;
}

// A fresh matcher, so the result is about data alone; bytes after the first object are not
// counted.
std::optional<std::size_t> request_end(std::string_view data) {
    brace_matcher matcher;
    return matcher.feed(data);
}

struct fake_tcp_miner::impl {
    class connection;

    server_thread loop;
    std::string address;
    std::uint16_t port = 0;
    record_store<connection_record_t> records;

    mutable std::mutex mutex;
    std::map<std::string, entry_t> table;
    responder_t responder;

    // Event-loop thread only.
    connection_set<connection> live;

    // The entry for `request` of connection `index`.
    std::optional<entry_t> find(const std::string& request, std::size_t index) {
        // A table entry with the exact text wins over the responder; the responder is copied under
        // the lock so set_responder may replace it meanwhile.
        responder_t respond;
        {
            std::lock_guard lock{mutex};
            const auto it = table.find(request);
            if (it != table.end()) {
                return it->second;
            }
            respond = responder;
        }
        // Outside the lock: the responder may use the fake's own methods.
        if (!respond) {
            return std::nullopt;
        }
        return respond(request, index);
    }

    // Runs when an entry is answered; entries are keyed by request text, so a later change in the
    // list overrides an earlier one for the same text.
    void apply(const std::vector<entry_t>& changes) {
        std::lock_guard lock{mutex};
        for (const auto& change : changes) {
            table.insert_or_assign(change.request, change);
        }
    }
};

// One accepted connection; lives on the fake's event-loop thread.
class fake_tcp_miner::impl::connection : public connection_base<connection, impl> {
public:
    using connection_base::connection_base;

private:
    friend connection_base;

    // A reply under way closes when it is written.
    bool answering() const { return responding_; }

    // Every chunk is recorded even after the request is found; only the first complete object is
    // answered.
    void on_bytes(std::string_view data) {
        received_.append(data);
        owner_.records.update(index_,
                              [&](connection_record_t& record) { record.received.append(data); });
        if (requested_) {
            return;
        }
        if (const auto end = matcher_.feed(data)) {
            requested_ = true;
            // received_ already holds data, so the request ends at the old length plus the
            // matcher's offset. Example: 5 bytes held, 8 new, end 3: substr(0, 13 - 8 + 3) keeps 8
            // bytes, and the last 5 stay only in received.
            auto request = received_.substr(0, received_.size() - data.size() + *end);
            owner_.records.update(index_,
                                  [&](connection_record_t& record) { record.request = request; });
            // No table entry and no value from the responder closes the connection without a
            // reply.
            auto entry = owner_.find(request, index_);
            if (!entry) {
                close();
                return;
            }
            // Set before the delay, so the connection counts as answering while it waits.
            responding_ = true;
            after(entry->delay,
                  [entry = std::move(*entry)](connection& self) { self.answer(entry); });
        } else if (received_.size() > fake_tcp_miner::max_request_size) {
            close();
        }
    }

    // The table changes come first, before any reply byte is written, so a lookup made after this
    // point sees them.
    void answer(const entry_t& entry) {
        owner_.apply(entry.then);
        switch (entry.mode) {
        case reply_mode::reply_then_close:
            send(entry.reply, [](connection& self) { self.close(); });
            break;
        case reply_mode::reply_with_nul:
            send(entry.reply + '\0', [](connection& self) { self.close(); });
            break;
        case reply_mode::reply_keep_open:
            send(entry.reply, [](connection& self) { self.hold(); });
            break;
        case reply_mode::close_without_reply:
            close();
            break;
        case reply_mode::silent:
            hold();
            break;
        case reply_mode::partial_then_reset:
            send(entry.reply, [](connection& self) { self.reset(); });
            break;
        case reply_mode::endless_stream:
            // The flag is cleared because the stream never finishes; each completed write queues
            // the same chunk again.
            responding_ = false;
            // The reply is doubled until it reaches stream_chunk_size: a 3-byte reply grows 3, 6,
            // … 49152, 98304 and stops, and an empty one becomes 65536 bytes of x.
            stream_chunk_ = entry.reply.empty() ? std::string(1, 'x') : entry.reply;
            while (stream_chunk_.size() < stream_chunk_size) {
                stream_chunk_ += stream_chunk_;
            }
            stream();
            break;
        }
    }

    // Keeps the connection until the peer closes it or the fake stops.
    void hold() {
        // Ends the answering state; a peer that already closed while the reply was sent is closed
        // here at once.
        responding_ = false;
        if (peer_gone_) {
            close();
        }
    }

    void reset() {
        boost::system::error_code ignored;
        // Linger on with a zero timeout makes the close abort the connection with a reset instead
        // of an orderly shutdown; failure to set it is ignored.
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        close();
    }

    void stream() {
        write(asio::buffer(stream_chunk_), [](connection& self) { self.stream(); });
    }

    // Every byte the peer sent, from which the request is cut.
    std::string received_;
    brace_matcher matcher_;
    std::string stream_chunk_;
    // Set once the first object is complete; later bytes are only recorded.
    bool requested_ = false;
    // Read through answering(); true from the lookup until the reply is written, or until hold or
    // endless_stream clears it.
    bool responding_ = false;
};

// listen returns the bound port, so port() reports the real number even when 0 asked for an
// ephemeral one; start follows only after the acceptor and its callbacks are in place.
fake_tcp_miner::fake_tcp_miner(const std::string& address, std::uint16_t port,
                               closed_hook_t on_closed)
    : impl_(std::make_shared<impl>()) {
    impl_->address = address;
    impl_->records.set_closed_hook(std::move(on_closed));
    impl_->port = impl_->loop.listen(
        address, port,
        [state = impl_.get()](tcp::socket socket) {
            // Each accepted socket gets a fresh record, and the value add returns becomes the
            // connection's index.
            state->live.serve(*state, std::move(socket), state->records.add({}));
        },
        [](tcp::acceptor& acceptor) {
            // A fixed, small receive window like a miner's (accepted sockets
            // inherit it): a peer that floods the fake meets the reset soon.
            acceptor.set_option(asio::socket_base::receive_buffer_size(receive_buffer_size));
        });
    impl_->loop.start();
}

fake_tcp_miner::~fake_tcp_miner() {
    stop();
}

const std::string& fake_tcp_miner::address() const noexcept {
    return impl_->address;
}

std::uint16_t fake_tcp_miner::port() const noexcept {
    return impl_->port;
}

void fake_tcp_miner::set(entry_t entry) {
    std::lock_guard lock{impl_->mutex};
    // The key is copied before the entry is moved, since both come from the same object.
    auto request = entry.request;
    impl_->table.insert_or_assign(std::move(request), std::move(entry));
}

void fake_tcp_miner::set(std::string request, std::string reply, reply_mode mode,
                         std::chrono::milliseconds delay) {
    set(entry_t{std::move(request), std::move(reply), mode, delay, {}});
}

void fake_tcp_miner::erase(const std::string& request) {
    std::lock_guard lock{impl_->mutex};
    impl_->table.erase(request);
}

void fake_tcp_miner::clear() {
    std::lock_guard lock{impl_->mutex};
    impl_->table.clear();
}

void fake_tcp_miner::set_responder(responder_t responder) {
    std::lock_guard lock{impl_->mutex};
    impl_->responder = std::move(responder);
}

fake_tcp_miner::records_t fake_tcp_miner::connections() const {
    return impl_->records.copy();
}

bool fake_tcp_miner::wait_until(const std::function<bool(const records_t&)>& done,
                                std::chrono::steady_clock::duration timeout) const {
    return impl_->records.wait_until(done, timeout);
}

bool fake_tcp_miner::wait_for_connections(std::size_t count,
                                          std::chrono::steady_clock::duration timeout) const {
    return impl_->records.wait_for_count(count, timeout);
}

bool fake_tcp_miner::wait_for_closed(std::size_t count,
                                     std::chrono::steady_clock::duration timeout) const {
    return impl_->records.wait_for_closed(count, timeout);
}

void fake_tcp_miner::stop() {
    // Hands the loop a callback that closes every live connection; the destructor calls this too.
    impl_->loop.stop([state = impl_.get()] { state->live.close_all(); });
}

// Binds port 0 to get a free port from the system, notes it, then closes without ever listening,
// so connections to it are refused.
std::uint16_t fake_tcp_miner::refused_port(const std::string& address) {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    const tcp::endpoint endpoint{asio::ip::make_address(address), 0};
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

} // namespace fakes
