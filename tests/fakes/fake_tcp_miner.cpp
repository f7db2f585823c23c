#include "fakes/fake_tcp_miner.hpp"

#include "fakes/enum_names.hpp"
#include "support/io_threads.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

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

constexpr int receive_buffer_size = 256 * 1024;

} // namespace

std::string_view to_string(reply_mode mode) {
    return name_of(mode_names, mode);
}

std::optional<reply_mode> reply_mode_from_string(std::string_view name) {
    return value_of(mode_names, name);
}

std::optional<std::size_t> brace_matcher::feed(std::string_view data) {
    if (complete_) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
        const char c = data[i];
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

std::optional<std::size_t> request_end(std::string_view data) {
    brace_matcher matcher;
    return matcher.feed(data);
}

struct fake_tcp_miner::impl {
    class connection;

    test_support::io_threads loop;
    asio::io_context& io = loop.io();
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    std::string address;
    std::uint16_t port = 0;
    closed_hook_t on_closed;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, entry_t> table;
    responder_t responder;
    records_t records;

    // Event-loop thread only.
    std::set<std::shared_ptr<connection>> live;
    bool stopping = false;

    std::once_flag stop_once;

    void accept();
    void shutdown();

    std::size_t add_record() {
        connection_record_t record;
        record.accepted = std::chrono::steady_clock::now();
        record.accepted_wall = std::chrono::system_clock::now();
        std::lock_guard lock{mutex};
        record.index = records.size();
        records.push_back(std::move(record));
        changed.notify_all();
        return records.size() - 1;
    }

    template <typename F> void update_record(std::size_t index, F&& change) {
        std::lock_guard lock{mutex};
        change(records[index]);
        changed.notify_all();
    }

    // The entry for `request` of connection `index`.
    std::optional<entry_t> find(const std::string& request, std::size_t index) {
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

    void apply(const std::vector<entry_t>& changes) {
        std::lock_guard lock{mutex};
        for (const auto& change : changes) {
            table.insert_or_assign(change.request, change);
        }
    }

    void closed(std::size_t index) {
        connection_record_t copy;
        {
            std::lock_guard lock{mutex};
            auto& record = records[index];
            record.closed = std::chrono::steady_clock::now();
            record.closed_wall = std::chrono::system_clock::now();
            copy = record;
            changed.notify_all();
        }
        if (on_closed) {
            on_closed(copy);
        }
    }
};

// One accepted connection; lives on the fake's event-loop thread.
class fake_tcp_miner::impl::connection : public std::enable_shared_from_this<connection> {
public:
    connection(fake_tcp_miner::impl& owner, tcp::socket socket, std::size_t index)
        : owner_(owner)
        , socket_(std::move(socket))
        , timer_(owner.io)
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
        owner_.closed(index_);
        owner_.live.erase(shared_from_this());
    }

private:
    void read() {
        socket_.async_read_some(
            asio::buffer(chunk_),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t size) {
                self->on_read(ec, size);
            });
    }

    void on_read(const boost::system::error_code& ec, std::size_t size) {
        if (closed_) {
            return;
        }
        if (ec) {
            // The peer is gone; a reply under way closes when it is written.
            peer_gone_ = true;
            if (!responding_) {
                close();
            }
            return;
        }
        const std::string_view data{chunk_.data(), size};
        received_.append(data);
        owner_.update_record(index_,
                             [&](connection_record_t& record) { record.received.append(data); });
        if (!requested_) {
            if (const auto end = matcher_.feed(data)) {
                requested_ = true;
                auto request = received_.substr(0, received_.size() - size + *end);
                owner_.update_record(
                    index_, [&](connection_record_t& record) { record.request = request; });
                auto entry = owner_.find(request, index_);
                if (!entry) {
                    close();
                    return;
                }
                begin_answer(std::move(*entry));
            } else if (received_.size() > fake_tcp_miner::max_request_size) {
                close();
                return;
            }
        }
        if (!closed_) {
            read();
        }
    }

    void begin_answer(entry_t entry) {
        responding_ = true;
        if (entry.delay.count() <= 0) {
            answer(entry);
            return;
        }
        timer_.expires_after(entry.delay);
        timer_.async_wait([self = shared_from_this(),
                           entry = std::move(entry)](const boost::system::error_code& ec) {
            if (!ec && !self->closed_) {
                self->answer(entry);
            }
        });
    }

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
            responding_ = false;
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
        responding_ = false;
        if (peer_gone_) {
            close();
        }
    }

    void reset() {
        boost::system::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        close();
    }

    void send(std::string data, void (*next)(connection&)) {
        out_ = std::move(data);
        asio::async_write(
            socket_, asio::buffer(out_),
            [self = shared_from_this(), next](const boost::system::error_code& ec, std::size_t) {
                if (self->closed_) {
                    return;
                }
                if (ec) {
                    self->close();
                    return;
                }
                next(*self);
            });
    }

    void stream() {
        asio::async_write(
            socket_, asio::buffer(stream_chunk_),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                if (self->closed_) {
                    return;
                }
                if (ec) {
                    self->close();
                    return;
                }
                self->stream();
            });
    }

    fake_tcp_miner::impl& owner_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::size_t index_;
    std::array<char, 4096> chunk_{};
    std::string received_;
    brace_matcher matcher_;
    std::string out_;
    std::string stream_chunk_;
    bool requested_ = false;
    bool responding_ = false;
    bool peer_gone_ = false;
    bool closed_ = false;
};

void fake_tcp_miner::impl::accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        if (stopping || !acceptor.is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors or the like: try again a little later.
            accept_retry.expires_after(std::chrono::milliseconds{10});
            accept_retry.async_wait([this](const boost::system::error_code& wait_error) {
                if (!wait_error && !stopping) {
                    accept();
                }
            });
            return;
        }
        auto peer = std::make_shared<connection>(*this, std::move(socket), add_record());
        live.insert(peer);
        peer->start();
        accept();
    });
}

void fake_tcp_miner::impl::shutdown() {
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    const auto peers = live;
    for (const auto& peer : peers) {
        peer->close();
    }
}

fake_tcp_miner::fake_tcp_miner(const std::string& address, std::uint16_t port,
                               closed_hook_t on_closed)
    : impl_(std::make_shared<impl>()) {
    impl_->address = address;
    impl_->on_closed = std::move(on_closed);
    const tcp::endpoint endpoint{asio::ip::make_address(address), port};
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    // A fixed, small receive window like a miner's (accepted sockets inherit
    // it): a peer that floods the fake meets the reset soon.
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(receive_buffer_size));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->loop.start(1);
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
    std::lock_guard lock{impl_->mutex};
    return impl_->records;
}

bool fake_tcp_miner::wait_until(const std::function<bool(const records_t&)>& done,
                                std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock{impl_->mutex};
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->records); });
}

bool fake_tcp_miner::wait_for_connections(std::size_t count,
                                          std::chrono::steady_clock::duration timeout) const {
    return wait_until([count](const records_t& records) { return records.size() >= count; },
                      timeout);
}

bool fake_tcp_miner::wait_for_closed(std::size_t count,
                                     std::chrono::steady_clock::duration timeout) const {
    return wait_until(
        [count](const records_t& records) {
            std::size_t closed = 0;
            for (const auto& record : records) {
                closed += record.closed ? 1 : 0;
            }
            return closed >= count;
        },
        timeout);
}

void fake_tcp_miner::stop() {
    std::call_once(impl_->stop_once, [this] {
        asio::post(impl_->io, [state = impl_.get()] { state->shutdown(); });
        impl_->loop.drain();
    });
}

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
