/*
 * Plays many miners behind one listener: each accepted connection is mapped to a miner by its
 * local IPv4 address, read until one JSON object is complete, recorded against that miner's
 * progress through a poll, answered with a prepared reply and closed. Per-miner state is guarded
 * by one of 256 mutexes picked by index modulo 256, the lateness samples by window_lock_, and the
 * counters are atomics. A poll starts with a request that is_first_of_poll accepts and ends once
 * the reply to one that is_last_of_poll accepts has been written; lateness compares the gap
 * between polls with the poll interval.
 */
#include "simulator.hpp"

#include "addresses.hpp"
#include "figures.hpp"
#include "sockets.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace fleet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A peer that sends more than this without finishing a command is dropped.
constexpr std::size_t max_request = 4096;

// When the kernel received the last data of the socket: now minus the age
// TCP_INFO gives (in milliseconds). A busy simulator reads a request late,
// but the agent sent it when the kernel says.
std::int64_t arrival_ns(tcp::socket& socket) {
    // The clock is read before the socket query, and the function falls back to that time if
    // getsockopt fails. If the last data arrived 40 ms ago, the result is now minus 40,000,000 ns.
    const std::int64_t now = wall_ns();
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return now;
    }
    return now - static_cast<std::int64_t>(info.tcpi_last_data_recv) * 1'000'000;
}

// Finds the end of the one JSON object a client sends: braces outside
// strings, escapes respected.
class object_end {
public:
    // True once the object that `data` continues is complete.
    bool feed(std::string_view data) {
        // In `{"a":"}"}` the brace inside the string is skipped and true comes at the final brace.
        // A '}' at depth 0 and anything before the first '{' do not change the depth.
        for (const char c : data) {
            if (in_string_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    in_string_ = false;
                }
            } else if (c == '"') {
                in_string_ = true;
            } else if (c == '{') {
                ++depth_;
            } else if (c == '}' && depth_ > 0 && --depth_ == 0) {
                return true;
            }
        }
        return false;
    }

private:
    int depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

} // namespace

class miner_simulator::connection : public std::enable_shared_from_this<connection> {
public:
    connection(miner_simulator& simulator, tcp::socket socket, std::size_t index)
        : simulator_(simulator)
        , socket_(std::move(socket))
        , index_(index) {}

    void read() {
        socket_.async_read_some(
            asio::buffer(chunk_),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t bytes) {
                self->on_read(ec, bytes);
            });
    }

private:
    void on_read(const boost::system::error_code& ec, std::size_t bytes) {
        if (ec) {
            return;
        }
        // The whole chunk goes into request_, including any bytes after the closing brace.
        const std::string_view data(chunk_.data(), bytes);
        request_.append(data);
        if (!end_.feed(data)) {
            // Past 4096 bytes no further read is queued, so the last handler releases the
            // connection and the socket is closed when it is destroyed.
            if (request_.size() < max_request) {
                read();
            }
            return;
        }
        // The arrival time comes from the kernel before the reply is built, so the simulator's own
        // delay is left out of lateness.
        simulator_.on_request(index_, request_, arrival_ns(socket_));
        // The reply is held in a member so its buffer stays alive until async_write completes; an
        // empty reply marks an unknown command, which is counted and closed without an answer.
        reply_ = simulator_.replies_.reply(index_, request_);
        if (!reply_) {
            ++simulator_.unknown_;
            close();
            return;
        }
        asio::async_write(
            socket_, asio::buffer(*reply_),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                if (!ec) {
                    // A poll's end is recorded only for a completed write, timed after the write
                    // finishes.
                    self->simulator_.on_reply_sent(self->index_, self->request_, wall_ns());
                }
                // Each connection carries one exchange and is closed after the write, whether or
                // not the write succeeded.
                self->close();
            });
    }

    void close() {
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    miner_simulator& simulator_;
    tcp::socket socket_;
    std::size_t index_;
    std::array<char, 512> chunk_{};
    std::string request_;
    object_end end_;
    canaan_replies::text reply_;
};

miner_simulator::miner_simulator(asio::io_context& io, std::size_t miners, std::uint16_t port,
                                 std::string_view pool_domain, bool trailing_nul,
                                 std::chrono::seconds poll_interval)
    : io_(io)
    , strand_(asio::make_strand(io))
    , acceptor_(strand_)
    , port_(port)
    , interval_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(poll_interval).count())
    , replies_(miners, pool_domain, trailing_nul)
    , miners_(miners) {}

void miner_simulator::start() {
    // Listens on every IPv4 address, so the 127.a.b.c address a client dialed is what picks the
    // miner.
    listen_on(acceptor_, tcp::endpoint(tcp::v4(), port_));
    accept();
}

void miner_simulator::accept() {
    // Accepted sockets use the plain io_context, but a connection never has more than one
    // operation pending, so its handlers run one after another.
    acceptor_.async_accept(io_, [this](const boost::system::error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (!ec) {
            ++connections_;
            boost::system::error_code local_ec;
            const auto local = socket.local_endpoint(local_ec);
            std::optional<std::size_t> index;
            if (!local_ec && local.address().is_v4()) {
                index = miner_index(local.address().to_v4());
            }
            // A non-IPv4 address, an unmapped address or an index past the miner count is counted
            // as unknown, and the socket is closed as it goes out of scope.
            if (index && *index < miners_.size()) {
                std::make_shared<connection>(*this, std::move(socket), *index)->read();
            } else {
                ++unknown_;
            }
        }
        accept();
    });
}

// With a 30 s interval, a previous poll ending at 100 s and a first request at 131.5 s, the sample
// is 1.5 s; an early poll gives a negative sample, and a miner's first poll gives none. A new poll
// start while `expected` is non-zero means the previous poll never finished.
void miner_simulator::on_request(std::size_t index, std::string_view request,
                                 std::int64_t arrival) {
    if (index >= miners_.size()) {
        return;
    }
    std::optional<double> late;
    {
        std::lock_guard lock(lock_of(index));
        auto& miner = miners_[index];
        if (canaan_replies::is_first_of_poll(request)) {
            if (miner.expected != 0) {
                ++out_of_order_;
            }
            if (miner.last_poll_end_ns != 0) {
                late = static_cast<double>(arrival - miner.last_poll_end_ns - interval_ns_) / 1e9;
            }
            miner.expected = 1;
        } else if (miner.expected < std::size(poll_commands) &&
                   request == poll_commands[miner.expected]) {
            ++miner.expected;
        } else if (std::find(std::begin(poll_commands), std::end(poll_commands), request) !=
                   std::end(poll_commands)) {
            ++out_of_order_;
        }
    }
    // The sample is stored after the miner's lock is released, so the two locks are never held at
    // the same time.
    if (late) {
        std::lock_guard lock(window_lock_);
        lateness_.push_back(*late);
    }
}

// Only the reply that finishes a poll counts: its send time becomes the base for the next poll's
// lateness, and the expected position returns to the start.
void miner_simulator::on_reply_sent(std::size_t index, std::string_view request,
                                    std::int64_t sent) {
    if (!canaan_replies::is_last_of_poll(request) || index >= miners_.size()) {
        return;
    }
    std::lock_guard lock(lock_of(index));
    auto& miner = miners_[index];
    miner.last_poll_end_ns = sent;
    miner.expected = 0;
    ++miner.window_polls;
}

void miner_simulator::mark_window() {
    // Miner locks are taken one at a time, so a poll that finishes during the reset may fall on
    // either side of it. last_poll_end_ns is kept, so the first poll after a mark still yields a
    // lateness sample.
    for (std::size_t i = 0; i < miners_.size(); ++i) {
        std::lock_guard lock(lock_of(i));
        miners_[i].window_polls = 0;
    }
    std::lock_guard lock(window_lock_);
    lateness_.clear();
    unknown_ = 0;
    out_of_order_ = 0;
    connections_ = 0;
}

simulator_report_t miner_simulator::report() {
    simulator_report_t report;
    report.miners = miners_.size();
    // Starts at the largest value so the first miner sets the minimum; with no miners it stays 0.
    report.polls_min = miners_.empty() ? 0 : std::numeric_limits<std::uint32_t>::max();
    for (std::size_t i = 0; i < miners_.size(); ++i) {
        std::lock_guard lock(lock_of(i));
        const auto polls = miners_[i].window_polls;
        report.polls_min = std::min(report.polls_min, polls);
        report.polls_max = std::max(report.polls_max, polls);
        report.miners_polled += polls > 0 ? 1 : 0;
        report.polls += polls;
    }
    {
        std::lock_guard lock(window_lock_);
        report.lateness = lateness_;
    }
    // The counters are read one by one outside any lock, so they need not form a single snapshot
    // with the poll figures.
    report.unknown_requests = unknown_;
    report.out_of_order = out_of_order_;
    report.connections = connections_;
    return report;
}

} // namespace fleet
