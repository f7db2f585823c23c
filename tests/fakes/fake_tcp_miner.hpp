#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

// How the fake answers one request.
enum class reply_mode {
    reply_then_close,    // send the reply, then close (the default)
    reply_with_nul,      // send the reply and a NUL byte, then close
    reply_keep_open,     // send the reply, keep the connection until the peer closes it
    close_without_reply, // close at once
    silent,              // send nothing, keep the connection until the peer closes it
    partial_then_reset,  // send the reply (the partial text), then reset (SO_LINGER 0)
    endless_stream,      // send the reply over and over until the peer goes away
};

// The names the stand-alone program reads and writes: the enumerators' names.
std::string_view to_string(reply_mode mode);
std::optional<reply_mode> reply_mode_from_string(std::string_view name);

// One line of the reply table.
struct entry_t {
    std::string request; // the exact request text, through its closing brace
    std::string reply;
    reply_mode mode = reply_mode::reply_then_close;
    std::chrono::milliseconds delay{0}; // wait before answering
    // Table changes made once this request is answered (after the delay):
    // e.g. a LED switch that changes the reply to the next LED query, or a
    // command that makes the next poll fail.
    std::vector<entry_t> then;
};

// What the fake saw of one connection.
struct connection_record_t {
    std::size_t index = 0; // in accept order, from 0
    std::chrono::steady_clock::time_point accepted;
    std::chrono::system_clock::time_point accepted_wall;
    // The request as matched: every byte up to its closing brace; empty when
    // the peer sent no complete request.
    std::string request;
    // Every byte the peer sent on the connection, the request included.
    std::string received;
    std::optional<std::chrono::steady_clock::time_point> closed;
    std::chrono::system_clock::time_point closed_wall;
};

// Finds the end of a request: the miners' clients send one JSON object and
// neither a terminator nor a half-close. Counts braces outside JSON strings
// (escapes respected), from the first opening brace on.
class brace_matcher {
public:
    // Feeds the next bytes; returns the offset just past the closing brace
    // within `data` once the object is complete, and nothing before that.
    std::optional<std::size_t> feed(std::string_view data);

private:
    std::size_t depth_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
    bool complete_ = false;
};

// The length of the first complete request in `data`, if there is one.
std::optional<std::size_t> request_end(std::string_view data);

// A miner's JSON-over-TCP management port on loopback (or any local address),
// served on a thread of its own. Connections are served concurrently; each
// carries one request, answered from the reply table by its exact text, else
// by the responder if there is one. A request neither knows is closed without
// a reply. Thread-safe throughout.
class fake_tcp_miner {
public:
    // Called on the fake's thread after each connection has closed.
    using closed_hook_t = std::function<void(const connection_record_t&)>;
    // Answers a request the table has no entry for, on the fake's thread:
    // the request text and the connection's index; no value closes the
    // connection without a reply. For miners whose requests differ every
    // time (an enciphered command, a fresh token).
    using responder_t =
        std::function<std::optional<entry_t>(const std::string& request, std::size_t index)>;
    using records_t = std::vector<connection_record_t>;

    // A peer that sends this much without completing a request is dropped.
    static constexpr std::size_t max_request_size = 1024 * 1024;

    // Binds and starts listening; port 0 takes an ephemeral port. Throws
    // `boost::system::system_error` when the address cannot be bound.
    explicit fake_tcp_miner(const std::string& address = "127.0.0.1", std::uint16_t port = 0,
                            closed_hook_t on_closed = {});
    ~fake_tcp_miner();

    fake_tcp_miner(const fake_tcp_miner&) = delete;
    fake_tcp_miner& operator=(const fake_tcp_miner&) = delete;

    const std::string& address() const noexcept;
    std::uint16_t port() const noexcept;

    // Adds the entry or replaces the one with the same request text.
    void set(entry_t entry);
    void set(std::string request, std::string reply, reply_mode mode = reply_mode::reply_then_close,
             std::chrono::milliseconds delay = std::chrono::milliseconds{0});
    void erase(const std::string& request);
    void clear();
    void set_responder(responder_t responder);

    // A copy of the records, in accept order.
    records_t connections() const;
    // Waits until `done(records)` holds; false on timeout.
    bool wait_until(const std::function<bool(const records_t&)>& done,
                    std::chrono::steady_clock::duration timeout) const;
    bool wait_for_connections(std::size_t count, std::chrono::steady_clock::duration timeout) const;
    bool wait_for_closed(std::size_t count, std::chrono::steady_clock::duration timeout) const;

    // Closes the listener and every connection, then joins the thread.
    // Idempotent; the destructor calls it.
    void stop();

    // A port on `address` that refuses connections: bound, noted, closed.
    static std::uint16_t refused_port(const std::string& address = "127.0.0.1");

private:
    struct impl;
    std::shared_ptr<impl> impl_;
};

} // namespace fakes
